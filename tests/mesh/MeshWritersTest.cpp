// Mesh output files and the dihedral angle range: exact bytes of the .node, .ele, .ply and .info
// files on small fixtures, and the flat-tet dump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "geometry/OutputFile.h"
#include "mesh/TetMesh.h"
#include "tests/support/MeshFixtures.h"

using MeshFixtures::makeVertex;

namespace {

// Binary mode keeps the bytes as they are on disk, since the tests compare whole files. A file
// that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test writes into a fresh folder of its own.
class MeshWritersTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string ending in
    // them; after the call the pattern holds the real folder name.
    std::string pattern = testing::TempDir() + "meshwriters-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    stem = folder + "/mesh";
  }
  // The mesh is released by hand inside a capture, so what its destructor prints stays out of the
  // test log. The folder goes last, with everything the test wrote in it.
  void TearDown() override {
    testing::internal::CaptureStdout();
    mesh.reset();
    testing::internal::GetCapturedStdout();
    std::filesystem::remove_all(folder);
  }

  // Two tets of materials 0 and 1 on the triangle v1 v2 v3; the first has parent 5.
  void buildTwoMaterials() {
    Vertex* v0 = makeVertex(0, 0, 0);
    Vertex* v1 = makeVertex(1, 0, 0);
    Vertex* v2 = makeVertex(0, 1, 0);
    Vertex* v3 = makeVertex(0, 0, 1);
    // The z value has seven digits, one more than the stream's default precision keeps, so the
    // .node file must show it rounded as 0.123457.
    Vertex* v4 = makeVertex(1.25, 1, 0.1234567);
    // Only the first tet gets a parent. The .ele cases expect 6 for it (5 + 1) and 0 for the
    // second tet, whose parent is left as createTet set it.
    mesh->createTet(v0, v1, v2, v3, 0)->parent = 5;
    mesh->createTet(v1, v2, v3, v4, 1);
    buildFaces();
  }

  // Call this after the last createTet: the .ply tests need the face list, and a face counts as an
  // interface only when the tets on both its sides are known.
  void buildFaces() {
    testing::internal::CaptureStdout();
    mesh->constructFaces();
    testing::internal::GetCapturedStdout();
  }

  std::unique_ptr<TetMesh> mesh = std::make_unique<TetMesh>();
  std::string folder;
  // Path without extension; the writers add .node, .ele, .ply or .info to it.
  std::string stem;
};

TEST_F(MeshWritersTest, NodeFileListsRootPositionsFromOne) {
  buildTwoMaterials();
  // The three flags are, in order, verbose messages, the label column and the parent column.
  mesh->writeNodeEle(stem, false, false, false);
  EXPECT_EQ(readFile(stem + ".node"),
            "# Node count, 3 dim, no attributes, no boundary markers\n"
            "5 3  0  0\n"
            "\n"
            "1 0 0 0\n"
            "2 1 0 0\n"
            "3 0 1 0\n"
            "4 0 0 1\n"
            "5 1.25 1 0.123457\n");
}

TEST_F(MeshWritersTest, SnappedVertexIsWrittenAtItsRoot) {
  buildTwoMaterials();
  // The target is not one of the mesh's vertices, so its position can reach the file only through
  // the snappedTo link of the fifth vertex.
  Vertex target(MeshFixtures::kMaterialCount);
  target.pos = Vector3(7, 8e-7, 123456789);
  mesh->verts[4]->snappedTo = &target;
  mesh->writeNodeEle(stem, false, false, false);
  const std::string node = readFile(stem + ".node");
  // The newline and number in front tie the match to the whole line of vertex 5, which is index 4.
  // The values cover a plain integer, a small exponent form and a large number rounded to six
  // digits.
  EXPECT_NE(node.find("\n5 7 8e-07 1.23457e+08\n"), std::string::npos) << node;
}

// Coordinates whose text form is easy to get wrong: signed zeros, rounding at the sixth digit,
// the switch to exponent form on both sides, subnormals, infinities and NaNs, then doubles made
// from arbitrary bit patterns and from random mantissas over many decades.
std::vector<double> awkwardCoordinates() {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0 / 3.0,
                                -2.0 / 3.0,
                                0.1 + 0.2,
                                123456.5,
                                999999.5,
                                9999995.0,
                                1e6,
                                1e-4,
                                9.999995e-5,
                                1e-5,
                                0.00012345650000000001,
                                1e21,
                                -1.5e-300,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::quiet_NaN(),
                                12345678.0,
                                0.5,
                                -7.0};
  // A fixed start makes the sequence the same on every run, so a failure can be repeated. The
  // unsigned multiplication wraps modulo 2^64, which is well defined.
  uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&state]() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state;
  };
  for (int i = 0; i < 600; ++i) {
    // Copying raw bits reaches any kind of double, NaNs, infinities and subnormals included;
    // memcpy does it without breaking the aliasing rules.
    const uint64_t bits = next();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    values.push_back(value);
    // Shifting by 11 leaves 53 bits, and the divisor is 2^53, so the mantissa lies in [-0.5, 0.5).
    // The exponent below runs from -100 to 99.
    const double mantissa = static_cast<double>(next() >> 11) / 9007199254740992.0 - 0.5;
    values.push_back(std::ldexp(mantissa, static_cast<int>(next() % 200) - 100));
  }
  while (values.size() % 12 != 0) values.push_back(0.25);
  // The length must be a multiple of 12: three coordinates per vertex, four vertices per tet. Here
  // 25 fixed and 1200 generated values make 1225, and eleven 0.25s fill up to 1236, which is 412
  // vertices or 103 tets. The caller steps through the list in threes and fours without a bounds
  // check of its own.
  return values;
}

// The stream's own formatting of a position line, which the writers must reproduce.
std::string streamed(const Vector3& p) {
  // A new stream per line guarantees default formatting, six significant digits in general form,
  // whatever was set on other streams.
  std::ostringstream line;
  line << p.x << " " << p.y << " " << p.z << "\n";
  return line.str();
}

TEST_F(MeshWritersTest, NodeFileHasTheStreamsBytesForAwkwardCoordinates) {
  const std::vector<double> values = awkwardCoordinates();
  std::vector<Vertex*> corners;
  for (size_t i = 0; i < values.size(); i += 3) corners.push_back(makeVertex(values[i], values[i + 1], values[i + 2]));
  for (size_t i = 0; i < corners.size(); i += 4) {
    // Since i is a multiple of 4, the labels run -1, 3, 2, 1, 0 and repeat, and the parents run
    // -1, 3, 7 and so on. The first tet therefore checks that -1 is written as 0 in both columns.
    mesh->createTet(corners[i], corners[i + 1], corners[i + 2], corners[i + 3], static_cast<int>(i % 5) - 1);
    mesh->tets.back()->parent = static_cast<int32_t>(i) - 1;
  }
  mesh->writeNodeEle(stem, false, true, true);

  std::ostringstream node;
  node << "# Node count, 3 dim, no attributes, no boundary markers\n" << mesh->verts.size() << " 3  0  0\n\n";
  // Nothing is snapped in this mesh, so a vertex's own position is also its root position and can
  // be used directly.
  for (size_t i = 0; i < mesh->verts.size(); ++i) node << (i + 1) << " " << streamed(mesh->verts[i]->pos);
  EXPECT_EQ(readFile(stem + ".node"), node.str());

  std::ostringstream ele;
  ele << "# Tet count, verts per tet, attribute count\n" << mesh->tets.size() << " 4 2\n\n";
  for (size_t i = 0; i < mesh->tets.size(); ++i) {
    const Tet* t = mesh->tets[i];
    ele << (i + 1);
    for (const Vertex* v : t->verts) ele << " " << (v->index + 1);
    ele << " " << (static_cast<int>(t->label) + 1) << " " << (t->parent + 1) << "\n";
  }
  EXPECT_EQ(readFile(stem + ".ele"), ele.str());
}

// What the mesher judges written tets by: each position as a reader of the .node file gets it back.
TEST_F(MeshWritersTest, WrittenPositionIsWhatTheNodeFileReadsBackAs) {
  // Coordinates of a 128-voxel box at and around the last written digit, and the far ends of the
  // general format.
  const double values[] = {0.0,         -0.0,       1.0 / 3.0,   0.1 + 0.2,  100.0005,    99.99995,
                           127.999995,  64.000049,  64.00005,    2.5e-7,     -8.1e-13,    17.0000004,
                           1e-4,        9.999995e-5, 123456.5,   999999.5,   1e21,        -2.0 / 3.0,
                           35.5232444,  12.00015,   0.99999949,  1.0000005,  28.7022651,  29.0000001};
  std::vector<Vertex*> corners;
  // The 24 values give eight vertices, just enough for the two tets below, which share no corner.
  for (size_t i = 0; i + 2 < std::size(values); i += 3) {
    corners.push_back(makeVertex(values[i], values[i + 1], values[i + 2]));
  }
  mesh->createTet(corners[0], corners[1], corners[2], corners[3], 0);
  mesh->createTet(corners[4], corners[5], corners[6], corners[7], 0);
  mesh->writeNodeEle(stem, false, false, false);

  // The file is parsed by hand: the first getline drops the comment line, the count is read, and
  // the second getline drops the rest of the count line. The blank line after it is skipped as
  // whitespace by the next extraction.
  std::istringstream node(readFile(stem + ".node"));
  std::string header;
  std::getline(node, header);
  size_t count = 0;
  node >> count;
  std::getline(node, header);
  ASSERT_EQ(count, mesh->verts.size());
  for (size_t i = 0; i < count; ++i) {
    size_t number = 0;
    Vector3 read;
    node >> number >> read.x >> read.y >> read.z;
    ASSERT_EQ(number, i + 1);
    // The comparison is exact. For example, 1/3 is written as 0.333333 and must come back as the
    // double nearest to that text, not as 1/3, while 127.999995 is written as 128. All the inputs
    // are finite, because stream extraction does not read inf or nan.
    const Vector3 written = TetMesh::writtenPosition(mesh->verts[i]->pos);
    EXPECT_EQ(written.x, read.x) << i;
    EXPECT_EQ(written.y, read.y) << i;
    EXPECT_EQ(written.z, read.z) << i;
  }
}

// Enough interface triangles that the file is handed to the stream in several pieces.
TEST_F(MeshWritersTest, PlyHasTheStreamsBytesForAwkwardCoordinates) {
  // Neighbouring cubes differ by one in i + j + k, so their materials always differ and every
  // inner cube face is an interface. That is 4416 + 4320 + 4224 = 12960 cube faces of two
  // triangles each, 25920 triangles in all.
  MeshFixtures::addKuhnGrid(*mesh, 24, 16, 12, 0.1234567891, [](int i, int j, int k) { return (i + j + k) % 3; });
  // The move makes the text harder to format: x needs rounding near 33333.3, a y of zero turns
  // into -0, and z changes sign and crosses between exponent and fixed form.
  for (Vertex* v : mesh->verts) v->pos = v->pos * -1.0e-3 + Vector3(1.0e5 / 3.0, -0.0, 7.77777777e-5);
  buildFaces();
  mesh->writePly(stem, false);
  const std::string ply = readFile(stem + ".ply");
  const std::string header = "end_header\n";
  // If the header is missing, this sum wraps round and means nothing; the assertion right after it
  // ends the test before the value is used.
  const size_t body = ply.find(header) + header.size();
  ASSERT_NE(ply.find(header), std::string::npos);
  std::ostringstream vertices;
  size_t selected = 0;
  for (const Face* face : mesh->faces) {
    // A second tet of -1 marks a face on the outer boundary. Those faces and the ones inside a
    // single material are not written, so the expected text skips them too.
    if (face->tets[1] == -1 || mesh->tets[face->tets[0]]->label == mesh->tets[face->tets[1]]->label) continue;
    for (int c = 0; c < 3; ++c) vertices << streamed(mesh->verts[face->verts[c]]->pos);
    ++selected;
  }
  ASSERT_GT(selected, 10000u);
  // Only as many characters as the expected vertex text are compared, which leaves the face lines
  // that follow out of it. Each triangle brings its own three vertices, in face order, with none
  // shared.
  EXPECT_EQ(ply.compare(body, vertices.str().size(), vertices.str()), 0);
  EXPECT_NE(ply.find("element vertex " + std::to_string(3 * selected) + "\n"), std::string::npos);
  EXPECT_EQ(ply.substr(ply.size() - 2), "\n\n");
}

struct EleCase {
  const char* name;
  bool labels;
  bool parents;
  const char* expected;
};

// Without this, GoogleTest would print a failing parameter as raw bytes. It is found by
// argument-dependent lookup, so it has to stay in the same namespace as EleCase.
void PrintTo(const EleCase& c, std::ostream* os) { *os << c.name; }

// The third number of the count line is the number of attribute columns switched on. Labels come
// before parents and both are written plus one, so label 0 with parent 5 ends its line with "1 6".
const EleCase kEleCases[] = {
    {"NoAttributes", false, false,
     "# Tet count, verts per tet, attribute count\n2 4 0\n\n1 1 2 3 4\n2 2 3 4 5\n"},
    {"LabelsOnly", true, false,
     "# Tet count, verts per tet, attribute count\n2 4 1\n\n1 1 2 3 4 1\n2 2 3 4 5 2\n"},
    {"ParentsOnly", false, true,
     "# Tet count, verts per tet, attribute count\n2 4 1\n\n1 1 2 3 4 6\n2 2 3 4 5 0\n"},
    {"LabelsAndParents", true, true,
     "# Tet count, verts per tet, attribute count\n2 4 2\n\n1 1 2 3 4 1 6\n2 2 3 4 5 2 0\n"},
};

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class EleFileTest : public MeshWritersTest, public testing::WithParamInterface<EleCase> {};

TEST_P(EleFileTest, AttributesFollowTheFlags) {
  buildTwoMaterials();
  mesh->writeNodeEle(stem, false, GetParam().labels, GetParam().parents);
  EXPECT_EQ(readFile(stem + ".ele"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Flags, EleFileTest, testing::ValuesIn(kEleCases),
                         [](const testing::TestParamInfo<EleCase>& param) { return param.param.name; });

TEST_F(MeshWritersTest, PlyHoldsTheInterfaceBetweenTwoMaterials) {
  buildTwoMaterials();
  // The two tets have seven distinct faces, and only v1 v2 v3 lies between different materials. It
  // is the first pair seen, so it takes the first palette colour.
  mesh->writePly(stem, false);
  EXPECT_EQ(readFile(stem + ".ply"),
            "ply\n"
            "format ascii 1.0\n"
            "element vertex 3\n"
            "property float x \n"
            "property float y \n"
            "property float z \n"
            "element face 1\n"
            "property list uchar int vertex_index\n"
            "property uchar red\n"
            "property uchar green\n"
            "property uchar blue\n"
            "end_header\n"
            "1 0 0\n"
            "0 1 0\n"
            "0 0 1\n"
            "3 0 1 2 141 211 199\n"
            "\n");
}

// Fourteen cubes in a row, cube i of material i: the interface between cubes i and i + 1 is the
// i-th material pair seen, so it takes palette entry i mod 12, and nothing else is written.
TEST_F(MeshWritersTest, PlyColoursEachMaterialPairAndWrapsThePalette) {
  // Fourteen cubes have 13 interfaces of two triangles each, which gives the 26 faces and 78
  // vertices checked below.
  MeshFixtures::addKuhnGrid(*mesh, 14, 1, 1, 1.0, [](int i, int, int) { return i; });
  buildFaces();
  mesh->writePly(stem, false);
  std::istringstream ply(readFile(stem + ".ply"));
  std::string line;
  std::getline(ply, line);
  std::getline(ply, line);
  std::getline(ply, line);
  EXPECT_EQ(line, "element vertex 78");
  while (std::getline(ply, line) && line != "end_header") {
  }
  std::vector<double> faceX;
  for (int i = 0; i < 78; ++i) {
    double x, y, z;
    ply >> x >> y >> z;
    // The x of each triangle's first corner is kept, so that faceX[j] later tells which pair of
    // cubes face j separates.
    if (i % 3 == 0) faceX.push_back(x);
    // Every corner of an interface triangle lies on one plane x = i + 1.
    EXPECT_EQ(x, faceX.back());
  }
  const int palette[12][3] = {{141, 211, 199}, {255, 255, 179}, {190, 186, 218}, {251, 128, 114},
                              {128, 177, 211}, {253, 180, 98},  {179, 222, 105}, {252, 205, 229},
                              {217, 217, 217}, {188, 128, 189}, {204, 235, 197}, {0, 0, 0}};
  for (int j = 0; j < 26; ++j) {
    int count, a, b, c, red, green, blue;
    ply >> count >> a >> b >> c >> red >> green >> blue;
    EXPECT_EQ(count, 3);
    EXPECT_EQ(a, 3 * j);
    EXPECT_EQ(b, 3 * j + 1);
    EXPECT_EQ(c, 3 * j + 2);
    // Cubes 0 and 1 meet at x = 1, which gives entry 0. Cubes 11 and 12 meet at x = 12, entry 11,
    // and the last pair at x = 13 wraps back to entry 0.
    const int entry = (static_cast<int>(faceX[j]) - 1) % 12;
    EXPECT_EQ(red, palette[entry][0]) << "face " << j;
    EXPECT_EQ(green, palette[entry][1]) << "face " << j;
    EXPECT_EQ(blue, palette[entry][2]) << "face " << j;
  }
  // Stream buffer iterators do not skip whitespace, so the end of the last face line and the
  // closing blank line are both seen. The extra parentheses keep this from being parsed as a
  // function declaration.
  std::string rest((std::istreambuf_iterator<char>(ply)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, "\n\n");
}

TEST_F(MeshWritersTest, EmptyMeshWritesOnlyHeaders) {
  mesh->writeNodeEle(stem, false, true, true);
  mesh->writePly(stem, false);
  mesh->computeAngles();
  // With no tets to narrow it, the range keeps its starting ends, so the minimum is larger than
  // the maximum.
  EXPECT_EQ(mesh->min_angle, 180.0);
  EXPECT_EQ(mesh->max_angle, 0.0);
  EXPECT_EQ(readFile(stem + ".node"), "# Node count, 3 dim, no attributes, no boundary markers\n0 3  0  0\n\n");
  EXPECT_EQ(readFile(stem + ".ele"), "# Tet count, verts per tet, attribute count\n0 4 2\n\n");
  EXPECT_EQ(readFile(stem + ".ply"),
            "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x \nproperty float y \nproperty float z \n"
            "element face 0\nproperty list uchar int vertex_index\nproperty uchar red\nproperty uchar green\n"
            "property uchar blue\nend_header\n\n");
}

TEST_F(MeshWritersTest, InfoOfARegularTet) {
  MeshFixtures::addRegularTet(*mesh);
  mesh->time = 2.5;
  mesh->computeAngles();
  mesh->writeInfo(stem, false);
  // The angle is acos(1/3), about 70.528779 degrees. It is held in single precision, where
  // neighbouring values near 70 are some 0.0000076 apart, which accounts for the last digit.
  EXPECT_EQ(readFile(stem + ".info"),
            "min_angle = 70.528778\n"
            "max_angle = 70.528778\n"
            "tet_count = 1\n"
            "vtx_count = 4\n"
            "mesh time = 2.5s\n");
  EXPECT_FALSE(mesh->tets[0]->flagged);
}

TEST_F(MeshWritersTest, AnglesOfTheUnitCornerTet) {
  MeshFixtures::addUnitTet(*mesh);
  mesh->computeAngles();
  // Three right angles along the axes and acos(1/sqrt(3)) along the slanted edges; both
  // results are single-precision values.
  EXPECT_EQ(mesh->min_angle, static_cast<double>(static_cast<float>(180.0 - std::acos(-1 / std::sqrt(3.0)) *
                                                                              180.0 / 3.14159265)));
  // The angle between two outward normals is the supplement of the dihedral angle, hence 180 minus
  // the arccosine: about 54.7356 degrees for the minimum above and 90 here.
  EXPECT_EQ(mesh->max_angle, static_cast<double>(static_cast<float>(180.0 - std::acos(0.0) * 180.0 / 3.14159265)));
}

TEST_F(MeshWritersTest, OnlyTheFirstFlatTetIsFlaggedAndDumped) {
  MeshFixtures::addRegularTet(*mesh);
  MeshFixtures::addFlatTet(*mesh, 0.0);
  MeshFixtures::addFlatTet(*mesh, 5.0);
  // One exterior vertex and one non-zero order, at different corners, show in the dump that each
  // value is printed at its own position.
  mesh->tets[1]->verts[1]->exterior = true;
  mesh->tets[1]->verts[2]->order = 2;
  // The dump prints with three fixed decimals, so the format of std::cout is saved and put back to
  // keep that setting from reaching later tests. A stream without a buffer is enough to hold it.
  std::ios saved(nullptr);
  saved.copyfmt(std::cout);
  testing::internal::CaptureStdout();
  mesh->computeAngles();
  const std::string out = testing::internal::GetCapturedStdout();
  std::cout.copyfmt(saved);
  EXPECT_EQ(out,
            "bad tet, vert orders { 0, 0, 2, 0 } \n"
            "\t vertex positions: {0.000 0.000 0.000, 1.000 0.000 0.000, 0.000 1.000 0.000, 1.000 1.000 0.000} \n"
            "\t exterior?: {0, 1, 0, 0} \n");
  EXPECT_FALSE(mesh->tets[0]->flagged);
  EXPECT_TRUE(mesh->tets[1]->flagged);
  // The second flat tet is as flat as the first, yet it is neither flagged nor dumped.
  EXPECT_FALSE(mesh->tets[2]->flagged);
  EXPECT_EQ(mesh->max_angle, 180.0);
}

TEST_F(MeshWritersTest, LostFilesAreReported) {
  buildTwoMaterials();
  // The folder in this path is never created, so no file can be opened there. Three calls give
  // four messages because writeNodeEle writes two files.
  const std::string missing = folder + "/missing/mesh";
  testing::internal::CaptureStderr();
  mesh->writeNodeEle(missing, false, false, false);
  mesh->writePly(missing, false);
  mesh->writeInfo(missing, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to write file '" + missing + ".node'.\n"
            "Failed to write file '" + missing + ".ele'.\n"
            "Failed to write file '" + missing + ".ply'.\n"
            "Failed to write file '" + missing + ".info'.\n");
  // The failure is also recorded outside the mesh and decides the exit status; the test leaves
  // that record set.
  EXPECT_TRUE(Quarvel::outputFailed());
  EXPECT_EQ(Quarvel::finalExitStatus(), Quarvel::ExitStatus::OutputFailed);
}

TEST_F(MeshWritersTest, VerboseLinesNameTheFiles) {
  buildTwoMaterials();
  testing::internal::CaptureStdout();
  mesh->writeNodeEle(stem, true, false, false);
  mesh->writePly(stem, true);
  mesh->writeInfo(stem, true);
  // The text is compared exactly, line breaks included: only the .node message ends its line, and
  // the other three follow one another directly.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Writing mesh node file: " + stem + ".node\n" + "Writing mesh ele file: " + stem + ".ele" +
                "Writing mesh ply file: " + stem + ".ply" + "Writing settings file: " + stem + ".info");
}

}  // namespace
