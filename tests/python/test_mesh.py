# quarvel.mesh against quarvel-mesh on the same volume, and the geometry of what it returns,
# recomputed here with numpy.
import json

import meshio
import numpy as np
import pytest

from conftest import float32_exact, quarvel, tet_volumes, write_nifti, write_nrrd

# A rotation about an oblique axis (float32-exact entries scaled by the spacing below).
ROTATION = float32_exact([[0.36, 0.48, -0.8], [-0.8, 0.6, 0.0], [0.48, 0.64, 0.6]])
SPACING = float32_exact([0.5, 0.75, 1.25])


def affine_of(columns, origin):
    affine = np.eye(4)
    affine[:3, :3] = columns
    affine[:3, 3] = origin
    return float32_exact(affine)


# The world maps of the cases: the voxel sizes alone, an oblique frame and a mirrored one.
FRAMES = {
    "spacing": affine_of(np.diag(SPACING), [0.0, 0.0, 0.0]),
    "oblique": affine_of(ROTATION * SPACING, [10.5, -4.25, 7.0]),
    "mirrored": affine_of(np.diag([-1.0, 1.0, 1.0]) @ ROTATION * SPACING, [-3.0, 2.5, 100.0]),
}

# What differs between two runs on the same volume: the times, and the names of input and output.
NOT_COMPARED = ("stages", "total_seconds", "input", "output", "world_frame")


def read_back(path):
    mesh = meshio.read(str(path))
    return mesh.points, mesh.cells_dict["tetra"].astype(np.int64), mesh.cell_data_dict["material"]["tetra"]


@pytest.mark.parametrize("frame", FRAMES)
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("dtype", [np.int16, np.float64])
def test_array_meshes_as_the_same_volume_read_from_a_file(tmp_path, quarvel_mesh, nested_boxes, frame, order, dtype):
    labels = np.array(nested_boxes, dtype=dtype, order=order)
    affine = FRAMES[frame]
    write_nifti(tmp_path / "labels.nii", labels, affine)
    run = quarvel_mesh("--report", tmp_path / "report.json", "--threads", 2, tmp_path / "labels.nii",
                       tmp_path / "cli.vtu")
    assert run.returncode == 0, run.stderr

    mesh = quarvel.mesh(labels, affine=affine, threads=3)
    points, tets, materials = read_back(tmp_path / "cli.vtu")
    np.testing.assert_array_equal(mesh.points, points)
    np.testing.assert_array_equal(mesh.tets, tets)
    np.testing.assert_array_equal(mesh.labels, materials)
    report = json.loads((tmp_path / "report.json").read_text())
    assert (mesh.summary["input"], mesh.summary["output"]) == ("labels", "")
    assert mesh.summary["world_frame"] == "affine given (voxel centres to world)"
    for key in NOT_COMPARED:
        report.pop(key)
        mesh.summary.pop(key)
    assert mesh.summary == report
    # The same writer: the same bytes.
    mesh.write(tmp_path / "module.vtu")
    assert (tmp_path / "module.vtu").read_bytes() == (tmp_path / "cli.vtu").read_bytes()


def test_read_labels_gives_the_array_and_affine_written(tmp_path, nested_boxes):
    labels = np.asfortranarray(nested_boxes - 2)
    write_nifti(tmp_path / "labels.nii", labels, FRAMES["mirrored"])
    read, affine = quarvel.read_labels(tmp_path / "labels.nii")
    np.testing.assert_array_equal(read, labels)
    assert read.dtype == np.int8 and read.flags.f_contiguous
    np.testing.assert_array_equal(affine, FRAMES["mirrored"])


def test_read_labels_of_a_nrrd_file_meshes_as_the_file(tmp_path, quarvel_mesh, nested_boxes):
    directions = [(0.0, -0.5, 0.0), (0.75, 0.0, 0.0), (0.0, 0.3, 1.25)]
    write_nrrd(tmp_path / "labels.nrrd", nested_boxes, directions, (1.0, 2.0, 3.0))
    run = quarvel_mesh("--threads", 2, tmp_path / "labels.nrrd", tmp_path / "cli.vtu")
    assert run.returncode == 0, run.stderr
    labels, affine = quarvel.read_labels(tmp_path / "labels.nrrd")
    quarvel.mesh(labels, affine=affine).write(tmp_path / "module.vtu")
    assert (tmp_path / "module.vtu").read_bytes() == (tmp_path / "cli.vtu").read_bytes()


@pytest.mark.parametrize("frame", ["oblique", "mirrored"])
def test_world_map_moves_the_mesh_of_the_voxel_sizes_and_keeps_tets_positive(nested_boxes, frame):
    affine = FRAMES[frame]
    # The voxel sizes of the affine, summed in the order the reader sums them, so that both runs
    # mesh the same box.
    spacing = np.sqrt(((affine[:3, :3] ** 2)[0] + (affine[:3, :3] ** 2)[1]) + (affine[:3, :3] ** 2)[2])
    plain = quarvel.mesh(nested_boxes, spacing=spacing, improve=False)
    mapped = quarvel.mesh(nested_boxes, affine=affine, improve=False)
    # With the spacing alone voxel (0, 0, 0) is centred at 0, so a world point p of the plain mesh
    # is at voxel coordinates p / spacing, which the affine takes to its world point.
    expected = (plain.points / spacing) @ affine[:3, :3].T + affine[:3, 3]
    np.testing.assert_allclose(mapped.points, expected, rtol=0, atol=1e-9)
    mirrored = np.linalg.det(affine[:3, :3]) < 0
    expected_tets = plain.tets[:, [0, 2, 1, 3]] if mirrored else plain.tets
    np.testing.assert_array_equal(mapped.tets, expected_tets)
    np.testing.assert_array_equal(mapped.labels, plain.labels)
    volumes = tet_volumes(mapped.points, mapped.tets)
    assert volumes.min() > 0
    # Per label, the volumes recomputed here are the summary's mesh volumes.
    for row in mapped.summary["labels"]:
        if not row["outside"]:
            assert volumes[mapped.labels == row["label"]].sum() == pytest.approx(row["mesh_volume"], rel=1e-9)


@pytest.mark.parametrize("dtype, values", [
    (np.int8, (-2, 3, 70)),
    (np.uint16, (3, 70, 60000)),
    (np.int64, (-2, 3, 2**31 - 1)),
    (np.float32, (-2.0, 3.0, 70.0)),
])
def test_label_values_come_back_as_given(dtype, values):
    labels = np.full((16, 14, 12), values[0], dtype=dtype)
    labels[2:14, 2:12, 2:10] = values[1]
    labels[5:11, 5:9, 4:8] = values[2]
    mesh = quarvel.mesh(labels, outside=(), cell_size=1.0)
    kept = sorted(int(v) for v in values)
    assert mesh.labels.dtype == np.int64
    assert np.unique(mesh.labels).tolist() == kept
    assert [row["label"] for row in mesh.summary["labels"]] == kept
    # The tets of each label fill about its voxels (unit spacing).
    volumes = tet_volumes(mesh.points, mesh.tets)
    for value in values:
        voxels = np.count_nonzero(labels == value)
        assert volumes[mesh.labels == int(value)].sum() == pytest.approx(voxels, rel=0.1)
    # Outside labels are given as values too.
    without = quarvel.mesh(labels, outside=[int(values[0]), int(values[2])])
    assert np.unique(without.labels).tolist() == [int(values[1])]


def test_facets_are_the_interfaces_and_the_surface_with_their_tags(nested_boxes):
    mesh = quarvel.mesh(nested_boxes, spacing=SPACING)
    assert mesh.facets.shape == (len(mesh.facet_tags), 3) and mesh.facets.dtype == np.int64
    assert mesh.facet_names == {1: "boundary 3", 2: "boundary 70", 3: "interface 3-70"}
    assert set(np.unique(mesh.facet_tags)) == {1, 2, 3}
    # Found again here: faces of one tet are the surface, faces of tets of two labels interfaces.
    faces = {}
    for t, tet in enumerate(mesh.tets):
        for opposite in range(4):
            key = tuple(sorted(np.delete(tet, opposite)))
            faces.setdefault(key, []).append(mesh.labels[t])
    expected = sorted((key, tuple(sorted(labels))) for key, labels in faces.items()
                      if len(labels) == 1 or labels[0] != labels[1])
    found = sorted((tuple(sorted(f)), mesh.facet_names[tag]) for f, tag in zip(mesh.facets, mesh.facet_tags))
    assert [key for key, _ in found] == [key for key, _ in expected]
    for (_, name), (_, labels) in zip(found, expected):
        assert name == ("boundary %d" % labels[0] if len(labels) == 1 else "interface %d-%d" % labels)


def test_progress_sees_every_stage_start_and_end(nested_boxes):
    seen = []
    mesh = quarvel.mesh(nested_boxes, progress=lambda stage, fraction: seen.append((stage, fraction)))
    starts = [stage for stage, fraction in seen if fraction == 0.0]
    ends = [stage for stage, fraction in seen if fraction == 1.0]
    assert starts == ends == [stage["name"] for stage in mesh.summary["stages"]]
    assert starts[0] == "volume" and starts[-1] == "quality"


def test_progress_error_is_raised_after_the_run(nested_boxes):
    calls = []

    def progress(stage, fraction):
        calls.append(stage)
        raise KeyError(stage)

    with pytest.raises(KeyError, match="volume"):
        quarvel.mesh(nested_boxes, progress=progress)
    assert calls == ["volume"]


def test_meshing_lets_other_python_threads_run():
    import threading
    import time

    labels = np.zeros((48, 48, 40), dtype=np.uint8)
    labels[8:40, 8:40, 6:34] = 1
    labels[16:30, 14:36, 12:28] = 2
    span = {}

    def work():
        span["start"] = time.perf_counter()
        quarvel.mesh(labels, threads=1)
        span["end"] = time.perf_counter()

    worker = threading.Thread(target=work)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    # Python ran here in the middle half of the meshing call, which has no progress callback.
    quarter = (span["end"] - span["start"]) / 4
    assert any(span["start"] + quarter < t < span["end"] - quarter for t in ticks)


def test_runs_from_several_threads_give_the_mesh_of_one(nested_boxes):
    from concurrent.futures import ThreadPoolExecutor

    alone = quarvel.mesh(nested_boxes, affine=FRAMES["oblique"], threads=2)
    with ThreadPoolExecutor(max_workers=3) as pool:
        meshes = list(pool.map(lambda _: quarvel.mesh(nested_boxes, affine=FRAMES["oblique"], threads=2,
                                                      progress=lambda stage, fraction: None), range(3)))
    for mesh in meshes:
        np.testing.assert_array_equal(mesh.points, alone.points)
        np.testing.assert_array_equal(mesh.tets, alone.tets)


def h5_contents(path):
    h5py = pytest.importorskip("h5py")
    contents = {}
    with h5py.File(path, "r") as file:
        file.visititems(lambda name, item: contents.__setitem__(name, (item.dtype.str, item[()].tobytes()))
                        if isinstance(item, h5py.Dataset) else None)
    return contents


# name, extension, quarvel-mesh's options, the same as keyword arguments of write
WRITE_CASES = [
    ("vtu", ".vtu", [], {}),
    ("msh", ".msh", [], {}),
    ("msh without facets", ".msh", ["--no-facets"], {"facets": False}),
    ("msh 2.2", ".msh", ["--msh-version", "2.2"], {"msh_version": "2.2"}),
    ("msh 2.2 binary", ".msh", ["--msh-version", "2.2", "--binary"], {"msh_version": "2.2", "binary": True}),
    ("medit", ".mesh", [], {}),
    ("tetgen", ".node", [], {}),
    ("xdmf", ".xdmf", [], {}),
    ("abaqus", ".inp", [], {}),
]


@pytest.mark.parametrize("case", WRITE_CASES, ids=[case[0] for case in WRITE_CASES])
def test_write_gives_the_files_of_the_command_line(tmp_path, quarvel_mesh, nested_boxes, case):
    _, extension, words, options = case
    write_nifti(tmp_path / "labels.nii", nested_boxes, FRAMES["mirrored"])
    (tmp_path / "cli").mkdir()
    (tmp_path / "module").mkdir()
    run = quarvel_mesh(*words, "--threads", 2, tmp_path / "labels.nii", tmp_path / "cli" / ("out" + extension))
    assert run.returncode == 0, run.stderr
    quarvel.mesh(nested_boxes, affine=FRAMES["mirrored"]).write(tmp_path / "module" / ("out" + extension), **options)
    written = sorted(path.name for path in (tmp_path / "cli").iterdir())
    assert sorted(path.name for path in (tmp_path / "module").iterdir()) == written
    for name in written:
        if name.endswith(".h5"):
            # HDF5 files carry the time their datasets were made: compare what they hold.
            assert h5_contents(tmp_path / "module" / name) == h5_contents(tmp_path / "cli" / name), name
        else:
            assert (tmp_path / "module" / name).read_bytes() == (tmp_path / "cli" / name).read_bytes(), name


@pytest.mark.parametrize("extension", [".vtu", ".msh", ".mesh", ".node", ".inp"])
def test_written_files_read_back_with_meshio(tmp_path, nested_boxes, extension):
    mesh = quarvel.mesh(nested_boxes, affine=FRAMES["mirrored"])
    path = tmp_path / ("out" + extension)
    mesh.write(path)
    read = meshio.read(str(path))
    # Gmsh files list points and tets per label: compare the tets' corner positions in any order.
    def corners(points, tets):
        rows = points[tets].reshape(len(tets), 12)
        return rows[np.lexsort(rows.T[::-1])]

    tets = read.cells_dict["tetra"]
    np.testing.assert_allclose(corners(read.points, tets), corners(mesh.points, mesh.tets), rtol=1e-12, atol=1e-12)
    assert tet_volumes(read.points, tets).min() > 0


def test_written_vtu_reads_back_with_vtk(tmp_path, nested_boxes):
    vtk = pytest.importorskip("vtk")
    from vtk.util.numpy_support import vtk_to_numpy

    mesh = quarvel.mesh(nested_boxes, affine=FRAMES["oblique"])
    mesh.write(tmp_path / "out.vtu")
    reader = vtk.vtkXMLUnstructuredGridReader()
    reader.SetFileName(str(tmp_path / "out.vtu"))
    reader.Update()
    grid = reader.GetOutput()
    np.testing.assert_array_equal(vtk_to_numpy(grid.GetPoints().GetData()), mesh.points)
    np.testing.assert_array_equal(vtk_to_numpy(grid.GetCellData().GetArray("material")), mesh.labels)


def test_write_refuses_an_unknown_extension_and_an_unwritable_place(tmp_path, nested_boxes, quarvel_mesh):
    mesh = quarvel.mesh(nested_boxes)
    with pytest.raises(ValueError) as raised:
        mesh.write(tmp_path / "out.stl")
    write_nifti(tmp_path / "labels.nii", nested_boxes, FRAMES["spacing"])
    run = quarvel_mesh(tmp_path / "labels.nii", tmp_path / "out.stl")
    assert run.stderr == f"quarvel-mesh: {raised.value}\n"
    with pytest.raises(ValueError) as raised:
        mesh.write(tmp_path / "out.msh", msh_version="3")
    run = quarvel_mesh("--msh-version", "3", tmp_path / "labels.nii", tmp_path / "out.msh")
    assert run.stderr == f"quarvel-mesh: {raised.value}\n"
    with pytest.raises(OSError, match="cannot write into"):
        mesh.write(tmp_path / "missing" / "out.vtu")
    assert not (tmp_path / "missing").exists()


def test_to_meshio_carries_the_labels_and_the_facets(nested_boxes):
    mesh = quarvel.mesh(nested_boxes, affine=FRAMES["oblique"])
    plain = mesh.to_meshio()
    assert list(plain.cells_dict) == ["tetra"]
    np.testing.assert_array_equal(plain.cell_data_dict["material"]["tetra"], mesh.labels)
    full = mesh.to_meshio(facets=True)
    np.testing.assert_array_equal(full.cells_dict["triangle"], mesh.facets)
    np.testing.assert_array_equal(full.cell_data_dict["facet_tag"]["triangle"], mesh.facet_tags)
    inner = full.cell_data_dict["material"]["triangle"]
    for tag, name in mesh.facet_names.items():
        assert set(inner[mesh.facet_tags == tag]) == {int(name.split()[1].split("-")[0])}


def test_arrays_are_read_only_and_the_input_is_not_changed(nested_boxes):
    before = nested_boxes.copy()
    mesh = quarvel.mesh(nested_boxes)
    np.testing.assert_array_equal(nested_boxes, before)
    with pytest.raises(ValueError):
        mesh.points[0, 0] = 1.0


def test_stray_pieces_keyword_is_the_command_line_flag(tmp_path, quarvel_mesh):
    # Five labels of smooth random fields with 2 % salt noise leave slivers of tets that hold no
    # voxel of their label.
    rng = np.random.default_rng(0)
    shape = (24, 20, 16)
    x, y, z = np.meshgrid(*[np.arange(n) / 24 for n in shape], indexing="ij")
    best = np.full(shape, -np.inf)
    labels = np.zeros(shape, dtype=np.int16)
    for label in range(5):
        waves = [rng.normal(size=3) * 3 for _ in range(3)]
        field = sum(np.cos(2 * np.pi * (w[0] * x + w[1] * y + w[2] * z) + rng.uniform(0, 6.3)) for w in waves)
        labels[field > best] = label
        best = np.maximum(best, field)
    salt = rng.random(shape) < 0.02
    labels[salt] = rng.integers(0, 5, size=int(salt.sum()))
    affine = np.diag([1.0, 1.0, 2.5, 1.0])
    write_nifti(tmp_path / "labels.nii", labels, affine)
    run = quarvel_mesh("--outside", "none", "--keep-stray-pieces", tmp_path / "labels.nii", tmp_path / "kept.vtu")
    assert run.returncode == 0, run.stderr

    kept = quarvel.mesh(labels, affine=affine, outside=(), stray_pieces=False)
    cleaned = quarvel.mesh(labels, affine=affine, outside=())
    points, tets, materials = read_back(tmp_path / "kept.vtu")
    np.testing.assert_array_equal(kept.tets, tets)
    np.testing.assert_array_equal(kept.labels, materials)
    assert kept.summary["stray_pieces"]["pieces"] == 0
    assert cleaned.summary["stray_pieces"]["pieces"] > 0
    # Only labels change: the same points and tets.
    np.testing.assert_array_equal(cleaned.points, kept.points)
    np.testing.assert_array_equal(cleaned.tets, kept.tets)
    # Each changed tet was relabelled as a stray piece, a bridge or a cut, some of them twice.
    made = cleaned.summary["stray_pieces"]
    assert 0 < (cleaned.labels != kept.labels).sum() <= made["tets"] + made["bridge_tets"] + made["cut_tets"]
