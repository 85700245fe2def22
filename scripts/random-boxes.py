#!/usr/bin/python3
# Runs the experiment program on random boxes and checks every conforming mesh it writes with code
# of its own (numpy on the written .node/.ele, none of the project's mesh classes): every tet
# positively oriented and of non-zero volume as recomputed from the written coordinates, no
# repeated corner, no triangle in three tets, the two tets of every inner triangle on opposite
# sides of it, a closed boundary surface, every vertex in the box, and the box filled (no overlap,
# and exactly the box's volume when every boundary triangle lies on a face of the box).
#
# Boxes are drawn from a fixed seed, so a run can be replayed; each failing box is printed as the
# command line that shows it. Several boxes run side by side.
#
# Usage:
#   random-boxes.py [--count N] [--seed S] [--jobs J] [--max-side M] [--max-materials K]
#                   [--program PATH] [--keep DIR]
#   random-boxes.py --box DX DY DZ MATS [--program PATH]    one box, with its figures
#   random-boxes.py --check FOLDER DX DY DZ                 a folder written earlier
# Exit status 0 when every box passed, 1 when one failed, 2 on a usage error.
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_PROGRAM = os.path.join(REPO, "build", "release", "driver", "quarvel")

# Outward faces of a positive tet, opposite corners 0 to 3, and its six edges with the two
# corners off each edge.
FACES = np.array([[1, 2, 3], [2, 0, 3], [3, 0, 1], [0, 2, 1]])
EDGES = np.array([[0, 1, 2, 3], [0, 2, 1, 3], [0, 3, 1, 2], [1, 2, 0, 3], [1, 3, 0, 2], [2, 3, 0, 1]])


def read_table(path, columns):
    """The rows of a .node or .ele file after its counts line, as an (n, columns) float array."""
    with open(path) as f:
        text = "".join(line for line in f if not line.startswith("#"))
    tokens = text.split()
    count = int(tokens[0])
    # The counts line has four numbers in a .node file and three in an .ele file.
    first = 4 if path.endswith(".node") else 3
    values = np.array(tokens[first:], dtype=np.float64)
    if values.size != count * columns:
        raise ValueError("%s: %d numbers for %d rows of %d" % (path, values.size, count, columns))
    return values.reshape(count, columns)


def read_mesh(stem):
    nodes = read_table(stem + ".node", 4)
    if not np.array_equal(nodes[:, 0], np.arange(1, len(nodes) + 1)):
        raise ValueError("node numbers are not 1 to n")
    eles = read_table(stem + ".ele", 7)
    if not np.array_equal(eles[:, 0], np.arange(1, len(eles) + 1)):
        raise ValueError("tet numbers are not 1 to n")
    return nodes[:, 1:4], eles[:, 1:5].astype(np.int64) - 1


def unique_rows(rows):
    """Distinct rows of an integer array, the row number of each input row among them, and counts."""
    order = np.lexsort(rows.T[::-1])
    ordered = rows[order]
    starts = np.ones(len(rows), dtype=bool)
    starts[1:] = (ordered[1:] != ordered[:-1]).any(axis=1)
    group = np.cumsum(starts) - 1
    inverse = np.empty(len(rows), dtype=np.int64)
    inverse[order] = group
    counts = np.bincount(group)
    return ordered[starts], inverse, counts


def dihedral_range(p):
    """Smallest and largest dihedral angle (degrees) over tets of non-zero volume, p: (n, 4, 3)."""
    if len(p) == 0:
        return 180.0, 0.0
    a = p[:, EDGES[:, 0]]
    b = p[:, EDGES[:, 1]]
    c = p[:, EDGES[:, 2]]
    d = p[:, EDGES[:, 3]]
    e = b - a
    ee = np.einsum("ijk,ijk->ij", e, e)[..., None]
    u = (c - a) - e * (np.einsum("ijk,ijk->ij", c - a, e)[..., None] / ee)
    v = (d - a) - e * (np.einsum("ijk,ijk->ij", d - a, e)[..., None] / ee)
    angles = np.degrees(np.arctan2(np.linalg.norm(np.cross(u, v), axis=2), np.einsum("ijk,ijk->ij", u, v)))
    return float(np.nanmin(angles)), float(np.nanmax(angles))


def check_mesh(stem, box):
    """Faults of the mesh stem.node/.ele in the box (dx, dy, dz): a dict of counts and figures."""
    points, tets = read_mesh(stem)
    faults = {}
    if len(tets) == 0:
        return {"no tets": 1}, {}
    if tets.min() < 0 or tets.max() >= len(points):
        return {"corner out of range": 1}, {}
    p = points[tets]
    det = np.einsum("ij,ij->i", np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), p[:, 3] - p[:, 0])
    faults["inverted"] = int((det < 0).sum())
    faults["zero volume"] = int((det == 0).sum())
    s = np.sort(tets, axis=1)
    faults["repeated corner"] = int((s[:, 1:] == s[:, :-1]).any(axis=1).sum())

    # Triangles: sorted corners and the parity of the sort of the outward triangle.
    tri = tets[:, FACES].reshape(-1, 3)
    order = np.argsort(tri, axis=1)
    sorted_tri = np.take_along_axis(tri, order, axis=1)
    parity = permutation_parity(order)
    keys, inverse, counts = unique_rows(sorted_tri)
    faults["triangle in three tets"] = int((counts > 2).sum())
    parity_sum = np.bincount(inverse, weights=parity, minlength=len(keys))
    faults["same-side pair"] = int(((counts == 2) & (parity_sum != 1)).sum())

    boundary = keys[counts == 1]
    be = np.concatenate([boundary[:, [0, 1]], boundary[:, [0, 2]], boundary[:, [1, 2]]])
    _, _, edge_counts = unique_rows(be)
    faults["open boundary edge"] = int((edge_counts != 2).sum())

    used = np.unique(tets)
    q = points[used]
    high = np.array(box, dtype=float)
    # Rounding in the projections of warping can leave a point a few ulps outside (-8e-13 seen);
    # only a distance beyond that counts.
    slack = 1e-9 * float(high.max())
    faults["vertex outside box"] = int(((q < -slack) | (q > high + slack)).any(axis=1).sum())
    # Boundary triangles that do not lie in one face plane of the box: warping may move boundary
    # vertices inward, and only where none has left its face is the box's volume owed exactly.
    corners = points[boundary]
    in_plane = ((corners == 0).all(axis=1) | (corners == high).all(axis=1)).any(axis=1)
    off_surface = int((~in_plane).sum())

    box_volume = float(np.prod(high))
    signed = float(det.sum()) / 6.0
    absolute = float(np.abs(det).sum()) / 6.0
    tolerance = 1e-7 * box_volume
    faults["overlap"] = int(absolute > box_volume + tolerance)
    if off_surface == 0:
        faults["box not filled"] = int(abs(signed - box_volume) > 1e-9 * box_volume)
    else:
        faults["box not filled"] = int(signed > box_volume + tolerance)
    # The box meshed as one tetrahedralized ball: V - E + F - T = 1.
    edges, _, _ = unique_rows(np.sort(tets[:, EDGES[:, :2]].reshape(-1, 2), axis=1))
    euler = len(used) - len(edges) + len(keys) - len(tets)
    faults["not one ball"] = int(euler != 1)

    positive = p[det > 0]
    low_angle, high_angle = dihedral_range(positive)
    figures = {"tets": len(tets), "vertices": len(points), "min dihedral": low_angle,
               "max dihedral": high_angle, "boundary triangles off the box faces": off_surface,
               "volume deficit": (box_volume - signed) / box_volume}
    return {k: v for k, v in faults.items() if v}, figures


def permutation_parity(order):
    """Parity (0 even, 1 odd) of each row, a permutation of 0, 1, 2."""
    a, b, c = order[:, 0], order[:, 1], order[:, 2]
    inversions = (a > b).astype(np.int64) + (a > c) + (b > c)
    return inversions % 2


def run_box(program, box, materials, keep=None):
    """Runs the experiment on one box; returns (faults, figures, seconds)."""
    work = tempfile.mkdtemp(prefix="quarvel-box-")
    try:
        os.mkdir(os.path.join(work, "out"))
        start = time.time()
        args = [program] + [str(v) for v in box] + [str(materials), "out"]
        done = subprocess.run(args, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.time() - start
        if done.returncode != 0:
            tail = done.stderr.decode(errors="replace").strip().splitlines()[-1:] or [""]
            return {"exit status %d" % done.returncode: 1, "last error line: " + tail[0]: 1}, {}, seconds
        try:
            faults, figures = check_mesh(os.path.join(work, "out", "quarvelmesh"), box)
        except (OSError, ValueError, IndexError) as error:
            return {"unreadable mesh: %s" % error: 1}, {}, seconds
        if keep and faults:
            target = os.path.join(keep, "%d_%d_%d_%d" % (tuple(box) + (materials,)))
            shutil.rmtree(target, ignore_errors=True)
            shutil.copytree(os.path.join(work, "out"), target)
        return faults, figures, seconds
    finally:
        shutil.rmtree(work, ignore_errors=True)


def random_boxes(count, seed, max_side, max_materials):
    rng = random.Random(seed)
    return [([rng.randint(1, max_side) for _ in range(3)], rng.randint(0, max_materials)) for _ in range(count)]


def command_line(program, box, materials):
    shown = os.path.relpath(program, REPO) if program == DEFAULT_PROGRAM else program
    return "%s %d %d %d %d out" % ((shown,) + tuple(box) + (materials,))


def main():
    parser = argparse.ArgumentParser(description="Runs the experiment on random boxes and checks the meshes.")
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--max-side", type=int, default=128)
    parser.add_argument("--max-materials", type=int, default=10)
    parser.add_argument("--program", default=DEFAULT_PROGRAM)
    parser.add_argument("--keep", help="folder to copy the output folders of failing boxes into")
    parser.add_argument("--box", type=int, nargs=4, metavar=("DX", "DY", "DZ", "MATS"))
    parser.add_argument("--check", nargs=4, metavar=("FOLDER", "DX", "DY", "DZ"))
    args = parser.parse_args()

    if args.check:
        faults, figures = check_mesh(os.path.join(args.check[0], "quarvelmesh"), [int(v) for v in args.check[1:]])
        print("faults:", faults or "none")
        print("figures:", figures)
        return 1 if faults else 0
    if not os.access(args.program, os.X_OK):
        print("no experiment program at %s (build it first, or give --program)" % args.program, file=sys.stderr)
        return 2
    if args.box:
        faults, figures, seconds = run_box(args.program, args.box[:3], args.box[3], args.keep)
        print("faults:", faults or "none")
        print("figures:", figures)
        print("seconds: %.1f" % seconds)
        return 1 if faults else 0

    boxes = random_boxes(args.count, args.seed, args.max_side, args.max_materials)
    failed = []
    largest = None
    done = 0
    started = time.time()
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(run_box, args.program, box, materials, args.keep): (box, materials)
                   for box, materials in boxes}
        for future in concurrent.futures.as_completed(futures):
            box, materials = futures[future]
            faults, figures, seconds = future.result()
            done += 1
            voxels = box[0] * box[1] * box[2]
            if largest is None or voxels > largest[0]:
                largest = (voxels, box, materials)
            if faults:
                failed.append((box, materials, faults))
                print("FAIL %s   # %s, %.1f s" % (command_line(args.program, box, materials),
                                                   ", ".join("%s %s" % kv for kv in sorted(faults.items())), seconds),
                      flush=True)
            elif figures:
                print("ok   %3d %3d %3d %2d  %8d tets  dihedral %.3f to %.3f  %.1f s   [%d/%d]" % (
                    box[0], box[1], box[2], materials, figures["tets"], figures["min dihedral"],
                    figures["max dihedral"], seconds, done, len(boxes)), flush=True)
    print("%d boxes (seed %d) in %.0f s, %d failed; largest %d x %d x %d with %d materials" % (
        len(boxes), args.seed, time.time() - started, len(failed), largest[1][0], largest[1][1], largest[1][2],
        largest[2]))
    for box, materials, faults in failed:
        print("  " + command_line(args.program, box, materials))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
