// Sizing benchmarks: fast marching from one front and from many, next to a plain breadth-first pass
// over the same grid, and the whole sizing field of the default experiment volume with its NRRD
// files and peak memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/PeakMemory.h"
#include "driver/ExperimentSettings.h"
#include "geometry/ScalarField.h"
#include "geometry/Volume.h"
#include "sizing/Constants.h"
#include "sizing/FastMarching.h"
#include "sizing/SizingField.h"
#include "sizing/VoxelMesh.h"

namespace {

using benchmemory::peakResidentBytes;

// The console lines of the timed code are not part of the measurement.
class SilencedOutput {
 public:
  SilencedOutput() : saved(std::cout.rdbuf(nullptr)) {}
  ~SilencedOutput() {
    std::cout.rdbuf(saved);
    std::cout.clear();
  }

 private:
  std::streambuf* saved;
};

void resetGrid(VoxelMesh& grid, int n) {
  std::fill(grid.valueData(), grid.valueData() + grid.voxelCount(), SizingConstants::kFarValue);
  grid.setValue(n / 2, n / 2, n / 2, 0.0);
}

// Six-neighbour breadth-first distances from the centre: the same visiting pattern as fastMarch,
// without the heap and the upwind update.
void breadthFirst(VoxelMesh& grid, int n, std::vector<std::size_t>& queue) {
  std::uint8_t* known = grid.flagData();
  double* values = grid.valueData();
  std::fill(known, known + grid.voxelCount(), static_cast<std::uint8_t>(0));
  queue.clear();
  const std::size_t start = grid.indexOf(n / 2, n / 2, n / 2);
  known[start] = 1;
  values[start] = 0.0;
  queue.push_back(start);
  const std::size_t strides[3] = {static_cast<std::size_t>(n) * n, static_cast<std::size_t>(n), 1};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::size_t index = queue[head];
    const int c[3] = {static_cast<int>(index / strides[0]), static_cast<int>(index / n % n), static_cast<int>(index % n)};
    for (int axis = 0; axis < 3; ++axis) {
      for (int direction = -1; direction <= 1; direction += 2) {
        const int moved = c[axis] + direction;
        if (moved < 0 || moved >= n) continue;
        const std::size_t neighbour = direction < 0 ? index - strides[axis] : index + strides[axis];
        if (known[neighbour]) continue;
        known[neighbour] = 1;
        values[neighbour] = values[index] + 1.0;
        queue.push_back(neighbour);
      }
    }
  }
}

void BM_FastMarchFromCentre(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  VoxelMesh grid;
  grid.init(n, n, n);
  const VoxelList sources = {{n / 2, n / 2, n / 2}};
  for (auto _ : state) {
    state.PauseTiming();
    resetGrid(grid, n);
    state.ResumeTiming();
    fastMarch(grid, sources, 1.0);
    benchmark::DoNotOptimize(grid.valueData());
  }
  state.counters["voxels_per_second"] =
      benchmark::Counter(static_cast<double>(grid.voxelCount()) * state.iterations(), benchmark::Counter::kIsRate);
}

// Sources on the surfaces of a few spheres spread over the grid, the shape of the sizing field's
// marches from material boundaries: many fronts at once, all over the grid, so a pass touches
// far more of it per step than a single front does.
VoxelList sphereSurfaceSources(int n) {
  VoxelList sources;
  const double radius = n / 6.0;
  const double centres[4][3] = {{0.3, 0.3, 0.3}, {0.7, 0.35, 0.6}, {0.35, 0.7, 0.65}, {0.65, 0.7, 0.3}};
  for (const auto& centre : centres) {
    for (int x = 0; x < n; ++x) {
      for (int y = 0; y < n; ++y) {
        for (int z = 0; z < n; ++z) {
          const double dx = x - centre[0] * n, dy = y - centre[1] * n, dz = z - centre[2] * n;
          const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
          if (distance >= radius - 0.5 && distance < radius + 0.5) sources.push_back({x, y, z});
        }
      }
    }
  }
  return sources;
}

void BM_FastMarchFromSpheres(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  VoxelMesh grid;
  grid.init(n, n, n);
  const VoxelList sources = sphereSurfaceSources(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::fill(grid.valueData(), grid.valueData() + grid.voxelCount(), SizingConstants::kFarValue);
    for (const VoxelTriple& source : sources) grid.setValue(source, 0.0);
    state.ResumeTiming();
    fastMarch(grid, sources, 1.0);
    benchmark::DoNotOptimize(grid.valueData());
  }
  state.counters["voxels_per_second"] =
      benchmark::Counter(static_cast<double>(grid.voxelCount()) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_BreadthFirstFromCentre(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  VoxelMesh grid;
  grid.init(n, n, n);
  std::vector<std::size_t> queue;
  queue.reserve(grid.voxelCount());
  for (auto _ : state) {
    breadthFirst(grid, n, queue);
    benchmark::DoNotOptimize(grid.valueData());
  }
  state.counters["voxels_per_second"] =
      benchmark::Counter(static_cast<double>(grid.voxelCount()) * state.iterations(), benchmark::Counter::kIsRate);
}

// Both passes in one loop on the same grid, so the ratio is measured under the same conditions.
void BM_FastMarchOverBreadthFirst(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int n = static_cast<int>(state.range(0));
  VoxelMesh grid;
  grid.init(n, n, n);
  const VoxelList sources = {{n / 2, n / 2, n / 2}};
  std::vector<std::size_t> queue;
  queue.reserve(grid.voxelCount());
  double marchSeconds = 0.0;
  double breadthSeconds = 0.0;
  for (auto _ : state) {
    resetGrid(grid, n);
    const auto start = Clock::now();
    fastMarch(grid, sources, 1.0);
    const auto middle = Clock::now();
    breadthFirst(grid, n, queue);
    const auto end = Clock::now();
    marchSeconds += std::chrono::duration<double>(middle - start).count();
    breadthSeconds += std::chrono::duration<double>(end - middle).count();
  }
  const double voxels = static_cast<double>(grid.voxelCount()) * state.iterations();
  state.counters["march_voxels_per_second"] = voxels / marchSeconds;
  state.counters["bfs_voxels_per_second"] = voxels / breadthSeconds;
  state.counters["march_over_bfs"] = marchSeconds / breadthSeconds;
}

// The default experiment: a blobby volume of 64^3 with 4 materials, a 128^3 sizing grid.
void BM_CreateSizingField(benchmark::State& state) {
  ExperimentSettings settings;
  settings.dimensions = Vector3(static_cast<double>(state.range(0)), static_cast<double>(state.range(1)),
                                static_cast<double>(state.range(2)));
  settings.materials = static_cast<int>(state.range(3));
  const Quarvel::Volume* volume = nullptr;
  {
    SilencedOutput quiet;
    volume = settings.createVolume();
  }
  char pattern[] = "/tmp/quarvel-sizing-bench-XXXXXX";
  const char* folder = mkdtemp(pattern);
  if (folder == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  double voxels = 0.0;
  for (auto _ : state) {
    SilencedOutput quiet;
    Quarvel::ScalarField<float>* field = createSizingField(volume, 5.0f, 2.0f, 1.0f, 0, true);
    voxels = static_cast<double>(field->getWidth()) * field->getHeight() * field->getDepth();
    delete[] field->getData();
    delete field;
  }
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(folder);
  state.counters["voxels_per_second"] = benchmark::Counter(voxels * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_bytes_per_voxel"] = peakResidentBytes() / voxels;
}

// The stages that threads share out, labelling and the interface searches, on the experiment's
// volume of the given size with 4 materials (a grid twice as fine), with the given thread count.
void BM_LabelAndDetectInterfaces(benchmark::State& state) {
  ExperimentSettings settings;
  const double n = static_cast<double>(state.range(0));
  settings.dimensions = Vector3(n, n, n);
  settings.materials = 4;
  const Quarvel::Volume* volume = nullptr;
  {
    SilencedOutput quiet;
    volume = settings.createVolume();
  }
  double voxels = 0.0;
  for (auto _ : state) {
    SilencedOutput quiet;  // the grids print their release lines
    SizingFieldBuilder builder(*volume, 5.0, 2.0, 1.0, 0);
    builder.setThreads(static_cast<int>(state.range(1)));
    builder.initGrids();
    builder.labelVoxels();
    builder.detectInterfaces();
    voxels = static_cast<double>(builder.getMaterialLabels().size());
    benchmark::DoNotOptimize(builder.getBoundaryVoxels().data());
  }
  state.counters["voxels_per_second"] = benchmark::Counter(voxels * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_LabelAndDetectInterfaces)
    ->Args({64, 1})
    ->Args({64, 2})
    ->Args({64, 4})
    ->Args({64, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FastMarchFromCentre)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastMarchFromSpheres)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BreadthFirstFromCentre)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastMarchOverBreadthFirst)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateSizingField)->Args({64, 64, 64, 4})->Unit(benchmark::kMillisecond);
