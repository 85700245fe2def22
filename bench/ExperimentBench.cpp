// The whole experiment stage by stage: wall time and peak resident memory of every stage, and
// output tets per second of the run, for 64^3 with 4 materials and 128^3 with 8 materials.
// Usage: quarvel_stage_bench [64|128]...   (no argument runs both)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "bench/FreshProcessRuns.h"
#include "bench/PeakMemory.h"
#include "driver/ExperimentRun.h"
#include "driver/ExperimentSettings.h"
#include "mesh/TetMesh.h"

namespace fs = std::filesystem;

namespace {

struct Config {
  const char* name;
  int size;
  int materials;
};

constexpr Config kConfigs[] = {{"64", 64, 4}, {"128", 128, 8}};

struct StageFigure {
  std::string stage;
  double seconds;
  long peakKiB;
};

// Runs one configuration in the calling process (a fresh child, so the random sequence starts
// from its beginning and no earlier run's memory counts) and prints its table.
int runConfig(const Config& config) {
  std::string pattern = (fs::temp_directory_path() / "quarvel-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "cannot create a temporary folder" << std::endl;
    return 1;
  }
  const fs::path root = pattern;
  const fs::path work = root / "work";
  fs::create_directories(work / "out");
  fs::current_path(work);

  ExperimentSettings settings;
  settings.dimensions = Vector3(config.size, config.size, config.size);
  settings.materials = config.materials;
  settings.path = "out";

  // The program's console streams go to files, as a run redirected to files would write them.
  std::ofstream console(root / "stdout.txt");
  std::ofstream diagnostics(root / "stderr.txt");
  std::streambuf* terminal = std::cout.rdbuf(console.rdbuf());
  std::streambuf* terminalErrors = std::cerr.rdbuf(diagnostics.rdbuf());

  std::vector<StageFigure> figures;
  const bool peakPerStage = benchmemory::resetPeakResident();
  auto last = std::chrono::steady_clock::now();
  const StageHook hook = [&](const std::string& stage) {
    const auto now = std::chrono::steady_clock::now();
    const long peakKiB = static_cast<long>(benchmemory::peakResidentBytes() / 1024.0);
    figures.push_back({stage, std::chrono::duration<double>(now - last).count(), peakKiB});
    if (peakPerStage) benchmemory::resetPeakResident();
    // The bookkeeping above is not charged to the next stage.
    last = std::chrono::steady_clock::now();
  };
  TetMesh* mesh = runExperimentStages(settings, hook);

  std::cout.rdbuf(terminal);
  std::cerr.rdbuf(terminalErrors);
  console.close();
  diagnostics.close();
  fs::current_path(root.parent_path());
  std::error_code ignored;
  fs::remove_all(root, ignored);

  double total = 0.0;
  long peak = 0;
  std::cout << "Experiment " << config.size << "^3 with " << config.materials << " materials"
            << (peakPerStage ? "" : " (peak memory is cumulative: /proc/self/clear_refs is not writable)") << "\n";
  std::cout << std::left << std::setw(28) << "stage" << std::right << std::setw(12) << "seconds" << std::setw(14)
            << "peak MiB" << "\n";
  for (const StageFigure& f : figures) {
    total += f.seconds;
    peak = std::max(peak, f.peakKiB);
    std::cout << std::left << std::setw(28) << f.stage << std::right << std::fixed << std::setprecision(4)
              << std::setw(12) << f.seconds << std::setprecision(1) << std::setw(14) << f.peakKiB / 1024.0 << "\n";
  }
  const size_t tets = mesh != nullptr ? mesh->tets.size() : 0;
  std::cout << std::left << std::setw(28) << "whole run" << std::right << std::setprecision(4) << std::setw(12)
            << total << std::setprecision(1) << std::setw(14) << peak / 1024.0 << "\n";
  std::cout << "output: " << tets << " tets, " << (mesh != nullptr ? mesh->verts.size() : 0) << " vertices; "
            << std::setprecision(0) << static_cast<double>(tets) / total << " output tets per second; "
            << (tets > 0 ? peak * 1024.0 / static_cast<double>(tets) : 0.0) << " peak bytes per output tet\n"
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return benchruns::runNamedInFreshProcesses(argc, argv, kConfigs, runConfig); }
