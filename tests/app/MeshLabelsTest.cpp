// meshLabels, the stages of quarvel-mesh for a volume made in memory: the same mesh, figures and
// files as the program on the same volume read from a file, and the program's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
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

// The points and tets of a written .node/.ele pair, corners from 0.
struct WrittenMesh {
  std::vector<Vector3> points;
  std::vector<std::array<int64_t, 4>> tets;
};
WrittenMesh readNodeEle(const std::string& stem) {
  WrittenMesh mesh;
  auto lines = [](const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> kept;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') kept.push_back(line);
    }
    return kept;
  };
  const std::vector<std::string> nodes = lines(stem + ".node");
  for (size_t i = 1; i < nodes.size(); ++i) {
    std::istringstream row(nodes[i]);
    long long index = 0;
    Vector3 p;
    row >> index >> p.x >> p.y >> p.z;
    mesh.points.push_back(p);
  }
  const std::vector<std::string> elements = lines(stem + ".ele");
  for (size_t i = 1; i < elements.size(); ++i) {
    std::istringstream row(elements[i]);
    long long index = 0;
    std::array<int64_t, 4> corners{};
    row >> index >> corners[0] >> corners[1] >> corners[2] >> corners[3];
    for (int64_t& c : corners) c -= 1;
    mesh.tets.push_back(corners);
  }
  return mesh;
}

// The six dihedral angles (degrees) of a tet, from its face normals, and six times its signed volume.
std::array<double, 6> dihedralsOf(const std::array<Vector3, 4>& p, double& sixVolume) {
  auto cross = [](const Vector3& a, const Vector3& b) {
    return Vector3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
  };
  auto dot = [](const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
  sixVolume = dot(p[1] - p[0], cross(p[2] - p[0], p[3] - p[0]));
  // Outward normal of the face opposite each corner.
  Vector3 normals[4];
  for (int i = 0; i < 4; ++i) {
    const Vector3& a = p[(i + 1) % 4];
    const Vector3& b = p[(i + 2) % 4];
    const Vector3& c = p[(i + 3) % 4];
    Vector3 n = cross(b - a, c - a);
    if (dot(n, p[i] - a) > 0) n = Vector3(-n.x, -n.y, -n.z);
    normals[i] = n * (1.0 / std::sqrt(dot(n, n)));
  }
  std::array<double, 6> angles{};
  int e = 0;
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) angles[e++] = 180.0 - std::acos(std::max(-1.0, std::min(1.0, dot(normals[i], normals[j])))) * 180.0 / M_PI;
  }
  return angles;
}

// Sixteen plane-wave labels where the rounds of smoothing and flips left tets outside 12 to 160
// degrees (7.83 and 5.51 degrees, 166.79) among vertices of one junction: the written mesh keeps
// every dihedral angle within those bounds, every tet positive and the box filled, the same for
// two threads and four on the smaller one.
TEST(MeshLabelsTest, ManyLabelsKeepTheDihedralAnglesWithinTheBounds) {
  struct Case {
    int n;
    unsigned seed;
    double cellSize;  // 0: the default
    std::vector<int> threads;  // the first one's mesh is written and checked
  };
  for (const Case& c : {Case{32, 23, 0.0, {2, 4}}, Case{24, 23, 3.0, {4}}}) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", seed " + std::to_string(c.seed));
    Quarvel::LabelVolume volume = Quarvel::Phantoms::labelVolumeFromValues({c.n, c.n, c.n}, planeWaveLabels(c.n, 16, c.seed));
    volume.origin = Vector3(0.0, 0.0, 0.0);
    volume.directions = {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)};
    TemporaryFolder folder;
    std::vector<IndexedTetMesh> meshes;
    for (int threads : c.threads) {
      MeshOptions options = optionsWithOutside({});
      options.threads = threads;
      if (c.cellSize > 0) options.cellSize = c.cellSize;
      const MeshedLabels meshed = meshLabels(options, [&] { return labelVolumeSource(volume, 0.0); }, "labels", nullptr);
      ASSERT_TRUE(meshed.problem.empty()) << meshed.problem;
      EXPECT_GT(meshed.figures.improvement.collapses, 0);
      meshes.push_back(meshed.mesh);
      if (threads != c.threads.front()) continue;
      const std::string stem = (folder.path / "mesh").string();
      bool badName = false;
      ASSERT_EQ(writeMeshedLabels(meshed, stem + ".node", options, badName), "");
      const WrittenMesh written = readNodeEle(stem);
      ASSERT_EQ(written.tets.size(), meshed.mesh.tets.size());
      double low = 180.0;
      double high = 0.0;
      double volumeSum = 0.0;
      long long nonPositive = 0;
      for (const auto& t : written.tets) {
        std::array<Vector3, 4> p;
        for (int k = 0; k < 4; ++k) p[k] = written.points[static_cast<size_t>(t[k])];
        double sixVolume = 0.0;
        for (double angle : dihedralsOf(p, sixVolume)) {
          low = std::min(low, angle);
          high = std::max(high, angle);
        }
        if (!(sixVolume > 0)) ++nonPositive;
        volumeSum += std::fabs(sixVolume) / 6.0;
      }
      EXPECT_EQ(nonPositive, 0);
      EXPECT_GE(low, 12.0);
      EXPECT_LE(high, 160.0);
      // Every vertex written is a corner of some tet, and the tets fill the box.
      std::vector<char> used(written.points.size(), 0);
      for (const auto& t : written.tets) {
        for (int64_t v : t) used[static_cast<size_t>(v)] = 1;
      }
      EXPECT_EQ(std::count(used.begin(), used.end(), 0), 0);
      EXPECT_NEAR(volumeSum, double(c.n) * c.n * c.n, 1e-6 * c.n * c.n * c.n);
    }
    for (size_t k = 1; k < meshes.size(); ++k) {
      EXPECT_EQ(meshes[0].points, meshes[k].points);
      EXPECT_EQ(meshes[0].tets, meshes[k].tets);
      EXPECT_EQ(meshes[0].labels, meshes[k].labels);
    }
  }
}

}  // namespace
