// The tagged triangles as the readers see them: every format that holds them, read by gmsh,
// meshio or (for Abaqus surfaces) the format's face numbering, each triangle checked against the
// tets read from the same file under a plain and a mirroring map; the surfaces folder; and the
// all-or-nothing commit of the four XDMF files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "output/MeshFile.h"
#include "output/SurfaceFiles.h"
#include "tests/support/CubeRowMesh.h"
#include "tests/support/PythonScript.h"
#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using Quarvel::MeshFormat;
using testsupport::ScriptRun;

// Tags 1-3 are the boundaries of -2, 5 and 9, 4 and 6 the interfaces -2-5 and 5-9.
using Row = testsupport::FourCubeRow;

// Triangles expected per tag name; the labels in an interface name are joined by a hyphen, so -2
// and 5 give "interface_-2-5". The boundary tags hold 8 + 18 + 10 = 36 triangles and the
// interfaces 4 + 2 = 6, which makes the 42 the tests below compare with, so a change to the row
// must change both.
const std::map<std::string, long long> kFacetCounts = {{"boundary_-2", 8},      {"boundary_5", 18},
                                                       {"boundary_9", 10},      {"interface_-2-5", 4},
                                                       {"interface_5-9", 2}};

// One file to write and one way to read it back. The version and binary flag are copied into the
// content whatever the format, so rows of formats other than Msh carry values too.
struct FacetCase {
  const char* name;
  const char* file;
  MeshFormat format;
  Quarvel::MshVersion version;
  bool binary;
  // Goes to the script as its first argument and also appears in the skip message.
  const char* reader;
};

const FacetCase kFacetCases[] = {
    {"Msh41ByGmsh", "m.msh", MeshFormat::Msh, Quarvel::MshVersion::V41, false, "gmsh"},
    {"Msh41ByMeshio", "m.msh", MeshFormat::Msh, Quarvel::MshVersion::V41, false, "meshio"},
    {"Msh22TextByGmsh", "m.msh", MeshFormat::Msh, Quarvel::MshVersion::V22, false, "gmsh"},
    {"Msh22TextByMeshio", "m.msh", MeshFormat::Msh, Quarvel::MshVersion::V22, false, "meshio"},
    {"Msh22BinaryByGmsh", "m.msh", MeshFormat::Msh, Quarvel::MshVersion::V22, true, "gmsh"},
    {"Msh22BinaryByMeshio", "m.msh", MeshFormat::Msh, Quarvel::MshVersion::V22, true, "meshio"},
    {"MeditByMeshio", "m.mesh", MeshFormat::Medit, Quarvel::MshVersion::V41, false, "meshio"},
    {"XdmfByMeshio", "m.xdmf", MeshFormat::Xdmf, Quarvel::MshVersion::V41, false, "meshio"},
    {"AbaqusSurfaces", "m.inp", MeshFormat::Abaqus, Quarvel::MshVersion::V41, false, "inp"},
};

// googletest finds this by argument-dependent lookup, also for the element inside the parameter
// tuple, so it must stay in the namespace of FacetCase. Without it a failure would print the
// struct as raw bytes.
void PrintTo(const FacetCase& c, std::ostream* os) { *os << c.name; }

ScriptRun checkFacets(const std::string& reader, const std::string& path) {
  return testsupport::runPythonScript(QUARVEL_CHECK_FACETS_SCRIPT, {reader, path});
}

// The flag beside the case chooses the mirroring map, so the nine cases give eighteen tests.
class FacetFilesTest : public ::testing::TestWithParam<std::tuple<FacetCase, bool>> {};

TEST_P(FacetFilesTest, EveryTriangleIsTheFaceItsTagNamesOrientedOutOfItsLowerLabel) {
  const auto& [c, mirrored] = GetParam();
  testsupport::TemporaryFolder folder;
  Row row(mirrored);
  row.content.mshVersion = c.version;
  row.content.binary = c.binary;
  const std::string path = (folder.path / c.file).string();
  ASSERT_EQ(Quarvel::writeMeshFile(path, c.format, row.content), "");
  const ScriptRun run = checkFacets(c.reader, path);
  // The write has already been asserted here, so a machine without the reader still tests that
  // much.
  if (run.outcome == ScriptRun::Outcome::Missing) GTEST_SKIP() << c.reader << " is not installed";
  ASSERT_EQ(run.outcome, ScriptRun::Outcome::Done) << run.messages;
  EXPECT_EQ(run.number("triangles"), 42);
  EXPECT_EQ(run.number("bad"), 0) << run.messages;
  EXPECT_EQ(run.number("untagged"), 0);
  std::map<std::string, long long> counts;
  for (const auto& line : run.lines) {
    // Only lines of the form "facet", name, count are taken; other output of the script is passed
    // over.
    if (line.size() == 3 && line[0] == "facet") counts[line[1]] = std::stoll(line[2]);
  }
  // Comparing whole maps also catches a tag that is missing or one that should not exist, which
  // the total of 42 could hide.
  EXPECT_EQ(counts, kFacetCounts);
}

INSTANTIATE_TEST_SUITE_P(Formats, FacetFilesTest, ::testing::Combine(::testing::ValuesIn(kFacetCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<FacetCase, bool>>& p) {
                           // Must be unique and made of letters, digits or underscores for
                           // googletest, for example Msh41ByGmshMirrored.
                           return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "Mirrored" : "");
                         });

// The plain tests share the suite name but not the fixture: the parameterised ones are registered
// as Formats/FacetFilesTest, so googletest does not see two fixture classes in one suite.
TEST(FacetFilesTest, NoFacetsLeavesOnlyTheTets) {
  testsupport::TemporaryFolder folder;
  Row row(false);
  row.content.facets = false;
  for (const char* file : {"m.msh", "m.mesh"}) {
    SCOPED_TRACE(file);
    const std::string path = (folder.path / file).string();
    // The format is looked up from the path and dereferenced unchecked, so the list above may hold
    // only file names it recognises.
    ASSERT_EQ(Quarvel::writeMeshFile(path, *Quarvel::meshFormatOf(path), row.content), "");
    const ScriptRun run = checkFacets("meshio", path);
    if (run.outcome == ScriptRun::Outcome::Missing) GTEST_SKIP() << "meshio is not installed";
    ASSERT_EQ(run.outcome, ScriptRun::Outcome::Done) << run.messages;
    EXPECT_EQ(run.number("triangles"), 0);
    // The same 42 faces that carry tags in the test above are now all reported as lacking one.
    EXPECT_EQ(run.number("untagged"), 42);
  }
  ASSERT_EQ(Quarvel::writeMeshFile((folder.path / "x.xdmf").string(), MeshFormat::Xdmf, row.content), "");
  EXPECT_FALSE(fs::exists(folder.path / "x_facets.xdmf"));
  // Shows that the tet files were written, so the missing facet file above is not just a write
  // that did nothing.
  EXPECT_TRUE(fs::exists(folder.path / "x.h5"));
}

// Any of the four XDMF files that cannot take its name leaves none of the new ones behind.
TEST(FacetFilesTest, XdmfFilesAreCommittedTogether) {
  const Row row(false);
  for (const char* blocked : {"m.xdmf", "m.h5", "m_facets.xdmf", "m_facets.h5"}) {
    SCOPED_TRACE(blocked);
    testsupport::TemporaryFolder folder;
    // A directory under the final name makes the rename of a file onto it fail. Taking each name
    // in turn covers a failure at every place in the commit, whatever its order.
    fs::create_directory(folder.path / blocked);
    EXPECT_NE(Quarvel::writeMeshFile((folder.path / "m.xdmf").string(), MeshFormat::Xdmf, row.content), "");
    // The blocking directory must be the sole entry, which rules out leftover temporaries as well
    // as committed files.
    EXPECT_EQ(testsupport::TemporaryFolder::entries(folder.path), std::vector<std::string>{blocked});
  }
}

// Each label's surface is closed, manifold and oriented, and encloses the label's tet volume,
// in both formats; the interfaces are there too.
TEST(FacetFilesTest, LabelSurfacesEncloseTheirTets) {
  for (const bool mirrored : {false, true}) {
    for (const auto format : {Quarvel::SurfaceFormat::Ply, Quarvel::SurfaceFormat::Stl}) {
      SCOPED_TRACE(std::string(mirrored ? "mirrored " : "") + (format == Quarvel::SurfaceFormat::Ply ? "ply" : "stl"));
      testsupport::TemporaryFolder folder;
      const Row row(mirrored);
      const std::string mesh = (folder.path / "m.vtu").string();
      ASSERT_EQ(Quarvel::writeMeshFile(mesh, MeshFormat::Vtu, row.content), "");
      // Neither level exists yet, so the writer has to create the parent folder too.
      const fs::path surfaces = folder.path / "surfaces" / "deeper";
      ASSERT_EQ(Quarvel::writeSurfaceFiles(surfaces.string(), format, row.content), "");
      const std::string extension = format == Quarvel::SurfaceFormat::Ply ? ".ply" : ".stl";
      std::vector<std::string> expected;
      // Listed in sorted order because the comparison with the folder's entries depends on order;
      // '-' sorts before the digits. File names join the labels with an underscore, unlike the
      // tags.
      for (const char* name : {"interface_-2_5", "interface_5_9", "label_-2", "label_5", "label_9"}) {
        expected.push_back(name + extension);
      }
      EXPECT_EQ(testsupport::TemporaryFolder::entries(surfaces), expected);

      // The volume mesh goes along so that the script can set each label's tet volume beside the
      // volume its surface encloses.
      const ScriptRun run = testsupport::runPythonScript(QUARVEL_CHECK_FACETS_SCRIPT, {"surfaces", surfaces.string(), mesh});
      if (run.outcome == ScriptRun::Outcome::Missing) GTEST_SKIP() << "meshio is not installed";
      ASSERT_EQ(run.outcome, ScriptRun::Outcome::Done) << run.messages;
      // Float32 corners in STL; the points here are small whole and half numbers, exact in both.
      for (const auto& line : run.lines) {
        ASSERT_EQ(line.size(), 7u);
        SCOPED_TRACE(line[1]);
        // Interface files are left out of the checks below: such a patch can end at the box's
        // boundary, so open edges are no error there.
        if (line[1].rfind("label_", 0) != 0) continue;
        EXPECT_EQ(line[3], "0") << "open edges";
        EXPECT_EQ(line[4], "0") << "non-manifold edges";
        const double tets = std::stod(line[5]);
        EXPECT_GT(tets, 0.0);
        // The tolerance is relative to the tet volume, which is why that volume is first checked
        // to be positive.
        EXPECT_NEAR(std::stod(line[6]), tets, 1e-9 * tets);
      }
    }
  }
}

TEST(FacetFilesTest, SurfaceProblemsAreErrorsThatWriteNothing) {
  testsupport::TemporaryFolder folder;
  std::ofstream(folder.path / "file") << "x";
  Row row(false);
  // The parent of the requested folder is a regular file, so the folder cannot be created.
  EXPECT_NE(Quarvel::writeSurfaceFiles((folder.path / "file" / "s").string(), Quarvel::SurfaceFormat::Ply, row.content),
            "");
  // 2^40 is 1099511627776, far beyond a 32-bit integer, and the error must quote it. The cast
  // comes before the shift because a 32-bit int cannot be shifted by 40.
  row.content.labelValues[2] = int64_t(1) << 40;
  const std::string error =
      Quarvel::writeSurfaceFiles((folder.path / "s").string(), Quarvel::SurfaceFormat::Ply, row.content);
  EXPECT_NE(error.find("1099511627776"), std::string::npos) << error;
  // Checked after both failures: not even the folder "s" may be left.
  EXPECT_EQ(testsupport::TemporaryFolder::entries(folder.path), std::vector<std::string>{"file"});
}

}  // namespace
