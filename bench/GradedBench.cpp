// The uniform and the graded background lattice side by side through the meshing call, on blobby
// volumes and a label volume: tets, dihedral angles, interface fidelity, per-material volumes and
// time per stage; a third column grades by the sizing field alone, without the finest cells along
// the interfaces.
// Usage: quarvel_graded_bench [--factor=F] [--max-cell=W] [--lattice-only] [--lattice-threads=N]
//        [SIZE/MATERIALS|labels]...
// (no volume: 64/4, 128/8 and labels, a 128 x 128 x 64 label volume with 7 labels; F and W are the
// grading factor and the widest cell of the graded mode; --lattice-threads times the graded lattice
// alone on one and on N threads, interleaved, and checks that both give the same mesh)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/ExperimentSettings.h"
#include "driver/RandomGenerator.h"
#include "geometry/GeometryHelpers.h"
#include "geometry/Volume.h"
#include "input/LabelMaterials.h"
#include "input/LabelVolume.h"
#include "improve/QualityReport.h"
#include "mesh/TetMesh.h"
#include "meshing/GradedBackground.h"
#include "meshing/MeshVolume.h"

namespace {

constexpr double kCellSize = 2.0;

struct Figures {
  std::string name;
  long long latticeTets = 0;
  QualityReport quality;
  std::vector<StageTime> stages;
  double total = 0.0;
};

// The report's figures, interface vertices beyond the finest cell counted apart as the user's
// program does.
Figures measure(const std::string& name, const MeshingResult& result, const Quarvel::Volume& volume,
                double cellSize, long long latticeTets) {
  Figures f;
  f.name = name;
  f.latticeTets = latticeTets;
  f.quality = measureQuality(result.mesh, &volume, volume.numberOfMaterials(), {}, cellSize);
  f.stages = result.stages;
  for (const StageTime& s : result.stages) f.total += s.seconds;
  return f;
}

// The background lattice alone, to count its tets (the meshing call keeps only the result).
long long latticeTetCount(const Quarvel::Volume& volume, const MeshingSettings& settings,
                          std::map<double, long long>* histogram = nullptr) {
  std::ostringstream sink;
  std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
  std::unique_ptr<LatticeSizing> sizing;
  if (settings.grading) sizing = gradingSizing(volume, settings);
  TetMesh* mesh = buildBackgroundLattice(volume, settings, sizing ? sizing->field.get() : nullptr);
  const long long count = mesh != nullptr ? static_cast<long long>(mesh->tets.size()) : -1;
  if (mesh != nullptr && histogram != nullptr) {
    for (const Tet* t : mesh->tets) {
      const double v = Quarvel::tetVolume(t->verts[0]->pos, t->verts[1]->pos, t->verts[2]->pos, t->verts[3]->pos);
      ++(*histogram)[v];
    }
  }
  delete mesh;
  std::cout.rdbuf(saved);
  return count;
}

// A digest of everything the lattice fixes: vertex positions bit for bit, in order, and each
// tet's corners by index, in order.
uint64_t meshDigest(const TetMesh& mesh) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  for (const Vertex* v : mesh.verts) {
    for (int a = 0; a < 3; ++a) {
      uint64_t bits = 0;
      std::memcpy(&bits, &v->pos[a], sizeof bits);
      mix(bits);
    }
    for (const Tet* t : v->tets) mix(static_cast<uint64_t>(t->index));
  }
  for (const Tet* t : mesh.tets) {
    for (const Vertex* v : t->verts) mix(static_cast<uint64_t>(v->index));
  }
  return h;
}

// The graded lattice stage alone (sizing field made once, outside the timing) on one thread and
// on threads, interleaved to even out the machine's changing speed; medians of five.
void timeLatticeThreads(const Quarvel::Volume& volume, MeshingSettings settings, int threads) {
  std::ostringstream sink;
  std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
  const std::unique_ptr<LatticeSizing> sizing = gradingSizing(volume, settings);
  constexpr int kRuns = 5;
  std::vector<double> seconds[2];
  uint64_t digest[2] = {0, 0};
  size_t tets = 0;
  for (int run = 0; run < kRuns; ++run) {
    for (int side = 0; side < 2; ++side) {
      settings.threads = side == 0 ? 1 : threads;
      const auto start = std::chrono::steady_clock::now();
      TetMesh* mesh = buildBackgroundLattice(volume, settings, sizing ? sizing->field.get() : nullptr);
      seconds[side].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (run == 0 && mesh != nullptr) {
        digest[side] = meshDigest(*mesh);
        tets = mesh->tets.size();
      }
      delete mesh;
    }
  }
  std::cout.rdbuf(saved);
  for (auto& s : seconds) std::sort(s.begin(), s.end());
  std::cout << "  graded lattice, " << tets << " tets: " << std::fixed << std::setprecision(3)
            << seconds[0][kRuns / 2] << " s on 1 thread, " << seconds[1][kRuns / 2] << " s on " << threads
            << " (" << std::setprecision(2) << seconds[0][kRuns / 2] / seconds[1][kRuns / 2] << "x), "
            << (digest[0] == digest[1] ? "same mesh" : "MESHES DIFFER") << std::defaultfloat << "\n";
}

// One column per mode; percentages against the first column.
void printSideBySide(const std::vector<Figures>& columns) {
  auto num = [](double v, int precision) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(precision) << v;
    return s.str();
  };
  auto row = [&](const std::string& label, const std::function<std::string(const Figures&)>& cell) {
    std::cout << "  " << std::left << std::setw(28) << label << std::right;
    for (const Figures& f : columns) std::cout << std::setw(24) << cell(f);
    std::cout << "\n";
  };
  const Figures& first = columns.front();
  row("", [](const Figures& f) { return f.name; });
  row("lattice tets", [](const Figures& f) { return std::to_string(f.latticeTets); });
  row("lattice tets, % of uniform",
      [&](const Figures& f) { return num(100.0 * f.latticeTets / first.latticeTets, 1); });
  row("mesh tets", [](const Figures& f) { return std::to_string(f.quality.tetCount); });
  row("mesh tets, % of uniform",
      [&](const Figures& f) { return num(100.0 * f.quality.tetCount / first.quality.tetCount, 1); });
  row("mesh vertices", [](const Figures& f) { return std::to_string(f.quality.vertexCount); });
  row("inverted or flat tets",
      [](const Figures& f) { return std::to_string(f.quality.invertedCount + f.quality.zeroVolumeCount); });
  row("min dihedral (deg)", [&](const Figures& f) { return num(f.quality.minDihedral, 3); });
  row("max dihedral (deg)", [&](const Figures& f) { return num(f.quality.maxDihedral, 3); });
  row("interface vertices", [](const Figures& f) { return std::to_string(f.quality.interfaceDistance.vertices); });
  row("  farther than a cell",
      [](const Figures& f) { return std::to_string(f.quality.interfaceDistance.farVertices); });
  row("interface distance mean", [&](const Figures& f) { return num(f.quality.interfaceDistance.mean, 4); });
  row("interface distance p95", [&](const Figures& f) { return num(f.quality.interfaceDistance.p95, 4); });
  row("interface distance max", [&](const Figures& f) { return num(f.quality.interfaceDistance.max, 4); });
  for (size_t m = 0; m < first.quality.meshVolume.size(); ++m) {
    row("material " + std::to_string(m) + " volume", [&](const Figures& f) {
      const double x = first.quality.meshVolume[m];
      const double y = f.quality.meshVolume[m];
      return num(y, 1) + (x > 0 && &f != &first ? " (" + num(100.0 * (y - x) / x, 2) + " %)" : "");
    });
  }
  std::vector<std::string> order;
  for (const Figures& f : columns) {
    for (const StageTime& s : f.stages) {
      if (std::find(order.begin(), order.end(), s.name) == order.end()) order.push_back(s.name);
    }
  }
  // Stages a mode skips (the uniform lattice has no sizing stage) show as 0.
  std::stable_sort(order.begin(), order.end(), [](const std::string& x, const std::string& y) {
    return (x == "sizing" ? 0 : 1) < (y == "sizing" ? 0 : 1);
  });
  for (const std::string& stage : order) {
    row("time " + stage + " (s)", [&](const Figures& f) {
      double seconds = 0.0;
      for (const StageTime& s : f.stages) seconds += s.name == stage ? s.seconds : 0.0;
      return num(seconds, 3);
    });
  }
  row("time total (s)", [&](const Figures& f) { return num(f.total, 3); });
}

}  // namespace

// A volume to mesh and the finest cell for it; labels (when set) must outlive the volume's use.
struct Case {
  std::string title;
  const Quarvel::Volume* volume = nullptr;
  double cellSize = kCellSize;
  std::unique_ptr<Quarvel::LabelVolume> labels;
  std::unique_ptr<Quarvel::LabelMaterials> materials;
};

// The blobby volume a run of the experiment with these arguments builds.
Case blobbyCase(int size, int materials) {
  defaultRandomGenerator().reset();
  ExperimentSettings experiment;
  experiment.dimensions = Vector3(size, size, size);
  experiment.materials = materials;
  Case c;
  c.title = "blobby " + std::to_string(size) + "^3, " + std::to_string(materials) + " materials";
  c.volume = experiment.createVolume();
  return c;
}

// A 128 x 128 x 64 label volume with 7 labels and voxels of 2 x 2 x 3: the dominant material of
// a blobby volume of 6 blobs at each voxel centre, meshed from its label indicators with cells of
// twice the smallest spacing.
Case labelCase() {
  defaultRandomGenerator().reset();
  ExperimentSettings experiment;
  experiment.dimensions = Vector3(128, 128, 64);
  experiment.materials = 6;
  const Quarvel::Volume* blobby = experiment.createVolume();
  Case c;
  c.title = "labels 128 x 128 x 64, 7 labels, voxels 2 x 2 x 3";
  c.labels = std::make_unique<Quarvel::LabelVolume>();
  Quarvel::LabelVolume& labels = *c.labels;
  labels.size = {128, 128, 64};
  labels.materialOf.reserve(128 * 128 * 64);
  for (int k = 0; k < 64; ++k)
    for (int j = 0; j < 128; ++j)
      for (int i = 0; i < 128; ++i) {
        labels.materialOf.push_back(static_cast<uint8_t>(blobby->maxMaterialAt(Vector3(i + 0.5, j + 0.5, k + 0.5))));
      }
  for (int label = 0; label < 7; ++label) labels.labelValues.push_back(label);
  labels.origin = Vector3(0, 0, 0);
  labels.directions = {Vector3(2, 0, 0), Vector3(0, 2, 0), Vector3(0, 0, 3)};
  c.materials = std::make_unique<Quarvel::LabelMaterials>(labels, 0.0);
  c.volume = &c.materials->volume();
  c.cellSize = 4.0;
  return c;
}

int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> cases;  // size and materials; (0, 0) for the label volume
  double factor = MeshingSettings().gradingFactor;
  double maximumCell = MeshingSettings().maximumCellSize;
  bool latticeOnly = false;
  int latticeThreads = 0;
  for (int i = 1; i < argc; ++i) {
    int size = 0, materials = 0;
    if (std::sscanf(argv[i], "--factor=%lf", &factor) == 1 ||
        std::sscanf(argv[i], "--max-cell=%lf", &maximumCell) == 1 ||
        std::sscanf(argv[i], "--lattice-threads=%d", &latticeThreads) == 1) {
      continue;
    }
    if (std::string(argv[i]) == "--lattice-only") {
      latticeOnly = true;
      continue;
    }
    if (std::string(argv[i]) == "labels") {
      cases.push_back({0, 0});
      continue;
    }
    if (std::sscanf(argv[i], "%d/%d", &size, &materials) != 2 || size <= 0 || materials < 0) {
      std::cerr << "usage: quarvel_graded_bench [--factor=F] [--max-cell=W] [--lattice-only] [--lattice-threads=N] "
                   "[SIZE/MATERIALS|labels]..."
                << std::endl;
      return 1;
    }
    cases.push_back({size, materials});
  }
  if (cases.empty()) cases = {{64, 4}, {128, 8}, {0, 0}};

  for (const auto& [size, materials] : cases) {
    const Case c = size > 0 ? blobbyCase(size, materials) : labelCase();
    const Quarvel::Volume* volume = c.volume;

    MeshingSettings uniform;
    uniform.cellSize = c.cellSize;
    MeshingSettings graded = uniform;
    graded.grading = true;
    graded.gradingFactor = factor;
    graded.maximumCellSize = maximumCell;

    std::cout << c.title << ", finest cell " << c.cellSize
              << ", grading factor " << factor << ", widest cell "
              << (maximumCell > 0 ? std::to_string(maximumCell) : std::string("default")) << "\n";
    if (latticeThreads > 0) {
      timeLatticeThreads(*volume, graded, latticeThreads);
      continue;
    }
    if (latticeOnly) {
      const long long u = latticeTetCount(*volume, uniform);
      std::map<double, long long> volumes;
      const long long g = latticeTetCount(*volume, graded, &volumes);
      std::cout << "  graded lattice tets by volume:" << std::setprecision(4);
      for (const auto& [v, n] : volumes) std::cout << " " << v << ":" << n;
      std::cout << std::setprecision(6);
      std::cout << "\n";
      MeshingSettings sizingOnly = graded;
      sizingOnly.gradingKeepsInterfacesFine = false;
      const long long f = latticeTetCount(*volume, sizingOnly);
      std::cout << "  lattice tets " << u << " uniform, " << g << " graded (" << std::fixed << std::setprecision(1)
                << 100.0 * static_cast<double>(g) / static_cast<double>(u) << " %), " << f
                << " graded by the sizing field alone (" << 100.0 * static_cast<double>(f) / static_cast<double>(u)
                << " %)" << std::defaultfloat << "\n";
      continue;
    }
    MeshingSettings sizingOnly = graded;
    sizingOnly.gradingKeepsInterfacesFine = false;
    const std::vector<std::pair<std::string, MeshingSettings>> modes = {
        {"uniform", uniform}, {"graded", graded}, {"sizing field only", sizingOnly}};
    std::vector<Figures> columns;
    for (const auto& [name, settings] : modes) {
      const MeshingResult result = meshVolume(*volume, settings);
      if (!result.ok) {
        std::cerr << name << " meshing failed: " << result.error << std::endl;
        return 1;
      }
      columns.push_back(measure(name, result, *volume, c.cellSize, latticeTetCount(*volume, settings)));
    }
    printSideBySide(columns);
    std::cout << std::endl;
  }
  return 0;
}
