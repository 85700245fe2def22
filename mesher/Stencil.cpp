// Stencil filling: every tet an interface crosses is replaced, in place, by the non-degenerate
// rows of the 24-tet stencil over its fifteen interface points; the vertex list is rebuilt.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <vector>

#include "geometry/ExitStatus.h"
#include "geometry/ParallelRunner.h"
#include "mesher/ConformingMesher.h"
#include "mesher/Constants.h"
#include "mesher/Progress.h"
#include "mesher/StencilTables.h"
#include "mesher/SurveyCommit.h"

namespace {

// Registers v in the mesh's vertex list at the next index unless it is listed already.
void registerVertex(TetMesh* mesh, Vertex* v) {
  if (v->index >= 0) return;
  v->index = static_cast<int32_t>(mesh->verts.size());
  mesh->verts.push_back(v);
}

// What the walk decides for one background tet before it changes anything: the walk changes
// no cut, triple, quadruple point or root, and a tet's own record only when its turn comes, so
// this reads the same whether it is found just before the tet's turn or at the start.
struct StencilCase {
  uint32_t rows = 0;  // bit r: row r has four different roots
  int cutCount = 0;   // edges whose cut's root is an interface point
  int missing = 0;    // cuts, triples and the quadruple point that generalization left out
  int missingTriples = 0;  // bit j: half-face j has no triple
  bool split = false;
  Vertex* roots[kInterfacePointCount] = {};  // the roots of the tet's points, when split
};

// The walk's new tets and list appends go to a few createTets calls (each has a fixed cost in
// thread handoffs), each with about this share of the background tets' entries and at least a
// window of cases' worth.
constexpr size_t kBatchesPerWalk = 4;

StencilCase stencilCase(TetMesh* mesh, Tet* t) {
  StencilCase c;
  Vertex* corners[4];
  HalfEdge* edges[6];
  HalfFace* faces[4];
  mesh->getTetAdjacency(t, corners, edges, faces);
  for (HalfEdge* e : edges) {
    if (e == nullptr || e->cut == nullptr) continue;
    if (e->cut->root()->order != 0) ++c.cutCount;
    if (e->cut->order == 1) c.split = true;
  }
  // A tet cut off from the first tet's component never got half-edges; it counts as missing.
  for (HalfEdge* e : edges) {
    if (e == nullptr || e->cut == nullptr) ++c.missing;
  }
  for (int j = 0; j < 4; ++j) {
    if (faces[j]->triple == nullptr) {
      ++c.missing;
      c.missingTriples |= 1 << j;
    }
  }
  if (t->quad == nullptr) ++c.missing;
  if (c.missing > 0) c.split = false;
  if (!c.split) return c;
  mesh->getTetInterfacePoints(t, c.roots);
  for (Vertex*& point : c.roots) point = point->root();
  for (int r = 0; r < kStencilRowCount; ++r) {
    Vertex* row[4];
    for (int k = 0; k < 4; ++k) row[k] = c.roots[STENCIL_TETS[r][k]];
    bool collapsed = false;
    for (int a = 0; a < 4; ++a) {
      for (int b = a + 1; b < 4; ++b) collapsed = collapsed || row[a] == row[b];
    }
    if (!collapsed) c.rows |= uint32_t{1} << r;
  }
  return c;
}

}  // namespace

void ConformingMesher::stencilTets(bool verbose) {
  ProgressLine line(verbose, "Filling in Stencils...");

  // The walk reads the tets' half-edges and half-faces only, none of their lists.
  mesh->releaseIncidenceLists();

  // Unregister every vertex: the final list holds exactly the vertices the final tets use.
  for (Vertex* v : mesh->verts) {
    v->tets.clear();
    v->index = -1;
  }
  mesh->verts.clear();

  // The case of each background tet is surveyed on the workers a window ahead of the walk, which
  // then only makes the tets and lists, in its own order. It leaves the list appends and the new
  // tets to createTets calls, in that order: it registers the vertices itself, and nothing it
  // reads before a call depends on the lists (a tet only joins lists at its own turn, so it is on
  // none when that turn checks its old corners). The new tets are appended to tets after the
  // background ones, and marked stenciled.
  const size_t backgroundCount = mesh->tets.size();
  const Quarvel::ParallelRunner workers(threads);
  TetBatch batch;
  const size_t batchEntries = std::max(surveyChunks.window, backgroundCount / kBatchesPerWalk);
  std::vector<int32_t> parents;  // per new tet of the batch
  auto finishBatch = [&] {
    if (batch.size() == 0) return;
    const size_t first = mesh->tets.size();
    mesh->createTets(batch, workers);
    workers.forEach(parents.size(), MesherConstants::kThreadGrain, [&](size_t k) {
      Tet* added = mesh->tets[first + k];
      added->stenciled = true;
      added->parent = parents[k];
    });
    batch.clear();
    parents.clear();
  };

  int repurposed = 0;
  int created = 0;
  auto fillTet = [&](size_t i, const StencilCase& c) {
    if (batch.size() >= batchEntries) finishBatch();
    Tet* t = mesh->tets[i];
    if (t->stenciled) return;
    t->stenciled = true;
    t->parent = static_cast<int32_t>(i);
    for (int k = 0; k < c.missing; ++k) std::cout << "Failed Generalization" << std::endl;

    bool reused = false;
    if (c.split) {
      for (int r = 0; r < kStencilRowCount; ++r) {
        if ((c.rows & (uint32_t{1} << r)) == 0) continue;
        Vertex* row[4];
        for (int k = 0; k < 4; ++k) row[k] = c.roots[STENCIL_TETS[r][k]];
        Vertex* labelSource = c.roots[STENCIL_LABELS[r]];
        if (reused) {
          // The corners are registered as createTet would register them.
          for (Vertex* v : row) registerVertex(mesh, v);
          batch.add(row[0], row[1], row[2], row[3], labelSource->label);
          parents.push_back(static_cast<int32_t>(i));
          ++created;
          continue;
        }
        // The first surviving row takes over the split tet's own record.
        for (Vertex* corner : t->verts) {
          std::vector<Tet*>& listed = corner->tets;
          const long count = std::count(listed.begin(), listed.end(), t);
          if (count > 1) {
            Quarvel::endRun(Quarvel::ExitStatus::TetListedTwice, std::cout,
                            "Vertex has a Tet stored TWICE in it. Bingo.");
          }
          if (count == 1) listed.erase(std::find(listed.begin(), listed.end(), t));
        }
        ++repurposed;
        for (int k = 0; k < 4; ++k) t->verts[k] = row[k];
        t->label = static_cast<int8_t>(labelSource->label);
        for (Vertex* v : row) registerVertex(mesh, v);
        batch.attach(t);
        reused = true;
      }
    }

    // Keep path: the tet stays as it is. A split tet whose every row collapsed is kept too, so
    // that its record never refers to unregistered corners.
    if (!reused) {
      if (!c.split && c.cutCount > 0) {
        std::cerr << "Skipping ungeneralized tet with " << c.cutCount << " cuts." << std::endl;
        if (c.cutCount == 3) {
          for (int j = 1; j <= 4; ++j) {
            if ((c.missingTriples & (1 << (j - 1))) != 0) std::cerr << "Missing Triple T" << j << std::endl;
          }
        }
      }
      ++repurposed;
      t->label = static_cast<int8_t>(t->verts[0]->label);
      t->index = static_cast<int32_t>(i);
      for (Vertex* corner : t->verts) registerVertex(mesh, corner);
      batch.attach(t);
      for (Vertex* corner : t->verts) {
        if (corner->index < 0) std::cerr << "AH HA  2  !!" << std::endl;
      }
    }
  };
  Quarvel::surveyThenCommit<StencilCase>(
      workers, backgroundCount, surveyChunks,
      [&](size_t i) {
        Tet* t = mesh->tets[i];
        return t->stenciled ? StencilCase() : stencilCase(mesh, t);
      },
      fillTet);
  finishBatch();

  // The half-edges and half-faces describe the background tets, which are gone; freeing them
  // before the final face build keeps it from adding to the run's peak memory. With workers one
  // of them frees them while the others build the faces, which read none of them.
  workers.both([&] { mesh->releaseIncidences(); }, [&] { mesh->constructFaces(faceBuild()); });

  if (verbose) {
    mesh->computeAngles();
    std::cout << "repurposed " << repurposed << " old tets." << std::endl;
    std::cout << "created " << created << " new tets." << std::endl;
    std::cout << "vert count: " << mesh->verts.size() << std::endl;
    std::cout << "tet  count: " << mesh->tets.size() << std::endl;
    std::cout << "Worst Angles:" << std::endl;
    std::cout << "\tmin: " << mesh->min_angle << std::endl;
    std::cout << "\tmax: " << mesh->max_angle << std::endl;
  }
  line.done();
}
