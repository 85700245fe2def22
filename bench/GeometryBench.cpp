// Geometry benchmarks: building and resampling the blobby test volume, and the grid schemes of
// ScalarField<float> on its samples.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <fstream>
#include <string>

#include "bench/PeakMemory.h"
#include "driver/BlobbyField.h"
#include "driver/ExperimentSettings.h"
#include "driver/RandomGenerator.h"
#include "geometry/ScalarField.h"
#include "geometry/Volume.h"

namespace {

// Releases what createVolume leaves allocated for the whole process, so repeated iterations do not
// pile up. Not used by the program, which keeps its volume until the end.
void releaseVolume(Quarvel::Volume* volume) {
  for (int m = 0; m < volume->numberOfMaterials(); ++m) {
    const auto* grid = dynamic_cast<const Quarvel::ScalarField<float>*>(volume->material(m));
    delete[] grid->getData();
    delete grid;
  }
  delete volume;
}

// Build the analytic volume from the default sequence and sample it at every voxel centre:
// arguments are the box edge and the material count. The rate counts kernel evaluations (one per
// sphere centre per voxel and material that the plain sum would make).
void BM_BlobbyVolume(benchmark::State& state) {
  const int edge = static_cast<int>(state.range(0));
  ExperimentSettings settings;
  settings.dimensions = Vector3(edge, edge, edge);
  settings.materials = static_cast<int>(state.range(1));
  std::size_t spheres = 0;
  {
    defaultRandomGenerator().reset();
    for (Quarvel::AbstractScalarField* field : settings.createMaterialFields()) {
      if (const auto* blob = dynamic_cast<const BlobbyField*>(field)) spheres += blob->getCenters().size();
      delete field;
    }
  }
  for (auto _ : state) {
    defaultRandomGenerator().reset();
    Quarvel::Volume* volume = settings.createVolume();
    benchmark::DoNotOptimize(volume->material(0));
    state.PauseTiming();
    releaseVolume(volume);
    state.ResumeTiming();
  }
  const double voxels = static_cast<double>(edge) * edge * edge;
  state.counters["kernels"] = benchmark::Counter(voxels * static_cast<double>(spheres) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.counters["peak_bytes"] = benchmemory::peakResidentBytes();
}
BENCHMARK(BM_BlobbyVolume)->Args({64, 4})->Args({128, 8})->Unit(benchmark::kMillisecond);

// One resampled material of the default experiment, evaluated by each grid scheme along a diagonal.
template <double (Quarvel::ScalarField<float>::*Scheme)(double, double, double) const>
void BM_GridScheme(benchmark::State& state) {
  static Quarvel::Volume* volume = [] {
    ExperimentSettings settings;
    settings.dimensions = Vector3(64, 64, 64);
    settings.materials = 4;
    defaultRandomGenerator().reset();
    return settings.createVolume();
  }();
  const auto* grid = dynamic_cast<const Quarvel::ScalarField<float>*>(volume->material(1));
  double sum = 0.0;
  std::size_t evaluations = 0;
  for (auto _ : state) {
    for (double t = 0.0; t < 64.0; t += 0.01) {
      sum += (grid->*Scheme)(t, 0.7 * t + 3.0, 64.0 - t);
      ++evaluations;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["evaluations"] = benchmark::Counter(static_cast<double>(evaluations), benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_GridScheme, &Quarvel::ScalarField<float>::valueAt);
BENCHMARK_TEMPLATE(BM_GridScheme, &Quarvel::ScalarField<float>::cubicValueAt);
BENCHMARK_TEMPLATE(BM_GridScheme, &Quarvel::ScalarField<float>::tricubicValueAt);
BENCHMARK_TEMPLATE(BM_GridScheme, &Quarvel::ScalarField<float>::separableCubicValueAt);
BENCHMARK_TEMPLATE(BM_GridScheme, &Quarvel::ScalarField<float>::bsplineValueAt);

}  // namespace
