// The working form of the improvement stage, shared by its smoothing and flip passes and their
// tests: the mesh with per-vertex tet lists and cached qualities, and what each vertex may do.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "geometry/BoundingBox.h"
#include "improve/Improvement.h"
#include "improve/InterfaceGeometry.h"
#include "mesh/IndexedTetMesh.h"

namespace Quarvel {
class ParallelRunner;
}

namespace detail {

using Quarvel::ParallelRunner;

struct WorkMesh {
  std::vector<Vector3> points;
  std::vector<std::array<int32_t, 4>> tets;
  std::vector<int32_t> labels;
  std::vector<char> alive;
  std::vector<double> quality;
  std::vector<std::vector<int32_t>> vertexTets;  // ascending tet indices
  std::vector<int32_t> freeSlots;
  // Per vertex: something in its star changed since the last smoothing (or flip) pass looked at
  // it. A pass only looks at such vertices (or tets with such a corner): an unchanged
  // neighbourhood gives the same answer as before.
  // Per vertex: bit 2 axis + side for each box plane it lies on (side 0 low, 1 high); empty when
  // the box is not known, which keeps every boundary edge.
  std::vector<uint8_t> boxPlanes;
  std::vector<char> smoothingDirty;
  std::vector<char> flipDirty;
  // The same for the junction step, which looks again only at a vertex with a mark on itself or
  // a neighbour (its attempt reads two edges out, which such marks cover), and at every vertex
  // when its quality floor is not the one of its last call (NaN before the first).
  std::vector<char> junctionDirty;
  double junctionFloor = NAN;
  // Per vertex: merged into a neighbour by an edge collapse, so corner of no tet and not written
  // back. Empty while no collapse has been made.
  std::vector<char> vertexRemoved;

  // runner, when given, builds the vertex tet lists and the tet qualities on its threads.
  explicit WorkMesh(IndexedTetMesh& mesh, const ParallelRunner* runner = nullptr);
  // Moves the live tets back into mesh, in slot order, and the vertices not removed, in order.
  void writeBack(IndexedTetMesh& mesh) const;

  double tetQualityOf(int32_t t) const;
  // The quality of tet t with vertex v at position p.
  double tetQualityWith(int32_t t, int32_t v, const Vector3& p) const;
  // Marks every corner of the tets around v (after v moved) or of tet t (made or changed).
  void markStarChanged(int32_t v);
  void markTetChanged(int32_t t);
  int32_t addTet(const std::array<int32_t, 4>& corners, int32_t label);
  void removeTet(int32_t t);
  // True when some live tet has both u and v as corners.
  bool hasEdge(int32_t u, int32_t v) const;
  // The live tets with both u and v as corners, ascending.
  std::vector<int32_t> edgeTets(int32_t u, int32_t v) const;
};

enum class VertexKind : int { Free = 0, Surface = 1, Curve = 2, Fixed = 3 };

struct VertexRule {
  VertexKind kind = VertexKind::Free;
  InterfaceConstraint constraint;
  // For a vertex of five labels or more, which no point puts on all their interfaces: the first
  // four, the largest of whose interface distances from the first a move must not raise.
  std::vector<int> nearerLabels;
};

// The largest distance of p from the interfaces of labels[0] with each of labels[1..].
double worstInterfaceDistance(const Quarvel::Volume& volume, const Vector3& p, const std::vector<int>& labels);

// What each vertex may do, from the labels around it, the box planes it lies on and whether it is
// on a boundary triangle off the box.
// Each vertex on its own; runner, when given, spreads the vertices over its threads.
std::vector<VertexRule> classifyVertices(const WorkMesh& mesh, const BoundingBox& domain,
                                         const ParallelRunner* runner = nullptr);
// The rule of one vertex, as classifyVertices gives it.
VertexRule classifyVertexOf(const WorkMesh& mesh, const BoundingBox& domain, int32_t v);
// The box planes each vertex lies on, as WorkMesh::boxPlanes keeps them.
std::vector<uint8_t> boxPlaneMasks(const WorkMesh& mesh, const BoundingBox& domain,
                                   const ParallelRunner* runner = nullptr);

// Removes each flat tet (quality at most ImproveConstants::kFlatQuality) whose corners all lie on
// one box plane, two of whose faces no other tet has and whose other two faces, shared, cover the
// same convex quadrilateral of the plane: the mesher's gap between two triangulations of a piece
// of the box, which no move or flip can open and which rounding of the world frame may turn
// inside out. The shared faces become the box's triangles there. Needs mesh.boxPlanes; in tet
// order. Returns the tets removed.
long long removeFlatTetsInBoxPlanes(WorkMesh& mesh);

// Whether vertex v is a corner of a triangle that only one tet has off the box's planes: a boundary
// whose shape the stage cannot keep.
bool onBoundaryOffBox(const WorkMesh& mesh, const BoundingBox& domain, int32_t v);

// Junction vertices toward their junction: each vertex with three labels around it heads for the
// curve where their materials are equal (on a box plane, where that curve meets the plane), each
// with four for the point where the four are equal, as a Newton search from it finds them (no
// farther than 1.5 mean edge lengths). It goes the largest share of the way (all of it, three
// quarters, half, a quarter, an eighth) at which, its neighbours on tets that fall below the floor
// smoothed around it (four gradient steps each at most), every tet around it and them stays positive and at least at the floor: the
// larger of settings.junctionQualityFloor and the mesh's worst tet when the call starts. Then on
// from there, a few times. The targets are found on the runner's threads; the moves follow vertex
// order, those of vertices more than four edges apart at once, so every thread count gives the
// same mesh. The stars of moved vertices are marked changed. A vertex with no junction mark on
// it or a neighbour since the last call (and the same floor) is passed over: it would do what it
// did then. Returns the vertices moved.
long long placeJunctionVertices(WorkMesh& mesh, const std::vector<VertexRule>& rules, const BoundingBox& domain,
                                const Quarvel::Volume& volume, const ImprovementSettings& settings,
                                const ParallelRunner* runner = nullptr);

// Smooths one vertex; returns whether it moved (only when the worst tet around it got better).
bool smoothVertex(WorkMesh& mesh, const VertexRule& rule, const Quarvel::Volume& volume, int32_t v,
                  const ImprovementSettings& settings);
// The same without marking the star changed, for a move that may yet be taken back.
bool smoothVertexUnmarked(WorkMesh& mesh, const VertexRule& rule, const Quarvel::Volume& volume, int32_t v,
                          const ImprovementSettings& settings);

// One worst-first pass over the vertices with a tet below the target; returns the moves kept.
// With a runner of several threads, vertices that share no tet and wait on no earlier vertex
// of the order are smoothed at the same time; the result is that of the serial pass.
long long smoothingPass(WorkMesh& mesh, const std::vector<VertexRule>& rules, const Quarvel::Volume& volume,
                        const ImprovementSettings& settings, const ParallelRunner* runner = nullptr);

// Runs visit(i) for every entry i of an order so that entries sharing a tet run in the order's
// order and the others at any time: each entry starts once all earlier entries around it have
// finished, so a visit that reads its vertex's star and writes only its vertex and its star's
// tets sees what it sees in the serial loop, and no visit waits on unrelated ones. With no
// runner or one thread, the serial loop.
// The (key, i) entries of the items i of [0, size) for which keyOf(i, key) is true, in item order:
// found on the runner's threads in fixed chunks joined in order, or in one loop without one.
std::vector<std::pair<double, int32_t>> gatherKeyed(size_t size, const ParallelRunner* runner,
                                                    const std::function<bool(size_t, double&)>& keyOf);

void visitInOrderOfNeighbours(const WorkMesh& mesh, const std::vector<int32_t>& order, const ParallelRunner* runner,
                              const std::function<void(size_t)>& visit);
// The same for any symmetric relation: the later of two related entries waits for the earlier.
// related(i, around) puts the entries related to i into around, which comes empty and may take
// repeats and i itself. With no runner or one thread, the serial loop.
void visitInOrderOfRelated(size_t size, const ParallelRunner* runner,
                           const std::function<void(size_t, std::vector<int32_t>&)>& related,
                           const std::function<void(size_t)>& visit);

struct FlipCounts {
  long long flips23 = 0;
  long long edgeRemovals = 0;
};
// One worst-first pass over the tets below the target, trying 2-3 flips on their faces and edge
// removal on their edges; keeps the best change for each tet when it raises the worst quality.
// With a runner of several threads, the changes are found at once and committed in the order of
// the serial pass, which they then give.
FlipCounts flipPass(WorkMesh& mesh, const ImprovementSettings& settings, const ParallelRunner* runner = nullptr);
// The best flip that removes tet t and raises the worst quality it touches, if any; applied.
bool flipTet(WorkMesh& mesh, int32_t t, const ImprovementSettings& settings, FlipCounts& counts);

// The voxel centres of a label volume in the mesh frame: centre (i, j, k) at origin +
// ((i, j, k) + 0.5) step; unknown for a volume whose fields are not in voxel units.
struct VoxelCentres {
  bool known = false;
  int64_t count[3] = {0, 0, 0};
  double step[3] = {0.0, 0.0, 0.0};
  Vector3 origin;
  // The volume whose largest material function at a centre gives the voxel's label.
  const Quarvel::Volume* volume = nullptr;
};
// Those of volume over domain, when its first material field's box runs from 0 to whole voxel
// counts (the fields of a label volume).
VoxelCentres voxelCentresOf(const Quarvel::Volume& volume, const BoundingBox& domain);

// Whether a dihedral angle of live tet t is below smallest or above largest (degrees).
bool outsideAngleBounds(const WorkMesh& mesh, int32_t t, double smallest, double largest);

// One worst-first pass over the tets with a dihedral angle outside [smallest, largest] (degrees):
// for each, the collapse of one of its edges with the largest gain, if any, is made: a corner u
// merges into a corner w that has every label and box plane of u, when u is on no boundary off
// the box, the link condition holds in the whole mesh and in the tets of each label of u (each
// region's boundary coned to a point, so that no region, interface or junction changes its
// connection), every corner of the tets that go keeps the labels around it, and the tets that
// change are positive and better than the worst tet around u by more than the margin, and, where centres are known, every voxel centre in u's
// star that a tet of the voxel's label holds stays so held (so that no image component is
// lost). Serial, in that order; the rule of a removed vertex becomes fixed and those of the
// corners around the vertex it merged into are found again. Returns the collapses made.
long long collapsePass(WorkMesh& mesh, std::vector<VertexRule>& rules, const BoundingBox& domain,
                       const VoxelCentres& centres, double smallest, double largest);

// One pass in tet order over the tets outside [smallest, largest] (degrees) whose four faces all
// lie on interfaces (each shared with a tet of another label): a sliver of its material between
// others, which neither flips nor moves of its junction vertices can open. It takes the label
// across most of its faces (ties to the lower label) when every corner already has that label
// around it, so that no vertex gains a label, and it holds no voxel centre of its label (where
// centres are known); its faces toward that label then lie inside one material, where flips can
// remove it.
// The rules of its corners are found again. Returns the tets relabelled.
long long relabelEnclosedSlivers(WorkMesh& mesh, std::vector<VertexRule>& rules, const BoundingBox& domain,
                                 const VoxelCentres& centres, double smallest, double largest);

// The worst quality, the dihedral range (degrees) and the inverted count of a mesh's live tets;
// all zero when it has none.
struct Extremes {
  double worstQuality = 0.0;
  double minDihedral = 0.0;
  double maxDihedral = 0.0;
  long long inverted = 0;
};

}  // namespace detail

// The working state the improvement leaves for the balance.
struct ImprovementCarry {
  ImprovementCarry(IndexedTetMesh& mesh, const Quarvel::ParallelRunner& runner) : work(mesh, &runner) {}

  detail::WorkMesh work;
  // The rules of the vertices, made with work.boxPlanes as the box planes of the vertices and
  // for domain; empty when the improvement did not classify them.
  std::vector<detail::VertexRule> rules;
  BoundingBox domain;
  // The extremes of the live tets as they are in work.
  detail::Extremes extremes;
};
