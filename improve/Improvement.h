// The improvement stage after the conforming mesher: vertex smoothing and topological flips that
// raise the worst tet quality while keeping every material interface, the box and the labels.
#pragma once

#include <memory>
#include <vector>

#include "geometry/BoundingBox.h"
#include "mesh/IndexedTetMesh.h"

namespace Quarvel {
class Volume;
}

struct ImprovementSettings {
  // False leaves the mesh untouched.
  bool enabled = true;
  // Rounds of one smoothing pass followed by one flip pass over the vertices and tets below the
  // target whose neighbourhoods changed since the last round; a round that changes nothing ends them.
  int rounds = 8;
  bool smoothing = true;
  bool flips = true;
  // Only tets whose quality (the biased smallest dihedral sine of improve/TetQuality.h) is below
  // this, and vertices with such a tet around them, are worked on. 0.5 is about 30 degrees.
  double qualityTarget = 0.5;
  // From this round on (counted from 0) the smoothing pass only visits vertices with a tet below
  // laterSmoothingTarget (0.34, about 20 degrees). With the junction vertices on their curves the
  // later passes mostly traded tets between 20 and 30 degrees among neighbours, each visit raising
  // its own worst and lowering others': on the speckled phantom over 11000 moves a round, more
  // tets below 30 degrees after each round than before it, and nearly half of the stage's time.
  int fullTargetRounds = 4;
  double laterSmoothingTarget = 0.34;
  // Gradient steps per vertex visit.
  int smoothingSteps = 8;
  // Largest number of tets around an edge that edge removal tries (3 is the 3-2 flip, 4 the 4-4).
  int largestEdgeRemoval = 7;
  // Threads for the stage's independent evaluations; every count gives the same mesh and figures.
  int threads = 1;
  // At the start of each round, vertices where three or four labels meet head for the junction
  // of their materials (placeJunctionVertices of improve/ImprovementDetail.h), so that the mesher's
  // junction vertices end where the materials are equal; smoothing then keeps them on it. A move
  // never takes a tet below this quality (biased smallest dihedral sine, improve/TetQuality.h; 0.34
  // is about 20 and 150 degrees) or below the worst tet of the mesh.
  bool junctionsOnMaterials = true;
  double junctionQualityFloor = 0.34;
  // After the rounds, while tets with a dihedral angle outside [smallestAngle, largestAngle]
  // (degrees) remain and the last pass changed something, a pass of edge collapses at them and
  // one that relabels the enclosed slivers among them (collapsePass and relabelEnclosedSlivers
  // of improve/ImprovementDetail.h), at most collapsePasses times.
  bool collapses = true;
  int collapsePasses = 4;
  double smallestAngle = 12.0;
  double largestAngle = 160.0;
};

struct ImprovementStats {
  // Worst biased dihedral sine and the dihedral angle range (degrees), before and after.
  double worstQualityBefore = 0.0;
  double worstQualityAfter = 0.0;
  double minDihedralBefore = 0.0;
  double maxDihedralBefore = 0.0;
  double minDihedralAfter = 0.0;
  double maxDihedralAfter = 0.0;
  long long invertedBefore = 0;
  long long invertedAfter = 0;
  // Vertices by what they may do: fixed ones never move.
  long long freeVertices = 0;
  long long surfaceVertices = 0;  // one degree of freedom removed (an interface or a box face)
  long long curveVertices = 0;    // two removed
  long long fixedVertices = 0;
  // Accepted changes over all rounds.
  long long vertexMoves = 0;
  long long flips23 = 0;
  long long edgeRemovals = 0;  // 3-2, 4-4 and larger
  // Edges collapsed where tets were outside the angle bounds; each removes a vertex.
  long long collapses = 0;
  // Slivers whose every face lay on an interface, given the label across most of them.
  long long sliversRelabelled = 0;
  // Moves of vertices toward the junction of their materials, over all rounds.
  long long junctionMoves = 0;
  // Flat tets between two triangulations of a piece of a box face, removed before the rounds.
  long long flatTetsRemoved = 0;
  int roundsRun = 0;
  // The worst quality after each smoothing pass and after each flip pass, round by round.
  std::vector<double> worstAfterSmoothing;
  std::vector<double> worstAfterFlips;
};

// What the improvement hands on to the volume balance that follows it on the same mesh: its
// working mesh (stars and cached qualities), the rules of its vertices and the extremes of its
// tets, so that the balance neither builds nor classifies anything again. Empty until
// improveMesh fills it; the balance empties it.
struct ImprovementCarry;
class ImprovementHandOver {
 public:
  ImprovementHandOver();
  ~ImprovementHandOver();
  ImprovementHandOver(const ImprovementHandOver&) = delete;
  ImprovementHandOver& operator=(const ImprovementHandOver&) = delete;

  std::unique_ptr<ImprovementCarry> carry;
};

// Improves mesh in place. Labels are material indices of volume; domain is the box whose faces,
// edges and corners bound the mesh. Vertices on one material move freely; on two materials they
// stay on f_a = f_b of the volume; on three along the f_a = f_b = f_c curve; on five or more (no
// point satisfies all their interfaces) freely, but never farther from the point where the first
// four are equal; on four, box
// corners and boundary vertices off the box stay, except that with junctionsOnMaterials vertices of
// three or four labels off their junction head for it (the move that may take a tet down to the
// quality floor, never below the worst tet). Box face and edge vertices keep their plane or
// line. Flips only act inside one material; on the boundary only an edge in a box plane goes, its
// two boundary triangles replaced by two in the same plane. A change is kept only when the worst quality among the
// tets it replaces rises, so the worst tet never gets worse and a positive tet never inverts;
// inverted input tets may be untangled, never made worse. Deterministic: ties go to the lower
// vertex or tet index. Dead tets left by flips are removed; the tet order changes.
// handOver, when given, keeps the stage's working state for balanceInterfaceVolume.
ImprovementStats improveMesh(IndexedTetMesh& mesh, const Quarvel::Volume& volume, const BoundingBox& domain,
                             const ImprovementSettings& settings, ImprovementHandOver* handOver = nullptr);

// Flat interface triangles lie inside the convex side of a curved interface and shortchange it:
// each vertex on a two-material interface, off the box, moves off the interface, along its normal
// toward the side that would lose volume, by most of the mean depth of its triangles below the
// curved interface, so that small convex regions keep their volume. A move is kept only when every
// tet around the vertex stays positive and no worse than the worse of its own worst tet and the
// mesh's worst tet, and within the mesh's dihedral range, whose end tets keep their corners (so
// the range stays exactly as it was); else half and a quarter of it are tried. Returns the vertices moved. Labels,
// corners and tet order are kept. threads runs the independent work at once; every count gives
// the same mesh. handOver, when filled by improveMesh on this mesh and domain (and the mesh
// not changed since), stands for the working state the balance would otherwise build from
// the mesh; the result is the same either way.
long long balanceInterfaceVolume(IndexedTetMesh& mesh, const Quarvel::Volume& volume, const BoundingBox& domain,
                                 int threads = 1, ImprovementHandOver* handOver = nullptr);
