// quarvel-mesh's pipeline on synthesised label volumes, stage by stage, with the program's
// defaults (graded lattice, improvement stage): wall time and peak resident memory of every stage,
// the mesh size, its dihedral angle range, the interface offset, what the improvement did and how
// far each label's mesh volume lies from its voxel volume.
//   medium: 128 x 128 x 64 voxels of 2 x 2 x 3 world units, 7 labels (0 the background, outside)
//   large:  256^3 unit voxels, 16 labels, cells of 5 (the uniform lattice at the default of 2
//           would need more memory than a 24 GiB machine has; graded, cells of 3 run in 2.9 GiB,
//           while at 2 and 4 the mesher still stops on its triple-lift check, status 5)
// Usage: quarvel_mesh_bench [--no-grading] [--threads=N] [medium|large][:CELLSIZE]...   (no volume: both)
// --threads=N is the program's --threads (default 1); the mesh digest printed at the end is the
// same for every count.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "app/LabelSource.h"
#include "app/MeshProgramDetail.h"
#include "fidelity/LabelDetail.h"
#include "bench/PeakMemory.h"
#include "geometry/Volume.h"
#include "improve/QualityReport.h"
#include "input/LabelVolume.h"
#include "meshing/MeshVolume.h"
#include "output/MeshFile.h"
#include "phantoms/LabelPhantoms.h"

namespace fs = std::filesystem;

namespace {

struct Config {
  const char* name;
  std::array<int, 3> size;
  int labels;
  std::array<double, 3> spacing;
  double cellSize;  // 0: the program's default, twice the smallest spacing
};

const Config kConfigs[] = {
    {"medium", {128, 128, 64}, 7, {2.0, 2.0, 3.0}, 0.0},
    {"large", {256, 256, 256}, 16, {1.0, 1.0, 1.0}, 5.0},
};

std::vector<uint8_t> synthesiseLabels(const Config& config) {
  return Quarvel::Phantoms::bumpSegmentation(config.size, config.labels);
}

// A raw NRRD with the voxel steps as space directions, as a scanner's file would give them.
void writeNrrd(const fs::path& path, const Config& config, const std::vector<uint8_t>& labels) {
  std::ofstream file(path, std::ios::binary);
  file << "NRRD0004\ntype: uchar\ndimension: 3\nsizes: " << config.size[0] << ' ' << config.size[1] << ' '
       << config.size[2] << "\nspace: left-posterior-superior\nspace directions: (" << config.spacing[0] << ",0,0) (0,"
       << config.spacing[1] << ",0) (0,0," << config.spacing[2] << ")\nspace origin: (0,0,0)\nencoding: raw\n\n";
  file.write(reinterpret_cast<const char*>(labels.data()), static_cast<std::streamsize>(labels.size()));
}

struct Figure {
  std::string stage;
  double seconds;
  double peakMiB;
};

// FNV-1a over the bytes of the positions, corners and labels: equal digests mean (barring a
// collision) a bit-identical mesh.
uint64_t meshDigest(const IndexedTetMesh& mesh) {
  uint64_t hash = 14695981039346656037ull;
  auto add = [&hash](const void* data, size_t bytes) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  };
  for (const Vector3& p : mesh.points) {
    const double xyz[3] = {p.x, p.y, p.z};
    add(xyz, sizeof xyz);
  }
  for (const auto& c : mesh.tets) add(c.data(), sizeof(int32_t) * 4);
  add(mesh.labels.data(), sizeof(int32_t) * mesh.labels.size());
  return hash;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int runConfig(const Config& config, bool grading, int threads) {
  std::string pattern = (fs::temp_directory_path() / "quarvel-mesh-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;
  std::vector<Figure> figures;
  double stageStart = 0.0;
  auto begin = [&]() {
    benchmemory::resetPeakResident();
    stageStart = now();
  };
  auto end = [&](const std::string& name) {
    figures.push_back({name, now() - stageStart, benchmemory::peakResidentBytes() / (1024.0 * 1024.0)});
  };

  begin();
  const std::vector<uint8_t> labels = synthesiseLabels(config);
  writeNrrd(folder / "labels.nrrd", config, labels);
  end("synthesise (not timed by the program)");

  begin();
  LabelSource source;
  try {
    source = fileSource((folder / "labels.nrrd").string(), 0.0, Quarvel::memoryLimit(), 0, true, threads);
  } catch (const Quarvel::InputError& error) {
    std::cerr << config.name << ": " << error.what() << std::endl;
    return 1;
  }
  end("volume");

  MeshingSettings settings;
  settings.cellSize = config.cellSize > 0.0 ? config.cellSize : 2.0 * source.smallestSpacing;
  settings.grading = grading;
  settings.threads = threads;
  settings.maximumCellSize = 16.0 * settings.cellSize;  // the program's default
  // The program's finer cells, down to half the smallest spacing.
  std::unique_ptr<Quarvel::LabelDetail> detail;
  if (grading) {
    detail = labelDetailOf(source, settings.cellSize, {});
    settings.minimumCellSize = 0.5 * source.smallestSpacing;
    settings.labelDetail = [&detail](const BoundingBox& cell) { return detail->needsFinerCell(cell); };
  }
  settings.progress = [&](const std::string& name, double fraction) {
    if (fraction <= 0.0) {
      begin();
    } else {
      end(name);
    }
  };
  std::cout.flush();
  MeshingResult meshed = meshVolume(*source.volume, settings);
  if (!meshed.ok) {
    std::cerr << "meshing failed: " << meshed.error << std::endl;
    return 1;
  }
  const int materials = static_cast<int>(source.labelValues.size());
  begin();
  const InterfaceDistances fidelity =
      measureInterfaceDistances(meshed.mesh, *source.volume, settings.cellSize, threads);
  end("fidelity");
  std::vector<bool> keep(materials, true);
  keep[0] = false;  // label 0, the background, is outside as by default
  begin();
  IndexedTetMesh mesh = detail::keepMaterials(meshed.mesh, keep);
  meshed.mesh = IndexedTetMesh();
  detail::moveToWorld(mesh, source.transform);
  end("world");

  std::vector<double> voxelVolumes(materials);
  for (int m = 0; m < materials; ++m) voxelVolumes[m] = source.voxelCounts[m] * source.voxelVolume;
  begin();
  const QualityReport quality =
      measureQuality(mesh, nullptr, materials, voxelVolumes, std::numeric_limits<double>::infinity(), threads);
  end("quality");
  const uint64_t digest = meshDigest(mesh);
  // The figures' bits too: a reordered sum would show here before it shows in the printed digits.
  uint64_t figureDigest = 14695981039346656037ull;
  auto addFigure = [&figureDigest](double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    figureDigest = (figureDigest ^ bits) * 1099511628211ull;
  };
  for (double value : {fidelity.mean, fidelity.p95, fidelity.max, quality.minDihedral, quality.maxDihedral}) {
    addFigure(value);
  }
  addFigure(static_cast<double>(fidelity.vertices + fidelity.farVertices));
  for (double value : quality.meshVolume) addFigure(value);
  for (long long count : quality.smallestAngleHistogram) addFigure(static_cast<double>(count));
  for (long long count : quality.largestAngleHistogram) addFigure(static_cast<double>(count));
  addFigure(static_cast<double>(meshed.balanceMoves));
  addFigure(meshed.improvement.worstQualityAfter);

  Quarvel::MeshFileContent content;
  content.mesh = &mesh;
  content.labelValues = source.labelValues;
  begin();
  const std::string problem = Quarvel::writeMeshFile((folder / "mesh.vtu").string(), Quarvel::MeshFormat::Vtu, content);
  end("writing (.vtu)");
  const double fileMiB = problem.empty() ? fs::file_size(folder / "mesh.vtu") / (1024.0 * 1024.0) : 0.0;
  fs::remove_all(folder);

  std::printf("\n%s: %d x %d x %d voxels of %g x %g x %g, %d labels, %s lattice, cell size %g", config.name,
              config.size[0], config.size[1], config.size[2], config.spacing[0], config.spacing[1], config.spacing[2],
              config.labels, grading ? "graded" : "uniform", settings.cellSize);
  if (grading) std::printf(" to %g", settings.maximumCellSize);
  std::printf("\n");
  double total = 0.0;
  for (const Figure& f : figures) {
    std::printf("  %-40s %9.2f s %10.0f MiB peak\n", f.stage.c_str(), f.seconds, f.peakMiB);
    if (f.stage.rfind("synthesise", 0) != 0) total += f.seconds;
  }
  std::printf("  %-40s %9.2f s\n", "total (volume to writing)", total);
  std::printf("  tets %lld, vertices %lld, dihedral angles %.2f to %.2f degrees, inverted %lld, file %.0f MiB%s\n",
              quality.tetCount, quality.vertexCount, quality.minDihedral, quality.maxDihedral, quality.invertedCount,
              fileMiB, problem.empty() ? "" : (" (write failed: " + problem + ")").c_str());
  std::printf("  interface offset mean %.3g, 95%% %.3g, max %.3g over %lld vertices, %lld farther than a cell "
              "or where the interface is not near\n",
              fidelity.mean, fidelity.p95, fidelity.max, fidelity.vertices, fidelity.farVertices);
  const ImprovementStats& improved = meshed.improvement;
  std::printf("  improvement: %d rounds, %lld vertex moves, %lld 2-3 flips, %lld edge removals; angles %.2f to %.2f "
              "before, %.2f to %.2f after (every label)\n",
              improved.roundsRun, improved.vertexMoves, improved.flips23, improved.edgeRemovals,
              improved.minDihedralBefore, improved.maxDihedralBefore, improved.minDihedralAfter,
              improved.maxDihedralAfter);
  double worst = 0.0;
  for (int m = 1; m < materials; ++m) {
    const double difference = (quality.meshVolume[m] - voxelVolumes[m]) / voxelVolumes[m] * 100.0;
    std::printf("  label %2lld: %9lld voxels, mesh volume %+6.2f %% of the voxel volume\n",
                static_cast<long long>(source.labelValues[m]), static_cast<long long>(source.voxelCounts[m]),
                difference);
    worst = std::max(worst, std::fabs(difference));
  }
  std::printf("  largest volume difference %.2f %%\n", worst);
  std::printf("  threads %d, mesh digest %016llx, figures digest %016llx\n", threads,
              static_cast<unsigned long long>(digest), static_cast<unsigned long long>(figureDigest));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Config> chosen;
  bool grading = true;
  int threads = 1;
  for (int a = 1; a < argc; ++a) {
    const std::string word = argv[a];
    if (word == "--no-grading") grading = false;
    if (word.rfind("--threads=", 0) == 0) threads = std::max(1, std::atoi(word.c_str() + std::strlen("--threads=")));
    const size_t colon = word.find(':');
    for (const Config& c : kConfigs) {
      if (c.name != word.substr(0, colon)) continue;
      chosen.push_back(c);
      if (colon != std::string::npos) chosen.back().cellSize = std::atof(word.c_str() + colon + 1);
    }
  }
  if (chosen.empty()) chosen.assign(std::begin(kConfigs), std::end(kConfigs));
  int status = 0;
  for (const Config& entry : chosen) {
    const Config* config = &entry;
    // Each in a fresh child, so that no earlier run's memory counts.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) _exit(runConfig(*config, grading, threads));
    int raw = 0;
    waitpid(child, &raw, 0);
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
      std::fprintf(stderr, "%s: the run failed (%s %d)\n", config->name, WIFEXITED(raw) ? "status" : "signal",
                   WIFEXITED(raw) ? WEXITSTATUS(raw) : WTERMSIG(raw));
      status = 1;
    }
  }
  return status;
}
