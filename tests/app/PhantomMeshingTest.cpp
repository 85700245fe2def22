// quarvel-mesh at its defaults on the phantom segmentations (salt noise in an oblique anisotropic
// frame, a skull one voxel thick, islands of a few voxels), judged from what it writes: the VTU
// read back by VTK (label volumes, orientation) and by meshio with numpy (dihedral angles), and
// the components of its JSON report. Every thread count writes the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/MeshProgram.h"
#include "input/LabelVolume.h"
#include "phantoms/LabelPhantoms.h"
#include "tests/input/LabelVolumeFiles.h"
#include "tests/support/PythonScript.h"
#include "tests/support/RealMeshReaders.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using testsupport::ReadBack;
using testsupport::TemporaryFolder;

struct PhantomCase {
  const char* name;
  Quarvel::LabelVolume (*make)();
  const char* outside;
  // What the defaults reach on it: label volumes within this share of the voxel volumes, and
  // the dihedral angle range.
  double volumePercent;
  double smallestAngle;
  double largestAngle;
  // Labels (a Python list) whose kept image components must each be one mesh component, and what
  // the check prints: lost components of 8 voxels or more, and the extra mesh components of
  // each of those labels.
  const char* wholeLabels;
  const char* components;
};

void PrintTo(const PhantomCase& c, std::ostream* os) { *os << c.name; }

Quarvel::LabelVolume speckled() { return Quarvel::Phantoms::speckledSegmentation({40, 36, 16}); }
Quarvel::LabelVolume head() { return Quarvel::Phantoms::headPhantom({40, 44, 36}); }
Quarvel::LabelVolume islands() { return Quarvel::Phantoms::islandVolume({30, 24, 18}); }

// What the defaults do not reach yet: the head's fluid, a large shell two voxels thick that gets no
// finer cells, breaks into several mesh components at this size; and the smallest islands are
// meshed up to 6 % small. The speckled volume's angles hold the bound of the blobby volumes since
// vertices of five labels and more may move.
const PhantomCase kCases[] = {
    {"Speckled", speckled, "none", 3.0, 12.0, 160.0, "[]", "0 []\n"},
    {"Head", head, "0", 3.0, 12.0, 160.0, "[2]", "0 [0]\n"},
    {"Islands", islands, "0", 6.0, 12.0, 160.0, "[]", "0 []\n"},
};

void writePhantom(const std::string& path, const Quarvel::LabelVolume& volume) {
  std::vector<double> values;
  for (const uint8_t m : volume.materialOf) values.push_back(static_cast<double>(volume.labelValues[m]));
  inputfiles::NrrdOptions options;
  for (int a = 0; a < 3; ++a) {
    options.directions[a] = {volume.directions[a].x, volume.directions[a].y, volume.directions[a].z};
  }
  options.origin = {volume.origin.x, volume.origin.y, volume.origin.z};
  inputfiles::writeNrrd(path, values, volume.size, options);
}

int runProgram(std::vector<std::string> arguments, std::string& err) {
  arguments.insert(arguments.begin(), "quarvel-mesh");
  std::ostringstream out, errors;
  const int status = runMeshProgram(arguments, out, errors, false);
  err = errors.str();
  return status;
}

// A quiet run with these options and a report, with --keep-stray-pieces when keep, from input to mesh.
void runWithReport(std::vector<std::string> arguments, bool keep, const std::string& report, const std::string& input,
                   const std::string& mesh) {
  arguments.insert(arguments.end(), {"--quiet", "--report", report});
  if (keep) arguments.push_back("--keep-stray-pieces");
  arguments.push_back(input);
  arguments.push_back(mesh);
  std::string err;
  EXPECT_EQ(runProgram(arguments, err), 0) << err;
}

std::string fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class PhantomMeshingTest : public ::testing::TestWithParam<PhantomCase> {};

TEST_P(PhantomMeshingTest, KeepsVolumesComponentsAndAngles) {
  const PhantomCase& c = GetParam();
  const Quarvel::LabelVolume volume = c.make();
  TemporaryFolder folder;
  const std::string input = (folder.path / "labels.nrrd").string();
  const std::string mesh = (folder.path / "mesh.vtu").string();
  const std::string report = (folder.path / "run.json").string();
  writePhantom(input, volume);
  std::string err;
  ASSERT_EQ(runProgram({"--quiet", "--threads", "3", "--outside", c.outside, "--report", report, input, mesh}, err), 0)
      << err;

  const ReadBack read = testsupport::readWithRealReader("vtk", mesh);
  if (read.outcome == ReadBack::Outcome::ReaderMissing) GTEST_SKIP() << "VTK is not installed";
  ASSERT_EQ(read.outcome, ReadBack::Outcome::Read) << read.messages;
  EXPECT_EQ(read.nonpositive, 0);
  for (size_t m = 0; m < volume.labelValues.size(); ++m) {
    const long long label = volume.labelValues[m];
    if (std::string(c.outside) == "0" && label == 0) continue;
    SCOPED_TRACE("label " + std::to_string(label));
    const double voxels = static_cast<double>(volume.voxelCounts[m]) * volume.voxelVolume();
    ASSERT_EQ(read.volumePerLabel.count(label), 1u);
    EXPECT_NEAR(read.volumePerLabel.at(label), voxels, c.volumePercent / 100.0 * voxels);
  }

  // Every image component of 8 voxels or more is kept, and the labels named keep each of their
  // image components as one mesh component (the skull among them): none breaks apart.
  const std::string components = testsupport::commandOutput(
      std::string(testsupport::kSystemPython) +
      " -c \"import json,sys; r=json.load(open(sys.argv[1])); l=[x for x in r['labels'] if not x['outside']]; "
      "print(sum(1 for x in l for v in x['lost_component_voxels'] if v >= 8), "
      "[x['mesh_components'] - x['image_components'] + len(x['lost_component_voxels']) for x in l if x['label'] in " +
      c.wholeLabels + "])\" '" + report + "' 2>&1");
  EXPECT_EQ(components, c.components) << testsupport::commandOutput(
      std::string(testsupport::kSystemPython) +
      " -c \"import json,sys; r=json.load(open(sys.argv[1])); [print(x['label'], x['image_components'], "
      "x['mesh_components'], x['lost_component_voxels'][:12]) for x in r['labels'] if not x['outside']]\" '" +
      report + "' 2>&1");

  // Dihedral angles from the file, through meshio and numpy.
  const std::string angles = testsupport::commandOutput(
      std::string(testsupport::kSystemPython) +
      " -c \"import sys, meshio, numpy as np\n"
      "m = meshio.read(sys.argv[1]); P = m.points; T = m.cells_dict['tetra']\n"
      "p = [P[T[:, i]] for i in range(4)]\n"
      "f = [(1, 2, 3), (0, 3, 2), (0, 1, 3), (0, 2, 1)]\n"
      "n = [np.cross(p[b] - p[a], p[c] - p[a]) for a, b, c in f]\n"
      "n = [v / np.linalg.norm(v, axis=1)[:, None] for v in n]\n"
      "d = [180 - np.degrees(np.arccos(np.clip((n[i] * n[j]).sum(1), -1, 1))) for i in range(4) for j in range(i + 1, 4)]\n"
      "print('%.3f %.3f' % (min(x.min() for x in d), max(x.max() for x in d)))\" '" +
      mesh + "' 2>&1");
  double smallest = 0.0, largest = 180.0;
  ASSERT_EQ(std::sscanf(angles.c_str(), "%lf %lf", &smallest, &largest), 2) << angles;
  EXPECT_GE(smallest, c.smallestAngle);
  EXPECT_LE(largest, c.largestAngle);

  // One thread writes the same file.
  const std::string single = (folder.path / "single.vtu").string();
  ASSERT_EQ(runProgram({"--quiet", "--threads", "1", "--outside", c.outside, input, single}, err), 0) << err;
  EXPECT_TRUE(fileBytes(single) == fileBytes(mesh));
}

// --label-cell-size gives the skull's interfaces cells of 0.5, which the summary names; a label
// that is not in the volume, or finer cells without the graded lattice, is a bad input.
TEST(PhantomMeshingOptionsTest, LabelCellSizeRefinesThatLabelsInterfaces) {
  TemporaryFolder folder;
  const std::string input = (folder.path / "head.nrrd").string();
  const std::string mesh = (folder.path / "mesh.vtu").string();
  writePhantom(input, Quarvel::Phantoms::headPhantom({32, 36, 28}));
  auto summary = [&](std::vector<std::string> arguments, int& status) {
    arguments.insert(arguments.begin(), "quarvel-mesh");
    std::ostringstream out, err;
    status = runMeshProgram(arguments, out, err, false);
    return out.str() + err.str();
  };
  int status = -1;
  const std::string plain = summary({"--quiet", input, mesh}, status);
  ASSERT_EQ(status, 0) << plain;
  const std::string finer = summary({"--quiet", "--label-cell-size", "2=0.5", input, mesh}, status);
  ASSERT_EQ(status, 0) << finer;
  EXPECT_NE(finer.find("\nlattice           graded, cells 2 to 32, down to 0.5 where the labels need them\n"),
            std::string::npos)
      << finer;
  auto tets = [](const std::string& text) { return std::stoll(text.substr(text.find("\ntets ") + 6)); };
  EXPECT_GT(tets(finer), 2 * tets(plain));

  const std::string missing = summary({"--quiet", "--label-cell-size", "9=0.5", input, mesh}, status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(missing.find("--label-cell-size: label 9 is not in the volume"), std::string::npos) << missing;
  const std::string uniform = summary({"--quiet", "--no-grading", "--label-cell-size", "2=0.5", input, mesh}, status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(uniform.find("--label-cell-size needs the graded lattice"), std::string::npos) << uniform;
}

// The slivers of the lattice's cut that hold no voxel centre of their label: with them relabelled
// the islands meshed from plain indicators (which lose 82 of their 320 islands) have as many mesh
// components per label as the image keeps, and the speckled volume keeps under a quarter of the
// stray pieces it had; no kept image component is lost and no label volume moves by more than 0.2 % of its
// voxel volume.
TEST(PhantomMeshingOptionsTest, StrayPiecesTakeTheLabelAroundThem) {
  struct Case {
    const char* name;
    Quarvel::LabelVolume (*make)();
    const char* outside;
    std::vector<std::string> options;
    bool equalCounts;
  };
  const Case cases[] = {
      {"islands", [] { return Quarvel::Phantoms::islandVolume(); }, "0", {"--no-calibration", "--min-cell-size", "2"}, true},
      {"speckled", speckled, "none", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    const std::string input = (folder.path / "labels.nrrd").string();
    const std::string mesh = (folder.path / "mesh.vtu").string();
    writePhantom(input, c.make());
    // Per label: split, contact splits, merged, stray pieces (with those left by lost components),
    // mesh components beyond the image's kept ones; the lost lists; the volumes; the relabelled.
    const auto figures = [&](bool keep) {
      const std::string report = (folder.path / (keep ? "kept.json" : "relabelled.json")).string();
      std::vector<std::string> arguments = {"--outside", c.outside};
      arguments.insert(arguments.end(), c.options.begin(), c.options.end());
      runWithReport(arguments, keep, report, input, mesh);
      return testsupport::commandOutput(
          std::string(testsupport::kSystemPython) +
          " -c \"import json,sys; r=json.load(open(sys.argv[1])); l=[x for x in r['labels'] if not x['outside']]\n"
          "print(*[sum(f(x) for x in l) for f in (lambda x: len(x['split_component_voxels']), "
          "lambda x: len(x['contact_split_component_voxels']), lambda x: len(x['merged_component_voxels']), "
          "lambda x: x['stray_mesh_components'] + x['lost_leaving_pieces'], "
          "lambda x: x['mesh_components'] - x['image_components'] + len(x['lost_component_voxels']))])\n"
          "print([x['lost_component_voxels'] for x in l])\n"
          "print(*[x['mesh_volume'] / x['voxel_volume'] for x in l])\n"
          "print(r['stray_pieces'])\" '" + report + "' 2>&1");
    };
    const std::string kept = figures(true), relabelled = figures(false);
    std::istringstream keptLines(kept), relabelledLines(relabelled);
    std::string keptCounts, counts, keptLost, lost, keptVolumes, volumes, keptStray, stray;
    for (auto* line : {&keptCounts, &keptLost, &keptVolumes, &keptStray}) std::getline(keptLines, *line);
    for (auto* line : {&counts, &lost, &volumes, &stray}) std::getline(relabelledLines, *line);
    long long before[5] = {}, after[5] = {};
    ASSERT_EQ(std::sscanf(keptCounts.c_str(), "%lld %lld %lld %lld %lld", &before[0], &before[1], &before[2],
                          &before[3], &before[4]), 5) << kept;
    ASSERT_EQ(std::sscanf(counts.c_str(), "%lld %lld %lld %lld %lld", &after[0], &after[1], &after[2], &after[3],
                          &after[4]), 5) << relabelled;
    EXPECT_GT(before[3], 0) << kept;
    EXPECT_LT(after[3], before[3] / 4 + 1) << relabelled;
    EXPECT_LE(after[0], before[0]) << relabelled;
    if (c.equalCounts) {
      EXPECT_EQ(counts, "0 0 0 0 0") << relabelled;
    }
    EXPECT_EQ(lost, keptLost);
    EXPECT_EQ(keptStray, "{'relabelled': False, 'pieces': 0, 'tets': 0, 'bridges': 0, 'bridge_tets': 0, 'cuts': 0, 'cut_tets': 0}");
    EXPECT_EQ(stray.find("{'relabelled': True, 'pieces': "), 0u) << stray;
    std::istringstream keptRatios(keptVolumes), ratios(volumes);
    double keptRatio = 0.0, ratio = 0.0;
    while (keptRatios >> keptRatio && ratios >> ratio) {
      EXPECT_NEAR(ratio, keptRatio, 0.002);
      if (c.equalCounts) continue;  // the islands' plain indicators lose most of the small islands' volume
      EXPECT_NEAR(ratio, 1.0, 0.03);
    }
  }
}

// On the speckled volume the mesh's pieces of a label, counted through shared faces in the file
// written, are as many as the label's 26-connected image components that the mesh keeps, both
// counted by scipy here; the report lists no component split or merged and no stray piece. With
// --keep-stray-pieces (no relabelling, no bridges, no cuts) the counts differ: voxels meeting at
// an edge or a corner alone split components, and thin layers at the box's faces let two join.
TEST(PhantomMeshingOptionsTest, SpeckledImageComponentsAreMeshComponents) {
  TemporaryFolder folder;
  const Quarvel::LabelVolume volume = speckled();
  const std::string input = (folder.path / "labels.nrrd").string();
  const std::string grid = (folder.path / "labels.raw").string();
  writePhantom(input, volume);
  {
    std::ofstream raw(grid, std::ios::binary);
    std::vector<int16_t> values;
    for (const uint8_t m : volume.materialOf) values.push_back(static_cast<int16_t>(volume.labelValues[m]));
    raw.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(2 * values.size()));
  }
  // Per label: face components of its tets, then kept image components (26-connected, less those
  // the report lists lost), then the report's split, contact split, merged and stray figures.
  const auto counts = [&](bool keep) {
    const std::string mesh = (folder.path / (keep ? "kept.vtu" : "mesh.vtu")).string();
    const std::string report = (folder.path / (keep ? "kept.json" : "run.json")).string();
    runWithReport({"--threads", "3", "--outside", "none"}, keep, report, input, mesh);
    return testsupport::commandOutput(
        std::string(testsupport::kSystemPython) +
        " -c \"import sys, json, meshio, numpy as np\n"
        "from scipy import ndimage, sparse\n"
        "from scipy.sparse import csgraph\n"
        "m = meshio.read(sys.argv[1]); T = m.cells_dict['tetra']; L = m.cell_data_dict['material']['tetra']\n"
        "g = np.fromfile(sys.argv[3], dtype='<i2').reshape(" + std::to_string(volume.size[2]) + ", " +
        std::to_string(volume.size[1]) + ", " + std::to_string(volume.size[0]) + ")\n"
        "r = {x['label']: x for x in json.load(open(sys.argv[2]))['labels']}\n"
        "out = []\n"
        "for label in sorted(r):\n"
        "  t = T[L == label]; n = len(t)\n"
        "  f = np.sort(np.concatenate([t[:, [1, 2, 3]], t[:, [0, 2, 3]], t[:, [0, 1, 3]], t[:, [0, 1, 2]]]), axis=1)\n"
        "  owner = np.tile(np.arange(n), 4)\n"
        "  order = np.lexsort(f.T[::-1]); f = f[order]; owner = owner[order]\n"
        "  same = np.all(f[1:] == f[:-1], axis=1)\n"
        "  a = sparse.coo_matrix((np.ones(same.sum()), (owner[:-1][same], owner[1:][same])), shape=(n, n))\n"
        "  pieces = csgraph.connected_components(a, directed=False)[0]\n"
        "  image = ndimage.label(g == label, structure=np.ones((3, 3, 3)))[1] - len(r[label]['lost_component_voxels'])\n"
        "  x = r[label]\n"
        "  out.append('%d %d %d %d %d %d' % (pieces, image, len(x['split_component_voxels']), "
        "len(x['contact_split_component_voxels']), len(x['merged_component_voxels']), "
        "x['stray_mesh_components'] + x['lost_leaving_pieces']))\n"
        "print(*out, sep='; ')\" '" + mesh + "' '" + report + "' '" + grid + "' 2>&1");
  };
  const std::string repaired = counts(false);
  std::istringstream labels(repaired);
  int compared = 0;
  for (std::string entry; std::getline(labels, entry, ';');) {
    long long pieces = -1, image = -2, split = -1, contact = -1, merged = -1, stray = -1;
    ASSERT_EQ(std::sscanf(entry.c_str(), "%lld %lld %lld %lld %lld %lld", &pieces, &image, &split, &contact, &merged,
                          &stray), 6) << repaired;
    EXPECT_EQ(pieces, image) << repaired;
    EXPECT_EQ(split + contact + merged + stray, 0) << repaired;
    ++compared;
  }
  EXPECT_EQ(compared, static_cast<int>(volume.labelValues.size())) << repaired;
  const std::string kept = counts(true);
  EXPECT_NE(kept, repaired);
}

INSTANTIATE_TEST_SUITE_P(Phantoms, PhantomMeshingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PhantomCase>& param) { return param.param.name; });

}  // namespace
