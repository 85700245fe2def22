# Bad input to the module raises ValueError with the message quarvel-mesh prints for the same
# volume or option; faults only an array can have get messages in the readers' words.
import numpy as np
import pytest

from conftest import quarvel, write_nifti, write_nrrd


def boxes(dtype=np.int16):
    labels = np.zeros((10, 9, 8), dtype=dtype)
    labels[2:8, 2:7, 2:6] = 1
    return labels


def many_labels():
    labels = np.zeros((16, 16, 4), dtype=np.int16)
    labels.reshape(-1)[:200] = np.arange(200)
    return labels


def non_finite():
    labels = boxes(np.float64)
    labels[4, 4, 4] = np.inf
    return labels


def beyond_32_bits():
    labels = boxes(np.int64)
    labels[4, 4, 4] = 2**40
    return labels


def fractional():
    labels = boxes(np.float32)
    labels[4, 4, 4] = 0.5
    return labels


# name, array, affine, keyword arguments of quarvel.mesh, the same options for quarvel-mesh
CASES = [
    ("fractional values", fractional(), np.eye(4), {}, []),
    ("non-finite value", non_finite(), np.eye(4), {}, []),
    ("too many labels", many_labels(), np.eye(4), {}, []),
    ("label beyond 32 bits", beyond_32_bits(), np.eye(4), {}, []),
    ("outside label not in the volume", boxes(), np.eye(4), {"outside": (7,)}, ["--outside", "7"]),
    ("every label outside", boxes(), np.eye(4), {"outside": (0, 1)}, ["--outside", "0,1"]),
    ("zero spacing", boxes(), np.diag([1.0, 0.0, 1.0, 1.0]), {}, []),
    ("flat frame", boxes(), np.array([[1.0, 1, 0, 0], [0, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]), {}, []),
    ("max cell size below cell size", boxes(), np.eye(4), {"max_cell_size": 1.5}, ["--max-cell-size", "1.5"]),
    ("negative cell size", boxes(), np.eye(4), {"cell_size": -1}, ["--cell-size=-1"]),
    ("non-finite cell size", boxes(), np.eye(4), {"cell_size": float("nan")}, ["--cell-size", "nan"]),
    ("negative smoothing", boxes(), np.eye(4), {"smooth": -0.5}, ["--smooth=-0.5"]),
    ("no threads", boxes(), np.eye(4), {"threads": -1}, ["--threads=-1"]),
    ("cell size too large for memory", boxes(), np.eye(4), {"cell_size": 1e-4, "grading": False},
     ["--cell-size", "1e-4", "--no-grading"]),
]


@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_message_is_the_command_lines(tmp_path, quarvel_mesh, case):
    _, labels, affine, options, words = case
    write_nifti(tmp_path / "labels.nii", labels, affine)
    run = quarvel_mesh(*words, tmp_path / "labels.nii", tmp_path / "out.vtu")
    assert run.returncode == 2
    with pytest.raises(ValueError) as raised:
        quarvel.mesh(labels, affine=affine, **options)
    # The program names the file where the module names the array.
    assert run.stderr.replace(f"{tmp_path / 'labels.nii'}: ", "labels: ") == f"quarvel-mesh: {raised.value}\n"


@pytest.mark.parametrize("labels, options, message", [
    (np.zeros((4, 4)), {}, "labels: is 2-D, not a 3-D volume"),
    (np.zeros((4, 0, 4), dtype=np.uint8), {}, "labels: size 4 x 0 x 4 has a zero or negative axis"),
    (np.zeros((4, 4, 4), dtype=np.complex64), {}, "labels: has sample type complex64, which cannot hold labels"),
    (np.zeros((4, 4, 4), dtype=np.float16), {}, "labels: has sample type float16, which cannot hold labels"),
    (np.array([[["a"]]]), {}, "labels: has sample type <U1, which cannot hold labels"),
    (boxes(), {"spacing": (1, 1, 1), "affine": np.eye(4)}, "give spacing or affine, not both"),
    (boxes(), {"spacing": (1, 1)}, "spacing must be three numbers, the voxel size along x, y and z"),
    (boxes(), {"affine": np.eye(3)}, "affine must be a 4 x 4 matrix whose last row is 0, 0, 0, 1"),
    (boxes(), {"affine": np.ones((4, 4))}, "affine must be a 4 x 4 matrix whose last row is 0, 0, 0, 1"),
])
def test_faults_of_an_array(labels, options, message):
    with pytest.raises(ValueError) as raised:
        quarvel.mesh(labels, **options)
    assert str(raised.value) == message


def test_other_byte_order_and_layouts_are_read_as_the_same_volume():
    labels = boxes(np.int32)
    reference = quarvel.mesh(labels, improve=False)
    for variant in (labels.astype(">i4"), labels[::-1][::-1], np.asfortranarray(labels),
                    np.pad(labels, 1)[1:-1, 1:-1, 1:-1]):
        mesh = quarvel.mesh(variant, improve=False)
        np.testing.assert_array_equal(mesh.points, reference.points)
        np.testing.assert_array_equal(mesh.tets, reference.tets)


def test_read_labels_of_a_bad_file_raises_the_readers_message(tmp_path, quarvel_mesh):
    for name in ("missing.nii", "folder"):
        (tmp_path / "folder").mkdir(exist_ok=True)
        run = quarvel_mesh(tmp_path / name, tmp_path / "out.vtu")
        with pytest.raises(ValueError) as raised:
            quarvel.read_labels(tmp_path / name)
        assert run.stderr == f"quarvel-mesh: {raised.value}\n"


def test_read_labels_of_a_nrrd_file(tmp_path):
    labels = boxes(np.uint8) * 7
    directions = [(0.0, -0.5, 0.0), (0.75, 0.0, 0.0), (0.0, 0.0, 1.25)]
    write_nrrd(tmp_path / "labels.nrrd", labels, directions, (1.0, 2.0, 3.0))
    read, affine = quarvel.read_labels(tmp_path / "labels.nrrd")
    np.testing.assert_array_equal(read, labels)
    expected = np.eye(4)
    expected[:3, :3] = np.array(directions).T
    expected[:3, 3] = (1.0, 2.0, 3.0)
    np.testing.assert_array_equal(affine, expected)
    mesh = quarvel.mesh(read, affine=affine)
    assert np.unique(mesh.labels).tolist() == [7]
