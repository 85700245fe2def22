// Mesh file formats, read back with the programs users open them with (VTK, meshio, gmsh):
// counts, label values, orientation and volumes recomputed from the files, under a plain and a
// mirroring world map; and the all-or-nothing commit of each file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "geometry/GeometryHelpers.h"
#include "output/FileWriter.h"
#include "output/MeshFile.h"
#include "tests/support/CubeRowMesh.h"
#include "tests/support/RealMeshReaders.h"
#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using Quarvel::MeshFormat;
using testsupport::ReadBack;

// Two unit cubes side by side along x, sharing their face: cube 0 is material 0, cube 1 material 1.
IndexedTetMesh twoCubes() { return testsupport::cubeRow({0, 1}); }

// x -> 1.5 y', y -> 2 x', z -> 3 z' plus an offset: a left-handed map with determinant -9.
Quarvel::WorldTransform mirroringTransform() {
  // Swapping the x and y axes makes the map left-handed: the columns give the determinant -(1.5 *
  // 2 * 3) = -9. A unit cube therefore becomes a box of volume 9, and a tet written with its
  // corners in the old order would come out with a negative volume.
  Quarvel::WorldTransform transform;
  transform.offset = Vector3(10.0, -5.0, 2.0);
  transform.columns = {Vector3(0.0, 2.0, 0.0), Vector3(1.5, 0.0, 0.0), Vector3(0.0, 0.0, 3.0)};
  return transform;
}

// One row of the parameterised test. The name becomes the suffix of the test's name, so it must be
// unique and made of letters, digits or underscores. The file is created under that name in a
// temporary folder, and the reader is the program that opens it again.
struct Case {
  const char* name;
  const char* file;
  MeshFormat format;
  const char* reader;
  bool mirrored;
};

// Each format appears with a plain and with a mirroring map, though not with every reader. TetGen
// is opened through its .node file, whose .ele partner must lie beside it.
const Case kCases[] = {
    {"VtuByVtk", "mesh.vtu", MeshFormat::Vtu, "vtk", false},
    {"VtuByMeshio", "mesh.vtu", MeshFormat::Vtu, "meshio", false},
    {"MshByGmsh", "mesh.msh", MeshFormat::Msh, "gmsh", false},
    {"MshByMeshio", "mesh.msh", MeshFormat::Msh, "meshio", false},
    {"MeditByMeshio", "mesh.mesh", MeshFormat::Medit, "meshio", false},
    {"TetGenByMeshio", "mesh.node", MeshFormat::TetGen, "meshio", false},
    {"MirroredVtuByVtk", "mesh.vtu", MeshFormat::Vtu, "vtk", true},
    {"MirroredMshByGmsh", "mesh.msh", MeshFormat::Msh, "gmsh", true},
    {"MirroredMshByMeshio", "mesh.msh", MeshFormat::Msh, "meshio", true},
    {"MirroredMeditByMeshio", "mesh.mesh", MeshFormat::Medit, "meshio", true},
    {"MirroredTetGenByMeshio", "mesh.node", MeshFormat::TetGen, "meshio", true},
    {"XdmfByMeshio", "mesh.xdmf", MeshFormat::Xdmf, "meshio", false},
    {"MirroredXdmfByMeshio", "mesh.xdmf", MeshFormat::Xdmf, "meshio", true},
    {"AbaqusByMeshio", "mesh.inp", MeshFormat::Abaqus, "meshio", false},
    {"MirroredAbaqusByMeshio", "mesh.inp", MeshFormat::Abaqus, "meshio", true},
};

// Names the case in test listings instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MeshFileTest : public ::testing::TestWithParam<Case> {};

TEST_P(MeshFileTest, RealReaderSeesLabelsPositiveTetsAndWorldVolumes) {
  const Case& c = GetParam();
  testsupport::TemporaryFolder folder;
  const IndexedTetMesh mesh = twoCubes();
  Quarvel::MeshFileContent content;
  // The content holds only a pointer, so the mesh has to outlive the write. The label values are
  // looked up by a tet's material index: material 0 is written as 0 and material 1 as 7.
  content.mesh = &mesh;
  content.labelValues = {0, 7};  // a kept label 0, which Gmsh cannot use as a tag
  if (c.mirrored) content.transform = mirroringTransform();
  const std::string path = (folder.path / c.file).string();
  ASSERT_EQ(Quarvel::writeMeshFile(path, c.format, content), "");

  // A reader that is not installed skips the case, while one that runs but cannot read the file
  // fails it with the reader's own messages.
  const ReadBack read = testsupport::readWithRealReader(c.reader, path);
  if (read.outcome == ReadBack::Outcome::ReaderMissing) GTEST_SKIP() << c.reader << " is not installed";
  ASSERT_EQ(read.outcome, ReadBack::Outcome::Read) << read.messages;
  // Two cubes have 8 corners each and share the 4 of their common face: 8 + 8 - 4 = 12 points.
  // Each cube is cut into 6 tets, which makes 12 as well.
  EXPECT_EQ(read.points, 12);
  EXPECT_EQ(read.tets, 12);
  EXPECT_EQ(read.nonpositive, 0) << "smallest signed volume " << read.minVolume;
  // Volumes scale by the size of the determinant, |-9| = 9, and stay positive because the corner
  // order has to make up for the mirroring.
  const double cubeVolume = c.mirrored ? 9.0 : 1.0;
  ASSERT_EQ(read.tetsPerLabel.size(), 2u);
  EXPECT_EQ(read.tetsPerLabel.at(0), 6);
  EXPECT_EQ(read.tetsPerLabel.at(7), 6);
  EXPECT_NEAR(read.volumePerLabel.at(0), cubeVolume, 1e-12);
  EXPECT_NEAR(read.volumePerLabel.at(7), cubeVolume, 1e-12);
  // Each cube's centroid lands where the map sends the cube's centre.
  const Vector3 centre0 = content.transform.apply(Vector3(0.5, 0.5, 0.5));
  const Vector3 centre1 = content.transform.apply(Vector3(1.5, 0.5, 0.5));
  // Both cubes have the same tet count and volume, so the checks above would still pass if the two
  // labels were exchanged. Only the centroids show that each label went to its own cube.
  EXPECT_LT((read.centroidPerLabel.at(0) - centre0).length(), 1e-9);
  EXPECT_LT((read.centroidPerLabel.at(7) - centre1).length(), 1e-9);
  // Label 7 is positive and keeps its value as the tag. Label 0 takes the next number after the
  // largest label, 7 + 1 = 8, yet the reader must still report its tets under 0, as checked above.
  if (c.format == MeshFormat::Msh && std::string(c.reader) == "gmsh") {
    EXPECT_EQ(read.physicalTags.at(7), 7);
    EXPECT_EQ(read.physicalTags.at(0), 8);  // after the largest label
  }
  // Only the finished file (and the .ele partner) is left: no temporary file.
  std::vector<std::string> expected = {c.file};
  // The lists are compared position by position, so the names stand in alphabetical order.
  if (c.format == MeshFormat::TetGen) expected = {"mesh.ele", "mesh.node"};
  if (c.format == MeshFormat::Xdmf) expected = {"mesh.h5", "mesh.xdmf", "mesh_facets.h5", "mesh_facets.xdmf"};
  EXPECT_EQ(testsupport::TemporaryFolder::entries(folder.path), expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, MeshFileTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(MeshFileFormatTest, ExtensionNamesTheFormat) {
  EXPECT_EQ(Quarvel::meshFormatOf("a/b.vtu"), MeshFormat::Vtu);
  EXPECT_EQ(Quarvel::meshFormatOf("b.msh"), MeshFormat::Msh);
  EXPECT_EQ(Quarvel::meshFormatOf("b.mesh"), MeshFormat::Medit);
  EXPECT_EQ(Quarvel::meshFormatOf("b.node"), MeshFormat::TetGen);
  // Upper and lower case in the extension make no difference.
  EXPECT_EQ(Quarvel::meshFormatOf("B.VTU"), MeshFormat::Vtu);
  EXPECT_EQ(Quarvel::meshFormatOf("b.Msh"), MeshFormat::Msh);
  EXPECT_EQ(Quarvel::meshFormatOf("b.xdmf"), MeshFormat::Xdmf);
  EXPECT_EQ(Quarvel::meshFormatOf("b.INP"), MeshFormat::Abaqus);
  // Only the last extension counts, so b.mesh.gz and b.vtu.tmp have no format. Neither has a name
  // without a dot, nor one that is nothing but an extension. The .ele partner cannot be asked for
  // by itself; TetGen output is chosen by .node.
  for (const char* other : {"b.ele", "b.vtk", "b.ply", "vtu", ".vtu", "b.mesh.gz", "b.vtu.tmp"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(Quarvel::meshFormatOf(other).has_value());
  }
}

TEST(MeshFileFormatTest, GmshTagsKeepPositiveLabelsAndPlaceTheRestAfterTheLargest) {
  // The largest label is 5, so the labels that are not positive take 6 and 7 in list order: -2
  // becomes 6 and 0 becomes 7. The result keeps the order of the input, one tag for each label.
  EXPECT_EQ(Quarvel::gmshPhysicalTags({-2, 0, 3, 5}), (std::vector<int>{6, 7, 3, 5}));
  EXPECT_EQ(Quarvel::gmshPhysicalTags({0}), (std::vector<int>{1}));
  EXPECT_EQ(Quarvel::gmshPhysicalTags({1, 2, 40}), (std::vector<int>{1, 2, 40}));
}

TEST(MeshFileCommitTest, OldFileIsReplacedWhole) {
  testsupport::TemporaryFolder folder;
  const std::string path = (folder.path / "mesh.mesh").string();
  // The old file is a megabyte, far longer than the mesh that replaces it, so writing over it
  // without truncation would leave a tail of x. The unnamed stream closes at the end of the
  // statement, before the mesh is written.
  std::ofstream(path) << std::string(1 << 20, 'x');
  const IndexedTetMesh mesh = twoCubes();
  Quarvel::MeshFileContent content;
  content.mesh = &mesh;
  content.labelValues = {1, 2};
  ASSERT_EQ(Quarvel::writeMeshFile(path, MeshFormat::Medit, content), "");
  const std::string text = testsupport::readFile(path);
  // This works because the Medit text itself contains no letter x. The check after it asks that
  // End is the very last line, which a file cut short would not have.
  EXPECT_EQ(text.find('x'), std::string::npos);
  EXPECT_EQ(text.rfind("End\n"), text.size() - 4);
}

// The same mesh gives the same bytes on every run, in every format and every file of a format:
// nothing in a file depends on the clock (HDF5 stamps objects with times unless told not to).
TEST(MeshFileCommitTest, SameMeshGivesTheSameBytesOnEveryRun) {
  const IndexedTetMesh mesh = twoCubes();
  Quarvel::MeshFileContent content;
  content.mesh = &mesh;
  content.labelValues = {1, 2};
  // Both folders get the same file names, because a file may name its partner, as XDMF does with
  // its HDF5 data, and a different name would change the bytes.
  const std::pair<const char*, MeshFormat> formats[] = {{"mesh.vtu", MeshFormat::Vtu},
                                                        {"mesh.msh", MeshFormat::Msh},
                                                        {"mesh.mesh", MeshFormat::Medit},
                                                        {"mesh.node", MeshFormat::TetGen},
                                                        {"mesh.xdmf", MeshFormat::Xdmf},
                                                        {"mesh.inp", MeshFormat::Abaqus}};
  testsupport::TemporaryFolder first, second;
  for (const auto& [file, format] : formats) {
    ASSERT_EQ(Quarvel::writeMeshFile((first.path / file).string(), format, content), "") << file;
  }
  // Timestamps have a resolution of one second.
  sleep(2);
  // Writing all formats before the pause and all again after it puts every pair of files at least
  // two seconds apart at the cost of a single wait.
  for (const auto& [file, format] : formats) {
    ASSERT_EQ(Quarvel::writeMeshFile((second.path / file).string(), format, content), "") << file;
  }
  // Walking the folder instead of the list above brings in the partner files too, such as mesh.ele
  // and the .h5 files.
  for (const auto& entry : fs::directory_iterator(first.path)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(testsupport::readFile(entry.path().string()), testsupport::readFile((second.path / name).string()))
        << name;
  }
}

// A file that cannot be made or renamed leaves nothing behind: no file at its name, no partner,
// no temporary file.
TEST(MeshFileCommitTest, FailedWriteLeavesNoFile) {
  const IndexedTetMesh mesh = twoCubes();
  Quarvel::MeshFileContent content;
  content.mesh = &mesh;
  content.labelValues = {1, 2};
  {
    SCOPED_TRACE("missing folder");
    testsupport::TemporaryFolder folder;
    const std::string error =
        Quarvel::writeMeshFile((folder.path / "absent" / "mesh.vtu").string(), MeshFormat::Vtu, content);
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_TRUE(testsupport::TemporaryFolder::entries(folder.path).empty());
  }
  for (const MeshFormat format : {MeshFormat::Vtu, MeshFormat::Msh, MeshFormat::Medit}) {
    SCOPED_TRACE("output is a folder");
    testsupport::TemporaryFolder folder;
    // A folder already holds the output name, so a finished temporary file cannot be renamed onto
    // it. The format is passed in directly, which is why the name needs no extension.
    fs::create_directory(folder.path / "mesh");
    const std::string error = Quarvel::writeMeshFile((folder.path / "mesh").string(), format, content);
    EXPECT_NE(error, "");
    EXPECT_EQ(testsupport::TemporaryFolder::entries(folder.path), std::vector<std::string>{"mesh"});
  }
  {
    SCOPED_TRACE("the .ele partner cannot be renamed");
    testsupport::TemporaryFolder folder;
    fs::create_directory(folder.path / "mesh.ele");
    EXPECT_NE(Quarvel::writeMeshFile((folder.path / "mesh.node").string(), MeshFormat::TetGen, content), "");
    EXPECT_EQ(testsupport::TemporaryFolder::entries(folder.path), std::vector<std::string>{"mesh.ele"});
    // The list of entries shows names only, so this check makes sure that the folder was not
    // replaced by a file of the same name.
    EXPECT_TRUE(fs::is_directory(folder.path / "mesh.ele"));
  }
  {
    SCOPED_TRACE("the .node file cannot be renamed after its partner was");
    testsupport::TemporaryFolder folder;
    // The .ele file is already in place when renaming the .node file fails, so it has to be taken
    // away again, or half a mesh would be left.
    fs::create_directory(folder.path / "mesh.node");
    EXPECT_NE(Quarvel::writeMeshFile((folder.path / "mesh.node").string(), MeshFormat::TetGen, content), "");
    EXPECT_EQ(testsupport::TemporaryFolder::entries(folder.path), std::vector<std::string>{"mesh.node"});
  }
}

TEST(MeshFileCommitTest, LabelBeyondThirtyTwoBitsIsAnError) {
  testsupport::TemporaryFolder folder;
  const IndexedTetMesh mesh = twoCubes();
  Quarvel::MeshFileContent content;
  content.mesh = &mesh;
  // The cast comes before the addition, since INT_MAX + 1 in int would overflow. The sum is
  // 2147483648, the number the error message must contain.
  content.labelValues = {1, static_cast<int64_t>(INT_MAX) + 1};
  const std::string error = Quarvel::writeMeshFile((folder.path / "m.vtu").string(), MeshFormat::Vtu, content);
  EXPECT_NE(error.find("2147483648"), std::string::npos) << error;
  EXPECT_TRUE(testsupport::TemporaryFolder::entries(folder.path).empty());
}

TEST(FileWriterTest, UncommittedFileIsRemoved) {
  testsupport::TemporaryFolder folder;
  {
    // The inner block ends the writer's life without finish or rename, so its destructor has to
    // remove the file. The check inside proves that there was a file to remove.
    Quarvel::FileWriter writer((folder.path / "a.txt").string());
    ASSERT_TRUE(writer.ok()) << writer.error();
    writer.text("partial");
    EXPECT_TRUE(fs::exists(writer.temporaryPath()));
  }
  EXPECT_TRUE(testsupport::TemporaryFolder::entries(folder.path).empty());
}

// What the program's signal handler calls: the open temporary files go, nothing else does.
TEST(FileWriterTest, InterruptCleanupRemovesOpenTemporaryFiles) {
  testsupport::TemporaryFolder folder;
  std::ofstream(folder.path / "kept.txt") << "kept";
  Quarvel::FileWriter writer((folder.path / "a.vtu").string());
  ASSERT_TRUE(writer.ok()) << writer.error();
  writer.text("partial");
  ASSERT_TRUE(fs::exists(writer.temporaryPath()));
  // The writer is still alive here, so the file can only have gone through this call and not
  // through the destructor.
  Quarvel::removeOpenTemporaryFiles();
  EXPECT_EQ(testsupport::TemporaryFolder::entries(folder.path), std::vector<std::string>{"kept.txt"});
}

// An interrupt in the middle of a write: the process ends by the signal, and the temporary file
// is gone with it.
TEST(FileWriterTest, InterruptedWriteLeavesNoFile) {
  testsupport::TemporaryFolder folder;
  const std::string path = (folder.path / "a.vtu").string();
  const pid_t child = fork();
  if (child == 0) {
    // The handler is installed in the child only, which leaves the test process's own response to
    // SIGINT as it was.
    Quarvel::removeTemporaryFilesOnInterrupt();
    Quarvel::FileWriter writer(path);
    writer.text(std::string(3 << 20, 'x'));  // past the buffer, so the file holds data
    std::raise(SIGINT);
    // Reached only if the signal did not end the process. Leaving by _exit runs no destructors, so
    // the child neither deletes the parent's folder nor goes on with the remaining tests, and the
    // parent sees a normal exit and fails.
    _exit(0);
  }
  int raw = 0;
  ASSERT_EQ(waitpid(child, &raw, 0), child);
  // The child must die by SIGINT itself, not exit with a code after cleaning up, so that whoever
  // started the program can tell it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGINT);
  EXPECT_TRUE(testsupport::TemporaryFolder::entries(folder.path).empty());
}

TEST(FileWriterTest, NumbersReadBackExactly) {
  testsupport::TemporaryFolder folder;
  const std::string path = (folder.path / "n.txt").string();
  // 0.1 and 1/3 have no finite binary form, so they return unchanged only if enough digits are
  // written. The others try a very small negative number, an exact fraction and a large power of
  // ten.
  const double values[] = {0.1, 1.0 / 3.0, -2.5e-300, 123456789.125, 1e21};
  {
    Quarvel::FileWriter writer(path);
    for (const double v : values) {
      writer.number(v);
      writer.character(' ');
    }
    // This is -(2^53 + 1), which no double can hold: a detour through double would give
    // -9007199254740992. It is read back as an integer below for the same reason.
    writer.number(static_cast<int64_t>(-9007199254740993LL));
    // The text appears under its final name only after finish and then rename, so both must
    // succeed before the file is read.
    ASSERT_TRUE(writer.finish());
    ASSERT_TRUE(writer.rename());
  }
  std::istringstream text(testsupport::readFile(path));
  for (const double v : values) {
    double read = 0.0;
    text >> read;
    EXPECT_EQ(read, v);
  }
  long long last = 0;
  text >> last;
  EXPECT_EQ(last, -9007199254740993LL);
}

}  // namespace
