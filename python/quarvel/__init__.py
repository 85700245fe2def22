"""Multi-material tetrahedral meshes of label volumes, as quarvel-mesh makes them.

Index order: the axes of a label array are the volume's x, y and z, so labels[i, j, k] is voxel
(i, j, k), as nibabel's get_fdata() gives a NIfTI volume. An affine maps voxel indices (i, j, k, 1)
to the world position of that voxel's centre, as a NIfTI affine does. A Fortran-ordered array (x
fastest, as nibabel gives) is read in place; any other layout, or a non-native byte order, is
copied once into that order first.
"""

import functools
import json
import operator
import os

import numpy as np

from . import _quarvel

__version__ = _quarvel.version
__all__ = ["Mesh", "mesh", "read_labels"]


class Mesh:
    """A tet mesh in world coordinates with the label value of each tet.

    points: N x 3 float64; tets: M x 4 int64 indices into points, every tet positively oriented;
    labels: M int64, the label values as given. facets: K x 3 int64 indices into points, the
    triangles between two labels and those of the surface of what is written, each facing from
    its inner tet (the lower label of an interface) outward; facet_tags: K int64, their tags;
    facet_names: tag -> name ("interface A-B", "boundary A"). With n labels L1 < ... < Ln written,
    the boundary of Li has tag i and the interfaces take the tags n + 1 on, pair by pair in the
    order (L1, L2), (L1, L3), ..., (L2, L3), ... The arrays are read-only: write() and
    to_meshio() give the mesh as it was made. summary: the figures of quarvel-mesh's JSON report
    (--report) as a dict; summary_table: its summary text; messages: the mesher's diagnostics.
    """

    def __init__(self, core):
        self._core = core

    def _core_array(name):
        # Made once, on first use, and read-only.
        def get(self):
            array = getattr(self._core, name)()
            array.flags.writeable = False
            return array

        return functools.cached_property(get)

    points = _core_array("points")
    tets = _core_array("tets")
    labels = _core_array("labels")
    facets = _core_array("facets")
    facet_tags = _core_array("facet_tags")
    del _core_array

    @functools.cached_property
    def facet_names(self):
        return self._core.facet_names()

    @functools.cached_property
    def summary(self):
        return json.loads(self._core.report_json())

    @functools.cached_property
    def summary_table(self):
        return self._core.summary_table()

    @property
    def messages(self):
        return list(self._core.messages())

    def write(self, path, facets=True, msh_version="4.1", binary=False):
        """Writes the mesh as quarvel-mesh writes OUTPUT, in the format the extension names (.vtu,
        .msh, .mesh, .node with .ele beside it, .xdmf with .h5, .inp); facets, msh_version and
        binary are its --no-facets, --msh-version and --binary. ValueError for an unknown
        extension or option, OSError when the file cannot be written (nothing is then left at
        path)."""
        words = [f"--msh-version={msh_version}"]
        if not facets:
            words.append("--no-facets")
        if binary:
            words.append("--binary")
        self._core.write(os.fspath(path), words)

    def to_meshio(self, facets=False):
        """A meshio.Mesh with a tetra block and the label values as cell data "material"; with
        facets, a triangle block of the tagged triangles too, whose "material" is the label of the
        inner side and "facet_tag" the tag (0 on the tets)."""
        import meshio

        cells = [("tetra", np.array(self.tets))]
        material = [np.array(self.labels)]
        cell_data = {"material": material}
        if facets:
            cells.append(("triangle", np.array(self.facets)))
            material.append(self._core.facet_inner_labels())
            cell_data["facet_tag"] = [np.zeros(len(self.tets), dtype=np.int64), np.array(self.facet_tags)]
        return meshio.Mesh(np.array(self.points), cells, cell_data=cell_data)

    def __repr__(self):
        return f"<quarvel.Mesh: {len(self.points)} points, {len(self.tets)} tets>"


def _option_words(outside, cell_size, grading, improve, threads, max_cell_size, smooth, volume_balance,
                  stray_pieces=True):
    # quarvel-mesh's own options, so that its checks and messages apply unchanged; "=" keeps
    # negative values from reading as options.
    if outside is None:
        outside = ()
    elif np.ndim(outside) == 0:
        outside = (outside,)
    values = [str(operator.index(value)) for value in outside]
    words = ["--outside=" + (",".join(values) if values else "none")]
    if cell_size is not None:
        words.append(f"--cell-size={float(cell_size)!r}")
    if max_cell_size is not None:
        words.append(f"--max-cell-size={float(max_cell_size)!r}")
    words.append(f"--smooth={float(smooth)!r}")
    if not grading:
        words.append("--no-grading")
    if not improve:
        words.append("--no-improve")
    if not volume_balance:
        words.append("--no-volume-balance")
    if not stray_pieces:
        words.append("--keep-stray-pieces")
    if operator.index(threads) != 0:
        words.append(f"--threads={operator.index(threads)}")
    return words


def _geometry(spacing, affine):
    if spacing is not None and affine is not None:
        raise ValueError("give spacing or affine, not both")
    if affine is None:
        spacing = (1.0, 1.0, 1.0) if spacing is None else spacing
        values = np.asarray(spacing, dtype=np.float64)
        if values.shape != (3,):
            raise ValueError("spacing must be three numbers, the voxel size along x, y and z")
        return np.zeros(3), np.diag(values), "voxel sizes only (spacing given)"
    matrix = np.asarray(affine, dtype=np.float64)
    if matrix.shape != (4, 4) or not np.array_equal(matrix[3], [0.0, 0.0, 0.0, 1.0]):
        raise ValueError("affine must be a 4 x 4 matrix whose last row is 0, 0, 0, 1")
    # Column a is the world step along voxel axis a.
    return matrix[:3, 3].copy(), matrix[:3, :3].T.copy(), "affine given (voxel centres to world)"


def mesh(labels, spacing=None, affine=None, outside=(0,), cell_size=None, grading=True, improve=True,
         threads=0, progress=None, *, max_cell_size=None, smooth=0.0, volume_balance=True, stray_pieces=True):
    """Meshes a 3-D label array as quarvel-mesh meshes a label volume file; returns a Mesh.

    labels: integer array (or floating point with whole values), labels[i, j, k] the label of
    voxel (i, j, k); every distinct value is one material, kept as given in the result.
    spacing: voxel sizes along x, y, z (default 1, 1, 1), the same as affine=diag(sx, sy, sz, 1).
    affine: 4 x 4, voxel indices to world coordinates (a NIfTI affine); a mirroring one is fine.
    outside: labels not meshed (their interfaces still are); () or None keeps every label.
    cell_size: finest lattice cell edge in world units (default twice the smallest spacing).
    grading, improve, max_cell_size, smooth, volume_balance: as quarvel-mesh's --no-grading,
    --no-improve, --max-cell-size, --smooth, --no-volume-balance. stray_pieces=False: as
    --keep-stray-pieces (small mesh pieces without a voxel of their label keep it). threads: 0 for
    every core.
    progress: called as progress(stage, fraction) when each stage starts (0.0) and ends (1.0).

    Bad input raises ValueError with quarvel-mesh's message (options named as its flags). The
    GIL is released while meshing; calls from several threads run one after another.
    """
    array = np.asarray(labels)
    if array.ndim != 3:
        raise ValueError(f"labels: is {array.ndim}-D, not a 3-D volume")
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    array = np.asfortranarray(array)
    origin, directions, frame = _geometry(spacing, affine)
    words = _option_words(outside, cell_size, grading, improve, threads, max_cell_size, smooth, volume_balance,
                          stray_pieces)
    return Mesh(_quarvel.mesh_array(array, origin, directions, frame, words, progress))


def read_labels(path):
    """Reads a label volume (.nrrd, .nhdr, .nii, .nii.gz) with quarvel-mesh's readers.

    Returns (labels, affine): the label values, labels[i, j, k] for voxel (i, j, k), Fortran-ordered,
    in the smallest integer type that holds them; and the 4 x 4 map from voxel indices to the
    file's world coordinates (RAS for NIfTI, the file's own space for NRRD). Raises ValueError
    with quarvel-mesh's message for a file it cannot read.
    """
    materials, values, affine, _ = _quarvel.read_labels(os.fspath(path))
    values = np.asarray(values, dtype=np.int64)
    low, high = int(values.min()), int(values.max())
    dtype = next(t for t in (np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.int64)
                 if np.iinfo(t).min <= low and high <= np.iinfo(t).max)
    array = np.empty(materials.shape, dtype=dtype, order="F")
    np.take(values.astype(dtype), materials, out=array, mode="clip")
    return array, affine
