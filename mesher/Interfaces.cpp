// Interface points: a cut on every edge whose ends carry different labels, a triple on every
// face whose three edges are cut, a quadruple point in every tet whose six edges are cut.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include "geometry/ExitStatus.h"
#include "geometry/GeometryHelpers.h"
#include "geometry/ParallelRunner.h"
#include "mesher/ConformingMesher.h"
#include "mesher/Constants.h"
#include "mesher/Progress.h"

namespace {

// Half-faces ahead of the triple walks whose mates are asked for: a half-face's flag shares a
// word with its first half-edge, so marking the mate reads the mate's record, and mates are
// scattered over the block.
constexpr size_t kMatesAhead = 16;

void prefetchMate(const HalfFace* f) {
  if (f->mate != nullptr) __builtin_prefetch(static_cast<const HalfFace*>(f->mate), 1);
}

float complementOf(float alpha) {
  volatile float complement = 1.0f - alpha;
  return complement;
}

// Inclusive on both sides, the single-precision complement widened afterwards.
bool cutParameterViolates(double t, const HalfEdge* e) {
  return t <= e->alpha || t >= complementOf(e->mate->alpha);
}

// The parameter from A toward the exterior point B where the segment leaves the box: the smallest
// of the start value and the candidates of the axes on which B lies outside.
double boxExitParameter(const Vector3& a, const Vector3& b, const BoundingBox& box) {
  const Vector3 low = box.minCorner();
  const Vector3 high = box.maxCorner();
  double t = MesherConstants::kBoxExitStart;
  for (int axis = 0; axis < 3; ++axis) {
    double candidate;
    if (b[axis] > high[axis]) {
      candidate = (high[axis] - a[axis]) / (b[axis] - a[axis]);
    } else if (b[axis] < low[axis]) {
      candidate = (low[axis] - a[axis]) / (b[axis] - a[axis]);
    } else {
      continue;
    }
    if (candidate < t) t = candidate;
  }
  return t;
}

// Axis of the largest normal component, the magnitudes compared in single precision; ties go to
// x before y and z, and to y before z.
int dominantAxis(const Vector3& n) {
  const float ax = static_cast<float>(std::fabs(n.x));
  const float ay = static_cast<float>(std::fabs(n.y));
  const float az = static_cast<float>(std::fabs(n.z));
  if (ax >= ay && ax >= az) return 0;
  if (ay >= az) return 1;
  return 2;
}

// The clamped and renormalised barycentric point of x in the triangle (p0, p1, p2); not the
// nearest point of the triangle.
Vector3 clampIntoTriangle(const Vector3& p0, const Vector3& p1, const Vector3& p2, const Vector3& x) {
  double weights[3];
  Quarvel::triangleBarycentric(p0, p1, p2, x, weights);
  double w0 = weights[0];
  double w1 = weights[1];
  double w2 = weights[2];
  if (w0 < 0.0) w0 = 0.0;
  if (w1 < 0.0) w1 = 0.0;
  if (w2 < 0.0) w2 = 0.0;
  const double sum = w0 + w1 + w2;
  if (sum > 0.0) {
    w1 /= sum;
    w2 /= sum;
  }
  return (1.0 - w1 - w2) * p0 + w1 * p1 + w2 * p2;
}

// Interior face: where the three materials of the corners are equal, solved in the plane of the two
// non-dominant axes, lifted onto the face along the dominant axis and clamped into the triangle.
// The three planes can meet in no single point: then the triple goes to noPointFallback when it is
// given, and the run ends when it is not.
Vector3 interiorTriplePosition(ConformingMesher& mesher, const Quarvel::Volume& volume, Vertex* const corners[3],
                               const Vector3 p[3], const Vector3* noPointFallback) {
  const Vector3 normal = normalize(cross(p[1] - p[0], p[2] - p[0]));
  const int dominant = dominantAxis(normal);
  const int axisI = dominant == 0 ? 1 : 0;
  const int axisJ = dominant == 2 ? 1 : 2;

  // Plane s through the points (coordinate on axis i, value of material s, coordinate on axis j)
  // of the three corners, its coefficients rounded to single precision and divided by the value's.
  float alpha[3];
  float gamma[3];
  float delta[3];
  for (int s = 0; s < 3; ++s) {
    const int material = corners[s]->label;
    Vector3 q[3];
    for (int k = 0; k < 3; ++k) {
      q[k] = Vector3(p[k][axisI], volume.valueAt(p[k], material), p[k][axisJ]);
    }
    const Vector3 n = normalize(cross(q[1] - q[0], q[2] - q[0]));
    const double d = -n.dot(q[0]);
    const float as = static_cast<float>(n.x);
    const float bs = static_cast<float>(n.y);
    const float cs = static_cast<float>(n.z);
    const float ds = static_cast<float>(d);
    alpha[s] = as / bs;
    gamma[s] = cs / bs;
    delta[s] = ds / bs;
  }

  // Where the three planes give equal values: two linear equations in (U, V), the differences
  // formed in single precision, Cramer's rule in double.
  const float a31 = alpha[2] - alpha[0];
  const float a32 = alpha[2] - alpha[1];
  const float g31 = gamma[2] - gamma[0];
  const float g32 = gamma[2] - gamma[1];
  const float d13 = delta[0] - delta[2];
  const float d23 = delta[1] - delta[2];
  const double det = static_cast<double>(a31) * g32 - static_cast<double>(g31) * a32;
  const double u = (static_cast<double>(d13) * g32 - static_cast<double>(g31) * d23) / det;
  const double v = (static_cast<double>(a31) * d23 - static_cast<double>(d13) * a32) / det;
  if (noPointFallback != nullptr && !(std::isfinite(u) && std::isfinite(v))) return *noPointFallback;

  // Lift (U, V) onto the face along the dominant axis.
  Vector3 origin;
  origin[axisI] = u;
  origin[axisJ] = v;
  Vector3 direction;
  direction[dominant] = 1.0;
  Vector3 lifted;
  if (!mesher.linePlaneIntersection(corners[0], corners[1], corners[2], origin, direction, lifted)) {
    if (noPointFallback != nullptr) return *noPointFallback;
    Quarvel::endRun(Quarvel::ExitStatus::TripleLiftFailed, std::cout,
                    "Failed Axis==" + std::to_string(dominant + 1) + ", the most likely candidate to succeeed...");
  }
  return clampIntoTriangle(p[0], p[1], p[2], lifted);
}

}  // namespace

void ConformingMesher::computeInterfaces(bool verbose) {
  ProgressLine cutLine(verbose, "Computing Cuts...");
  const int cuts = computeCuts();
  cutLine.done(cuts);

  ProgressLine tripleLine(verbose, "Computing Triples...");
  const int triples = computeTriples();
  tripleLine.done(triples);

  ProgressLine quadLine(verbose, "Computing Quadruples...");
  const int quads = computeQuadruples();
  quadLine.done(quads);
}

int ConformingMesher::computeCuts() {
  // Each geometric edge is handled once, through its half-edge that comes first in map order:
  // the one whose tail has the lower index.
  // Finding a cut reads nothing that making one writes, so the edges of a chunk may be taken at
  // once on the workers: this is still the edge-by-edge walk.
  int count = 0;
  const Quarvel::ParallelRunner workers(threads);
  std::vector<HalfEdge*> edges;
  // Per entry of a chunk, its half-edge when it is the one taken, else null: which are taken
  // reads the map alone, so it is found on the workers too.
  std::vector<HalfEdge*> taken;
  const size_t entryCount = mesh->halfEdges.size();
  for (size_t begin = 0; begin < entryCount; begin += MesherConstants::kCutChunk) {
    const size_t end = std::min(entryCount, begin + MesherConstants::kCutChunk);
    taken.assign(end - begin, nullptr);
    mesh->halfEdges.forEachEntry(workers, begin, end, MesherConstants::kThreadGrain, [&](size_t k, const auto& entry) {
      if (entry.first.first <= entry.first.second) taken[k - begin] = entry.second;
    });
    edges.clear();
    for (HalfEdge* e : taken) {
      if (e != nullptr) edges.push_back(e);
    }
    // Making a cut writes only its edge and the edge's mate, which no other edge of the walk
    // reads or writes, so each cut is made where it is found; with workers the vertices are
    // allocated in another order, which nothing reads.
    workers.forEach(edges.size(), MesherConstants::kThreadGrain, [&](size_t k) { computeCut(edges[k]); });
    for (const HalfEdge* e : edges) {
      if (e->cut != nullptr) ++count;
    }
  }
  return count;
}

void ConformingMesher::computeCut(HalfEdge* e) { placeCut(e, findCut(e)); }

ConformingMesher::CutPlacement ConformingMesher::findCut(const HalfEdge* e) const {
  CutPlacement placement;
  const HalfEdge* mate = e->mate;
  Vertex* tail = mate->vertex;
  Vertex* head = e->vertex;
  if (tail->label == head->label) return placement;

  const Vector3& tailPos = tail->root()->pos;
  const Vector3& headPos = head->root()->pos;
  placement.cut = true;
  if (!tail->exterior && !head->exterior) {
    // Zero of the linear interpolation of fa - fb along the edge, from the tail; the differences
    // are taken in double from the single-precision material values.
    const int a = tail->label;
    const int b = head->label;
    double t;
    if (quality.enabled) {
      t = interfaceParameter(tailPos, headPos, a, b);
    } else {
      const double atTail = static_cast<double>(volume->valueAt(tailPos, a)) - volume->valueAt(tailPos, b);
      const double atHead = static_cast<double>(volume->valueAt(headPos, a)) - volume->valueAt(headPos, b);
      t = clamp(atTail / (atTail - atHead), 0.0, 1.0);
    }
    placement.position = (1.0 - t) * tailPos + t * headPos;
    placement.closest = t < 0.5 ? tail : head;
    placement.violating = cutParameterViolates(t, e);
  } else {
    // Exactly one end is outside the box: the cut goes where the edge leaves it.
    Vertex* inside = tail->exterior ? head : tail;
    Vertex* outside = tail->exterior ? tail : head;
    const Vector3& a = inside->root()->pos;
    const Vector3& b = outside->root()->pos;
    const double t = boxExitParameter(a, b, volume->bounds());
    placement.position = a + t * (b - a);
    placement.closest = t < 0.5 ? inside : outside;
    placement.violating = cutParameterViolates(t, e);
  }
  return placement;
}

void ConformingMesher::placeCut(HalfEdge* e, const CutPlacement& placement) {
  HalfEdge* mate = e->mate;
  e->setEvaluated(true);
  mate->setEvaluated(true);
  if (!placement.cut) return;
  Vertex* tail = mate->vertex;
  Vertex* head = e->vertex;
  Vertex* cut = new Vertex(volume->numberOfMaterials());
  cut->labels[tail->label] = 1;
  cut->labels[head->label] = 1;
  cut->order = 1;
  cut->pos = placement.position;
  cut->violating = placement.violating;
  cut->closestGridVertex = placement.closest;
  e->cut = cut;
  mate->cut = cut;
}

double ConformingMesher::interfaceParameter(const Vector3& a, const Vector3& b, int ma, int mb) const {
  auto gap = [&](double t) {
    const Vector3 x = (1.0 - t) * a + t * b;
    return static_cast<double>(volume->valueAt(x, ma)) - volume->valueAt(x, mb);
  };
  // The bracket [low, high] keeps gap(low) > 0 > gap(high). Secant steps on the bracket, with the
  // end that stays put halved each time (so that a curved gap cannot stall one end), and a
  // bisection whenever a step fails to halve the bracket.
  double low = 0.0, high = 1.0;
  double gLow = gap(low), gHigh = gap(high);
  if (!(gLow > 0.0)) return 0.0;
  if (!(gHigh < 0.0)) return 1.0;
  int side = 0;
  for (int step = 0; step < quality.cutIterations && high - low > quality.cutTolerance; ++step) {
    const double width = high - low;
    double t = low + gLow / (gLow - gHigh) * width;
    if (!(t > low && t < high)) t = 0.5 * (low + high);
    const double g = gap(t);
    if (g == 0.0) return t;
    if (g > 0.0) {
      low = t;
      gLow = g;
      if (side == 1) gHigh *= 0.5;
      side = 1;
    } else {
      high = t;
      gHigh = g;
      if (side == -1) gLow *= 0.5;
      side = -1;
    }
    if (high - low > 0.5 * width) {
      const double middle = 0.5 * (low + high);
      const double gm = gap(middle);
      if (gm == 0.0) return middle;
      if (gm > 0.0) {
        low = middle;
        gLow = gm;
      } else {
        high = middle;
        gHigh = gm;
      }
      side = 0;
    }
  }
  // The secant estimate inside the last bracket.
  return low + gLow / (gLow - gHigh) * (high - low);
}

Vector3 ConformingMesher::boxExitPoint(const Vector3& inside, const Vector3& outside) const {
  const BoundingBox& box = volume->bounds();
  // An end that has been warped onto the box surface is where the edge meets it.
  if (box.contains(outside)) return outside;
  if (!box.contains(inside)) return inside;
  return inside + boxExitParameter(inside, outside, box) * (outside - inside);
}

int ConformingMesher::computeTriples() {
  const size_t halfFaceCount = 4 * mesh->tets.size();
  if (threads > 1) {
    int count = 0;
    if (computeTriplesAfterSurvey(count)) return count;
  }
  for (size_t k = 0; k < halfFaceCount; ++k) mesh->halfFaces[k].setEvaluated(false);
  int count = 0;
  for (size_t k = 0; k < halfFaceCount; ++k) {
    HalfFace* f = &mesh->halfFaces[k];
    if (k + kMatesAhead < halfFaceCount) prefetchMate(f + kMatesAhead);
    if (f->evaluated()) continue;
    computeTriple(f);
    if (f->triple != nullptr) ++count;
  }
  return count;
}

bool ConformingMesher::computeTriplesAfterSurvey(int& count) {
  // The walk takes each triangle once, at the first of its two half-faces, and makes a triple
  // there only when all three of its edges are cut; most are skipped. Which ones it takes and which
  // ones get a triple depends on the mates and cuts alone, which the walk does not change, so that
  // is found on threads first; the walk then makes the triples in its own order. Mates that do not
  // pair up both ways leave the walk to itself.
  const size_t halfFaceCount = 4 * mesh->tets.size();
  HalfFace* const block = mesh->halfFaces;
  enum : uint8_t { kSkipped = 0, kTaken = 1, kTakenWithTriple = 2, kUnpaired = 3 };
  std::vector<uint8_t> survey(halfFaceCount, kSkipped);
  const Quarvel::ParallelRunner workers(threads);
  workers.forEach(halfFaceCount, MesherConstants::kThreadGrain, [&](size_t k) {
    const HalfFace* f = block + k;
    if (f->mate != nullptr) {
      if (f->mate->mate != f) {
        survey[k] = kUnpaired;
        return;
      }
      if (static_cast<size_t>(f->mate - block) < k) return;
    }
    bool allCut = f->hasHalfEdges();
    for (int e = 0; e < 3 && allCut; ++e) allCut = mesh->halfEdgeOf(f, e)->cut != nullptr;
    survey[k] = allCut ? kTakenWithTriple : kTaken;
  });
  if (std::find(survey.begin(), survey.end(), kUnpaired) != survey.end()) return false;
  count = 0;
  for (size_t k = 0; k < halfFaceCount; ++k) {
    if (k + kMatesAhead < halfFaceCount && survey[k + kMatesAhead] != kSkipped) prefetchMate(block + k + kMatesAhead);
    if (survey[k] == kSkipped) continue;
    HalfFace* f = block + k;
    if (survey[k] == kTakenWithTriple) {
      computeTriple(f);
    } else {
      f->setEvaluated(true);
      if (f->mate != nullptr) f->mate->setEvaluated(true);
    }
    if (f->triple != nullptr) ++count;
  }
  return true;
}

void ConformingMesher::computeTriple(HalfFace* f) {
  f->setEvaluated(true);
  if (f->mate != nullptr) f->mate->setEvaluated(true);
  // A half-face of a tet that adjacency never reached has no half-edges and no cuts.
  if (!f->hasHalfEdges()) return;
  const std::array<HalfEdge*, 3> edges = mesh->halfEdgesOf(f);
  for (HalfEdge* e : edges) {
    if (e->cut == nullptr) return;
  }

  // corners[k] is the corner opposite half-edge k.
  Vertex* corners[3] = {edges[1]->vertex, edges[2]->vertex, edges[0]->vertex};
  const Vector3 p[3] = {corners[0]->root()->pos, corners[1]->root()->pos, corners[2]->root()->pos};

  // Three different labels, so at most one corner is exterior.
  int exteriorCorner = -1;
  for (int k = 0; k < 3 && exteriorCorner < 0; ++k) {
    if (corners[k]->exterior) exteriorCorner = k;
  }

  Vector3 position;
  if (exteriorCorner >= 0) {
    // Boundary face: midway between the cuts of the two edges at the exterior corner.
    const int k = exteriorCorner;
    const Vector3& first = edges[(k + 1) % 3]->cut->root()->pos;
    const Vector3& second = edges[(k + 2) % 3]->cut->root()->pos;
    position = 0.5 * (first + second);
    if (quality.enabled) {
      // Where the two materials meet between the cuts: the cut on half-edge k + 1 lies toward
      // corner k + 2, the other toward corner k + 1.
      const int a = corners[(k + 2) % 3]->label;
      const int b = corners[(k + 1) % 3]->label;
      const double atFirst = static_cast<double>(volume->valueAt(first, a)) - volume->valueAt(first, b);
      const double atSecond = static_cast<double>(volume->valueAt(second, a)) - volume->valueAt(second, b);
      if (atFirst > 0.0 && atSecond < 0.0) {
        const double s = interfaceParameter(first, second, a, b);
        position = (1.0 - s) * first + s * second;
      }
    }
  } else if (quality.enabled) {
    // Label indicators sample to small fractions, so on a face where one material is constant
    // (or two sum to a constant) the three two-material interfaces of the linear model are
    // exactly parallel and never meet: such a face gets the mean of its three cuts, which lies
    // in the face.
    const Vector3 cutMean =
        (1.0 / 3.0) * (edges[0]->cut->root()->pos + edges[1]->cut->root()->pos + edges[2]->cut->root()->pos);
    position = interiorTriplePosition(*this, *volume, corners, p, &cutMean);
    if (quality.junctionsOnMaterials) {
      const int labels[3] = {corners[0]->label, corners[1]->label, corners[2]->label};
      junctionInSimplex(p, 2, labels, position);
    }
  } else {
    position = interiorTriplePosition(*this, *volume, corners, p, nullptr);
  }

  Vertex* triple = new Vertex(volume->numberOfMaterials());
  for (Vertex* corner : corners) triple->labels[corner->label] = 1;
  triple->order = 2;
  triple->pos = position;
  triple->violating = false;
  triple->closestGridVertex = nullptr;
  f->triple = triple;
  if (f->mate != nullptr) f->mate->triple = triple;
  checkTripleViolation(f);
}

bool ConformingMesher::linePlaneIntersection(Vertex* v0, Vertex* v1, Vertex* v2, const Vector3& origin,
                                             const Vector3& direction, Vector3& result) {
  const Vertex* r0 = v0->root();
  const Vertex* r1 = v1->root();
  const Vertex* r2 = v2->root();
  if (r0 == r1 || r0 == r2 || r1 == r2) return false;
  const Vector3& p0 = r0->pos;
  const Vector3& p1 = r1->pos;
  const Vector3& p2 = r2->pos;
  // A side of exactly the minimum length passes.
  const double minSide = MesherConstants::kLinePlaneMinSide;
  if ((p1 - p0).length() < minSide || (p2 - p0).length() < minSide || (p2 - p1).length() < minSide) {
    return false;
  }
  const Vector3 normal = normalize(cross(normalize(p2 - p0), normalize(p1 - p0)));
  const double s = normal.dot(p0 - origin) / normal.dot(direction);
  const Vector3 hit = origin + s * direction;
  // A singular system or a line parallel to the plane shows up as NaN; infinity passes.
  if (std::isnan(hit.x) || std::isnan(hit.y) || std::isnan(hit.z)) return false;
  result = hit;
  return true;
}

int ConformingMesher::computeQuadruples() {
  // Whether a tet gets a quadruple depends on its edges' cuts alone, which making quadruples does
  // not change: with threads that is found for every tet first, and the few quadruples are then
  // made in tet order.
  std::vector<uint8_t> allCut;
  if (threads > 1) {
    allCut.assign(mesh->tets.size(), 0);
    const Quarvel::ParallelRunner workers(threads);
    workers.forEach(mesh->tets.size(), MesherConstants::kThreadGrain, [&](size_t i) {
      Tet* t = mesh->tets[i];
      allCut[i] = t != nullptr && everyEdgeCut(t) ? 1 : 0;
    });
  }
  int count = 0;
  for (size_t i = 0; i < mesh->tets.size(); ++i) {
    Tet* t = mesh->tets[i];
    if (t == nullptr) continue;
    if (allCut.empty() || allCut[i] != 0) {
      computeQuadruple(t);
    } else {
      t->evaluated = true;
    }
    if (t->quad != nullptr) ++count;
  }
  return count;
}

bool ConformingMesher::everyEdgeCut(Tet* t) const {
  Vertex* corners[4];
  HalfEdge* edges[6];
  HalfFace* faces[4];
  mesh->getTetAdjacency(t, corners, edges, faces);
  for (const HalfEdge* e : edges) {
    if (e == nullptr || e->cut == nullptr) return false;
  }
  return true;
}

void ConformingMesher::computeQuadruple(Tet* t) {
  t->evaluated = true;
  Vertex* corners[4];
  HalfEdge* edges[6];
  HalfFace* faces[4];
  mesh->getTetAdjacency(t, corners, edges, faces);
  for (HalfEdge* e : edges) {
    if (e == nullptr || e->cut == nullptr) return;
  }
  std::cerr << "computing a quadruple" << std::endl;

  Vertex* quad = new Vertex(volume->numberOfMaterials());
  for (Vertex* corner : corners) quad->labels[corner->label] = 1;
  quad->order = 3;
  quad->pos = 0.25 * (corners[0]->root()->pos + corners[1]->root()->pos + corners[2]->root()->pos +
                      corners[3]->root()->pos);
  quad->violating = false;
  quad->closestGridVertex = nullptr;
  t->quad = quad;
  if (quality.enabled && quality.junctionsOnMaterials) placeQuadOnMaterials(t);
}

void ConformingMesher::placeQuadOnMaterials(Tet* t) {
  Vector3 p[4];
  int labels[4];
  for (int k = 0; k < 4; ++k) {
    // A corner outside the box has no material function.
    if (t->verts[k]->exterior) return;
    p[k] = t->verts[k]->root()->pos;
    labels[k] = t->verts[k]->label;
  }
  junctionInSimplex(p, 3, labels, t->quad->pos);
}
