// Mesh quality of the experiment pipeline and of the meshing call side by side, on 64^3 with 4
// materials and 128^3 with 8: tets, dihedral angle range, interface distance, per-material volume
// against the volume's own measure, and the time of every stage (the improvement stage shown
// apart from the mesher phases before it).
// Usage: quarvel_quality_bench [64|128]...   (no argument runs both)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/FreshProcessRuns.h"
#include "driver/ExperimentRun.h"
#include "driver/ExperimentSettings.h"
#include "driver/RandomGenerator.h"
#include "geometry/Volume.h"
#include "improve/Improvement.h"
#include "improve/QualityReport.h"
#include "mesh/IndexedTetMesh.h"
#include "mesh/TetMesh.h"
#include "meshing/MeshVolume.h"

namespace fs = std::filesystem;

namespace {

// One benchmark case: a cubic volume of size units per axis, its blob material count and the
// sampling density of the reference measure.
struct Config {
  const char* name;
  int size;
  int materials;
  int measureSamples;  // per volume unit and axis
};

// The sample densities offset the sizes: 64 * 4 and 128 * 2 both come to 256 samples along an
// axis, so the reference measure costs about the same in either case.
constexpr Config kConfigs[] = {{"64", 64, 4, 4}, {"128", 128, 8, 2}};

// The steady clock never goes backwards, so a change of the system time cannot distort a stage.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One mesh in the side-by-side table. Titles longer than the 24-character column are not cut and
// would push the row out of line.
struct Column {
  std::string title;
  QualityReport report;
};

// The largest |mesh - reference| / reference over the materials, in percent, and which material.
std::string worstVolumeError(const QualityReport& r) {
  // If no material has a positive reference, or every error is zero, these starting values are
  // printed as "0.000 (m0)".
  double worst = 0.0;
  size_t which = 0;
  for (size_t m = 0; m < r.meshVolume.size(); ++m) {
    // Written as a negation so that a NaN reference is skipped along with zero and negative ones,
    // which keeps the division below valid.
    if (!(r.referenceVolume[m] > 0)) continue;
    const double error = std::fabs(r.meshVolume[m] - r.referenceVolume[m]) / r.referenceVolume[m] * 100.0;
    // The strict comparison keeps the lowest material index when errors tie.
    if (error > worst) {
      worst = error;
      which = m;
    }
  }
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << worst << " (m" << which << ")";
  return text.str();
}

// Prints one line per measure and one column per mesh. Each row gets a function that turns a
// report into text, and row calls it once for every column.
void printColumns(const std::vector<Column>& columns) {
  const int width = 24;
  auto row = [&](const std::string& name, auto value) {
    std::cout << std::left << std::setw(26) << name << std::right;
    // The width applies to one output only, so it is set again for each cell, while left and right
    // alignment stay in force until changed.
    for (const Column& c : columns) std::cout << std::setw(width) << value(c.report);
    std::cout << "\n";
  };
  // Formats in a stream of its own, so the precision of one cell does not carry over to std::cout.
  auto fixed = [](double v, int digits) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << v;
    return text.str();
  };
  std::cout << std::left << std::setw(26) << "" << std::right;
  for (const Column& c : columns) std::cout << std::setw(width) << c.title;
  std::cout << "\n";
  row("tets", [](const QualityReport& r) { return std::to_string(r.tetCount); });
  row("vertices", [](const QualityReport& r) { return std::to_string(r.vertexCount); });
  row("inverted / zero volume", [](const QualityReport& r) {
    return std::to_string(r.invertedCount) + " / " + std::to_string(r.zeroVolumeCount);
  });
  row("min dihedral (deg)", [&](const QualityReport& r) { return fixed(r.minDihedral, 4); });
  row("max dihedral (deg)", [&](const QualityReport& r) { return fixed(r.maxDihedral, 4); });
  row("tets min angle < 12", [](const QualityReport& r) {
    // The label holds as long as the three lowest bins end at 12 degrees, as bins of 4 degrees do;
    // a different bin width needs a different sum here.
    return std::to_string(r.smallestAngleHistogram[0] + r.smallestAngleHistogram[1] + r.smallestAngleHistogram[2]);
  });
  row("tets max angle > 160", [](const QualityReport& r) {
    long long n = 0;
    // With bins of 5 degrees, 32 * 5 = 160 and 36 * 5 = 180, so these four cover the range in the
    // label.
    for (int b = 32; b < 36; ++b) n += r.largestAngleHistogram[b];
    return std::to_string(n);
  });
  row("interface vertices", [](const QualityReport& r) { return std::to_string(r.interfaceDistance.vertices); });
  row("  farther than a cell", [](const QualityReport& r) { return std::to_string(r.interfaceDistance.farVertices); });
  row("distance mean", [&](const QualityReport& r) { return fixed(r.interfaceDistance.mean, 4); });
  row("distance p95", [&](const QualityReport& r) { return fixed(r.interfaceDistance.p95, 4); });
  row("distance max", [&](const QualityReport& r) { return fixed(r.interfaceDistance.max, 4); });
  row("worst volume error %", [](const QualityReport& r) { return worstVolumeError(r); });
  // The first column sets the number of material rows; the other reports are indexed with the same
  // m and must have as many materials.
  const size_t materials = columns.empty() ? 0 : columns[0].report.meshVolume.size();
  for (size_t m = 0; m < materials; ++m) {
    row("material " + std::to_string(m) + " volume error %", [&](const QualityReport& r) {
      const double reference = r.referenceVolume[m];
      // Signed, unlike the worst error above: a mesh volume of 98 against a reference of 100 gives
      // -2.000 here and 2.000 there. A material without a positive reference shows a dash.
      return reference > 0 ? fixed((r.meshVolume[m] - reference) / reference * 100.0, 3) : std::string("-");
    });
  }
}

// The total is the sum of the listed stages, so time spent between them is not in it.
void printStages(const std::string& title, const std::vector<StageTime>& stages) {
  double total = 0.0;
  std::cout << title << ":";
  for (const StageTime& s : stages) {
    std::cout << " " << s.name << " " << std::fixed << std::setprecision(3) << s.seconds;
    total += s.seconds;
  }
  std::cout << " | total " << std::setprecision(3) << total << " s\n";
}

// Measures one configuration and prints its whole table. Returns 0, or 1 when the temporary folder
// cannot be made or the meshing call fails.
int runConfig(const Config& config) {
  ExperimentSettings settings;
  settings.dimensions = Vector3(config.size, config.size, config.size);
  settings.materials = config.materials;
  // A relative path: it resolves inside the temporary folder once that becomes the current one,
  // and must match the subfolder created there.
  settings.path = "out";

  // Reset here and again before the experiment, which gets only the settings and not this volume,
  // so both start from the same point of the random sequence.
  defaultRandomGenerator().reset();
  const Quarvel::Volume* volume = settings.createVolume();
  const int materialCount = volume->numberOfMaterials();
  auto start = std::chrono::steady_clock::now();
  const MaterialMeasure measure = measureMaterialVolumes(*volume, config.measureSamples);
  const double measureSeconds = secondsSince(start);

  // The experiment, in a temporary folder with its console output kept out of the table.
  std::string pattern = (fs::temp_directory_path() / "quarvel-quality-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  fs::create_directories(root / "out");
  const fs::path home = fs::current_path();
  fs::current_path(root);
  std::ostringstream sink;
  // The old buffers are kept and put back before sink goes out of scope; the streams would
  // otherwise point at a destroyed buffer.
  std::streambuf* terminal = std::cout.rdbuf(sink.rdbuf());
  std::streambuf* terminalErrors = std::cerr.rdbuf(sink.rdbuf());
  std::vector<StageTime> experimentStages;
  auto last = std::chrono::steady_clock::now();
  defaultRandomGenerator().reset();
  TetMesh* experimentMesh = runExperimentStages(settings, [&](const std::string& stage) {
    // Each stage is charged the time since the previous callback: calls at 2.0 s and 5.0 s record
    // 2.0 and 3.0.
    experimentStages.push_back({stage, secondsSince(last)});
    last = std::chrono::steady_clock::now();
  });
  std::cout.rdbuf(terminal);
  std::cerr.rdbuf(terminalErrors);
  // Leaves the temporary folder before it is removed.
  fs::current_path(home);
  std::error_code ignored;
  // With an error code the removal does not throw, so a leftover folder does not stop the
  // comparison.
  fs::remove_all(root, ignored);
  const IndexedTetMesh experiment =
      toIndexedMesh(*experimentMesh, [materialCount](int label) { return label != materialCount; });

  // The meshing call without its improvement stage and volume balance, then the two on a copy of
  // its result, in the meshing call's order.
  MeshingSettings meshing;
  meshing.improvement.enabled = false;
  meshing.balanceInterfaceVolume = false;
  // The mesher's diagnostics on standard error would break up the table.
  std::ostringstream diagnostics;
  std::streambuf* errors = std::cerr.rdbuf(diagnostics.rdbuf());
  const MeshingResult meshed = meshVolume(*volume, meshing);
  // Restored before the check, so that the failure message reaches the terminal.
  std::cerr.rdbuf(errors);
  if (!meshed.ok) {
    std::cerr << "meshVolume failed: " << meshed.error << std::endl;
    return 1;
  }
  // A copy, because the unimproved mesh is still measured for its own column.
  IndexedTetMesh improved = meshed.mesh;
  start = std::chrono::steady_clock::now();
  const ImprovementStats stats = improveMesh(improved, *volume, volume->bounds(), ImprovementSettings());
  const double improveSeconds = secondsSince(start);
  start = std::chrono::steady_clock::now();
  // Works on the already improved mesh, and is timed apart so that the improvement figure stays
  // its own.
  balanceInterfaceVolume(improved, *volume, volume->bounds());
  const double balanceSeconds = secondsSince(start);

  // As the user's program does: estimates beyond one cell are counted apart.
  const double farLimit = meshing.cellSize;
  // All three meshes share the reference volumes and far limit, which makes the columns
  // comparable. The report at the end picks the last one by index 2.
  std::vector<Column> columns = {
      {"experiment", measureQuality(experiment, volume, materialCount, measure.volumes, farLimit)},
      {"meshVolume, no improve", measureQuality(meshed.mesh, volume, materialCount, measure.volumes, farLimit)},
      {"+ improve + balance", measureQuality(improved, volume, materialCount, measure.volumes, farLimit)},
  };
  std::cout << "=== " << config.size << "^3 with " << config.materials << " materials (" << materialCount
            << " material indices); reference measure from " << measure.sampleCount << " samples in "
            << std::fixed << std::setprecision(2) << measureSeconds << " s\n";
  printColumns(columns);
  printStages("experiment stages (s)", experimentStages);
  std::vector<StageTime> mesherStages = meshed.stages;
  double mesherPhases = 0.0;
  for (const StageTime& s : mesherStages) {
    // Summed before the improvement and balance stages are appended, so neither counts as a mesher
    // phase. Stages of lattice 0.2, phases 1.5 and compact 0.1 give 1.5.
    if (s.name != "lattice" && s.name != "compact") mesherPhases += s.seconds;
  }
  mesherStages.push_back({"improve", improveSeconds});
  mesherStages.push_back({"volume balance", balanceSeconds});
  printStages("meshVolume stages (s)", mesherStages);
  std::cout << std::setprecision(3) << "improve " << improveSeconds << " s against the mesher phases "
            << mesherPhases << " s (adjacency to stencil)\n";
  std::cout << "improve: worst quality " << std::setprecision(4) << stats.worstQualityBefore << " -> "
            << stats.worstQualityAfter << ", angles " << stats.minDihedralBefore << ".." << stats.maxDihedralBefore
            << " -> " << stats.minDihedralAfter << ".." << stats.maxDihedralAfter << ", inverted "
            << stats.invertedBefore << " -> " << stats.invertedAfter << "; vertices free " << stats.freeVertices
            << ", surface " << stats.surfaceVertices << ", curve " << stats.curveVertices << ", fixed "
            << stats.fixedVertices << "; moves " << stats.vertexMoves << ", 2-3 flips " << stats.flips23
            << ", edge removals " << stats.edgeRemovals << ", rounds " << stats.roundsRun << "\n";
  std::cout << "\nmeshVolume + improve + volume balance:\n" << formatQualityReport(columns[2].report) << std::endl;
  return 0;
}

}  // namespace

// runConfig changes process-wide state: the current folder, the stream buffers and the shared
// random generator. It resets the generator itself and puts the rest back before the table is
// printed.
int main(int argc, char** argv) { return benchruns::runNamedInFreshProcesses(argc, argv, kConfigs, runConfig); }
