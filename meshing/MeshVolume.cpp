// The meshing core of the user's program, stage by stage.
#include "meshing/MeshVolume.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <vector>

#include "geometry/ParallelRunner.h"
#include "geometry/Volume.h"
#include "mesh/TetMesh.h"
#include "mesher/ConformingMesher.h"
#include "meshing/GradedBackground.h"

namespace {

// Runs one stage, timing it and telling the progress callback when it starts and ends.
class StageRunner {
 public:
  StageRunner(const MeshingSettings& meshingSettings, std::vector<StageTime>& stageTimes)
      : settings(meshingSettings), stages(stageTimes) {}

  template <typename Work>
  void run(const std::string& name, Work&& work) {
    if (settings.progress) settings.progress(name, 0.0);
    const auto start = std::chrono::steady_clock::now();
    work();
    stages.push_back({name, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
    if (settings.progress) settings.progress(name, 1.0);
  }

 private:
  const MeshingSettings& settings;
  std::vector<StageTime>& stages;
};

// The mesher's phases print their fixed progress lines on standard output; the user's program
// keeps standard output for its own summary, so those lines go nowhere while this is alive.
class QuietStandardOutput {
 public:
  QuietStandardOutput() : saved(std::cout.rdbuf(sink.rdbuf())) {}
  ~QuietStandardOutput() { std::cout.rdbuf(saved); }
  QuietStandardOutput(const QuietStandardOutput&) = delete;
  QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

 private:
  std::ostringstream sink;
  std::streambuf* saved;
};

// The tets of the mesh whose label is not the exterior one, numbered as toIndexedMesh numbers
// them (points in the order the kept tets first reach them), made on the workers when every
// corner of a kept tet is a listed vertex: then a point's number follows from the first corner
// slot that reaches it, and the slots are counted chunk by chunk.
IndexedTetMesh compactMesh(const TetMesh& mesh, int exterior, int threads) {
  auto keep = [exterior](int label) { return label != exterior; };
  if (threads <= 1) return toIndexedMesh(mesh, keep);
  constexpr size_t kChunk = size_t{1} << 14;
  const Quarvel::ParallelRunner workers(threads);
  const size_t tetCount = mesh.tets.size();
  const size_t vertexCount = mesh.verts.size();
  auto isListed = [&](const Vertex* v) {
    return v->index >= 0 && static_cast<size_t>(v->index) < vertexCount && mesh.verts[v->index] == v;
  };
  const size_t tetChunks = (tetCount + kChunk - 1) / kChunk;
  std::vector<size_t> keptBefore(tetChunks + 1, 0);
  std::vector<char> unlisted(tetChunks, 0);
  workers.forEach(tetChunks, 1, [&](size_t c) {
    size_t kept = 0;
    for (size_t i = c * kChunk; i < std::min(tetCount, (c + 1) * kChunk); ++i) {
      const Tet* t = mesh.tets[i];
      if (!keep(t->label)) continue;
      ++kept;
      for (const Vertex* v : t->verts) unlisted[c] = unlisted[c] || !isListed(v);
    }
    keptBefore[c + 1] = kept;
  });
  for (char u : unlisted) {
    if (u) return toIndexedMesh(mesh, keep);
  }
  for (size_t c = 0; c < tetChunks; ++c) keptBefore[c + 1] += keptBefore[c];

  IndexedTetMesh result;
  const size_t keptCount = keptBefore[tetChunks];
  result.tets.resize(keptCount);
  result.labels.resize(keptCount);
  // The first slot (4 * kept position + corner) of each vertex; corners hold vertex indices until
  // the points are numbered.
  std::vector<std::atomic<uint64_t>> firstSlot(vertexCount);
  workers.forEach(vertexCount, 4096, [&](size_t v) { firstSlot[v].store(UINT64_MAX, std::memory_order_relaxed); });
  workers.forEach(tetChunks, 1, [&](size_t c) {
    size_t at = keptBefore[c];
    for (size_t i = c * kChunk; i < std::min(tetCount, (c + 1) * kChunk); ++i) {
      const Tet* t = mesh.tets[i];
      if (!keep(t->label)) continue;
      for (int k = 0; k < 4; ++k) {
        const int32_t v = t->verts[k]->index;
        const uint64_t slot = 4 * static_cast<uint64_t>(at) + static_cast<uint64_t>(k);
        uint64_t seen = firstSlot[v].load(std::memory_order_relaxed);
        while (slot < seen && !firstSlot[v].compare_exchange_weak(seen, slot, std::memory_order_relaxed)) {
        }
        result.tets[at][k] = v;
      }
      result.labels[at] = t->label;
      ++at;
    }
  });
  const size_t slotCount = 4 * keptCount;
  const size_t slotChunks = (slotCount + kChunk - 1) / kChunk;
  auto vertexAt = [&](size_t slot) { return result.tets[slot / 4][slot % 4]; };
  std::vector<size_t> pointsBefore(slotChunks + 1, 0);
  workers.forEach(slotChunks, 1, [&](size_t c) {
    size_t firsts = 0;
    for (size_t s = c * kChunk; s < std::min(slotCount, (c + 1) * kChunk); ++s) {
      firsts += firstSlot[vertexAt(s)].load(std::memory_order_relaxed) == s ? 1 : 0;
    }
    pointsBefore[c + 1] = firsts;
  });
  for (size_t c = 0; c < slotChunks; ++c) pointsBefore[c + 1] += pointsBefore[c];
  result.points.resize(pointsBefore[slotChunks]);
  std::vector<int32_t> number(vertexCount, -1);
  workers.forEach(slotChunks, 1, [&](size_t c) {
    size_t at = pointsBefore[c];
    for (size_t s = c * kChunk; s < std::min(slotCount, (c + 1) * kChunk); ++s) {
      const int32_t v = vertexAt(s);
      if (firstSlot[v].load(std::memory_order_relaxed) != s) continue;
      number[v] = static_cast<int32_t>(at);
      result.points[at] = mesh.verts[v]->root()->pos;
      ++at;
    }
  });
  workers.forEach(keptCount, 4096, [&](size_t i) {
    for (int32_t& corner : result.tets[i]) corner = number[corner];
  });
  return result;
}

}  // namespace

int meshingStageCount(const MeshingSettings& settings) {
  // Lattice, the seven mesher phases and compact always; the others as their settings say.
  constexpr int kFixedStages = 9;
  return kFixedStages + (settings.grading ? 1 : 0) + (settings.improvement.enabled ? 1 : 0) +
         (settings.balanceInterfaceVolume ? 1 : 0);
}

MeshingResult meshVolume(const Quarvel::Volume& volume, const MeshingSettings& settings) {
  MeshingResult result;
  QuietStandardOutput quiet;
  StageRunner stages(settings, result.stages);

  TetMesh* mesh = nullptr;
  std::unique_ptr<LatticeSizing> sizing;
  if (settings.grading) stages.run("sizing", [&] { sizing = gradingSizing(volume, settings); });
  stages.run("lattice", [&] {
    mesh = buildBackgroundLattice(volume, settings, sizing ? sizing->field.get() : nullptr);
    sizing.reset();
  });
  if (mesh == nullptr) {
    result.error = "no background lattice can be made for this box and cell size";
    return result;
  }
  ConformingMesher mesher(&volume, settings.quality);
  mesher.setThreads(settings.threads);
  // The mesh is handed on as an indexed mesh: the Face records would only cost time and memory.
  mesher.setFaceRecords(false);
  mesher.setBackgroundMesh(mesh);
  stages.run("adjacency", [&] { mesher.buildAdjacency(); });
  stages.run("sampling", [&] { mesher.sampleVolume(false); });
  stages.run("alphas", [&] { mesher.computeAlphas(false); });
  stages.run("interfaces", [&] { mesher.computeInterfaces(false); });
  stages.run("generalization", [&] { mesher.generalizeTets(false); });
  stages.run("snap and warp", [&] { mesher.snapAndWarp(); });
  stages.run("stencil", [&] { mesher.stencilTets(false); });
  const int exterior = volume.numberOfMaterials();
  stages.run("compact", [&] {
    result.mesh = compactMesh(*mesh, exterior, settings.threads);
    delete mesh;
  });
  if (settings.improvement.enabled) {
    stages.run("improve", [&] {
      ImprovementSettings improvement = settings.improvement;
      improvement.threads = settings.threads;
      result.improvement = improveMesh(result.mesh, volume, volume.bounds(), improvement);
    });
  }
  if (settings.balanceInterfaceVolume) {
    stages.run("volume balance", [&] {
      result.balanceMoves = balanceInterfaceVolume(result.mesh, volume, volume.bounds(), settings.threads);
    });
  }
  result.ok = true;
  return result;
}
