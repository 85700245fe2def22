#!/usr/bin/python3
# Solves steady conduction -div(k grad u) = 0 on a layered slab meshed by quarvel-mesh, with the
# solvers users run on its files, and prints the heat flux through the top face. The conductivity
# is one value per label, the temperature 0 on the bottom face (smallest z) and 1 on the top face
# (largest z), the sides insulated.
#   dolfinx: reads NAME.xdmf (tets, label tags) and NAME_facets.xdmf (facet tags); the bottom and
#     top faces are the facets tagged "boundary <label>" (tags given) lying on the smallest and
#     largest z, and must be every boundary facet there.
#   ccx: writes a steady heat-transfer deck that includes NAME.inp, one material per element set
#     LABEL_<value>, runs CalculiX and reads the total reaction flux of the top nodes.
# Usage: solve_slab.py dolfinx FILE.xdmf LABEL:K:BOUNDARY_TAG...
#        solve_slab.py ccx FILE.inp LABEL:K...
# Prints "begin", then "flux F", "zmin Z", "zmax Z" and "area A" (of the top face).
# Exit status 77 when the solver is not installed, 1 when something does not match.
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def solve_dolfinx(path, layers):
    try:
        from mpi4py import MPI
        import numpy as np
        import ufl
        from dolfinx import fem, io
        from dolfinx import mesh as dmesh
        from dolfinx.fem.petsc import LinearProblem
        from petsc4py import PETSc
    except ImportError:
        sys.exit(SKIP)
    with io.XDMFFile(MPI.COMM_WORLD, path, "r") as f:
        mesh = f.read_mesh(name="mesh")
        cell_tags = f.read_meshtags(mesh, name="mesh")
    mesh.topology.create_connectivity(2, 3)
    with io.XDMFFile(MPI.COMM_WORLD, path[:-5] + "_facets.xdmf", "r") as f:
        facet_tags = f.read_meshtags(mesh, name="facets")
    x = mesh.geometry.x
    zmin, zmax = x[:, 2].min(), x[:, 2].max()
    tolerance = 1e-9 * (zmax - zmin)

    # Conductivity per cell from the label tags.
    Q = fem.FunctionSpace(mesh, ("DG", 0))
    k = fem.Function(Q)
    conductivity = {label: value for label, value, _ in layers}
    for cell, label in zip(cell_tags.indices, cell_tags.values):
        if int(label) not in conductivity:
            fail("a cell with label %d" % label)
        k.x.array[Q.dofmap.cell_dofs(cell)] = conductivity[int(label)]
    if len(cell_tags.indices) != mesh.topology.index_map(3).size_local:
        fail("not every cell has a label tag")

    # Bottom and top from the boundary tags, checked against the facets found by position.
    boundary_tags = [tag for _, _, tag in layers]
    tagged = facet_tags.indices[np.isin(facet_tags.values, boundary_tags)]
    midpoints = dmesh.compute_midpoints(mesh, 2, tagged)
    faces = {}
    for name, z, test in (("bottom", zmin, np.isclose), ("top", zmax, np.isclose)):
        chosen = np.sort(tagged[np.abs(midpoints[:, 2] - z) < tolerance])
        located = np.sort(dmesh.locate_entities_boundary(mesh, 2, lambda p, z=z: np.abs(p[2] - z) < tolerance))
        if len(chosen) == 0 or not np.array_equal(chosen, located):
            fail("the %s facets by tag (%d) are not those by position (%d)" % (name, len(chosen), len(located)))
        faces[name] = chosen

    V = fem.FunctionSpace(mesh, ("CG", 1))
    bcs = [fem.dirichletbc(PETSc.ScalarType(value), fem.locate_dofs_topological(V, 2, faces[name]), V)
           for name, value in (("bottom", 0.0), ("top", 1.0))]
    u, v = ufl.TrialFunction(V), ufl.TestFunction(V)
    a = k * ufl.inner(ufl.grad(u), ufl.grad(v)) * ufl.dx
    L = fem.Constant(mesh, PETSc.ScalarType(0.0)) * v * ufl.dx
    uh = LinearProblem(a, L, bcs=bcs, petsc_options={"ksp_type": "preonly", "pc_type": "lu"}).solve()

    top = dmesh.meshtags(mesh, 2, faces["top"], np.full(len(faces["top"]), 1, dtype=np.int32))
    ds = ufl.Measure("ds", domain=mesh, subdomain_data=top, subdomain_id=1)
    n = ufl.FacetNormal(mesh)
    flux = fem.assemble_scalar(fem.form(k * ufl.inner(ufl.grad(uh), n) * ds))
    area = fem.assemble_scalar(fem.form(fem.Constant(mesh, PETSc.ScalarType(1.0)) * ds))
    return flux, zmin, zmax, area


def read_inp_nodes(path):
    nodes = {}
    with open(path) as f:
        reading = False
        for line in f:
            if line.startswith("*"):
                reading = line.upper().startswith("*NODE") and not line.upper().startswith("*NODE PRINT")
                continue
            if reading:
                words = line.split(",")
                nodes[int(words[0])] = [float(w) for w in words[1:4]]
    return nodes


def solve_ccx(path, layers):
    ccx = shutil.which("ccx")
    if ccx is None:
        sys.exit(SKIP)
    nodes = read_inp_nodes(path)
    zs = [p[2] for p in nodes.values()]
    zmin, zmax = min(zs), max(zs)
    tolerance = 1e-9 * (zmax - zmin)
    bottom = [n for n, p in nodes.items() if abs(p[2] - zmin) < tolerance]
    top = [n for n, p in nodes.items() if abs(p[2] - zmax) < tolerance]
    with tempfile.TemporaryDirectory() as folder:
        lines = ["*INCLUDE, INPUT=" + os.path.abspath(path)]
        for name, chosen in (("BOTTOM", bottom), ("TOP", top)):
            lines.append("*NSET, NSET=" + name)
            lines += [", ".join(str(n) for n in chosen[i:i + 16]) for i in range(0, len(chosen), 16)]
        for label, value, _ in layers:
            name = "LABEL_" + (str(label) if label >= 0 else "M" + str(-label))
            lines += ["*MATERIAL, NAME=K" + name, "*CONDUCTIVITY", repr(value),
                      "*SOLID SECTION, ELSET=" + name + ", MATERIAL=K" + name]
        lines += ["*STEP", "*HEAT TRANSFER, STEADY STATE", "*BOUNDARY", "BOTTOM, 11, 11, 0.", "TOP, 11, 11, 1.",
                  "*NODE PRINT, NSET=TOP, TOTALS=ONLY", "RFL", "*END STEP"]
        with open(os.path.join(folder, "slab.inp"), "w") as deck:
            deck.write("\n".join(lines) + "\n")
        run = subprocess.run([ccx, "-i", "slab"], cwd=folder, capture_output=True, text=True,
                             env=dict(os.environ, OMP_NUM_THREADS="1"))
        dat = os.path.join(folder, "slab.dat")
        if run.returncode != 0 or not os.path.exists(dat) or "ERROR" in run.stdout.upper():
            fail("ccx failed: " + run.stdout[-2000:] + run.stderr[-2000:])
        words = open(dat).read().split("total heat generation for set TOP")
        if len(words) != 2:
            fail("no total flux in the ccx output")
        # The reaction flux of the fixed top temperature: the heat through the slab (its sign is
        # the solver's convention).
        flux = abs(float(words[1].split("\n", 2)[2].split()[0]))
    xs = [p[0] for n, p in nodes.items() if n in set(top)]
    ys = [p[1] for n, p in nodes.items() if n in set(top)]
    return flux, zmin, zmax, (max(xs) - min(xs)) * (max(ys) - min(ys))


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    solver, path = sys.argv[1], sys.argv[2]
    layers = []
    for word in sys.argv[3:]:
        parts = word.split(":")
        layers.append((int(parts[0]), float(parts[1]), int(parts[2]) if len(parts) > 2 else 0))
    flux, zmin, zmax, area = {"dolfinx": solve_dolfinx, "ccx": solve_ccx}[solver](path, layers)
    print("begin")
    print("flux", repr(float(flux)))
    print("zmin", repr(float(zmin)))
    print("zmax", repr(float(zmax)))
    print("area", repr(float(area)))


if __name__ == "__main__":
    main()
