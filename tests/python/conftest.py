# Fixtures of the Python module's tests: the module as built, quarvel-mesh beside it, and label
# volume files written here with numpy alone (NIfTI-1 and NRRD), so that the command line and the
# module can be given the same volume.
import os
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest

quarvel = pytest.importorskip("quarvel", reason="the quarvel module is not built or not on PYTHONPATH")

REPO = Path(__file__).resolve().parents[2]

# NIfTI-1 datatype codes of the numpy types the tests write.
NIFTI_TYPES = {np.dtype(np.uint8): 2, np.dtype(np.int16): 4, np.dtype(np.int32): 8, np.dtype(np.float32): 16,
               np.dtype(np.float64): 64, np.dtype(np.int8): 256, np.dtype(np.uint16): 512,
               np.dtype(np.uint32): 768, np.dtype(np.int64): 1024, np.dtype(np.uint64): 1280}


def write_nifti(path, labels, affine):
    """A single-file NIfTI-1 volume, little-endian, whose sform (code 1) is affine; labels[i, j, k]
    is voxel (i, j, k)."""
    labels = np.asarray(labels)
    affine = np.asarray(affine, dtype=np.float64)
    dims = [3, *labels.shape, 1, 1, 1, 1]
    spacing = np.linalg.norm(affine[:3, :3], axis=0)
    header = struct.pack(
        "<i10s18sihcc8h3fhhhh8ffffhbbffffii80s24shh6f4f4f4f16s4s",
        348, b"", b"", 0, 0, b"r", b"\0", *dims, 0.0, 0.0, 0.0, 0,
        NIFTI_TYPES[labels.dtype.newbyteorder("=")], labels.dtype.itemsize * 8, 0,
        1.0, *spacing, 1.0, 1.0, 1.0, 1.0,
        352.0, 1.0, 0.0, 0, 0, 2, 0.0, 0.0, 0.0, 0.0, 0, 0, b"", b"",
        0, 1, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, *affine[0], *affine[1], *affine[2], b"", b"n+1\0")
    assert len(header) == 348
    data = labels.astype(labels.dtype.newbyteorder("<")).tobytes(order="F")
    Path(path).write_bytes(header + b"\0\0\0\0" + data)


def write_nrrd(path, labels, directions, origin):
    """A raw NRRD volume in left-posterior-superior space; directions[a] is the step along axis a."""
    labels = np.asarray(labels)
    types = {np.dtype(np.uint8): "uint8", np.dtype(np.int16): "int16", np.dtype(np.int32): "int32"}
    vector = lambda v: "(" + ",".join(repr(float(x)) for x in v) + ")"
    header = ("NRRD0004\n"
              f"type: {types[labels.dtype]}\n"
              "dimension: 3\n"
              "space: left-posterior-superior\n"
              f"sizes: {' '.join(str(n) for n in labels.shape)}\n"
              f"space directions: {' '.join(vector(d) for d in directions)}\n"
              f"space origin: {vector(origin)}\n"
              "endian: little\n"
              "encoding: raw\n\n")
    Path(path).write_bytes(header.encode() + labels.astype(labels.dtype.newbyteorder("<")).tobytes(order="F"))


def float32_exact(values):
    """Values that a NIfTI header (float32) keeps as they are."""
    return np.asarray(values, dtype=np.float32).astype(np.float64)


def tet_volumes(points, tets):
    """Signed volumes, recomputed from the corners: positive for a positively oriented tet."""
    a, b, c, d = (points[tets[:, k]] for k in range(4))
    return np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a) / 6.0


@pytest.fixture(scope="session")
def quarvel_mesh():
    program = Path(os.environ.get("QUARVEL_MESH", REPO / "build" / "release" / "app" / "quarvel-mesh"))
    if not program.exists():
        pytest.skip(f"quarvel-mesh is not built at {program}")

    def run(*arguments):
        return subprocess.run([str(program), "--quiet", *map(str, arguments)], capture_output=True, text=True)

    return run


@pytest.fixture
def nested_boxes():
    """A 20 x 16 x 12 volume of three labels: background 0, a box of 3, and a box of 70 in it
    that reaches the box's face at x = 17, so that every pair of labels meets."""
    labels = np.zeros((20, 16, 12), dtype=np.int16)
    labels[3:17, 2:14, 2:10] = 3
    labels[7:17, 5:11, 4:9] = 70
    return labels
