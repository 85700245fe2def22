// Reading label volumes back from files written in code: every NRRD encoding, endian and type,
// detached headers, both NRRD frames, NIfTI-1 and -2 with each transform, and the bad inputs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "input/LabelVolume.h"
#include "input/LabelVolumeDetail.h"
#include "tests/input/LabelVolumeFiles.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using inputfiles::kSize;
using Quarvel::InputError;
using Quarvel::LabelVolume;

// Label volumes are written to a temporary folder, read back through readLabelVolume, and compared
// with labels and frames known by hand. Good files come from the inputfiles writers, from an
// external tool, or are spelled out byte by byte. Bad files come from two tables of BadInput: rows
// of the first make a file from nothing, rows of the second damage a valid NIfTI-1 file that must
// be written beforehand. Parameterised tests check the message for each row, and a later test runs
// both tables again to check that nothing reaches stderr, so the make functions must also work in
// a folder that already holds other cases' files.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The writers take doubles, which hold these small labels exactly.
std::vector<double> asDoubles(const std::vector<int64_t>& labels) { return {labels.begin(), labels.end()}; }

// Checks every voxel against labelAt and recounts the materials on the way. A failed ASSERT leaves
// only this helper, not the test that called it.
void expectHandLabels(const LabelVolume& volume) {
  // Fatal, because the loops below index by kSize.
  ASSERT_EQ(volume.size, kSize);
  EXPECT_EQ(volume.labelValues, (std::vector<int64_t>{0, 2, 7, 9}));
  ASSERT_EQ(volume.materialOf.size(), 60u);
  // Recounted from materialOf rather than written out. By labelAt the counts are 24 for label 0
  // (two slices of 12), 18 for label 2 (6 in each of three slices), 17 for label 7 and 1 for label
  // 9.
  std::vector<int64_t> counts(4, 0);
  std::size_t v = 0;
  for (int64_t k = 0; k < kSize[2]; ++k)
    for (int64_t j = 0; j < kSize[1]; ++j)
      for (int64_t i = 0; i < kSize[0]; ++i, ++v) {
        // The checked at() turns a material index outside labelValues into an exception instead of
        // a stray read.
        const int64_t label = volume.labelValues.at(volume.materialOf[v]);
        ASSERT_EQ(label, inputfiles::labelAt(i, j, k)) << "voxel " << i << " " << j << " " << k;
        ++counts[volume.materialOf[v]];
      }
  EXPECT_EQ(volume.voxelCounts, counts);
}

// The default tolerance suits doubles kept at full precision; callers loosen it for frames stored
// as floats.
void expectVector(const Vector3& actual, double x, double y, double z, double tolerance = 1e-12) {
  EXPECT_NEAR(actual.x, x, tolerance);
  EXPECT_NEAR(actual.y, y, tolerance);
  EXPECT_NEAR(actual.z, z, tolerance);
}

// The frame both writers use by default: i along +y (0.5), j along -x (2), k along +z (3),
// first voxel centre at (10, 20, 30).
void expectDefaultFrame(const LabelVolume& volume) {
  expectVector(volume.origin, 10, 20, 30);
  // A transposed direction matrix would give (0, -2, 0) here, so swapped axes with different
  // lengths catch a mix-up of rows and columns.
  expectVector(volume.directions[0], 0, 0.5, 0);
  expectVector(volume.directions[1], -2, 0, 0);
  expectVector(volume.directions[2], 0, 0, 3);
}

// The name appears in failure traces, beside the teem encoding it stands for.
struct NamedEncoding {
  const char* name;
  const NrrdEncoding* encoding;
};

// Five encodings, ten types and two byte orders give 100 files, all holding the same labels and
// frame, so one pair of checks serves them all.
TEST(LabelVolumeTest, NrrdEveryTypeEncodingAndEndianReadsBack) {
  testsupport::TemporaryFolder folder;
  const int types[] = {nrrdTypeChar, nrrdTypeUChar, nrrdTypeShort,  nrrdTypeUShort, nrrdTypeInt,
                       nrrdTypeUInt, nrrdTypeLLong, nrrdTypeULLong, nrrdTypeFloat,  nrrdTypeDouble};
  const NamedEncoding encodings[] = {{"raw", nrrdEncodingRaw},
                                     {"gzip", nrrdEncodingGzip},
                                     {"bzip2", nrrdEncodingBzip2},
                                     {"ascii", nrrdEncodingAscii},
                                     {"hex", nrrdEncodingHex}};
  for (const NamedEncoding& encoding : encodings) {
    // teem can be built without its compression libraries. Stopping here names the missing
    // encoding instead of reporting a confusing write failure.
    ASSERT_TRUE(encoding.encoding->available()) << encoding.name << " is not built into teem";
    for (int type : types) {
      // One of the two orders is foreign to the machine, so swapping is exercised wherever the
      // test runs.
      for (int endian : {airEndianLittle, airEndianBig}) {
        SCOPED_TRACE(std::string(encoding.name) + " " + airEnumStr(nrrdType, type) + " " +
                     airEnumStr(airEndian, endian));
        inputfiles::NrrdOptions options;
        options.type = type;
        options.encoding = encoding.encoding;
        options.endian = endian;
        // The same path is overwritten in each round; the volume is already in memory by the next
        // write.
        const std::string path = (folder.path / "labels.nrrd").string();
        inputfiles::writeNrrd(path, asDoubles(inputfiles::labelGrid()), kSize, options);
        const LabelVolume volume = Quarvel::readLabelVolume(path);
        expectHandLabels(volume);
        expectDefaultFrame(volume);
        EXPECT_EQ(volume.worldFrame, "left-posterior-superior (NRRD space)");
      }
    }
  }
}

TEST(LabelVolumeTest, NrrdDetachedHeaderReadsItsDataFile) {
  testsupport::TemporaryFolder folder;
  for (const NamedEncoding& encoding :
       {NamedEncoding{"raw", nrrdEncodingRaw}, NamedEncoding{"gzip", nrrdEncodingGzip}}) {
    SCOPED_TRACE(encoding.name);
    inputfiles::NrrdOptions options;
    options.encoding = encoding.encoding;
    options.type = nrrdTypeShort;
    // The .nhdr extension makes teem write the header and the samples to separate files.
    const std::string path = (folder.path / "labels.nhdr").string();
    inputfiles::writeNrrd(path, asDoubles(inputfiles::labelGrid()), kSize, options);
    // A header and at least one data file must exist, or the read below would not go through a
    // detached file at all.
    ASSERT_GE(testsupport::TemporaryFolder::entries(folder.path).size(), 2u);
    expectHandLabels(Quarvel::readLabelVolume(path));
  }
}

TEST(LabelVolumeTest, NrrdSpacingsAndAxisMinsGiveAnAxisAlignedFrame) {
  testsupport::TemporaryFolder folder;
  const std::string path = (folder.path / "labels.nrrd").string();
  inputfiles::NrrdOptions options;
  // The writer then stores spacings 0.5, 2, 3 and axis mins 1, 2, 3. Half a spacing past each min
  // gives 1 + 0.25, 2 + 1 and 3 + 1.5.
  options.spaceDirections = false;
  inputfiles::writeNrrd(path, asDoubles(inputfiles::labelGrid()), kSize, options);
  LabelVolume volume = Quarvel::readLabelVolume(path);
  expectHandLabels(volume);
  // Cell-centred by default: the first centre lies half a spacing past the axis min.
  expectVector(volume.origin, 1.25, 3, 4.5);
  EXPECT_EQ(volume.worldFrame, "voxel spacings only (no orientation in the file)");
  expectVector(volume.directions[0], 0.5, 0, 0);
  expectVector(volume.directions[1], 0, 2, 0);
  expectVector(volume.directions[2], 0, 0, 3);

  // With the mins unknown, the first voxel centre becomes the origin itself, with no half-spacing
  // shift.
  options.axisMins = false;
  inputfiles::writeNrrd(path, asDoubles(inputfiles::labelGrid()), kSize, options);
  volume = Quarvel::readLabelVolume(path);
  expectVector(volume.origin, 0, 0, 0);
  EXPECT_EQ(volume.spacing(), (std::array<double, 3>{0.5, 2, 3}));
}

TEST(LabelVolumeTest, NrrdNodeCentredAxisMinIsTheFirstSample) {
  testsupport::TemporaryFolder folder;
  const std::string path = (folder.path / "node.nrrd").string();
  // The samples are the bytes 1 and 2. Neither is zero, since the conversion of a literal to
  // std::string stops at the first NUL.
  writeText(path,
            "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 1 1\nspacings: 2 3 4\naxis mins: 10 20 30\n"
            "centers: node cell ???\nencoding: raw\n\n\x01\x02");
  const LabelVolume volume = Quarvel::readLabelVolume(path);
  // Axis 0 is node-centred, so its min 10 is the first sample. Axis 1 is cell-centred: 20 + 3 / 2
  // = 21.5. Axis 2 has unknown centring and is treated as a cell: 30 + 4 / 2 = 32.
  expectVector(volume.origin, 10, 21.5, 32);
  EXPECT_EQ(volume.labelValues, (std::vector<int64_t>{1, 2}));
}

// teem's own command-line tool (Debian's teem-unu) makes headers the way users' files have them.
TEST(LabelVolumeTest, NrrdFilesMadeWithTheTeemToolReadBack) {
  std::string tool;
  for (const char* name : {"unu", "teem-unu"}) {
    // The shell answers 0 only if the command exists; the first name found wins.
    if (std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0) {
      tool = name;
      break;
    }
  }
  // An optional tool, so its absence skips the test rather than failing it.
  if (tool.empty()) GTEST_SKIP() << "unu (teem-apps) is not installed";
  testsupport::TemporaryFolder folder;
  // Big-endian 16-bit samples in a raw file, described by a detached header from "unu make -h",
  // then re-encoded with gzip and with ascii by "unu save".
  std::string raw;
  // High byte first, to match the "-en big" given to the tool below; label 9 becomes the bytes 0
  // and 9.
  for (int64_t label : inputfiles::labelGrid()) {
    raw += static_cast<char>((label >> 8) & 0xff);
    raw += static_cast<char>(label & 0xff);
  }
  const std::string f = folder.path.string();
  writeText(f + "/data.raw", raw);
  // The same frame as the writers' default, so that expectDefaultFrame applies to these files too.
  const std::string frame = " -spc LPS -orig '(10,20,30)' -dirs '(0,0.5,0) (-2,0,0) (0,0,3)'";
  // Changing into the folder lets the header name data.raw by a relative path. The && chain stops
  // at the first failing step, so a status of 0 means that all three files were made.
  const std::string commands = "cd '" + f + "' && " + tool + " make -h -i data.raw -t short -s 3 4 5 -en big" + frame +
                               " -o made.nhdr && " + tool + " save -i made.nhdr -e gzip -f nrrd -o gzip.nrrd && " +
                               tool + " save -i made.nhdr -e ascii -f nrrd -o ascii.nrrd";
  ASSERT_EQ(std::system(commands.c_str()), 0) << commands;
  for (const char* name : {"made.nhdr", "gzip.nrrd", "ascii.nrrd"}) {
    SCOPED_TRACE(name);
    const LabelVolume volume = Quarvel::readLabelVolume(f + "/" + name);
    expectHandLabels(volume);
    expectDefaultFrame(volume);
  }
}

TEST(LabelVolumeTest, NrrdFourDimensionalWithOneAxisOfSizeOneIsAVolume) {
  testsupport::TemporaryFolder folder;
  const std::string path = (folder.path / "labels.nrrd").string();
  for (bool spaceDirections : {true, false}) {
    SCOPED_TRACE(spaceDirections ? "space directions" : "spacings");
    inputfiles::NrrdOptions options;
    // The file's sizes become 1 x 3 x 4 x 5. The reader has to drop the leading axis together with
    // its NaN direction or spacing, or the remaining axes would be off by one.
    options.extraAxis = true;
    options.spaceDirections = spaceDirections;
    inputfiles::writeNrrd(path, asDoubles(inputfiles::labelGrid()), kSize, options);
    const LabelVolume volume = Quarvel::readLabelVolume(path);
    expectHandLabels(volume);
    // The default frame describes the space directions only; the run with spacings checks just the
    // labels.
    if (spaceDirections) expectDefaultFrame(volume);
  }
}

TEST(LabelVolumeTest, NegativeAndLargeLabelsKeepTheirValues) {
  testsupport::TemporaryFolder folder;
  const std::string path = (folder.path / "labels.nrrd").string();
  const std::array<int64_t, 3> size = {2, 2, 1};
  inputfiles::NrrdOptions options;
  options.type = nrrdTypeLLong;
  // The largest label the 32-bit material tags of the mesh files hold.
  inputfiles::writeNrrd(path, {-5, 2147483647, -5, 3}, size, options);
  const LabelVolume volume = Quarvel::readLabelVolume(path);
  EXPECT_EQ(volume.labelValues, (std::vector<int64_t>{-5, 3, 2147483647}));
  // Each entry is a position in the ascending list: -5 is 0, 3 is 1 and 2147483647 is 2. The
  // stored order -5, 2147483647, -5, 3 therefore reads 0, 2, 0, 1.
  EXPECT_EQ(volume.materialOf, (std::vector<uint8_t>{0, 2, 0, 1}));
  EXPECT_EQ(volume.voxelCounts, (std::vector<int64_t>{2, 1, 1}));
}

// A NIfTI datatype code with the name that failure traces print for it.
struct NiftiType {
  const char* name;
  int datatype;
};

// Two versions, two extensions, three transforms and ten types give 120 files with the same
// labels.
TEST(LabelVolumeTest, NiftiEveryVersionCompressionTransformAndTypeReadsBack) {
  testsupport::TemporaryFolder folder;
  const NiftiType types[] = {{"int8", NIFTI_TYPE_INT8},       {"uint8", NIFTI_TYPE_UINT8},
                             {"int16", NIFTI_TYPE_INT16},     {"uint16", NIFTI_TYPE_UINT16},
                             {"int32", NIFTI_TYPE_INT32},     {"uint32", NIFTI_TYPE_UINT32},
                             {"int64", NIFTI_TYPE_INT64},     {"uint64", NIFTI_TYPE_UINT64},
                             {"float32", NIFTI_TYPE_FLOAT32}, {"float64", NIFTI_TYPE_FLOAT64}};
  for (int version : {1, 2}) {
    for (const char* extension : {".nii", ".nii.gz"}) {
      for (auto transform :
           {inputfiles::NiftiTransform::Sform, inputfiles::NiftiTransform::Qform, inputfiles::NiftiTransform::None}) {
        for (const NiftiType& type : types) {
          SCOPED_TRACE("NIfTI-" + std::to_string(version) + " " + extension + " " + type.name + " transform " +
                       std::to_string(static_cast<int>(transform)));
          inputfiles::NiftiOptions options;
          options.version = version;
          options.transform = transform;
          options.datatype = type.datatype;
          const std::string path = (folder.path / (std::string("labels") + extension)).string();
          // For the sform case the writer also stores a qform with offsets of -99, so the origin
          // checked below shows which of the two was used.
          inputfiles::writeNifti(path, asDoubles(inputfiles::labelGrid()), kSize, options);
          const LabelVolume volume = Quarvel::readLabelVolume(path);
          expectHandLabels(volume);
          EXPECT_EQ(volume.worldFrame,
                    transform == inputfiles::NiftiTransform::Sform   ? "RAS (NIfTI sform: Scanner Anat)"
                    : transform == inputfiles::NiftiTransform::Qform ? "RAS (NIfTI qform: Scanner Anat)"
                                                                     : "voxel sizes only (no orientation in the file)");
          // Both transform codes are 0 here, leaving only pixdim: an axis-aligned frame with its
          // origin at the first voxel centre.
          if (transform == inputfiles::NiftiTransform::None) {
            expectVector(volume.origin, 0, 0, 0);
            expectVector(volume.directions[0], 0.5, 0, 0);
            expectVector(volume.directions[1], 0, 2, 0);
            expectVector(volume.directions[2], 0, 0, 3);
          } else {
            // NIfTI's (x, y, z) are RAS; the sform rows above put i along y, j along -x. NIfTI-1
            // stores the transforms in single precision.
            const double tolerance = version == 1 ? 1e-6 : 1e-12;
            // The same numbers as in the NRRD tests, although those are LPS: coordinates stay as
            // the file states them, and worldFrame tells which convention they follow.
            expectVector(volume.origin, 10, 20, 30, tolerance);
            expectVector(volume.directions[0], 0, 0.5, 0, tolerance);
            expectVector(volume.directions[1], -2, 0, 0, tolerance);
            expectVector(volume.directions[2], 0, 0, 3, tolerance);
          }
        }
      }
    }
  }
}

// The NIfTI library writes only native order, so this big-endian NIfTI-1 file is laid out by hand.
TEST(LabelVolumeTest, NiftiBigEndianIsSwapped) {
  testsupport::TemporaryFolder folder;
  const std::string path = (folder.path / "big.nii").string();
  // 348 header bytes plus the 4-byte extension flag. The zero fill leaves that flag, both
  // transform codes and the scaling unset.
  std::string bytes(352, '\0');
  // Writes the high byte first whatever the machine's own order.
  const auto put16 = [&](std::size_t at, int v) {
    bytes[at] = static_cast<char>((v >> 8) & 0xff);
    bytes[at + 1] = static_cast<char>(v & 0xff);
  };
  // The bits are copied into an integer so that shifts can pick bytes from the most significant
  // down: 1.0f, which is 0x3f800000, is written as 3f 80 00 00.
  const auto putFloat = [&](std::size_t at, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<char>((u >> (24 - 8 * b)) & 0xff);
  };
  // NIfTI-1 has no field for byte order; a reader tells it from known values such as this header
  // size.
  bytes[2] = 0x01;  // sizeof_hdr 348 = 0x015c, big-endian
  bytes[3] = 0x5c;
  // The first entry is the number of dimensions, then come the sizes 2 x 2 x 1, and unused axes
  // are 1.
  const int dims[8] = {3, 2, 2, 1, 1, 1, 1, 1};
  for (int d = 0; d < 8; ++d) put16(40 + 2 * d, dims[d]);
  // The datatype, and after it its 16 bits per voxel; the two have to agree.
  put16(70, NIFTI_TYPE_INT16);
  put16(72, 16);
  for (int d = 0; d < 8; ++d) putFloat(76 + 4 * d, 1.0f);
  // The samples start right after the 352 bytes prepared above.
  putFloat(108, 352.0f);
  // Four bytes, the terminating NUL included; this magic marks header and samples as lying in one
  // file.
  std::memcpy(&bytes[344], "n+1", 4);
  // 300 is 0x012c and needs both bytes. Read in the wrong order it would be 0x2c01 = 11265, and 1
  // would be 256, so a missed swap shows in the labels.
  for (int v : {1, 2, 300, 2}) {
    bytes += static_cast<char>((v >> 8) & 0xff);
    bytes += static_cast<char>(v & 0xff);
  }
  writeText(path, bytes);
  const LabelVolume volume = Quarvel::readLabelVolume(path);
  EXPECT_EQ(volume.labelValues, (std::vector<int64_t>{1, 2, 300}));
  EXPECT_EQ(volume.materialOf, (std::vector<uint8_t>{0, 1, 2, 1}));
}

TEST(LabelVolumeTest, ExtensionsAreMatchedWhateverTheirCase) {
  testsupport::TemporaryFolder folder;
  const std::string nrrd = (folder.path / "LABELS.NRRD").string();
  inputfiles::writeNrrd(nrrd, asDoubles(inputfiles::labelGrid()), kSize, inputfiles::NrrdOptions{});
  expectHandLabels(Quarvel::readLabelVolume(nrrd));
  // Written under a lower-case name and renamed afterwards, so that only the reader has to cope
  // with the mixed case.
  const std::string gz = (folder.path / "labels.nii.gz").string();
  inputfiles::writeNifti(gz, asDoubles(inputfiles::labelGrid()), kSize, inputfiles::NiftiOptions{});
  const std::string upper = (folder.path / "Labels.Nii.GZ").string();
  std::filesystem::rename(gz, upper);
  expectHandLabels(Quarvel::readLabelVolume(upper));
}

TEST(LabelVolumeTest, NiftiScalingMapsStoredValuesToLabels) {
  testsupport::TemporaryFolder folder;
  const std::string path = (folder.path / "labels.nii").string();
  inputfiles::NiftiOptions options;
  options.slope = 2;
  options.intercept = 1;
  // Stored 0, 1, 2 become 2 * value + 1 = 1, 3, 5; the repeated 1 stays one label.
  inputfiles::writeNifti(path, {0, 1, 2, 1}, {2, 2, 1}, options);
  EXPECT_EQ(Quarvel::readLabelVolume(path).labelValues, (std::vector<int64_t>{1, 3, 5}));
}

// Works on a volume filled in directly, with no file involved.
TEST(LabelVolumeTest, MirroredFrameIsDetectedAndMapsVoxelCentres) {
  LabelVolume volume;
  volume.size = {4, 2, 3};
  volume.origin = Vector3(1, 2, 3);
  // One direction reversed makes the determinant -0.5 * 2 * 3 = -3: a mirror with a voxel volume
  // of 3.
  volume.directions = {Vector3(-0.5, 0, 0), Vector3(0, 2, 0), Vector3(0, 0, 3)};
  EXPECT_TRUE(volume.mirrors());
  EXPECT_EQ(volume.spacing(), (std::array<double, 3>{0.5, 2, 3}));
  EXPECT_DOUBLE_EQ(volume.voxelVolume(), 3);
  // The centre of voxel (i, j, k) in the meshing frame is ((i + 0.5) s0, ...).
  expectVector(volume.toWorld(Vector3(0.25, 1, 1.5)), 1, 2, 3);
  // The centre of voxel (3, 1, 2). From the origin (1, 2, 3) that is three steps of -0.5 along x,
  // one of 2 along y and two of 3 along z.
  expectVector(volume.toWorld(Vector3(3 * 0.5 + 0.25, 3, 7.5)), 1 - 1.5, 4, 9);
  // A corner of the box: half a voxel before the first centre on every axis.
  expectVector(volume.toWorld(Vector3(0, 0, 0)), 1.25, 1, 1.5);
  volume.directions[0] = Vector3(0.5, 0, 0);
  EXPECT_FALSE(volume.mirrors());
}

TEST(LabelVolumeTest, MostLabelsTheMesherTakesAreAccepted) {
  testsupport::TemporaryFolder folder;
  const std::string path = (folder.path / "labels.nrrd").string();
  std::vector<double> values;
  // Multiples of 3 show that the number of distinct labels is limited, not their size. They reach
  // beyond 255, hence the short samples below.
  for (int v = 0; v < Quarvel::kMaxLabels; ++v) values.push_back(v * 3);
  inputfiles::NrrdOptions options;
  options.type = nrrdTypeShort;
  inputfiles::writeNrrd(path, values, {Quarvel::kMaxLabels, 1, 1}, options);
  EXPECT_EQ(Quarvel::readLabelVolume(path).labelValues.size(), static_cast<std::size_t>(Quarvel::kMaxLabels));
}

// ---- Bad inputs: each case makes its file in the folder and names the message it must give.

struct BadInput {
  // Shown in the test's name through caseName, so two rows of one table must still differ once
  // punctuation has become underscores.
  const char* name;
  // The extension selects the reader. Names must not repeat within a table, because one test makes
  // all its files in a single folder.
  const char* fileName;
  // Gets the full path. Rows of kBadInputs create the file there; rows of kBadNiftiHeaders change
  // one that already exists.
  std::function<void(const std::string& path)> make;
  const char* message;  // a part of the message that says what is wrong
};

// Each field line must end with its own newline, so that the one added here forms the blank line
// that ends the header.
std::string handNrrd(const std::string& fields, const std::string& data) { return "NRRD0004\n" + fields + "\n" + data; }

// The file must be longer than the number of bytes a caller subtracts: the size is unsigned, and a
// larger one would extend the file.
void truncateFile(const std::string& path, std::size_t keepBytes) { std::filesystem::resize_file(path, keepBytes); }

// Overwrites bytes of a file from offset on.
void patchFile(const std::string& path, std::size_t offset, const std::string& bytes) {
  // Opening for both input and output keeps the existing contents; output alone would empty the
  // file first.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Uses the writers' default frame, for cases where only the values, type or encoding matter.
void writeHandNrrd(const std::string& path, const std::vector<double>& values, const std::array<int64_t, 3>& size,
                   int type = nrrdTypeUChar, const NrrdEncoding* encoding = nrrdEncodingRaw) {
  inputfiles::NrrdOptions options;
  options.type = type;
  options.encoding = encoding;
  inputfiles::writeNrrd(path, values, size, options);
}

// Repeats 0, 4, 3, 2, 1, as 7919 leaves 4 on division by 5. So regular a pattern compresses to
// very little, which is why the cases that cut or damage compressed data use noise instead.
std::vector<double> manyValues(std::size_t count) {
  std::vector<double> values(count);
  for (std::size_t v = 0; v < count; ++v) values[v] = static_cast<double>((v * 7919) % 5);
  return values;
}

// The functions capture nothing, so rows can run in any order and more than once. The text in each
// last member must occur in the message, while the words around it are free to change.
const BadInput kBadInputs[] = {
    {"missing file", "absent.nrrd", [](const std::string&) {}, "no such file"},
    {"folder", "folder.nrrd", [](const std::string& p) { std::filesystem::create_directory(p); }, "is a folder"},
    {"empty nrrd", "empty.nrrd", [](const std::string& p) { writeText(p, ""); }, "is empty"},
    {"empty nifti", "empty.nii", [](const std::string& p) { writeText(p, ""); }, "is empty"},
    {"unknown extension", "labels.png", [](const std::string& p) { writeText(p, "PNG"); }, "unknown extension"},
    {"text as nrrd", "notes.nrrd", [](const std::string& p) { writeText(p, "just some notes\n"); },
     "is not a NRRD file"},
    {"nrrd with a bad version", "version.nrrd",
     [](const std::string& p) {
       // Replaces the digits of "NRRD0004", leaving "NRRDnan1": the prefix is right and only the
       // version is not a number.
       writeText(p, handNrrd("type: uchar\ndimension: 3\nsizes: 1 1 1\n", "a").replace(4, 4, "nan1"));
     },
     "is not a NRRD file"},
    {"text as nifti", "notes.nii", [](const std::string& p) { writeText(p, std::string(400, 'x')); }, "is not a"},
    {"nrrd data shorter than its header", "short.nrrd",
     [](const std::string& p) {
       // The sizes ask for 4 * 4 * 4 = 64 bytes, and 3 follow.
       writeText(p, handNrrd("type: uchar\ndimension: 3\nsizes: 4 4 4\nencoding: raw\n", "abc"));
     },
     "data are shorter than the header says"},
    {"truncated gzip nrrd", "cut.nrrd",
     [](const std::string& p) {
       // The noise carries 4 bits per value, so 4096 values stay near 2 KiB when compressed. The
       // 40 bytes cut off therefore reach past gzip's 8-byte trailer into the compressed samples.
       writeHandNrrd(p, inputfiles::noise(4096), {16, 16, 16}, nrrdTypeUChar, nrrdEncodingGzip);
       truncateFile(p, std::filesystem::file_size(p) - 40);
     },
     "compressed data are truncated or corrupt"},
    {"corrupt gzip nrrd", "corrupt.nrrd",
     [](const std::string& p) {
       writeHandNrrd(p, inputfiles::noise(4096), {16, 16, 16}, nrrdTypeUChar, nrrdEncodingGzip);
       // Half way through lies inside the compressed samples, well behind the short text header.
       // The length stays the same, so only decompression can notice.
       patchFile(p, std::filesystem::file_size(p) / 2, std::string(20, '\x55'));
     },
     "compressed data are truncated or corrupt"},
    {"truncated bzip2 nrrd", "cut2.nrrd",
     [](const std::string& p) {
       writeHandNrrd(p, inputfiles::noise(4096), {16, 16, 16}, nrrdTypeUChar, nrrdEncodingBzip2);
       truncateFile(p, std::filesystem::file_size(p) - 40);
     },
     "compressed data are truncated or corrupt"},
    {"missing detached data file", "detached.nhdr",
     [](const std::string& p) {
       // The named file is never created; the header itself is complete.
       writeText(p, handNrrd("type: uchar\ndimension: 3\nsizes: 2 2 2\nencoding: raw\ndata file: gone.raw\n", ""));
     },
     "detached data file"},
    {"block type nrrd", "block.nrrd",
     [](const std::string& p) {
       // Block samples are opaque runs of bytes, here 4 long, with no numeric value to take as a
       // label.
       writeText(p, handNrrd("type: block\nblock size: 4\ndimension: 3\nsizes: 1 1 1\nendian: little\nencoding: raw\n",
                             "abcd"));
     },
     "cannot hold labels"},
    {"fractional nrrd", "fraction.nrrd",
     [](const std::string& p) {
       writeHandNrrd(p, {0, 1, 0.5, 1}, {2, 2, 1}, nrrdTypeFloat);
     },
     "fractional values"},
    {"nan nrrd", "nan.nrrd",
     [](const std::string& p) {
       writeHandNrrd(p, {0, 1, NAN, 1}, {2, 2, 1}, nrrdTypeDouble);
     },
     "non-finite value"},
    {"2-D nrrd", "flat.nrrd",
     [](const std::string& p) {
       writeText(p, handNrrd("type: uchar\ndimension: 2\nsizes: 2 2\nencoding: raw\n", "abcd"));
     },
     "not a 3-D volume"},
    {"4-D nrrd with four long axes", "time.nrrd",
     [](const std::string& p) {
       writeText(p, handNrrd("type: uchar\ndimension: 4\nsizes: 2 1 2 2\nencoding: raw\n", "abcdefgh"));
       // No axis has size 1 that could be dropped, unlike in the accepted four-dimensional file.
       // The 16 samples are all present, so only the shape is at fault.
       writeText(p, handNrrd("type: uchar\ndimension: 4\nsizes: 2 2 2 2\nencoding: raw\n", std::string(16, 'a')));
     },
     "not a 3-D volume"},
    {"zero size nrrd", "zero.nrrd",
     [](const std::string& p) {
       writeText(p, handNrrd("type: uchar\ndimension: 3\nsizes: 2 0 2\nencoding: raw\n", ""));
     },
     "zero or negative size"},
    {"negative size nrrd", "negative.nrrd",
     [](const std::string& p) {
       // Held in an unsigned size, -2 would turn into a huge number, and the message would be
       // about size instead of sign.
       writeText(p, handNrrd("type: uchar\ndimension: 3\nsizes: 2 -2 2\nencoding: raw\n", ""));
     },
     "zero or negative size"},
    {"nrrd larger than the machine", "huge.nrrd",
     [](const std::string& p) {
       // 8e18 voxels still fit in 64 bits (2^63 is about 9.2e18), but at a few bytes per voxel the
       // total no longer does.
       writeText(p, handNrrd("type: uchar\ndimension: 3\nsizes: 2000000 2000000 2000000\nencoding: raw\n", "ab"));
     },
     "too large"},
    {"nrrd beyond the machine's memory", "big.nrrd",
     [](const std::string& p) {
       // 1e13 voxels of 4 bytes are 40 TB: no overflow, yet beyond the machine's memory. With gzip
       // the small file does not by itself contradict the sizes, as it would with raw samples.
       writeText(
           p, handNrrd("type: int\ndimension: 3\nsizes: 100000 100000 1000\nendian: little\nencoding: gzip\n", "ab"));
     },
     "of memory of this machine"},
    {"nrrd with too many labels", "many.nrrd",
     [](const std::string& p) {
       std::vector<double> values;
       // The <= gives one label more than the number accepted by the test above.
       for (int v = 0; v <= Quarvel::kMaxLabels; ++v) values.push_back(v);
       writeHandNrrd(p, values, {Quarvel::kMaxLabels + 1, 1, 1}, nrrdTypeShort);
     },
     "more than 127 distinct labels"},
    {"nrrd with degenerate directions", "flatframe.nrrd",
     [](const std::string& p) {
       inputfiles::NrrdOptions options;
       // The first two directions are parallel: each has a length, but the determinant is 0.
       options.directions = {{{1, 0, 0}, {2, 0, 0}, {0, 0, 1}}};
       inputfiles::writeNrrd(p, {0, 1, 0, 1}, {2, 2, 1}, options);
     },
     "do not span"},
    {"nrrd with zero spacing", "zerospacing.nrrd",
     [](const std::string& p) {
       writeText(p, handNrrd("type: uchar\ndimension: 3\nsizes: 2 2 1\nspacings: 1 0 1\nencoding: raw\n", "abcd"));
     },
     "spacing"},
    {"nrrd with a zero space direction", "zerodirection.nrrd",
     [](const std::string& p) {
       inputfiles::NrrdOptions options;
       // The determinant is 0 here too, yet the message expected is the one about spacing, so a
       // zero length has to be reported ahead of directions that do not span.
       options.directions = {{{1, 0, 0}, {0, 0, 0}, {0, 0, 1}}};
       inputfiles::writeNrrd(p, {0, 1, 0, 1}, {2, 2, 1}, options);
     },
     "zero voxel spacing"},
    {"uint64 label beyond int64", "toolarge.nrrd",
     [](const std::string& p) {
       // Lies between 2^63 (about 9.22e18) and 2^64 (about 1.84e19), so it fits the stored type
       // but not int64.
       writeHandNrrd(p, {0, 1.8e19, 0, 1}, {2, 2, 1}, nrrdTypeULLong);
     },
     "too large for a label"},
    {"nifti data shorter than its header", "short.nii",
     [](const std::string& p) {
       inputfiles::writeNifti(p, manyValues(4096), {16, 16, 16}, inputfiles::NiftiOptions{});
       // The file is uncompressed, so the 100 bytes removed are 100 of its one-byte samples.
       truncateFile(p, std::filesystem::file_size(p) - 100);
     },
     "data are shorter than the header says"},
    {"truncated gzip nifti", "cut.nii.gz",
     [](const std::string& p) {
       inputfiles::writeNifti(p, inputfiles::noise(4096), {16, 16, 16}, inputfiles::NiftiOptions{});
       truncateFile(p, std::filesystem::file_size(p) - 40);
     },
     "compressed data are truncated or corrupt"},
    {"corrupt gzip nifti", "corrupt.nii.gz",
     [](const std::string& p) {
       inputfiles::writeNifti(p, inputfiles::noise(4096), {16, 16, 16}, inputfiles::NiftiOptions{});
       // Four bytes that end well before gzip's 8-byte trailer, so the compressed data change
       // while the stored checksum and the length of the file do not.
       patchFile(p, std::filesystem::file_size(p) - 30, std::string(4, '\x55'));
     },
     "compressed data are truncated or corrupt"},
    {"fractional nifti", "fraction.nii",
     [](const std::string& p) {
       inputfiles::NiftiOptions options;
       options.datatype = NIFTI_TYPE_FLOAT32;
       inputfiles::writeNifti(p, {0, 1, 2.25, 1}, {2, 2, 1}, options);
     },
     "fractional values (e.g. 2.25)"},
    {"fractional after nifti scaling", "scaled.nii",
     [](const std::string& p) {
       inputfiles::NiftiOptions options;
       // The stored samples are whole numbers; only 1 * 0.5 = 0.5 is fractional, so the check must
       // look at scaled values.
       options.slope = 0.5;
       inputfiles::writeNifti(p, {0, 1, 2, 1}, {2, 2, 1}, options);
     },
     "fractional values"},
    {"complex nifti", "complex.nii",
     [](const std::string& p) {
       inputfiles::NiftiOptions options;
       // The writer leaves samples of this type at zero, so the type alone must cause the refusal.
       options.datatype = NIFTI_TYPE_COMPLEX64;
       inputfiles::writeNifti(p, {0, 0, 0, 0}, {2, 2, 1}, options);
     },
     "cannot hold labels"},
    {"rgb nifti", "rgb.nii",
     [](const std::string& p) {
       inputfiles::NiftiOptions options;
       options.datatype = NIFTI_TYPE_RGB24;
       inputfiles::writeNifti(p, {0, 0, 0, 0}, {2, 2, 1}, options);
     },
     "cannot hold labels"},
    {"nrrd with an infinite spacing", "infspacing.nrrd",
     [](const std::string& p) {
       writeText(p, handNrrd("type: uchar\ndimension: 3\nsizes: 2 2 1\nspacings: 1 inf 1\nencoding: raw\n", "abcd"));
     },
     "axis 1 spacing (inf)"},
    {"nrrd with a negative spacing", "negativespacing.nrrd",
     [](const std::string& p) {
       // The sign must be reported rather than taken as a reversed axis.
       writeText(p, handNrrd("type: uchar\ndimension: 3\nsizes: 2 2 1\nspacings: 1 1 -2\nencoding: raw\n", "abcd"));
     },
     "negative spacing (-2.000000) along axis 2"},
    {"label beyond the 32-bit tags", "twoforty.nrrd",
     [](const std::string& p) { writeHandNrrd(p, {0, 1099511627776.0, 0, 1}, {2, 2, 1}, nrrdTypeLLong); },
     "too large for a label (1099511627776"},
    {"device as input", "device.nrrd",
     [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }, "is not a regular file"},
    {"nifti with too many labels", "many.nii",
     [](const std::string& p) {
       std::vector<double> values;
       for (int v = 0; v <= Quarvel::kMaxLabels; ++v) values.push_back(v);
       inputfiles::NiftiOptions options;
       options.datatype = NIFTI_TYPE_INT16;
       inputfiles::writeNifti(p, values, {Quarvel::kMaxLabels + 1, 1, 1}, options);
     },
     "more than 127 distinct labels"},
};

// Patches a NIfTI-1 file's dim array (16-bit values at byte 40).
void setNifti1Dims(const std::string& path, const std::array<int16_t, 8>& dims) {
  // Copies the values in the machine's own order, the order in which the NIfTI library wrote the
  // rest of the header.
  patchFile(path, 40, std::string(reinterpret_cast<const char*>(dims.data()), sizeof(int16_t) * 8));
}

// Like the dims, in native order; offset counts bytes from the start of the file.
void setNifti1Float(const std::string& path, std::size_t offset, float value) {
  patchFile(path, offset, std::string(reinterpret_cast<const char*>(&value), sizeof value));
}

// Byte offsets of the NIfTI-1 header fields that carry the voxel geometry.
constexpr std::size_t kPixdimOffset = 76;  // float pixdim[8]
// sform_code follows directly as the next 16-bit field, which lets useQform set both in one write.
constexpr std::size_t kQformCodeOffset = 252;
constexpr std::size_t kQuaternBOffset = 256;
// Element 3 is the translation along x, at byte 280 + 4 * 3 = 292.
constexpr std::size_t kSrowXOffset = 280;  // float srow_x[4]

// The written file's sform switched off and a qform switched on, so that pixdim gives the sizes.
void useQform(const std::string& path) {
  // The writer has already stored a valid quaternion and offsets beside the sform, so switching
  // the codes yields a usable qform, and a row's later patch is its only fault.
  const int16_t codes[2] = {1, 0};  // qform_code, sform_code
  patchFile(path, kQformCodeOffset, std::string(reinterpret_cast<const char*>(codes), sizeof codes));
}

// Each row starts from a valid 2 x 2 x 1 uint8 file that the test has written at the path. Rows
// about pixdim or the quaternion call useQform first, since with the sform set the reader takes
// the frame from the sform instead.
const BadInput kBadNiftiHeaders[] = {
    {"qform pixdim of NaN", "nanpixdim.nii",
     [](const std::string& p) {
       useQform(p);
       // pixdim[0] holds the qform's handedness, so the axes count from 1 and this is the size
       // along j, at byte 76 + 8 = 84.
       setNifti1Float(p, kPixdimOffset + 4 * 2, NAN);
     },
     "voxel size of NaN (pixdim[2])"},
    {"qform pixdim of -1", "negativepixdim.nii",
     [](const std::string& p) {
       useQform(p);
       setNifti1Float(p, kPixdimOffset + 4 * 1, -1.0f);
     },
     "zero or negative voxel size (pixdim[1] = -1"},
    {"qform pixdim of 0", "zeropixdim.nii",
     [](const std::string& p) {
       useQform(p);
       setNifti1Float(p, kPixdimOffset + 4 * 3, 0.0f);
     },
     "zero or negative voxel size (pixdim[3] = 0"},
    {"qform pixdim of infinity", "infpixdim.nii",
     [](const std::string& p) {
       useQform(p);
       setNifti1Float(p, kPixdimOffset + 4 * 3, INFINITY);
     },
     "infinite voxel size (pixdim[3])"},
    {"non-finite quaternion", "nanquatern.nii",
     [](const std::string& p) {
       useQform(p);
       // The voxel sizes stay valid, so the complaint has to come from the rotation.
       setNifti1Float(p, kQuaternBOffset, NAN);
     },
     "non-finite qform"},
    {"non-finite sform", "nansform.nii",
     [](const std::string& p) { setNifti1Float(p, kSrowXOffset + 4 * 3, INFINITY); }, "non-finite sform (srow_x)"},
    {"zero size nifti", "zero.nii",
     [](const std::string& p) {
       setNifti1Dims(p, {3, 2, 0, 1, 1, 1, 1, 1});
     },
     "zero or negative size"},
    {"negative size nifti", "negative.nii",
     [](const std::string& p) {
       setNifti1Dims(p, {3, 2, -2, 1, 1, 1, 1, 1});
     },
     "zero or negative size"},
    {"2-D nifti", "flat.nii",
     [](const std::string& p) {
       // Still 2 * 2 = 4 voxels, as many as the file holds, so only the number of dimensions is
       // wrong.
       setNifti1Dims(p, {2, 2, 2, 1, 1, 1, 1, 1});
     },
     "not a 3-D volume"},
    {"4-D nifti over time", "time.nii",
     [](const std::string& p) {
       // Three axes are longer than the z axis of size 1, counting time. Dropping z as a spare
       // axis would pass time off as a direction in space.
       setNifti1Dims(p, {4, 2, 2, 1, 2, 1, 1, 1});
     },
     "not a 3-D volume"},
    {"nifti beyond the machine's memory", "big.nii",
     [](const std::string& p) {
       // 32000 is close to the largest size a 16-bit dim can hold; cubed, it is about 3.3e13
       // voxels.
       setNifti1Dims(p, {3, 32000, 32000, 32000, 1, 1, 1, 1});
     },
     "of memory of this machine"},
};

class LabelVolumeBadInputTest : public ::testing::TestWithParam<BadInput> {};

// Discards a volume that was read and returns a text that matches no expected message. Exceptions
// other than InputError escape, so a wrong exception type fails the caller.
std::string messageFor(const std::string& path) {
  try {
    Quarvel::readLabelVolume(path);
  } catch (const InputError& error) {
    return error.what();
  }
  return "(no error)";
}

TEST_P(LabelVolumeBadInputTest, ThrowsInputErrorSayingWhatIsWrong) {
  testsupport::TemporaryFolder folder;
  const std::string path = (folder.path / GetParam().fileName).string();
  GetParam().make(path);
  // Looks for the row's text anywhere in the message. On failure the file is read a second time to
  // print the message in full.
  EXPECT_NE(messageFor(path).find(GetParam().message), std::string::npos)
      << "message: " << messageFor(path) << "\nexpected to contain: " << GetParam().message;
}

// GoogleTest allows only letters, digits and underscores in these names: "2-D nrrd" becomes
// "2_D_nrrd". The cast is needed because isalnum is undefined for negative char values.
std::string caseName(const ::testing::TestParamInfo<BadInput>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, LabelVolumeBadInputTest, ::testing::ValuesIn(kBadInputs), caseName);

// A type of its own, because its test writes a valid file before the row's function may patch it.
class LabelVolumeBadNiftiHeaderTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(LabelVolumeBadNiftiHeaderTest, ThrowsInputErrorSayingWhatIsWrong) {
  testsupport::TemporaryFolder folder;
  const std::string path = (folder.path / GetParam().fileName).string();
  inputfiles::writeNifti(path, {0, 1, 0, 1}, {2, 2, 1}, inputfiles::NiftiOptions{});
  GetParam().make(path);
  EXPECT_NE(messageFor(path).find(GetParam().message), std::string::npos)
      << "message: " << messageFor(path) << "\nexpected to contain: " << GetParam().message;
}

INSTANTIATE_TEST_SUITE_P(Headers, LabelVolumeBadNiftiHeaderTest, ::testing::ValuesIn(kBadNiftiHeaders), caseName);

TEST(LabelVolumeTest, MemoryBudgetIsCheckedFromTheHeaderBeforeReading) {
  testsupport::TemporaryFolder folder;
  const std::string path = (folder.path / "labels.nrrd").string();
  writeHandNrrd(path, manyValues(4096), {16, 16, 16}, nrrdTypeInt, nrrdEncodingGzip);
  // 16 * 16 * 16 = 4096 voxels of 4-byte ints. Exactly this budget is accepted and one byte less
  // is refused, so the limit is inclusive.
  const uint64_t needed = 4096 * Quarvel::estimatedBytesPerVoxel(4);
  EXPECT_NO_THROW(Quarvel::detail::readLabelVolume(path, needed));
  EXPECT_THROW(Quarvel::detail::readLabelVolume(path, needed - 1), InputError);
}

// A FIFO is refused, as the input and as a header's detached data, rather than read from (which
// blocks until a writer comes). Read in a child process, so that a reader that blocks fails the
// test on its alarm instead of hanging it.
TEST(LabelVolumeTest, FifoIsRefusedWithoutBlocking) {
  // What the message must contain for each kind of file, besides the word FIFO, which is checked
  // for all of them.
  struct Case {
    const char* name;
    const char* file;
    const char* message;
  };
  const Case cases[] = {{"fifo as the input", "pipe.nrrd", "is a FIFO"},
                        {"fifo as detached data", "detached.nhdr", "detached data file"},
                        {"fifo as one of a list of detached data files", "listed.nhdr", "is a FIFO"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since mkfifo fails on a name that already exists.
    testsupport::TemporaryFolder folder;
    const std::string path = (folder.path / c.file).string();
    ASSERT_EQ(mkfifo((folder.path / "pipe.raw").c_str(), 0600), 0);
    if (std::string(c.file) == "pipe.nrrd") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (std::string(c.file) == "detached.nhdr") {
      writeText(path, handNrrd("type: uchar\ndimension: 3\nsizes: 2 2 2\nencoding: raw\ndata file: pipe.raw\n", ""));
    } else {
      // LIST 2 gives each file one 2 x 2 slice of 4 bytes. The first file is regular and complete,
      // so looking at the first entry alone would miss the FIFO behind it.
      writeText(folder.path / "first.raw", "abcd");
      writeText(path, handNrrd("type: uchar\ndimension: 3\nsizes: 2 2 2\nencoding: raw\ndata file: LIST 2\n",
                               "first.raw\npipe.raw\n"));
    }
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    if (child == 0) {
      // If the reader blocks, SIGALRM ends the child after ten seconds, and the parent sees a
      // death by signal.
      alarm(10);
      const std::string message = messageFor(path);
      const ssize_t sent = write(channel[1], message.data(), message.size());
      // Leaves without running destructors or exit handlers. Otherwise the child's copy of folder
      // could delete the files under the parent, and the child would go on as a second test run.
      _exit(sent == static_cast<ssize_t>(message.size()) ? 0 : 1);
    }
    // While the parent kept its own writing end open, the loop below would never see the end of
    // the data.
    close(channel[1]);
    std::string message;
    char buffer[512];
    // Collects pieces until the child has exited or been killed, which closes the last writing
    // end.
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the reader blocked on the FIFO";
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_NE(message.find("FIFO"), std::string::npos) << message;
  }
}

// NRRD's "nan" is an unknown value: an unknown spacing is read as 1, with a warning that names
// its axis; spacings that are given are used and draw none.
TEST(LabelVolumeTest, NrrdUnknownSpacingIsOneWithAWarning) {
  testsupport::TemporaryFolder folder;
  struct Case {
    const char* spacings;
    std::array<double, 3> expected;
    const char* warning;  // "" for none
  };
  // Only the unknown entries are replaced: "1.5 nan nan" becomes 1.5, 1, 1, and a single warning
  // names both axes.
  const Case cases[] = {{"spacings: nan 2 3\n", {1, 2, 3}, "the spacing along axis 0 is unknown (nan or not given); 1 is used"},
                        {"spacings: 1.5 nan nan\n", {1.5, 1, 1}, "the spacings along axes 1 and 2 are unknown"},
                        {"", {1, 1, 1}, "the spacings along axes 0, 1 and 2 are unknown"},
                        {"spacings: 1 2 3\n", {1, 2, 3}, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spacings);
    const std::string path = (folder.path / "spacings.nrrd").string();
    // The explicit length 4 is needed because the samples contain zero bytes, at which a plain
    // literal would end.
    writeText(path, handNrrd(std::string("type: uchar\ndimension: 3\nsizes: 2 2 1\n") + c.spacings + "encoding: raw\n",
                             std::string("\0\1\0\1", 4)));
    const LabelVolume volume = Quarvel::readLabelVolume(path);
    EXPECT_EQ(volume.spacing(), c.expected);
    if (*c.warning == 0) {
      EXPECT_TRUE(volume.warnings.empty());
    } else {
      // One warning covers all unknown axes. The check is fatal because the next line reads
      // element 0.
      ASSERT_EQ(volume.warnings.size(), 1u);
      EXPECT_NE(volume.warnings[0].find(c.warning), std::string::npos) << volume.warnings[0];
    }
  }
}

// Bad files must not make teem or the NIfTI library print anything: the program prints one line.
TEST(LabelVolumeTest, LibrariesStayQuietOnBadFiles) {
  testsupport::TemporaryFolder folder;
  const std::filesystem::path errorFile = folder.path / "stderr.txt";
  // Text already buffered must go to the real stderr, or it would be counted as output of the
  // libraries.
  fflush(stderr);
  // Keeps a second descriptor for the real stderr, which the redirection would otherwise lose.
  const int saved = dup(2);
  FILE* redirected = freopen(errorFile.c_str(), "w", stderr);
  ASSERT_NE(redirected, nullptr);
  for (const BadInput& bad : kBadInputs) {
    const std::string path = (folder.path / bad.fileName).string();
    // Runs under the redirection as well, so the libraries must also be quiet while the files are
    // being written.
    bad.make(path);
    // The message itself is checked elsewhere; here only what gets printed matters.
    messageFor(path);
  }
  // A good file under a mixed-case name, which the NIfTI library would complain about.
  const std::string mixed = (folder.path / "Mixed.Nii").string();
  inputfiles::writeNifti((folder.path / "mixed.nii").string(), {0, 1, 0, 1}, {2, 2, 1}, inputfiles::NiftiOptions{});
  std::filesystem::rename(folder.path / "mixed.nii", mixed);
  messageFor(mixed);
  for (const BadInput& bad : kBadNiftiHeaders) {
    // The prefix keeps these files apart from those the first table left in the same folder.
    const std::string path = (folder.path / (std::string("h") + bad.fileName)).string();
    inputfiles::writeNifti(path, {0, 1, 0, 1}, {2, 2, 1}, inputfiles::NiftiOptions{});
    bad.make(path);
    messageFor(path);
  }
  // Must come before descriptor 2 is restored, or text still in the buffer would go to the real
  // stderr and escape the check.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Compared after the restore, so that a failure here no longer happens under the redirection.
  EXPECT_EQ(testsupport::readFile(errorFile), "");
}

}  // namespace
