// The whole conforming mesher, adjacency to stencil filling, on a structured lattice over the
// blobby test volume: the run survives and leaves a structurally valid tet mesh.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <set>
#include <string>

#include "driver/ExperimentSettings.h"
#include "geometry/Volume.h"
#include "mesh/BccLattice.h"
#include "mesh/TetMesh.h"
#include "mesher/ConformingMesher.h"
#include "tests/support/MeshChecks.h"

namespace {

// The volume of a "64 64 64 4" run, built once: its random draws come first in the sequence.
const Quarvel::Volume* blobbyVolume() {
  static const Quarvel::Volume* volume = [] {
    ExperimentSettings settings;
    settings.dimensions = Vector3(64, 64, 64);
    settings.materials = 4;
    return settings.createVolume();
  }();
  return volume;
}

// FNV-1a over the final vertex positions and the tets' corners, labels and parents: a fingerprint
// of the output, printed so that two builds can be compared.
uint64_t meshDigest(const TetMesh& mesh) {
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](const void* data, size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  };
  for (const Vertex* v : mesh.verts) {
    const Vector3& p = v->root()->pos;
    mix(&p.x, sizeof p.x);
    mix(&p.y, sizeof p.y);
    mix(&p.z, sizeof p.z);
  }
  for (const Tet* t : mesh.tets) {
    for (const Vertex* v : t->verts) mix(&v->index, sizeof v->index);
    mix(&t->label, sizeof t->label);
    mix(&t->parent, sizeof t->parent);
  }
  return hash;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

struct LatticeCase {
  const char* name;
  double cellLength;  // volume units
};

const LatticeCase kLatticeCases[] = {
    {"EightUnitCells", 8.0},
    {"FourUnitCells", 4.0},
};

class MesherLatticeTest : public ::testing::TestWithParam<LatticeCase> {};

TEST_P(MesherLatticeTest, WholeMesherLeavesValidMesh) {
  const Quarvel::Volume* volume = blobbyVolume();
  TetMesh* mesh = buildBccLattice(volume->bounds(), GetParam().cellLength, volume->numberOfMaterials());
  ASSERT_NE(mesh, nullptr);
  const size_t background = mesh->tets.size();

  // A fatal condition anywhere in the pipeline ends this process, and with it the test.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    ConformingMesher mesher(volume);
    mesher.setBackgroundMesh(mesh);
    mesher.buildAdjacency();
    mesher.sampleVolume(true);
    mesher.computeAlphas(true);
    mesher.computeInterfaces(true);
    mesher.generalizeTets(true);
    mesher.snapAndWarp();
    mesher.stencilTets(true);
  }
  const std::string output = ::testing::internal::GetCapturedStdout();
  const std::string errors = ::testing::internal::GetCapturedStderr();

  // stencilTets rebuilds the faces; its validation line is the last one printed.
  const size_t stencil = output.find("Filling in Stencils...");
  ASSERT_NE(stencil, std::string::npos);
  EXPECT_NE(output.find("TetMesh IS VALID!", stencil), std::string::npos);
  EXPECT_NE(output.find("Faces with 3+ adjacent tets: 0\n", stencil), std::string::npos);
  EXPECT_NE(output.find("Snapping/warping complete."), std::string::npos);
  EXPECT_EQ(occurrences(output, "Failed Generalization"), 0u);
  EXPECT_EQ(occurrences(errors, "Generalization Failed!!"), 0u);

  MeshChecks::TetSoup soup;
  for (Vertex* v : mesh->verts) soup.points.push_back(v->root()->pos);
  for (Tet* t : mesh->tets) {
    const std::set<Vertex*> corners(t->verts, t->verts + 4);
    EXPECT_EQ(corners.size(), 4u) << "tet " << t->index;
    std::array<int, 4> indices;
    for (int k = 0; k < 4; ++k) {
      ASSERT_GE(t->verts[k]->index, 0);
      indices[k] = t->verts[k]->index;
    }
    soup.tets.push_back(indices);
  }
  const MeshChecks::SoupStats stats = MeshChecks::analyse(soup, volume->bounds(), 1e-9);
  EXPECT_EQ(stats.tetsWithRepeatedCorner, 0u);
  EXPECT_EQ(stats.overSharedTriangles, 0u);
  EXPECT_EQ(stats.pointsOutsideBox, 0u);
  EXPECT_GT(mesh->tets.size(), background);

  // Warping can fold tets over; these counts are what the quality work starts from.
  std::cout << "[ lattice  ] " << GetParam().name << ": background " << background << " tets, output "
            << mesh->tets.size() << " tets, " << mesh->verts.size() << " verts; inverted " << stats.inverted
            << ", zero volume " << stats.zeroVolume << "; inner tet warnings "
            << occurrences(errors, "WARNING: Failed to find Inner Tet for Edge") << ", cut problems "
            << occurrences(errors, "Cut Projection Problem!") << "; digest " << std::hex << meshDigest(*mesh)
            << std::dec << std::endl;
  RecordProperty("inverted", static_cast<int>(stats.inverted));
  RecordProperty("zero_volume", static_cast<int>(stats.zeroVolume));
  delete mesh;
}

INSTANTIATE_TEST_SUITE_P(MesherLatticeTest, MesherLatticeTest, ::testing::ValuesIn(kLatticeCases),
                         [](const ::testing::TestParamInfo<LatticeCase>& caseInfo) { return caseInfo.param.name; });

}  // namespace
