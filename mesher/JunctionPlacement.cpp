// Quality mode: triples and quadruple points on the junctions of the volume's own functions, where
// the three materials of a face (the four of a tet) are equal, found inside the element by a
// safeguarded Newton search on its barycentric weights.
#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "geometry/GeometryHelpers.h"
#include "geometry/ParallelRunner.h"
#include "mesher/ConformingMesher.h"
#include "mesher/Constants.h"
#include "mesher/StencilQuality.h"

namespace {

// Step of the central differences, as a fraction of a side (or of the distance a search may go):
// small next to a cell, large enough that the single-precision material values still resolve it.
constexpr double kDifferenceStep = 1e-4;
// Halvings of a Newton step before the search gives up on lowering the residual.
constexpr int kStepHalvings = 16;
// A search that stalls at the resolution of the single-precision values has converged when its
// last Newton step is below this fraction of its length.
constexpr double kStalledStep = 1e-4;

// Solves a * y = b for n <= 3 by elimination with partial pivoting; false when a is singular.
bool solveSmall(double a[3][3], double b[3], int n, double y[3]) {
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int r = c + 1; r < n; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    if (!(std::fabs(a[pivot][c]) > 0.0)) return false;
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    for (int r = c + 1; r < n; ++r) {
      const double factor = a[r][c] / a[c][c];
      for (int k = c; k < n; ++k) a[r][k] -= factor * a[c][k];
      b[r] -= factor * b[c];
    }
  }
  for (int c = n - 1; c >= 0; --c) {
    double sum = b[c];
    for (int k = c + 1; k < n; ++k) sum -= a[c][k] * y[k];
    y[c] = sum / a[c][c];
  }
  return std::isfinite(y[0]) && std::isfinite(y[1]) && std::isfinite(y[2]);
}

// What a junction search works on: the point of its unknowns u (at most three), the largest share
// of a step delta from u it may take, the step of its central differences on u, and the length
// (volume units) its tolerances are fractions of.
struct JunctionSpace {
  int unknowns;
  std::function<Vector3(const double*)> point;
  std::function<double(const double*, const double*)> stepLimit;
  double differenceStep;
  double length;
};

// Newton search on u for f_labels[0] = f_labels[i + 1] (i < equations, at most three equations,
// no more than unknowns): least-norm steps (the plain Newton step when square) from central
// differences, each cut to the share the space allows and halved until the sum of squares of the
// residuals falls. True, with u there, once a step is below tolerance times the length.
bool newtonOnMaterials(const Quarvel::Volume& volume, const int labels[], int equations, const JunctionSpace& space,
                       int iterations, double tolerance, double u[3]) {
  const int n = equations;
  const int k = space.unknowns;
  auto residual = [&](const double* at, double g[3]) {
    const Vector3 p = space.point(at);
    const double first = volume.valueAt(p, labels[0]);
    double squares = 0.0;
    for (int i = 0; i < n; ++i) {
      g[i] = first - volume.valueAt(p, labels[i + 1]);
      squares += g[i] * g[i];
    }
    return squares;
  };
  const double h = space.differenceStep;
  double g[3] = {0.0, 0.0, 0.0};
  double merit = residual(u, g);
  // Even where the residuals vanish the Jacobian must not: label indicators are all 0 away from
  // their labels, where they are equal without meeting.
  for (int iteration = 0; iteration < iterations; ++iteration) {
    // jacobian[i][j]: the derivative of g_i along unknown j.
    double jacobian[3][3] = {};
    for (int j = 0; j < k; ++j) {
      double forward[3] = {u[0], u[1], u[2]};
      double backward[3] = {u[0], u[1], u[2]};
      forward[j] += h;
      backward[j] -= h;
      double gForward[3], gBackward[3];
      residual(forward, gForward);
      residual(backward, gBackward);
      for (int i = 0; i < n; ++i) jacobian[i][j] = (gForward[i] - gBackward[i]) / (2.0 * h);
    }
    // delta = -J^T (J J^T)^-1 g.
    double gram[3][3] = {};
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        for (int j = 0; j < k; ++j) gram[a][b] += jacobian[a][j] * jacobian[b][j];
      }
    }
    double rhs[3] = {-g[0], -g[1], -g[2]};
    double lambda[3] = {0.0, 0.0, 0.0};
    if (!solveSmall(gram, rhs, n, lambda)) return false;
    double delta[3] = {0.0, 0.0, 0.0};
    for (int j = 0; j < k; ++j) {
      for (int i = 0; i < n; ++i) delta[j] += jacobian[i][j] * lambda[i];
    }
    double moved[3] = {u[0] + delta[0], u[1] + delta[1], u[2] + delta[2]};
    const double stepLength = (space.point(moved) - space.point(u)).length();
    if (stepLength <= tolerance * space.length) return true;
    double share = space.stepLimit(u, delta);
    if (!(share > 0.0)) return false;
    bool lowered = false;
    for (int halving = 0; halving <= kStepHalvings && !lowered; ++halving, share *= 0.5) {
      double trial[3] = {u[0], u[1], u[2]};
      for (int j = 0; j < k; ++j) trial[j] += share * delta[j];
      double gTrial[3];
      const double trialMerit = residual(trial, gTrial);
      if (trialMerit < merit) {
        std::copy(trial, trial + 3, u);
        std::copy(gTrial, gTrial + 3, g);
        merit = trialMerit;
        lowered = true;
      }
    }
    // Rounding of the values stops a search that is already there.
    if (!lowered) return stepLength <= kStalledStep * space.length;
  }
  return false;
}

// The largest share of the step delta from the weights w that stays in the simplex (every weight
// and the remaining one non-negative); 0 when w is on a side the step leaves by.
double stepInsideSimplex(const double w[3], const double delta[3], int n) {
  double fraction = 1.0;
  double sum = 0.0;
  double deltaSum = 0.0;
  for (int j = 0; j < n; ++j) {
    if (delta[j] < 0.0) fraction = std::min(fraction, w[j] / -delta[j]);
    sum += w[j];
    deltaSum += delta[j];
  }
  if (deltaSum > 0.0) fraction = std::min(fraction, (1.0 - sum) / deltaSum);
  return std::max(fraction, 0.0);
}

bool strictlyInside(const double w[3], int n) {
  double sum = 0.0;
  for (int j = 0; j < n; ++j) {
    if (!(w[j] > 0.0)) return false;
    sum += w[j];
  }
  return sum < 1.0;
}

}  // namespace

bool ConformingMesher::junctionInSimplex(const Vector3 corners[], int dimension, const int labels[], Vector3& x) const {
  const int n = dimension;
  Vector3 axes[3];
  double longest = 0.0;
  for (int j = 0; j <= n; ++j) {
    if (j > 0) axes[j - 1] = corners[j] - corners[0];
    for (int k = j + 1; k <= n; ++k) longest = std::max(longest, (corners[k] - corners[j]).length());
  }
  if (!(longest > 0.0)) return false;

  // The start: x's weights, pulled into the simplex.
  double barycentric[4];
  if (n == 2) {
    Quarvel::triangleBarycentric(corners[0], corners[1], corners[2], x, barycentric);
  } else {
    Quarvel::tetBarycentric(corners[0], corners[1], corners[2], corners[3], x, barycentric);
  }
  double w[3] = {0.0, 0.0, 0.0};
  double sum = 0.0;
  for (int j = 0; j < n; ++j) {
    w[j] = std::isfinite(barycentric[j + 1]) ? std::max(barycentric[j + 1], 0.0) : 0.0;
    sum += w[j];
  }
  if (sum > 1.0) {
    for (int j = 0; j < n; ++j) w[j] /= sum;
  }
  // The weights are the unknowns, a step cut short at the simplex's sides.
  JunctionSpace space;
  space.unknowns = n;
  space.point = [&](const double* weights) {
    Vector3 p = corners[0];
    for (int j = 0; j < n; ++j) p += axes[j] * weights[j];
    return p;
  };
  space.stepLimit = [n](const double* weights, const double* delta) { return stepInsideSimplex(weights, delta, n); };
  space.differenceStep = kDifferenceStep;
  space.length = longest;
  if (!newtonOnMaterials(*volume, labels, n, space, quality.junctionIterations, quality.junctionTolerance, w) ||
      !strictlyInside(w, n)) {
    return false;
  }
  x = space.point(w);
  return true;
}

bool ConformingMesher::junctionNear(const int labels[], int count, double reach, Vector3& x) const {
  if (count < 2 || count > 4 || !(reach > 0.0)) return false;
  JunctionSpace space;
  space.unknowns = 3;
  space.point = [](const double* p) { return Vector3(p[0], p[1], p[2]); };
  space.stepLimit = [](const double*, const double*) { return 1.0; };
  space.differenceStep = kDifferenceStep * reach;
  space.length = reach;
  double p[3] = {x.x, x.y, x.z};
  if (!newtonOnMaterials(*volume, labels, count - 1, space, quality.junctionIterations, quality.junctionTolerance, p)) {
    return false;
  }
  const Vector3 found(p[0], p[1], p[2]);
  if (!((found - x).length() <= reach)) return false;
  x = found;
  return true;
}

namespace {

// One move to try: point goes where the materials of the element's corners are equal, found from
// place inside the element, or with no element (dimension 0) where the count materials of labels
// are equal, no farther than reach; the stencil tets of tets must allow it.
struct JunctionSearch {
  Vertex* point;
  std::vector<Tet*> tets;
  Vector3 corners[4];
  int labels[4];
  int dimension;
  Vector3 place;
  bool found;
  int count;
  double reach;
};

bool onBoxSurface(const Vector3& p, const BoundingBox& box) {
  const Vector3 low = box.minCorner();
  const Vector3 high = box.maxCorner();
  for (int axis = 0; axis < 3; ++axis) {
    if (p[axis] == low[axis] || p[axis] == high[axis]) return true;
  }
  return false;
}

}  // namespace

int ConformingMesher::placeJunctionPoints() {
  const size_t halfFaceCount = 4 * mesh->tets.size();
  HalfFace* const block = mesh->halfFaces;
  auto tetOf = [&](const HalfFace* f) { return mesh->tets[static_cast<size_t>(f - block) / 4]; };
  auto firstOfPair = [&](const HalfFace* f) { return f->mate == nullptr || f < f->mate; };
  // A search of point in the element of the given corners, from start; none when a corner lies
  // outside the box (no material function there) or two corners have merged.
  auto searchFor = [&](Vertex* point, const Vector3& start, std::vector<Tet*> tets, Vertex* const corners[],
                       int dimension, std::vector<JunctionSearch>& searches) {
    JunctionSearch search{point, std::move(tets), {}, {}, dimension, start, false, dimension + 1, 0.0};
    for (int k = 0; k <= dimension; ++k) {
      if (corners[k]->exterior) return;
      for (int j = 0; j < k; ++j) {
        if (corners[j]->root() == corners[k]->root()) return;
      }
      search.corners[k] = corners[k]->root()->pos;
      search.labels[k] = corners[k]->label;
    }
    searches.push_back(std::move(search));
  };
  auto faceCorners = [this](const HalfFace* f, Vertex* corners[3]) {
    corners[0] = mesh->halfEdgeOf(f, 1)->vertex;
    corners[1] = mesh->halfEdgeOf(f, 2)->vertex;
    corners[2] = mesh->halfEdgeOf(f, 0)->vertex;
  };
  const Quarvel::ParallelRunner workers(threads);
  const double floor = quality.junctionAngleFloor * M_PI / 180.0;
  int moved = 0;
  // The searches read only corners and start points, which the moves of their own batch do not
  // change, so they run at once; the moves are then tried in batch order, each against the stencil
  // tets as the earlier ones left them.
  auto runBatch = [&](std::vector<JunctionSearch>& searches) {
    workers.forEach(searches.size(), MesherConstants::kThreadGrain, [&](size_t i) {
      JunctionSearch& search = searches[i];
      if (search.dimension == 0) {
        search.found = junctionNear(search.labels, search.count, search.reach, search.place) &&
                       volume->bounds().contains(search.place);
      } else {
        search.found = junctionInSimplex(search.corners, search.dimension, search.labels, search.place);
      }
    });
    for (const JunctionSearch& search : searches) {
      if (!search.found || search.place == search.point->pos) continue;
      std::vector<std::vector<Vertex*>> tetPoints;
      bool complete = true;
      for (Tet* t : search.tets) {
        tetPoints.emplace_back(kInterfacePointCount, nullptr);
        mesh->getTetInterfacePoints(t, tetPoints.back().data());
        for (Vertex* point : tetPoints.back()) complete = complete && point != nullptr;
      }
      if (!complete) continue;
      auto worstAngle = [&] {
        double worst = 4.0;
        for (const std::vector<Vertex*>& row : tetPoints) worst = std::min(worst, worstStencilAngle(row.data()));
        return worst;
      };
      const Vector3 start = search.point->pos;
      const double before = worstAngle();
      search.point->pos = search.place;
      const double after = worstAngle();
      if (after > 0.0 && after >= std::min(before, floor)) {
        ++moved;
      } else {
        search.point->pos = start;
      }
    }
  };

  // First the lattice vertices that interface points of three or four materials have merged
  // onto, their own material among them: they move to the nearest place where those are equal,
  // no farther than the mean length of their edges. Vertices on the box surface stay on it.
  std::vector<JunctionSearch> latticeSearches;
  {
    const int materials = volume->numberOfMaterials();
    std::unordered_map<const Vertex*, std::vector<uint8_t>> joined;
    std::vector<const Vertex*> order;
    auto join = [&](const Vertex* object) {
      const Vertex* root = object->root();
      if (root == object || root->order != 0 || root->exterior || onBoxSurface(root->pos, volume->bounds())) return;
      auto entry = joined.try_emplace(root, materials + 1, uint8_t{0});
      if (entry.second) {
        order.push_back(root);
        entry.first->second[root->label] = 1;
      }
      for (int m = 0; m <= materials; ++m) entry.first->second[m] |= object->labels[m];
    };
    // A cut merges onto an end of its edge, a triple onto a corner of its face, a quadruple point
    // onto a corner of its tet.
    for (const Vertex* v : mesh->verts) {
      if (v->order != 0) continue;
      for (const HalfEdge* e : v->halfEdges) {
        if (e->cut != nullptr && e->cut->order == 1) join(e->cut);
      }
    }
    for (Tet* t : mesh->tets) {
      if (t != nullptr && t->quad != nullptr && t->quad->order == 3) join(t->quad);
    }
    for (size_t k = 0; k < halfFaceCount; ++k) {
      const HalfFace* f = block + k;
      if (firstOfPair(f) && f->triple != nullptr && f->triple->order == 2) join(f->triple);
    }
    for (const Vertex* root : order) {
      const std::vector<uint8_t>& flags = joined[root];
      // The exterior label has no material function.
      if (flags[materials] != 0) continue;
      JunctionSearch search{const_cast<Vertex*>(root), root->tets, {}, {}, 0, root->pos, false, 0, 0.0};
      for (int m = 0; m < materials; ++m) {
        if (flags[m] == 0) continue;
        if (search.count == 4) {
          search.count = 5;
          break;
        }
        search.labels[search.count++] = m;
      }
      if (search.count < 3 || search.count > 4) continue;
      double length = 0.0;
      int edges = 0;
      for (const HalfEdge* e : root->halfEdges) {
        length += (e->vertex->root()->pos - root->pos).length();
        ++edges;
      }
      search.reach = edges > 0 ? length / edges : 0.0;
      if (search.reach > 0.0) latticeSearches.push_back(search);
    }
  }
  runBatch(latticeSearches);

  // Then the triples and quadruple points still real, in their elements as they now stand. A
  // triple that another triple has merged onto lies in two faces at once: it stays.
  std::vector<JunctionSearch> pointSearches;
  std::unordered_map<const Vertex*, int> faceCount;
  for (size_t k = 0; k < halfFaceCount; ++k) {
    const HalfFace* f = block + k;
    if (firstOfPair(f) && isRealTriple(f->triple)) ++faceCount[f->triple->root()];
  }
  for (size_t k = 0; k < halfFaceCount; ++k) {
    HalfFace* f = block + k;
    if (!firstOfPair(f) || !isRealTriple(f->triple) || faceCount[f->triple->root()] != 1) continue;
    Vertex* corners[3];
    faceCorners(f, corners);
    std::vector<Tet*> tets = {tetOf(f)};
    if (f->mate != nullptr) tets.push_back(tetOf(f->mate));
    searchFor(f->triple->root(), f->triple->root()->pos, std::move(tets), corners, 2, pointSearches);
  }
  for (Tet* t : mesh->tets) {
    if (t != nullptr && isRealQuad(t->quad)) searchFor(t->quad->root(), t->quad->root()->pos, {t}, t->verts, 3, pointSearches);
  }
  runBatch(pointSearches);
  return moved;
}

bool ConformingMesher::mergeKeepsJunction(Vertex* v, const Vertex* point) const {
  if (!quality.enabled || !quality.junctionsOnMaterials) return true;
  const int materials = volume->numberOfMaterials();
  std::vector<uint8_t> flags(materials + 1, 0);
  flags[v->label] = 1;
  for (int m = 0; m <= materials; ++m) flags[m] |= point->labels[m];
  // The points merged onto v so far are points of its tets.
  Vertex* points[kInterfacePointCount];
  for (Tet* t : v->tets) {
    mesh->getTetInterfacePoints(t, points);
    for (int i = kFirstCutPoint; i < kInterfacePointCount; ++i) {
      const Vertex* held = points[i];
      if (held == nullptr || held->order == 0 || held->root() != v) continue;
      for (int m = 0; m <= materials; ++m) flags[m] |= held->labels[m];
    }
  }
  // The box's outside has no material function: such merges are left as they are.
  if (flags[materials] != 0) return true;
  int labels[4];
  int count = 0;
  for (int m = 0; m < materials; ++m) {
    if (flags[m] == 0) continue;
    if (count == 4) return true;
    labels[count++] = m;
  }
  if (count < 3) return true;
  double length = 0.0;
  for (const HalfEdge* e : v->halfEdges) length += (e->vertex->root()->pos - v->root()->pos).length();
  const double reach = v->halfEdges.empty() ? 0.0 : length / static_cast<double>(v->halfEdges.size());
  if (!(reach > 0.0)) return true;
  // Where no junction is found near (flat indicators, say) the merge goes ahead as it always has.
  Vector3 junction = v->root()->pos;
  return !junctionNear(labels, count, reach, junction) ||
         (junction - v->root()->pos).length() <= quality.junctionMergeReach * reach;
}
