#!/usr/bin/python3
# Reads a tet mesh file with a real reader (VTK, meshio or gmsh) and prints what the tests check,
# one "key value..." line each: points, tets, nonpositive (tets whose signed volume is not above
# 0), min_volume, one "label VALUE TETS VOLUME CX CY CZ" line per label (C the centroid), and for gmsh one
# "physical_tag VALUE TAG" line per label; volumes are recomputed here from points and corners.
# Usage: read_mesh.py vtk|meshio|gmsh FILE (meshio also reads .xdmf and .inp)
# Exit status 77 when the reader is not installed, 1 when the file is rejected.
import os
import subprocess
import sys
import tempfile

SKIP = 77


def summary(points, tets, labels):
    import numpy as np
    points = np.asarray(points, dtype=float)
    tets = np.asarray(tets, dtype=np.int64).reshape(-1, 4)
    labels = np.asarray(labels, dtype=np.int64).reshape(-1)
    a, b, c, d = (points[tets[:, k]] for k in range(4))
    signed = np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a) / 6.0
    per_label = {}
    for value in np.unique(labels):
        mask = labels == value
        weights = signed[mask]
        centres = (a[mask] + b[mask] + c[mask] + d[mask]) / 4.0
        centroid = (centres * weights[:, None]).sum(axis=0) / weights.sum()
        per_label[str(int(value))] = {"tets": int(mask.sum()), "volume": float(weights.sum()),
                                      "centroid": [float(x) for x in centroid]}
    return {
        "points": int(points.shape[0]),
        "tets": int(tets.shape[0]),
        "labels": per_label,
        "min_volume": float(signed.min()) if len(signed) else 0.0,
        "nonpositive": int((signed <= 0).sum()),
    }


def read_vtk(path):
    try:
        import vtk
        from vtk.util.numpy_support import vtk_to_numpy
    except ImportError:
        sys.exit(SKIP)
    reader = vtk.vtkXMLUnstructuredGridReader()
    reader.SetFileName(path)
    reader.Update()
    grid = reader.GetOutput()
    if reader.GetErrorCode() != 0 or grid is None or grid.GetNumberOfCells() == 0:
        print("vtk could not read " + path, file=sys.stderr)
        sys.exit(1)
    import numpy as np
    types = vtk_to_numpy(grid.GetCellTypesArray())
    if not np.all(types == vtk.VTK_TETRA):
        print("cells other than tets", file=sys.stderr)
        sys.exit(1)
    connectivity = vtk_to_numpy(grid.GetCells().GetConnectivityArray())
    material = grid.GetCellData().GetArray("material")
    if material is None or material.GetDataTypeAsString() != "int":
        print("no Int32 cell array 'material'", file=sys.stderr)
        sys.exit(1)
    return summary(vtk_to_numpy(grid.GetPoints().GetData()), connectivity, vtk_to_numpy(material))


def read_meshio(path):
    try:
        import meshio
    except ImportError:
        sys.exit(SKIP)
    mesh = meshio.read(path)
    # Tets, and the tagged triangles of the formats that hold them (checked by check_facets.py).
    tets = [block for block in mesh.cells if block.type == "tetra"]
    if any(block.type not in ("tetra", "triangle") for block in mesh.cells):
        print("cells other than tets and triangles", file=sys.stderr)
        sys.exit(1)
    import numpy as np
    keys = {"vtu": "material", "msh": "gmsh:physical", "mesh": "medit:ref", "node": "tetgen:ref", "xdmf": "material",
            "inp": None}
    key = keys[path.rsplit(".", 1)[1]]
    corners = np.concatenate([block.data for block in tets])
    if key is None:
        # Abaqus: the element sets LABEL_<value> (a minus sign written M), indices within each block.
        blocks = [np.full(len(block.data), -(1 << 40), dtype=np.int64) for block in mesh.cells]
        for name, members in mesh.cell_sets.items():
            if not name.startswith("LABEL_"):
                continue
            value = name[len("LABEL_"):]
            for labels_of_block, indices in zip(blocks, members):
                labels_of_block[np.asarray(indices, dtype=np.int64)] = -int(value[1:]) if value.startswith("M") else int(value)
        labels = np.concatenate([b for block, b in zip(mesh.cells, blocks) if block.type == "tetra"])
        return summary(mesh.points, corners, labels)
    labels = np.concatenate([np.asarray(values).reshape(-1)
                             for block, values in zip(mesh.cells, mesh.cell_data[key]) if block.type == "tetra"])
    if key == "gmsh:physical":
        # Physical tags back to label values through the group names "label <value>".
        names = {int(tag): int(name.split()[1]) for name, (tag, dim) in mesh.field_data.items() if dim == 3}
        labels = np.array([names[int(t)] for t in labels])
    return summary(mesh.points, corners, labels)


def read_gmsh(path):
    gmsh = "/usr/bin/gmsh" if os.path.exists("/usr/bin/gmsh") else None
    if gmsh is None:
        sys.exit(SKIP)
    with tempfile.TemporaryDirectory() as folder:
        # gmsh reads the file and saves what its physical groups hold, in its plain text format.
        saved = os.path.join(folder, "saved.msh")
        run = subprocess.run([gmsh, path, "-0", "-format", "msh22", "-o", saved], capture_output=True, text=True)
        if run.returncode != 0 or not os.path.exists(saved) or "Error" in run.stdout + run.stderr:
            print("gmsh could not read " + path + ": " + run.stdout + run.stderr, file=sys.stderr)
            sys.exit(1)
        lines = open(saved).read().split("\n")
    at = 0
    names, points, index, tets, tags = {}, [], {}, [], []
    while at < len(lines):
        line = lines[at].strip()
        if line == "$PhysicalNames":
            for k in range(int(lines[at + 1])):
                dim, tag, name = lines[at + 2 + k].split(maxsplit=2)
                if dim == "3":  # the groups of the tagged triangles are dimension 2
                    names[int(tag)] = int(name.strip('"').split()[1])
        elif line == "$Nodes":
            count = int(lines[at + 1])
            for k in range(count):
                words = lines[at + 2 + k].split()
                index[int(words[0])] = len(points)
                points.append([float(w) for w in words[1:4]])
        elif line == "$Elements":
            count = int(lines[at + 1])
            for k in range(count):
                words = [int(w) for w in lines[at + 2 + k].split()]
                if words[1] != 4:
                    continue
                ntags = words[2]
                tags.append(words[3])
                tets.append([index[n] for n in words[3 + ntags:3 + ntags + 4]])
        at += 1
    result = summary(points, tets, [names[t] for t in tags])
    result["physical_tags"] = {str(label): tag for tag, label in names.items()}
    return result


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    reader, path = sys.argv[1], sys.argv[2]
    try:
        import numpy  # noqa: F401
    except ImportError:
        sys.exit(SKIP)
    result = {"vtk": read_vtk, "meshio": read_meshio, "gmsh": read_gmsh}[reader](path)
    print("begin")
    for key in ("points", "tets", "nonpositive"):
        print(key, result[key])
    print("min_volume", repr(result["min_volume"]))
    for value, figures in result["labels"].items():
        print("label", value, figures["tets"], repr(figures["volume"]), *map(repr, figures["centroid"]))
    for value, tag in result.get("physical_tags", {}).items():
        print("physical_tag", value, tag)


if __name__ == "__main__":
    main()
