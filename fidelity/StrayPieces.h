// Small pieces of a label that hold none of its voxels: slivers the mesher leaves where an
// interface bends around a voxel's corner, joined to the rest of their label by an edge or a vertex
// alone, so that they count as mesh components of their own (stray, or split off a kept image
// component). They take the label around them; positions stay, so no tet changes its shape.
#pragma once

#include <array>
#include <cstdint>

#include "fidelity/LabelComponents.h"
#include "mesh/IndexedTetMesh.h"

namespace Quarvel {

// The largest piece relabelled, in tets. On the speckled and islands label volumes of the
// segmentation benchmark the pieces holding no voxel centre of their label are 1 to 7 tets (most
// 1 or 2) of at most 0.9 voxel volumes, so a bound of 8 takes them all; a volume bound would not
// tell them apart, as they reach nearly a voxel. The bound keeps the relabelling from ever taking
// a large thin part of a label, whose loss the component figures should show instead.
constexpr int32_t kStrayPieceTets = 8;

struct RelabelledPieces {
  int64_t pieces = 0;
  int64_t tets = 0;
};

// Relabels every mesh component (tets of one label joined through faces) of at most maximumTets
// tets none of whose tets contains (inside or on its boundary) a voxel centre of its label, to the
// label of the tets across most of its faces, the lower label on a tie. Only tets outside such
// pieces vote, so two neighbouring pieces never swap labels; a piece with no such neighbour waits
// for the next round, which starts from the labels the last one left, until a round relabels
// nothing. A piece with no neighbour of another label stays. The mesh is in the grid's frame (as
// for compareComponents); labels outside the grid's materials are left alone. threads: for the
// mesh's components; the result is the same for every count.
RelabelledPieces relabelStrayPieces(const LabelGrid& grid, const std::array<double, 3>& spacing, IndexedTetMesh& mesh,
                                    int threads = 1, int32_t maximumTets = kStrayPieceTets);

}  // namespace Quarvel
