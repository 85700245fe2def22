// Face adjacency and incidence building on a structured grid of about a million tets: throughput
// of constructFaces and constructBottomUpIncidences, and peak resident memory per tet.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "mesh/TetMesh.h"
#include "tests/support/MeshFixtures.h"

namespace {

// Peak resident set of this process in bytes (VmHWM), or 0 where it cannot be read.
double peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      double kilobytes = 0;
      fields >> kilobytes;
      return kilobytes * 1024.0;
    }
  }
  return 0.0;
}

// Starts a new peak: free heap pages go back to the system, then writing 5 to clear_refs resets
// VmHWM to the current resident size, so each benchmark reports its own peak rather than the
// largest one run before it.
void resetPeakResident() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Swallows the progress lines of the mesh while the benchmark runs.
class QuietOutput {
 public:
  QuietOutput() : saved(std::cout.rdbuf(sink.rdbuf())) {}
  ~QuietOutput() { std::cout.rdbuf(saved); }
  // The sink would grow by one set of count lines per build; empty it now and then.
  void drain() { sink.str(std::string()); }

 private:
  std::ostringstream sink;
  std::streambuf* saved;
};

// An n x n x n grid of cubes, six positively oriented tets each: n = 55 gives 998250 tets.
std::unique_ptr<TetMesh> makeGrid(int n) {
  auto mesh = std::make_unique<TetMesh>();
  MeshFixtures::addKuhnGrid(*mesh, n, n, n);
  return mesh;
}

void reportCounters(benchmark::State& state, size_t tets) {
  state.counters["tets_per_second"] =
      benchmark::Counter(static_cast<double>(tets) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["tets"] = static_cast<double>(tets);
  // Includes the mesh itself, its vertices and the program; the peak falls in the timed step.
  state.counters["peak_bytes_per_tet"] = peakResidentBytes() / static_cast<double>(tets);
}

void BM_ConstructFaces(benchmark::State& state) {
  QuietOutput quiet;
  const int n = static_cast<int>(state.range(0));
  std::unique_ptr<TetMesh> mesh;
  size_t tets = 0;
  resetPeakResident();
  for (auto _ : state) {
    state.PauseTiming();
    mesh.reset();
    mesh = makeGrid(n);
    tets = mesh->tets.size();
    quiet.drain();
    state.ResumeTiming();
    mesh->constructFaces();
  }
  reportCounters(state, tets);
  mesh.reset();
}

void BM_ConstructBottomUpIncidences(benchmark::State& state) {
  QuietOutput quiet;
  const int n = static_cast<int>(state.range(0));
  std::unique_ptr<TetMesh> mesh;
  size_t tets = 0;
  resetPeakResident();
  for (auto _ : state) {
    state.PauseTiming();
    mesh.reset();
    mesh = makeGrid(n);
    mesh->constructFaces();
    tets = mesh->tets.size();
    quiet.drain();
    state.ResumeTiming();
    mesh->constructBottomUpIncidences(false);
  }
  reportCounters(state, tets);
  mesh.reset();
}

}  // namespace

BENCHMARK(BM_ConstructFaces)->Arg(20)->Arg(55)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructBottomUpIncidences)->Arg(20)->Arg(55)->Iterations(3)->Unit(benchmark::kMillisecond);
