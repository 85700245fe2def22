// The label component analysis of quarvel-mesh's fidelity figures: the image's components on a
// speckled grid of 256^3 voxels, and the mesh's components on 1.6 million tets, on 1 and 4 threads.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "fidelity/LabelComponents.h"
#include "tests/improve/ImproveFixtures.h"

namespace {

std::vector<uint8_t> speckledGrid(int64_t n, int materials) {
  std::vector<uint8_t> grid(static_cast<size_t>(n * n * n));
  std::mt19937 random(11);
  for (uint8_t& m : grid) m = static_cast<uint8_t>(random() % 100 < 80 ? 0 : 1 + random() % (materials - 1));
  return grid;
}

void BM_ImageComponents(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<uint8_t> grid = speckledGrid(n, 8);
  const Quarvel::LabelGrid view{{n, n, n}, grid.data(), 8};
  for (auto _ : state) benchmark::DoNotOptimize(Quarvel::findImageComponents(view).material.size());
  state.counters["voxels/s"] = benchmark::Counter(static_cast<double>(n * n * n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ImageComponents)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_CompareComponents(benchmark::State& state) {
  constexpr int64_t n = 64;
  const std::vector<uint8_t> grid = speckledGrid(n, 8);
  // n^3 unit cubes of six tets, each cube's tets of its voxel's label.
  const IndexedTetMesh mesh = ImproveFixtures::kuhnGrid(static_cast<int>(n), [&](const Vector3& c) {
    return static_cast<int>(grid[static_cast<size_t>(static_cast<int64_t>(c.x) + n * (static_cast<int64_t>(c.y) + n * static_cast<int64_t>(c.z)))]);
  });
  const Quarvel::LabelGrid view{{n, n, n}, grid.data(), 8};
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Quarvel::compareComponents(view, {1.0, 1.0, 1.0}, mesh, threads).size());
  }
  state.counters["tets/s"] =
      benchmark::Counter(static_cast<double>(mesh.tets.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CompareComponents)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
