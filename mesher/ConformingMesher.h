// ConformingMesher: turns a background TetMesh into a mesh whose faces follow the material
// interfaces of a Volume, in place, through phases called in a fixed order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "geometry/Volume.h"
#include "mesh/TetMesh.h"
#include "mesher/MesherQualitySettings.h"
#include "mesher/SurveyCommit.h"

class ConformingMesher {
 public:
  // The volume is not owned. The default quality settings are off: the experiment's mesher.
  explicit ConformingMesher(const Quarvel::Volume* volume,
                            const MesherQualitySettings& qualitySettings = MesherQualitySettings());
  // Leaves the held mesh alive: the caller goes on using it.
  ~ConformingMesher() = default;

  // Destroys and frees a previously held mesh, holds the new one and prints its size.
  void setBackgroundMesh(TetMesh* mesh);
  TetMesh* backgroundMesh() const { return mesh; }
  const MesherQualitySettings& qualitySettings() const { return quality; }
  // Worker threads for the phases whose elements are independent (sampling, alphas, cuts,
  // generalization), and for what snapping and warping and stencil filling read ahead of their
  // walks, which still commit one element after another in their own order; the mesh comes out
  // the same for every count. 1, the default, runs everything on the caller.
  void setThreads(int count) { threads = count < 1 ? 1 : count; }
  // The chunks in which snapping and warping and stencil filling survey ahead of their walks.
  // The mesh comes out the same for every shape; tests set small ones so that small meshes cross
  // many chunk ends.
  void setSurveyChunks(const Quarvel::SurveyChunks& chunks) { surveyChunks = chunks; }
  // Off: the final face build of stencil filling makes no Face records, which nothing but the
  // experiment's PLY writer reads. On by default. Adjacency never makes them.
  void setFaceRecords(bool keep) { faceRecords = keep; }
  // Warps that phase 1 refused because they would have left a tet around the vertex with a volume
  // of zero or less.
  int refusedWarpCount() const { return refusedWarps; }
  // Quadruple points that mendFlatQuadruplePoints moved.
  int mendedQuadrupleCount() const { return mendedQuadruples; }
  // Triples that mendOffFaceTriples moved.
  int mendedTripleCount() const { return mendedTriples; }
  // Cuts that mendFlatCuts moved.
  int mendedCutCount() const { return mendedCuts; }

  // The phases, in the order the driver calls them.
  void buildAdjacency();
  void sampleVolume(bool verbose);
  void computeAlphas(bool verbose);
  void computeInterfaces(bool verbose);
  void generalizeTets(bool verbose);
  void snapAndWarp();
  void stencilTets(bool verbose);

  // --- Steps of the phases, public so that tests can drive them on small fixtures. ---

  // Violation tests (set violating and closestGridVertex of the held point).
  void checkCutViolation(HalfEdge* e);
  void checkTripleViolation(HalfFace* f);
  void checkQuadViolation(Tet* t);
  // Alpha of vertex v on half-edge e: e->mate->alpha at the head, e->alpha at the tail, else 0.
  float alphaOf(Vertex* v, HalfEdge* e) const;
  // (1 - a) * Pk + a * Pj on the edge from k to j, a being the alpha of k on that edge.
  Vector3 alphaPoint(Vertex* k, Vertex* j);

  // Interface computation.
  int computeCuts();
  void computeCut(HalfEdge* e);
  // The two halves of computeCut: where the cut of e goes (reads only, so several edges may be
  // found at once), and making the cut vertex there.
  struct CutPlacement {
    bool cut = false;
    bool violating = false;
    Vertex* closest = nullptr;
    Vector3 position;
  };
  CutPlacement findCut(const HalfEdge* e) const;
  void placeCut(HalfEdge* e, const CutPlacement& placement);
  // Quality mode: the parameter along the segment from a to b where f_ma - f_mb changes sign,
  // given that it is >= 0 at a and <= 0 at b.
  double interfaceParameter(const Vector3& a, const Vector3& b, int ma, int mb) const;
  // Quality mode: the violation fraction of an edge from its direction.
  float edgeClassAlpha(const Vector3& from, const Vector3& to) const;
  int computeTriples();
  // computeTriples' walk with what it takes surveyed on threads first; false, changing nothing,
  // when some mates do not pair up both ways.
  bool computeTriplesAfterSurvey(int& count);
  void computeTriple(HalfFace* f);
  int computeQuadruples();
  // All six edges of t have a cut, as a quadruple point needs.
  bool everyEdgeCut(Tet* t) const;
  void computeQuadruple(Tet* t);
  // Quality mode, junctions on the materials: after the centroid, the point of t where its four
  // materials are equal, when junctionInSimplex finds one (t's corners all in the box).
  void placeQuadOnMaterials(Tet* t);
  // Where the line origin + s * direction meets the plane of the three corners (root positions).
  // False when two corners share a root, a side is shorter than 0.0001f, or the result has NaN.
  bool linePlaneIntersection(Vertex* v0, Vertex* v1, Vertex* v2, const Vector3& origin,
                             const Vector3& direction, Vector3& result);

  // Snapping and warping.
  void warpVertices();
  void warpVertex(Vertex* p);
  // Quality mode: to, with the coordinates on which from lies on a face of the volume's box kept
  // at from's value, so that a vertex on the box surface stays on it.
  Vector3 keepOnBoxSurface(const Vector3& from, const Vector3& to) const;
  // Where the segment from a point in the volume's box to one outside it leaves the box; the outer
  // end itself when it lies in the box (a vertex warped onto the surface), the inner one when that
  // lies outside.
  Vector3 boxExitPoint(const Vector3& inside, const Vector3& outside) const;
  // True when every tet at p keeps a positive volume with p at target (root positions); without
  // the quality mode also at the positions the experiment's mesh files hold.
  bool warpKeepsTetsPositive(Vertex* p, const Vector3& target) const;
  void snapTriplesToEdges();
  void checkTripleEdgeViolation(HalfFace* f);
  // The two halves of that test for a real triple: the side it violates (reads only), and setting
  // the triple's flags from that.
  struct TripleEdgeTest {
    HalfEdge* violated = nullptr;  // the half-edge of the side with the smallest angle, if any
  };
  TripleEdgeTest tripleEdgeTest(HalfFace* f);
  void applyTripleEdgeTest(HalfFace* f, const TripleEdgeTest& test);
  void snapTriplesToEdge(HalfEdge* e);
  void snapQuadsToFaces();
  // Quality mode, after phase 3: two different points of a tet at exactly the same position would
  // give flat tets, so the one of the higher kind merges onto the other. Returns the merges made.
  int mergeCoincidentPoints();
  // Quality mode, after the merge: each real quadruple point takes, of the places on the way from
  // it to the centroid of its tet's corners (none of the way, an eighth, a quarter, half, three
  // quarters, all of it), the one whose worst stencil tet has the largest smallest dihedral angle;
  // a flat or inverted stencil tet, or a place outside the box, rules a place out. The centroid is
  // where the experiment puts these points, and only the point's own tet holds it. The point of a
  // tet with a corner outside the box lies on the mesh's boundary: it heads instead for the mean
  // of the box-exit cuts, which keeps it on their box face, and only when no place there gives
  // positive stencil tets for the centroid of the tet's part inside the box. Returns the points
  // moved.
  int settleQuadruplePoints();
  // Quality mode, junctions on the materials: the point of the simplex of corners[0..dimension]
  // (a face for 2, a tet for 3) where the materials labels[0..dimension] are equal, by Newton
  // steps from x on the weights of the simplex, each step halved until the residual falls and cut
  // short at the simplex's sides. True, with x there, when the search converges inside the simplex;
  // x is left as it was otherwise.
  bool junctionInSimplex(const Vector3 corners[], int dimension, const int labels[], Vector3& x) const;
  // The same in space: a point near x where the materials labels[0..count - 1] are equal (a curve
  // for three, a point for four), by least-norm Newton steps from x. True, with x there, when the
  // search converges no farther than reach from where it began.
  bool junctionNear(const int labels[], int count, double reach, Vector3& x) const;
  // Quality mode, after settleQuadruplePoints: each lattice vertex that points of three or four
  // materials have merged onto moves to the nearest place where those are equal (junctionNear),
  // then each real triple and quadruple point is found again in its element as it now stands
  // (junctionInSimplex) and moves there; each move only when the stencil tets of the tets it touches
  // stay positive and keep their angles (MesherQualitySettings::junctionAngleFloor). Points whose
  // element has a corner outside the box, and vertices on the box surface, stay. Returns the
  // points moved.
  int placeJunctionPoints();
  // Quality mode, junctions on the materials: whether point may merge onto v, a vertex examined
  // before, where v stands. Not when v would then join three or more materials (its own and those
  // of the points merged onto it) and the nearest place where they are equal lies farther than
  // MesherQualitySettings::junctionMergeReach of its mean edge length: the point then stays where
  // it is, inside its element, and the junction keeps its own vertex. Where no such place is found
  // near, and outside that mode, true.
  bool mergeKeepsJunction(Vertex* v, const Vertex* point) const;
  // Without the quality mode, after phase 3: a real quadruple point whose tet would get a flat or
  // inverted stencil tet at the positions the mesh file holds (the point lies on a face, an edge
  // or a cut of its tet, or a rounding error off one) moves the least of the way to the centroid
  // of the tet's corners (an eighth, a quarter, half, three quarters, all of it) that makes every
  // stencil tet positive there. Points that give positive stencil tets stay exactly where they
  // are. Returns the points moved.
  int mendFlatQuadruplePoints();
  // Then: in a tet whose quadruple point is a real triple of one of its faces and whose stencil
  // would still hold a flat or inverted tet, that triple, left off its moved face, goes back onto
  // it (onto its projection, or on toward the face's centroid) where that gives both tets beside
  // the face positive stencil tets; after them, the same for a tet with such a stencil beside a
  // face whose triple is the quadruple point of the tet across. Returns the triples moved.
  int mendOffFaceTriples();
  // Last: in a tet whose stencil would still hold a flat or inverted tet, a real cut goes onto
  // its edge when it stands off it (farther than the small weight of the edge's length), or along
  // it toward its middle (an eighth, a quarter, half, all of the way), the first place that gives
  // every tet around the edge positive stencil tets at the written positions. Returns the cuts
  // moved.
  int mendFlatCuts();
  void resolveDegeneraciesAroundVertex(Vertex* v);
  void resolveDegeneraciesAroundEdge(HalfEdge* e);
  void snapTetToCut(Tet* t, HalfEdge* e);
  void snapCut(HalfEdge* e, Vertex* target);
  void snapTriple(HalfFace* f, Vertex* target);
  void snapQuad(Tet* t, Vertex* target);

  // Interface projection while a lattice vertex p moves to O.
  bool rayTriangleHit(Vertex* x1, Vertex* x2, Vertex* x3, const Vector3& origin, const Vector3& direction,
                      double tolerance, Vector3& hit);
  bool nearestRayPoint(Vertex* x1, Vertex* x2, Vertex* x3, const Vector3& origin, const Vector3& direction,
                       Vector3& foot, double& distance);
  Tet* findInnerTet(HalfEdge* e, Vertex* p, const Vector3& O);
  Vector3 projectCut(HalfEdge* e, Tet* t, Vertex* p, const Vector3& O);
  Tet* tetTowardTarget(HalfFace* f, Vertex* p, const Vector3& O);
  Vector3 projectTriple(HalfFace* f, Vertex* q, Vertex* p, const Vector3& O);
  void conformTriple(HalfFace* f, Vertex* p, const Vector3& O);
  void conformQuad(Tet* t, Vertex* p, const Vector3& O);

  // Real points: a cut whose root has order 1, a triple order 2, a quadruple order 3.
  static bool isRealCut(const Vertex* cut);
  static bool isRealTriple(const Vertex* triple);
  static bool isRealQuad(const Vertex* quad);

  // The exterior label: the volume's material count.
  int exteriorLabel() const;

 private:
  const Quarvel::Volume* volume;
  TetMesh* mesh = nullptr;
  MesherQualitySettings quality;
  int refusedWarps = 0;
  int mendedQuadruples = 0;
  int mendedTriples = 0;
  int mendedCuts = 0;
  int threads = 1;
  Quarvel::SurveyChunks surveyChunks;
  bool faceRecords = true;
  // Set while phase 1 runs its walk from its survey: told of every point that a warp has tested
  // again, so that the vertex it now violates is examined in full.
  std::function<void(const Vertex*)> warpRecheck;

  // Also set during that walk: per tet, by position, which of its four half-faces
  // facesAroundVertex keeps (bit j for slot j, set for a half-face without a mate or whose normal
  // points to the positive side), read in the survey for the tets with a violated corner at
  // the start, with kFaceSidesRead. That bit is cleared when a corner of the tet moves, since the
  // normals then change; the sides of such a tet, or of one not read ahead, are computed again.
  static constexpr uint8_t kFaceSidesRead = 1 << 4;
  std::vector<uint8_t> warpFaceSides;

  // Also set during that walk: per tet, by position, which of its points were real when the walk
  // began (bit j the triple of half-face slot j, then the quadruple, then any point). A snap never
  // makes a point real, so an element without the bit holds no real point for the whole walk.
  static constexpr uint8_t kRealQuad = 1 << 4;
  static constexpr uint8_t kRealPoint = 1 << 5;
  std::vector<uint8_t> warpRealPoints;

  // Whether facesAroundVertex keeps half-face f, with the side read ahead where it still holds.
  bool keepsSide(HalfFace* f);
  // Generalization element by element on the workers; false, with nothing changed, when the
  // mesh is not one where that gives the same points as the walk.
  bool generalizeOnWorkers();
  // settleQuadruplePoints for the real quadruple point of one tet; true when it moved.
  bool settleQuadruplePoint(Tet* t);
  // mendFlatQuadruplePoints for the real quadruple point of one tet; true when it moved.
  bool mendFlatQuadruplePoint(Tet* t);
  // mendOffFaceTriples for the real triple of half-face f of tet t; true when it moved.
  bool mendOffFaceTriple(Tet* t, HalfFace* f);
  // mendFlatCuts for the real cut of half-edge e; true when it moved.
  bool mendFlatCut(HalfEdge* e);

  TetMesh::FaceBuild faceBuild() const { return {threads, faceRecords}; }
};
