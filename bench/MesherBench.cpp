// Conforming mesher throughput on a structured lattice of about a million tets over the blobby
// test volume: each phase alone, the phases up to generalization, and the whole mesher.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include "bench/PeakMemory.h"
#include "driver/ExperimentSettings.h"
#include "geometry/Volume.h"
#include "mesh/BccLattice.h"
#include "mesh/TetMesh.h"
#include "mesher/ConformingMesher.h"

namespace {

using benchmemory::peakResidentBytes;
using benchmemory::resetPeakResident;

// A lattice of this many cells per axis over the box has about a million tets (12 per cell).
constexpr int kCellsPerAxis = 44;

// The blobby volume of a run with these dimensions and blob count, built once per pair.
const Quarvel::Volume* blobbyVolume(int size, int materials) {
  static std::map<std::pair<int, int>, const Quarvel::Volume*> volumes;
  auto found = volumes.find({size, materials});
  if (found != volumes.end()) return found->second;
  ExperimentSettings settings;
  settings.dimensions = Vector3(size, size, size);
  settings.materials = materials;
  const Quarvel::Volume* volume = settings.createVolume();
  volumes[{size, materials}] = volume;
  return volume;
}

TetMesh* buildLattice(const Quarvel::Volume* volume) {
  const BoundingBox& box = volume->bounds();
  return buildBccLattice(box, box.size.x / kCellsPerAxis, volume->numberOfMaterials());
}

// Discards everything written to it: the mesher's progress lines and diagnostics are not timed
// against a terminal.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class QuietConsole {
 public:
  QuietConsole() : out(std::cout.rdbuf(&sink)), err(std::cerr.rdbuf(&sink)) {}
  ~QuietConsole() {
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
  }

 private:
  NullBuffer sink;
  std::streambuf* out;
  std::streambuf* err;
};

constexpr int kPhaseCount = 7;
const char* const kPhaseNames[kPhaseCount] = {"buildAdjacency", "sampleVolume", "computeAlphas", "computeInterfaces",
                                              "generalizeTets", "snapAndWarp",  "stencilTets"};

// Runs phases [first, last) of the pipeline in their fixed order.
void runPhases(ConformingMesher& mesher, int first, int last) {
  for (int phase = first; phase < last; ++phase) {
    switch (phase) {
      case 0:
        mesher.buildAdjacency();
        break;
      case 1:
        mesher.sampleVolume(true);
        break;
      case 2:
        mesher.computeAlphas(true);
        break;
      case 3:
        mesher.computeInterfaces(true);
        break;
      case 4:
        mesher.generalizeTets(true);
        break;
      case 5:
        mesher.snapAndWarp();
        break;
      case 6:
        mesher.stencilTets(true);
        break;
      default:
        break;
    }
  }
}

// Times phases [first, last) on a fresh lattice each iteration; the lattice and the phases before
// `first` run with the timer paused. Reports background tets per second and, when the last phase
// is stencil filling, output tets per second.
void timePhases(benchmark::State& state, int first, int last) {
  const Quarvel::Volume* volume = blobbyVolume(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  double backgroundTets = 0;
  double outputTets = 0;
  resetPeakResident();
  for (auto _ : state) {
    state.PauseTiming();
    TetMesh* mesh = buildLattice(volume);
    backgroundTets += static_cast<double>(mesh->tets.size());
    {
      QuietConsole quiet;
      ConformingMesher mesher(volume);
      mesher.setBackgroundMesh(mesh);
      runPhases(mesher, 0, first);
      state.ResumeTiming();
      runPhases(mesher, first, last);
      state.PauseTiming();
    }
    outputTets += static_cast<double>(mesh->tets.size());
    {
      QuietConsole quiet;
      delete mesh;
    }
    state.ResumeTiming();
  }
  state.counters["background_tets_per_s"] = benchmark::Counter(backgroundTets, benchmark::Counter::kIsRate);
  if (last == kPhaseCount) {
    state.counters["output_tets_per_s"] = benchmark::Counter(outputTets, benchmark::Counter::kIsRate);
  }
  const double tetsPerIteration = backgroundTets / static_cast<double>(state.iterations());
  state.counters["background_tets"] = tetsPerIteration;
  state.counters["peak_bytes_per_background_tet"] = peakResidentBytes() / tetsPerIteration;
}

void BM_MesherPhase(benchmark::State& state) {
  const int phase = static_cast<int>(state.range(2));
  state.SetLabel(kPhaseNames[phase]);
  timePhases(state, phase, phase + 1);
}

void BM_MesherUpToGeneralization(benchmark::State& state) { timePhases(state, 0, 5); }

void BM_MesherWhole(benchmark::State& state) { timePhases(state, 0, kPhaseCount); }

// Arguments: box size, blob materials, and for a single phase its position in the pipeline.
void phaseArguments(benchmark::internal::Benchmark* bench) {
  for (int phase = 0; phase < kPhaseCount; ++phase) bench->Args({64, 4, phase});
}

}  // namespace

BENCHMARK(BM_MesherPhase)->Apply(phaseArguments)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MesherUpToGeneralization)->Args({64, 4})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MesherWhole)->Args({64, 4})->Unit(benchmark::kMillisecond)->Iterations(2);
