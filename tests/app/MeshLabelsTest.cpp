// meshLabels, the stages of quarvel-mesh for a volume made in memory: the same mesh, figures and
// files as the program on the same volume read from a file, and the program's messages.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/MeshProgram.h"
#include "input/LabelArray.h"
#include "phantoms/LabelPhantoms.h"
#include "tests/input/LabelVolumeFiles.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using testsupport::TemporaryFolder;

// 16 x 12 x 10 voxels: label 0 around a box of 3 that holds a box of 70 reaching its face at
// i = 13, so that every pair of labels meets. x fastest.
constexpr std::array<int64_t, 3> kSize = {16, 12, 10};
std::vector<double> labelSamples() {
  std::vector<double> samples;
  for (int64_t k = 0; k < kSize[2]; ++k)
    for (int64_t j = 0; j < kSize[1]; ++j)
      for (int64_t i = 0; i < kSize[0]; ++i) {
        const bool box = i >= 2 && i < 13 && j >= 2 && j < 10 && k >= 2 && k < 8;
        const bool inner = box && i >= 6 && j >= 4 && j < 8 && k >= 3 && k < 7;
        samples.push_back(inner ? 70 : box ? 3 : 0);
      }
  return samples;
}

// The volume of labelSamples() in memory, with the voxel frame of NiftiOptions' sform (axes i
// and j turned, anisotropic voxels, an offset).
LabelSource arraySource(const std::vector<double>& samples) {
  const inputfiles::NiftiOptions nifti;
  Quarvel::LabelSamples described;
  described.data = samples.data();
  described.kind = 'f';
  described.bytes = sizeof(double);
  Quarvel::LabelArrayGeometry geometry;
  geometry.origin = Vector3(nifti.sform[0][3], nifti.sform[1][3], nifti.sform[2][3]);
  for (int a = 0; a < 3; ++a) geometry.directions[a] = Vector3(nifti.sform[0][a], nifti.sform[1][a], nifti.sform[2][a]);
  return labelVolumeSource(Quarvel::labelVolumeFromSamples(described, kSize, geometry), 0.0);
}

MeshOptions optionsWithOutside(std::vector<int64_t> outside) {
  MeshOptions options;
  options.outsideLabels = std::move(outside);
  options.threads = 2;
  return options;
}

TEST(MeshLabelsTest, ArrayGivesTheFileAndFiguresOfTheProgramOnTheSameVolume) {
  TemporaryFolder folder;
  const std::string input = (folder.path / "labels.nii").string();
  const std::vector<double> samples = labelSamples();
  inputfiles::writeNifti(input, samples, kSize, inputfiles::NiftiOptions());
  const std::string programFile = (folder.path / "program.msh").string();
  std::ostringstream out, err;
  ASSERT_EQ(runMeshProgram({"quarvel-mesh", "--quiet", "--threads", "2", input, programFile}, out, err, false), 0)
      << err.str();

  std::vector<std::string> stagesSeen;
  const MeshedLabels meshed = meshLabels(
      optionsWithOutside({0}), [&] { return arraySource(samples); }, "labels",
      [&](const std::string& stage, double fraction) {
        if (fraction == 0.0) stagesSeen.push_back(stage);
      });
  ASSERT_TRUE(meshed.problem.empty()) << meshed.problem;
  ASSERT_FALSE(meshed.mesh.tets.empty());
  std::vector<std::string> stagesTimed;
  for (const StageTime& stage : meshed.figures.stages) stagesTimed.push_back(stage.name);
  EXPECT_EQ(stagesSeen, stagesTimed);
  EXPECT_EQ(meshed.figures.input, "labels");

  const std::string arrayFile = (folder.path / "array.msh").string();
  bool badName = true;
  ASSERT_EQ(writeMeshedLabels(meshed, arrayFile, MeshOptions(), badName), "");
  // Compared as a flag: a failure must not print the binary files.
  EXPECT_TRUE(testsupport::readFile(arrayFile) == testsupport::readFile(programFile));
  // The summary table differs only in the times and in the line naming the world frame.
  const auto comparable = [](const std::string& table) {
    std::istringstream lines(table.substr(0, table.find("time per stage")));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("coordinates", 0) != 0) kept += line + "\n";
    }
    return kept;
  };
  EXPECT_EQ(comparable(formatSummaryTable(meshed.figures)), comparable(out.str()));
}

TEST(MeshLabelsTest, ProblemsAreTheProgramsMessages) {
  const std::vector<double> samples = labelSamples();
  const MeshedLabels outside = meshLabels(optionsWithOutside({0, 3, 70}), [&] { return arraySource(samples); },
                                          "labels", nullptr);
  EXPECT_EQ(outside.problem, "every label present (0, 3, 70) is outside; nothing to mesh");
  EXPECT_EQ(outside.exitStatus, 2);
  const MeshedLabels unreadable = meshLabels(
      optionsWithOutside({0}), []() -> LabelSource { throw Quarvel::InputError("has fractional values"); }, "labels",
      nullptr);
  EXPECT_EQ(unreadable.problem, "has fractional values");
  EXPECT_TRUE(unreadable.mesh.tets.empty());

  bool badName = false;
  EXPECT_EQ(writeMeshedLabels(outside, "mesh.stl", MeshOptions(), badName),
            "unknown mesh format; the name must end in .vtu, .msh, .mesh, .node, .xdmf or .inp");
  EXPECT_TRUE(badName);
}

// Sixteen labels in a 24^3 cube of unit voxels, each the region where its own sum of four plane
// waves is the largest: many labels meet in every cell, and at a cell of four voxels a triangle
// between two labels often lies where a third holds the voxels. These two seeds once gave a few
// vertices 1e11 voxels away (the mesh volume off by as much) while every check but the volume
// warning passed.
std::vector<int64_t> planeWaveLabels(int n, int labels, unsigned seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> best(static_cast<size_t>(n) * n * n, -HUGE_VAL);
  std::vector<int64_t> values(best.size(), 0);
  for (int label = 0; label < labels; ++label) {
    double waves[4][4];
    for (auto& wave : waves) {
      for (double& w : wave) w = uniform(random);
    }
    size_t v = 0;
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i, ++v) {
          double sum = 0.0;
          for (const auto& w : waves) sum += std::cos(2.0 * M_PI * 1.5 * (w[0] * i + w[1] * j + w[2] * k) / n + 3.0 * w[3]);
          if (sum > best[v]) {
            best[v] = sum;
            values[v] = label;
          }
        }
  }
  return values;
}

TEST(MeshLabelsTest, ManyLabelsAtACoarseCellStayInTheirBox) {
  constexpr int n = 24;
  for (unsigned seed : {7u, 20u}) {
    Quarvel::LabelVolume volume = Quarvel::Phantoms::labelVolumeFromValues({n, n, n}, planeWaveLabels(n, 16, seed));
    volume.origin = Vector3(0.0, 0.0, 0.0);
    volume.directions = {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)};
    for (bool improve : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (improve ? ", improved" : ", not improved"));
      MeshOptions options = optionsWithOutside({});
      options.cellSize = 4.0;
      options.minimumCellSize = 4.0;
      options.improve = improve;
      const MeshedLabels meshed = meshLabels(options, [&] { return labelVolumeSource(volume, 0.0); }, "labels", nullptr);
      ASSERT_TRUE(meshed.problem.empty()) << meshed.problem;
      // Voxel centres at 0 .. n - 1: the image covers [-0.5, n - 0.5] on every axis.
      for (const Vector3& p : meshed.mesh.points) {
        for (int a = 0; a < 3; ++a) {
          ASSERT_GE(p[a], -0.5 - 1e-9);
          ASSERT_LE(p[a], n - 0.5 + 1e-9);
        }
      }
      // Every label meshed: the tets fill the box, no more.
      double total = 0.0;
      for (const auto& t : meshed.mesh.tets) {
        const Vector3 &a = meshed.mesh.points[t[0]], &b = meshed.mesh.points[t[1]], &c = meshed.mesh.points[t[2]],
                      &d = meshed.mesh.points[t[3]];
        const Vector3 u = b - a, w = c - a, z = d - a;
        total += std::fabs(u.x * (w.y * z.z - w.z * z.y) - u.y * (w.x * z.z - w.z * z.x) + u.z * (w.x * z.y - w.y * z.x)) / 6.0;
      }
      EXPECT_NEAR(total, double(n) * n * n, 1e-6 * n * n * n);
    }
  }
}

}  // namespace
