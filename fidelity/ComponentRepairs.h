// Bridges between the mesh pieces of one image component, and cuts between image components. The mesh follows where each label's
// material function dominates, and that region splits where the image's voxels of a label touch
// only at an edge or a corner (the function of the label stays below the others' there) and,
// at cells wider than a voxel, where a part of face-joined voxels narrows to a one-voxel neck. The
// image component is then several mesh components, each holding voxel centres of the label. A
// bridge joins two of them through faces by giving the label to a few small tets between them;
// positions stay, so no tet changes its shape, and no tet holding a voxel centre of its own label
// is taken, so no voxel leaves the mesh of its label. And cuts between image components of one
// label that the mesh joins where a layer of another label between them is thinner than its cells:
// the few tets of the label at the join, outside its voxels, take the label around them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "fidelity/LabelComponents.h"
#include "mesh/IndexedTetMesh.h"

namespace Quarvel {

// The most tets one bridge takes, and their most volume in voxels. On the speckled segmentation
// of the segmentation benchmark the bridges take 1 to 24 tets, 4 on average; the cuts 1 to 4.
constexpr int32_t kBridgeTets = 24;
constexpr double kBridgeVoxels = 3.0;

// What a repair made: bridges or cuts, and the tets that took another label for them.
struct PieceRepairs {
  int64_t made = 0;
  int64_t tets = 0;
};

struct RepairedComponents {
  PieceRepairs cuts;
  PieceRepairs bridges;
};

// First the cuts: every mesh component linked to more than one image component of its label
// (merged: the mesh joins them where a layer of another label between them is thinner than its
// cells) has each image component but the largest cut off. The tets of the piece are split by
// which linked tet is nearest through faces, and the tets where the two sides meet that hold no
// voxel centre of the label and whose centroids lie outside its voxels take the label of the voxel
// holding their centroid, or of their neighbours, where that joins them to one image component
// alone. A cut is made only when those tets number at most maximumTets of at most maximumVoxels
// voxel volumes, and the component cut off stays whole; the rest may fall apart where it was
// joined only through the component cut off, for the bridges to join again.
// Then the bridges: every image component (26-connected voxels of a label) whose voxel centres lie
// in more than one mesh component of its label (tets joined through faces) has each smaller one
// joined to the rest with the cheapest path of face-joined tets of other labels (by volume,
// cheaper inside the component's voxels) that:
// - hold no voxel centre of their own label, and no voxel centre or centroid in a voxel of the
//   label outside the component, so that no other component gains or loses a voxel;
// - share no face with a tet of the label in a mesh component linked to another image component;
// - each leave the tets of their own label around them joined through faces among themselves
//   (within the tets around its corners), so that the bridge does not split the label it crosses;
// - number at most maximumTets, of at most maximumVoxels voxel volumes together.
// A piece with no such path stays split. Links between tets and image components are those of
// compareComponents. repaired: the labels whose components are cut and bridged (empty: all); the
// paths and the cuts may give tets of any label of the grid another one. Positions stay. The mesh
// is in the grid's frame (as for compareComponents). threads: for the components, the voxel
// centres and the tets around the vertices; the result is the same for every count.
RepairedComponents repairComponents(const LabelGrid& grid, const std::array<double, 3>& spacing,
                                    IndexedTetMesh& mesh, int threads = 1, const std::vector<bool>& repaired = {},
                                    int32_t maximumTets = kBridgeTets, double maximumVoxels = kBridgeVoxels);

}  // namespace Quarvel
