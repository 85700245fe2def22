#!/usr/bin/python3
# Checks the tagged triangles of a mesh file against its tets, from what a real reader returns
# (meshio or gmsh; Abaqus surfaces by the C3D4 face numbering of that format): every triangle
# tagged "interface A-B" is a face of one tet of label A and one of label B, every "boundary A"
# triangle a face of one tet of label A only, each oriented out of its label-A tet, and every
# such face of the tets is tagged once. Tags without names in the file (Medit, XDMF) are named by
# the numbering the README gives: with the n labels L1 < ... < Ln, boundary Li is tag i, then the
# pairs (1,2), (1,3), ..., (n-1,n) take n+1 onwards.
#   read: check_facets.py meshio|gmsh|inp FILE
#   surfaces: check_facets.py surfaces FOLDER MESH.vtu: whether each surface (ply or stl; STL
#     corners merged by position) is closed, oriented and manifold, and the volume it encloses
#     against the tet volume of label v for label_<v>.
# Prints "begin", then "triangles N", "bad N" (triangles that fail), "untagged N" (faces that
# should carry a tag and do not), one "facet NAME COUNT" line per tag name; for surfaces one
# "surface NAME TRIANGLES OPEN_EDGES NONMANIFOLD_EDGES TET_VOLUME ENCLOSED_VOLUME" line each.
# Exit status 77 when the reader is not installed, 1 when the file is rejected.
import os
import re
import subprocess
import sys
import tempfile

SKIP = 77


def named_by_numbering(labels):
    labels = sorted(set(int(v) for v in labels))
    n = len(labels)
    names = {i + 1: "boundary %d" % labels[i] for i in range(n)}
    tag = n
    for i in range(n):
        for j in range(i + 1, n):
            tag += 1
            names[tag] = "interface %d-%d" % (labels[i], labels[j])
    return names


def read_meshio(path):
    try:
        import meshio
        import numpy as np
    except ImportError:
        sys.exit(SKIP)
    mesh = meshio.read(path)
    extension = path.rsplit(".", 1)[1]
    key = {"msh": "gmsh:physical", "mesh": "medit:ref", "xdmf": "material"}[extension]
    tets, tet_tags, triangles, triangle_tags = [], [], [], []
    for block, values in zip(mesh.cells, mesh.cell_data[key]):
        if block.type == "tetra":
            tets.append(block.data)
            tet_tags.append(np.asarray(values).reshape(-1))
        elif block.type == "triangle":
            triangles.append(block.data)
            triangle_tags.append(np.asarray(values).reshape(-1))
    points = mesh.points
    if extension == "xdmf":
        facets = meshio.read(path[:-5] + "_facets.xdmf")
        if not np.array_equal(facets.points, points):
            print("the facet file's points are not the mesh's", file=sys.stderr)
            sys.exit(1)
        triangles = [b.data for b in facets.cells if b.type == "triangle"]
        triangle_tags = [np.asarray(v).reshape(-1) for v in facets.cell_data["facets"]]
    tets = np.concatenate(tets)
    labels = np.concatenate(tet_tags)
    triangles = np.concatenate(triangles) if triangles else np.zeros((0, 3), dtype=int)
    tags = np.concatenate(triangle_tags) if triangle_tags else np.zeros(0, dtype=int)
    if extension == "msh":
        volume_names = {int(t): int(name.split()[1]) for name, (t, dim) in mesh.field_data.items() if dim == 3}
        labels = np.array([volume_names[int(t)] for t in labels])
        names = {int(t): name for name, (t, dim) in mesh.field_data.items() if dim == 2}
    else:
        names = named_by_numbering(labels)
    return points, tets, labels, triangles, [names[int(t)] for t in tags]


def read_gmsh(path):
    gmsh = "/usr/bin/gmsh"
    if not os.path.exists(gmsh):
        sys.exit(SKIP)
    with tempfile.TemporaryDirectory() as folder:
        saved = os.path.join(folder, "saved.msh")
        run = subprocess.run([gmsh, path, "-0", "-format", "msh22", "-o", saved],
                             capture_output=True, text=True)
        if run.returncode != 0 or not os.path.exists(saved) or "Error" in run.stdout + run.stderr:
            print("gmsh could not read " + path + ": " + run.stdout + run.stderr, file=sys.stderr)
            sys.exit(1)
        lines = open(saved).read().split("\n")
    names, points, index, tets, labels, triangles, tags = {}, [], {}, [], [], [], []
    at = 0
    while at < len(lines):
        line = lines[at].strip()
        if line == "$PhysicalNames":
            for k in range(int(lines[at + 1])):
                dim, tag, name = lines[at + 2 + k].split(maxsplit=2)
                names[(int(dim), int(tag))] = name.strip('"')
        elif line == "$Nodes":
            for k in range(int(lines[at + 1])):
                words = lines[at + 2 + k].split()
                index[int(words[0])] = len(points)
                points.append([float(w) for w in words[1:4]])
        elif line == "$Elements":
            for k in range(int(lines[at + 1])):
                words = [int(w) for w in lines[at + 2 + k].split()]
                corners = [index[n] for n in words[3 + words[2]:]]
                if words[1] == 4:
                    tets.append(corners)
                    labels.append(int(names[(3, words[3])].split()[1]))
                elif words[1] == 2:
                    triangles.append(corners)
                    tags.append(names[(2, words[3])])
        at += 1
    return points, tets, labels, triangles, tags


# C3D4 faces: S1 = nodes 1 2 3, S2 = 1 4 2, S3 = 2 4 3, S4 = 3 4 1, each listed so that its
# right-hand normal points into the element; taken here in reverse, out of it, as the surface is.
C3D4_FACES = {1: (0, 2, 1), 2: (0, 1, 3), 3: (1, 2, 3), 4: (2, 0, 3)}


def read_inp(path):
    points, index, tets, element_row, labels, triangles, tags = [], {}, [], {}, [], [], []
    mode, elset, surface = None, None, None
    for raw in open(path):
        line = raw.strip()
        if not line:
            continue
        if line.startswith("*"):
            words = [w.strip() for w in line.split(",")]
            keyword = words[0].upper()
            options = dict(w.split("=", 1) for w in words[1:] if "=" in w)
            mode = None
            if keyword == "*NODE":
                mode = "node"
            elif keyword == "*ELEMENT":
                if options.get("TYPE") != "C3D4":
                    print("an element that is not C3D4", file=sys.stderr)
                    sys.exit(1)
                mode, elset = "element", options["ELSET"]
            elif keyword == "*SURFACE":
                mode, surface = "surface", options["NAME"]
            continue
        words = [w.strip() for w in line.split(",")]
        if mode == "node":
            index[int(words[0])] = len(points)
            points.append([float(w) for w in words[1:4]])
        elif mode == "element":
            element_row[int(words[0])] = len(tets)
            tets.append([index[int(w)] for w in words[1:5]])
            value = elset[len("LABEL_"):]
            labels.append(-int(value[1:]) if value.startswith("M") else int(value))
        elif mode == "surface":
            corners = tets[element_row[int(words[0])]]
            triangles.append([corners[c] for c in C3D4_FACES[int(words[1][1:])]])
            # S_INTERFACE_1_2 -> "interface 1-2", S_BOUNDARY_M3 -> "boundary -3"
            parts = [p if not p.startswith("M") else "-" + p[1:] for p in surface[2:].split("_")]
            tags.append(parts[0].lower() + " " + "-".join(parts[1:]))
    return points, tets, labels, triangles, tags


def check(points, tets, labels, triangles, tags):
    import numpy as np
    points = np.asarray(points, dtype=float)
    faces = {}
    for t, corners in enumerate(tets):
        for k in range(4):
            face = tuple(sorted(c for j, c in enumerate(corners) if j != k))
            faces.setdefault(face, []).append((t, corners[k]))
    bad, counts, seen = 0, {}, set()
    for triangle, name in zip(triangles, tags):
        counts[name] = counts.get(name, 0) + 1
        key = tuple(sorted(int(c) for c in triangle))
        owners = faces.get(key, [])
        words = name.split()
        if words[0] == "interface":
            low, high = (int(v) for v in re.fullmatch(r"(-?[0-9]+)-(-?[0-9]+)", words[1]).groups())
            sides = sorted(labels[t] for t, _ in owners)
            ok = len(owners) == 2 and sides == sorted([low, high])
            inner = [o for t, o in owners if labels[t] == low]
        else:
            low = int(words[1])
            ok = len(owners) == 1 and labels[owners[0][0]] == low
            inner = [owners[0][1]] if owners else []
        if ok and inner:
            a, b, c = (points[int(v)] for v in triangle)
            ok = np.dot(np.cross(b - a, c - a), a - points[inner[0]]) > 0
        ok = ok and key not in seen
        seen.add(key)
        bad += 0 if ok else 1
    untagged = sum(1 for key, owners in faces.items()
                   if (len(owners) == 1 or labels[owners[0][0]] != labels[owners[-1][0]]) and key not in seen)
    print("begin")
    print("triangles", len(triangles))
    print("bad", bad)
    print("untagged", untagged)
    for name, count in sorted(counts.items()):
        print("facet", name.replace(" ", "_"), count)


def check_surfaces(folder, mesh_path):
    try:
        import meshio
        import numpy as np
    except ImportError:
        sys.exit(SKIP)
    mesh = meshio.read(mesh_path)
    tets = np.concatenate([b.data for b in mesh.cells if b.type == "tetra"])
    labels = np.concatenate([np.asarray(v).reshape(-1) for b, v in zip(mesh.cells, mesh.cell_data["material"])
                             if b.type == "tetra"])
    p = mesh.points
    a, b, c, d = (p[tets[:, k]] for k in range(4))
    signed = np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a) / 6.0
    print("begin")
    for name in sorted(os.listdir(folder)):
        surface = meshio.read(os.path.join(folder, name))
        triangles = np.concatenate([blk.data for blk in surface.cells if blk.type == "triangle"])
        q = surface.points
        if name.endswith(".stl"):
            # STL gives each triangle its own corners: merge equal positions.
            q, inverse = np.unique(q, axis=0, return_inverse=True)
            triangles = inverse.reshape(-1)[triangles]
        directed = {}
        for tri in triangles:
            for k in range(3):
                edge = (int(tri[k]), int(tri[(k + 1) % 3]))
                directed[edge] = directed.get(edge, 0) + 1
        # Closed and oriented: each edge as often one way as the other; manifold: each edge in two
        # triangles, so every directed edge once.
        open_edges = sum(1 for edge, uses in directed.items() if uses != directed.get(edge[::-1], 0))
        nonmanifold = sum(1 for edge, uses in directed.items() if uses != 1 or directed.get(edge[::-1], 0) != 1)
        x, y, z = (q[triangles[:, k]] for k in range(3))
        enclosed = np.einsum("ij,ij->i", x, np.cross(y, z)).sum() / 6.0
        stem = name.rsplit(".", 1)[0]
        volume = float(signed[labels == int(stem.split("_")[1])].sum()) if stem.startswith("label_") else 0.0
        print("surface", stem, len(triangles), open_edges, nonmanifold, repr(volume), repr(float(enclosed)))


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    try:
        import numpy  # noqa: F401
    except ImportError:
        sys.exit(SKIP)
    if sys.argv[1] == "surfaces":
        check_surfaces(sys.argv[2], sys.argv[3])
        return
    reader = {"meshio": read_meshio, "gmsh": read_gmsh, "inp": read_inp}[sys.argv[1]]
    check(*reader(sys.argv[2]))


if __name__ == "__main__":
    main()
