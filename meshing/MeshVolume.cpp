// The meshing core of the user's program, stage by stage.
#include "meshing/MeshVolume.h"

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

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

// Frees the background mesh on a thread of its own while the improvement runs: its millions of
// small records take a while to free, and nothing later reads them. Joined when this goes out
// of scope, which is before the quiet standard output does, so the mesh's farewell line still
// goes where the mesher's lines go.
class BackgroundRelease {
 public:
  BackgroundRelease() = default;
  ~BackgroundRelease() { join(); }
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;

  // With one thread the mesh is freed here and now, as everything else runs in order.
  void release(TetMesh* mesh, int threads) {
    if (threads <= 1) {
      delete mesh;
      return;
    }
    worker = std::thread([mesh] { delete mesh; });
  }
  void join() {
    if (worker.joinable()) worker.join();
  }

 private:
  std::thread worker;
};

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
  std::shared_ptr<const GradedLatticeInterfaces> interfaces;
  if (settings.grading) {
    stages.run("sizing", [&] {
      // The sizing field's fast marches run on one thread; the lattice's interface cells, which do
      // not depend on the field, and the caller's side work are done on the others meanwhile.
      const Quarvel::ParallelRunner runner(settings.threads);
      runner.both([&] { sizing = gradingSizing(volume, settings); },
                  [&] {
                    interfaces = findBackgroundInterfaces(volume, settings);
                    if (settings.besideSizing) settings.besideSizing();
                  });
    });
  } else if (settings.besideSizing) {
    settings.besideSizing();
  }
  stages.run("lattice", [&] {
    const Quarvel::AbstractScalarField* field = sizing ? sizing->field.get() : nullptr;
    if (settings.grading && settings.checkLattice) {
      mesh = buildGradedBackground(volume, settings, field, std::move(interfaces), [&](size_t octants) {
        result.error = settings.checkLattice(static_cast<double>(octants));
        return result.error.empty();
      });
    } else {
      mesh = buildBackgroundLattice(volume, settings, field, std::move(interfaces));
    }
    sizing.reset();
  });
  if (!result.error.empty()) {
    result.refused = true;
    return result;
  }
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
  BackgroundRelease release;
  stages.run("compact", [&] {
    result.mesh = toIndexedMesh(*mesh, [exterior](int label) { return label != exterior; }, settings.threads);
    // Before the improvement, whose smoothing slides vertices within the box's planes but holds
    // those off them.
    result.boxSurface = putSurfaceOnBox(result.mesh, volume.bounds(), settings.cellSize);
    release.release(mesh, settings.threads);
    mesh = nullptr;
  });
  // The balance goes on from the improvement's working mesh, vertex rules and extremes.
  ImprovementHandOver handOver;
  if (settings.improvement.enabled) {
    stages.run("improve", [&] {
      ImprovementSettings improvement = settings.improvement;
      improvement.threads = settings.threads;
      result.improvement = improveMesh(result.mesh, volume, volume.bounds(), improvement,
                                       settings.balanceInterfaceVolume ? &handOver : nullptr);
    });
  }
  if (settings.balanceInterfaceVolume) {
    stages.run("volume balance", [&] {
      result.balanceMoves =
          balanceInterfaceVolume(result.mesh, volume, volume.bounds(), settings.threads, &handOver);
    });
  }
  release.join();
  result.ok = true;
  return result;
}
