// Tet creation, face adjacency, incidence building and the writers on a structured grid of about
// a million tets: throughput of each step, and peak resident memory per tet.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/PeakMemory.h"
#include "mesh/BccLattice.h"
#include "mesh/TetMesh.h"
#include "tests/support/MeshFixtures.h"

namespace {

using benchmemory::peakResidentBytes;
using benchmemory::resetPeakResident;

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

// Times step on a fresh mesh each iteration; the mesh is made, and prepared for the step, with
// timing paused.
template <typename Make, typename Prepare, typename Step>
void timeOnFreshMesh(benchmark::State& state, Make make, Prepare prepare, Step step) {
  QuietOutput quiet;
  std::unique_ptr<TetMesh> mesh;
  size_t tets = 0;
  resetPeakResident();
  for (auto _ : state) {
    state.PauseTiming();
    mesh.reset();
    mesh = make();
    prepare(*mesh);
    tets = mesh->tets.size();
    quiet.drain();
    state.ResumeTiming();
    step(*mesh);
  }
  reportCounters(state, tets);
  mesh.reset();
}

// The same on the grid of the benchmark's argument.
template <typename Prepare, typename Step>
void timeOnFreshGrid(benchmark::State& state, Prepare prepare, Step step) {
  const int n = static_cast<int>(state.range(0));
  timeOnFreshMesh(state, [n] { return makeGrid(n); }, prepare, step);
}

void BM_ConstructFaces(benchmark::State& state) {
  timeOnFreshGrid(state, [](TetMesh&) {}, [](TetMesh& mesh) { mesh.constructFaces(); });
}

// The triangle counts alone, as verifyFaces prints them; the grid is built once.
void BM_VerifyFaces(benchmark::State& state) {
  QuietOutput quiet;
  const int n = static_cast<int>(state.range(0));
  std::unique_ptr<TetMesh> mesh = makeGrid(n);
  resetPeakResident();
  for (auto _ : state) {
    mesh->verifyFaces();
    quiet.drain();
  }
  reportCounters(state, mesh->tets.size());
  mesh.reset();
}

void BM_ConstructBottomUpIncidences(benchmark::State& state) {
  timeOnFreshGrid(
      state, [](TetMesh& mesh) { mesh.constructFaces(); },
      [](TetMesh& mesh) { mesh.constructBottomUpIncidences(false); });
}

// The mesher's adjacency step on the experiment's background lattice (a 64 box with cells of 2,
// 405,504 tets): neighbours without Face records, then the incidences, on the given threads.
void BM_LatticeAdjacency(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const BoundingBox box(Vector3(0, 0, 0), Vector3(64, 64, 64));
  timeOnFreshMesh(
      state, [&box] { return std::unique_ptr<TetMesh>(buildBccLattice(box, 2.0, 4)); }, [](TetMesh&) {},
      [threads](TetMesh& mesh) {
        mesh.constructFaces(TetMesh::FaceBuild{threads, false});
        mesh.constructBottomUpIncidences(false, threads);
      });
}

// The neighbour step of the above alone (the triangle sweep and its tables), on the same lattice.
void BM_LatticeFaces(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const BoundingBox box(Vector3(0, 0, 0), Vector3(64, 64, 64));
  timeOnFreshMesh(
      state, [&box] { return std::unique_ptr<TetMesh>(buildBccLattice(box, 2.0, 4)); }, [](TetMesh&) {},
      [threads](TetMesh& mesh) { mesh.constructFaces(TetMesh::FaceBuild{threads, false}); });
}

// The three files the run writes for its final mesh, in a fresh temporary folder. The grid's
// grid is cut in half between two materials, so the PLY file holds one plane of triangles.
void BM_WriteMeshFiles(benchmark::State& state) {
  QuietOutput quiet;
  const int n = static_cast<int>(state.range(0));
  auto mesh = std::make_unique<TetMesh>();
  MeshFixtures::addKuhnGrid(*mesh, n, n, n, 0.37, [n](int i, int, int) { return i < n / 2 ? 0 : 1; });
  mesh->constructFaces();
  mesh->computeAngles();
  quiet.drain();
  std::string folder = (std::filesystem::temp_directory_path() / "meshbench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string stem = folder + "/mesh";
  resetPeakResident();
  for (auto _ : state) {
    mesh->writeNodeEle(stem, false, true, true);
    mesh->writePly(stem, false);
    mesh->writeInfo(stem, false);
  }
  reportCounters(state, mesh->tets.size());
  std::filesystem::remove_all(folder);
  mesh.reset();
}

void BM_ComputeAngles(benchmark::State& state) {
  QuietOutput quiet;
  const int n = static_cast<int>(state.range(0));
  std::unique_ptr<TetMesh> mesh = makeGrid(n);
  resetPeakResident();
  for (auto _ : state) mesh->computeAngles();
  reportCounters(state, mesh->tets.size());
  mesh.reset();
}

// Making the grid's tets on fresh vertices: argument 0 through createTet one by one, otherwise
// as one createTets batch on that many threads. Each vertex's list is reserved first, as the
// graded lattice does.
void BM_CreateTets(benchmark::State& state) {
  QuietOutput quiet;
  const int threads = static_cast<int>(state.range(0));
  std::vector<Vector3> positions;
  std::vector<uint32_t> corners;
  std::vector<uint32_t> uses;
  {
    std::unique_ptr<TetMesh> grid = makeGrid(55);
    for (const Vertex* v : grid->verts) {
      positions.push_back(v->pos);
      uses.push_back(static_cast<uint32_t>(v->tets.size()));
    }
    for (const Tet* t : grid->tets) {
      for (const Vertex* v : t->verts) corners.push_back(static_cast<uint32_t>(v->index));
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto mesh = std::make_unique<TetMesh>();
    std::vector<Vertex*> vertices;
    for (size_t i = 0; i < positions.size(); ++i) {
      vertices.push_back(new Vertex(2));
      vertices.back()->pos = positions[i];
      vertices.back()->tets.reserve(uses[i]);
    }
    TetBatch batch;
    if (threads > 0) {
      for (const uint32_t c : corners) batch.corners.push_back(vertices[c]);
      batch.labels.assign(corners.size() / 4, 0);
    }
    state.ResumeTiming();
    if (threads > 0) {
      mesh->createTets(batch, threads);
    } else {
      for (size_t t = 0; t < corners.size(); t += 4) {
        mesh->createTet(vertices[corners[t]], vertices[corners[t + 1]], vertices[corners[t + 2]],
                        vertices[corners[t + 3]], 0);
      }
    }
    state.PauseTiming();
    benchmark::DoNotOptimize(mesh->bounds);
    mesh.reset();
    quiet.drain();
    state.ResumeTiming();
  }
  reportCounters(state, corners.size() / 4);
}

}  // namespace

BENCHMARK(BM_CreateTets)->Arg(0)->Arg(1)->Arg(4)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructFaces)->Arg(20)->Arg(55)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyFaces)->Arg(55)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructBottomUpIncidences)->Arg(20)->Arg(55)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatticeAdjacency)->Arg(1)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatticeFaces)->Arg(1)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteMeshFiles)->Arg(55)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeAngles)->Arg(55)->Iterations(3)->Unit(benchmark::kMillisecond);
