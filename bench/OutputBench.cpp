// The tagged triangles and the solver-ready formats on a grid of cubes in layers of four labels
// (about 200 000 tets): throughput of the facet search and of each writer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "output/MeshFacets.h"
#include "output/MeshFile.h"
#include "output/SurfaceFiles.h"
#include "tests/support/CubeRowMesh.h"

namespace {

const IndexedTetMesh& benchMesh() {
  // 32^3 cubes, the material of a cube its quarter along z, so every layer meets the next one
  // and the outer surface.
  static const IndexedTetMesh mesh = testsupport::cubeGrid(32, 32, 32, [](int, int, int k) { return k / 8; });
  return mesh;
}

Quarvel::MeshFileContent benchContent() {
  Quarvel::MeshFileContent content;
  content.mesh = &benchMesh();
  content.labelValues = {1, 2, 3, 4};
  return content;
}

void BM_TagFacets(benchmark::State& state) {
  const Quarvel::MeshFileContent content = benchContent();
  for (auto _ : state) benchmark::DoNotOptimize(Quarvel::tagFacets(content));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(benchMesh().tets.size()));
}
BENCHMARK(BM_TagFacets)->Unit(benchmark::kMillisecond);

// Writes the mesh in one format (0 MSH 4.1, 1 MSH 2.2 text, 2 XDMF, 3 Abaqus, 4 PLY surfaces) into
// a temporary folder.
void BM_WriteFormat(benchmark::State& state) {
  Quarvel::MeshFileContent content = benchContent();
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "quarvel-output-bench";
  std::filesystem::create_directories(folder);
  const int which = static_cast<int>(state.range(0));
  const char* names[] = {"m.msh", "m.msh", "m.xdmf", "m.inp"};
  if (which == 1) content.mshVersion = Quarvel::MshVersion::V22;
  for (auto _ : state) {
    if (which == 4) {
      benchmark::DoNotOptimize(Quarvel::writeSurfaceFiles((folder / "s").string(), Quarvel::SurfaceFormat::Ply, content));
    } else {
      const std::string path = (folder / names[which]).string();
      benchmark::DoNotOptimize(Quarvel::writeMeshFile(path, *Quarvel::meshFormatOf(path), content));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(benchMesh().tets.size()));
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WriteFormat)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
