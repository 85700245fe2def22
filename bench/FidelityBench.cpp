// The label component analysis of quarvel-mesh's fidelity figures: the image's components on
// grids of 256^3 voxels, speckled or of smooth blobs, and the comparison with a mesh of 1.6
// million tets, on 1 and 4 threads; the bridges between split pieces.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "fidelity/ComponentRepairs.h"
#include "fidelity/LabelComponents.h"
#include "tests/improve/ImproveFixtures.h"

namespace {

std::vector<uint8_t> speckledGrid(int64_t n, int materials) {
  std::vector<uint8_t> grid(static_cast<size_t>(n * n * n));
  std::mt19937 random(11);
  for (uint8_t& m : grid) m = static_cast<uint8_t>(random() % 100 < 80 ? 0 : 1 + random() % (materials - 1));
  return grid;
}

// Bands of smooth plane waves, like a segmentation of a few large regions per label.
std::vector<uint8_t> bandGrid(int64_t n, int materials) {
  std::vector<uint8_t> grid(static_cast<size_t>(n * n * n));
  size_t v = 0;
  for (int64_t k = 0; k < n; ++k)
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = 0; i < n; ++i, ++v) {
        const double wave = std::sin(0.05 * i) + std::sin(0.043 * j + 1.0) + std::sin(0.061 * k + 2.0);
        grid[v] = static_cast<uint8_t>(static_cast<int>(std::floor(4.0 * wave + 4.0 * materials)) % materials);
      }
  return grid;
}

// Arguments: the grid's side, the threads, and the grid: 0 speckle (80 % of label 0, the rest
// random: short runs, the union-find's worst), 1 a segmentation of 16 smooth blobs (long runs).
void BM_ImageComponents(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  std::vector<uint8_t> grid;
  if (state.range(2) == 0) {
    grid = speckledGrid(n, 8);
  } else {
    grid = bandGrid(n, 16);
  }
  const Quarvel::LabelGrid view{{n, n, n}, grid.data(), 16};
  for (auto _ : state) benchmark::DoNotOptimize(Quarvel::findImageComponents(view, threads).material.size());
  state.counters["voxels/s"] = benchmark::Counter(static_cast<double>(n * n * n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ImageComponents)
    ->Args({128, 1, 0})
    ->Args({256, 1, 0})
    ->Args({256, 4, 0})
    ->Args({256, 1, 1})
    ->Args({256, 4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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

// The bridges between the mesh pieces of one image component on a speckled grid of 32^3 voxels
// of 2 x 2 x 2 unit cubes of six tets (1.57 million tets), each cube's tets of its voxel's label:
// the voxels of a label meeting at edges and corners alone split thousands of components.
// Argument: the threads.
void BM_RepairComponents(benchmark::State& state) {
  constexpr int64_t n = 32;
  const std::vector<uint8_t> grid = speckledGrid(n, 8);
  const IndexedTetMesh mesh = ImproveFixtures::kuhnGrid(static_cast<int>(2 * n), [&](const Vector3& c) {
    const auto voxel = [](double x) { return static_cast<int64_t>(x) / 2; };
    return static_cast<int>(grid[static_cast<size_t>(voxel(c.x) + n * (voxel(c.y) + n * voxel(c.z)))]);
  });
  const Quarvel::LabelGrid view{{n, n, n}, grid.data(), 8};
  const int threads = static_cast<int>(state.range(0));
  int64_t bridges = 0;
  for (auto _ : state) {
    state.PauseTiming();
    IndexedTetMesh bridged = mesh;
    state.ResumeTiming();
    bridges = Quarvel::repairComponents(view, {2.0, 2.0, 2.0}, bridged, threads).bridges.made;
  }
  state.counters["bridges"] = static_cast<double>(bridges);
}
BENCHMARK(BM_RepairComponents)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
