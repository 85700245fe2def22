// Label volumes from samples in memory: x-fastest order, every sample type a numpy array can
// hold labels in, and the readers' messages for what cannot be meshed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "input/LabelArray.h"

namespace {

using Quarvel::InputError;
using Quarvel::LabelArrayGeometry;
using Quarvel::LabelSamples;
using Quarvel::LabelVolume;
using Quarvel::labelVolumeFromSamples;

// Arrays of samples in memory are wrapped as LabelSamples, passed to labelVolumeFromSamples with a
// size and a geometry, and the resulting LabelVolume or the text of the InputError is compared
// with values worked out by hand. The samples refer to vectors owned by the tests, so a vector has
// to outlive every call that uses its samples. This size gives 3 * 2 * 2 = 12 entries and is
// shared by the tests that need no other shape.
constexpr std::array<int64_t, 3> kSize = {3, 2, 2};

// Keeps a pointer into values without copying, so a temporary vector must not be passed. The
// element type survives only as kind and byte count.
template <typename T>
LabelSamples samplesOf(const std::vector<T>& values, char kind) {
  LabelSamples samples;
  samples.data = values.data();
  samples.kind = kind;
  samples.bytes = sizeof(T);
  samples.typeName = "test type";
  return samples;
}

// Only InputError is caught; another exception escapes and fails the test. The fallback text
// matches none of the expected messages.
std::string messageOf(const LabelSamples& samples, const std::array<int64_t, 3>& size,
                      const LabelArrayGeometry& geometry = LabelArrayGeometry()) {
  try {
    labelVolumeFromSamples(samples, size, geometry);
  } catch (const InputError& error) {
    return error.what();
  }
  return "no error";
}

TEST(LabelArrayTest, SampleIndexIsXFastestAndLabelsAscend) {
  // Label 100 * k + 10 * j + i at entry i + 3 (j + 2 k), minus 5 so that some are negative.
  std::vector<int16_t> values;
  // With i innermost, voxel (2, 1, 1) lands at entry 2 + 3 (1 + 2) = 11 with label 100 + 10 + 2 -
  // 5 = 107.
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 3; ++i) values.push_back(static_cast<int16_t>(100 * k + 10 * j + i - 5));
  LabelArrayGeometry geometry;
  geometry.origin = Vector3(1.0, 2.0, 3.0);
  // Axes i and j swapped: a mirror.
  geometry.directions = {Vector3(0.0, 0.5, 0.0), Vector3(2.0, 0.0, 0.0), Vector3(0.0, 0.0, 1.5)};
  geometry.worldFrame = "test frame";
  const LabelVolume volume = labelVolumeFromSamples(samplesOf(values, 'i'), kSize, geometry);
  EXPECT_EQ(volume.size, kSize);
  EXPECT_EQ(volume.labelValues, (std::vector<int64_t>{-5, -4, -3, 5, 6, 7, 95, 96, 97, 105, 106, 107}));
  // materialOf holds indices into the ascending labelValues, so each stored sample must come back
  // through that lookup.
  for (size_t v = 0; v < values.size(); ++v) EXPECT_EQ(volume.labelValues[volume.materialOf[v]], values[v]);
  EXPECT_EQ(volume.voxelCounts, std::vector<int64_t>(12, 1));
  EXPECT_EQ(volume.worldFrame, "test frame");
  EXPECT_EQ(volume.spacing(), (std::array<double, 3>{0.5, 2.0, 1.5}));
  EXPECT_TRUE(volume.mirrors());
  // The determinant of the directions is -1.5: negative, hence the mirror, while the volume is its
  // magnitude.
  EXPECT_DOUBLE_EQ(volume.voxelVolume(), 1.5);
}

// The samples are stored as 70, 0, 3, so the expected 0, 3, 70 also proves the sorting.
TEST(LabelArrayTest, EveryIntegerAndFloatTypeGivesTheSameLabels) {
  const std::vector<int64_t> expected = {0, 3, 70};
  const auto check = [&](const LabelSamples& samples, const char* name) {
    SCOPED_TRACE(name);
    const LabelVolume volume = labelVolumeFromSamples(samples, {3, 1, 1}, LabelArrayGeometry());
    EXPECT_EQ(volume.labelValues, expected);
  };
  const std::vector<uint8_t> u8 = {70, 0, 3};
  const std::vector<int8_t> i8 = {70, 0, 3};
  const std::vector<uint16_t> u16 = {70, 0, 3};
  const std::vector<int16_t> i16 = {70, 0, 3};
  const std::vector<uint32_t> u32 = {70, 0, 3};
  const std::vector<int32_t> i32 = {70, 0, 3};
  const std::vector<uint64_t> u64 = {70, 0, 3};
  const std::vector<int64_t> i64 = {70, 0, 3};
  const std::vector<float> f32 = {70, 0, 3};
  const std::vector<double> f64 = {70, 0, 3};
  check(samplesOf(u8, 'u'), "uint8");
  check(samplesOf(i8, 'i'), "int8");
  check(samplesOf(u16, 'u'), "uint16");
  check(samplesOf(i16, 'i'), "int16");
  check(samplesOf(u32, 'u'), "uint32");
  check(samplesOf(i32, 'i'), "int32");
  check(samplesOf(u64, 'u'), "uint64");
  check(samplesOf(i64, 'i'), "int64");
  check(samplesOf(f32, 'f'), "float32");
  check(samplesOf(f64, 'f'), "float64");
  // One-byte booleans; the repeated 1 adds no second label.
  const std::vector<uint8_t> flags = {1, 0, 1};
  EXPECT_EQ(labelVolumeFromSamples(samplesOf(flags, 'b'), {3, 1, 1}, LabelArrayGeometry()).labelValues,
            (std::vector<int64_t>{0, 1}));
}

TEST(LabelArrayTest, FaultsGetTheReadersMessages) {
  const std::vector<int16_t> values(12, 1);
  // Two-byte elements marked 'f' describe a half float, a width the float cases above do not
  // include.
  LabelSamples halfFloats = samplesOf(values, 'f');
  halfFloats.typeName = "float16";
  EXPECT_EQ(messageOf(halfFloats, kSize), "has sample type float16, which cannot hold labels");
  LabelSamples complexes = samplesOf(values, 'c');
  complexes.typeName = "complex64";
  EXPECT_EQ(messageOf(complexes, kSize), "has sample type complex64, which cannot hold labels");
  EXPECT_EQ(messageOf(samplesOf(values, 'i'), {3, 0, 2}), "size 3 x 0 x 2 has a zero or negative axis");
  LabelArrayGeometry flat;
  // The other two directions keep their defaults, so the message can only name axis 2.
  flat.directions[2] = Vector3(0.0, 0.0, 0.0);
  EXPECT_EQ(messageOf(samplesOf(values, 'i'), kSize, flat), "has a zero voxel spacing along axis 2");
  const std::vector<double> fractions = {0.0, 0.25, 1.0};
  EXPECT_EQ(messageOf(samplesOf(fractions, 'f'), {3, 1, 1}), "has fractional values (e.g. 0.25), not labels");
  const std::vector<double> infinite = {0.0, std::numeric_limits<double>::infinity(), 1.0};
  EXPECT_EQ(messageOf(samplesOf(infinite, 'f'), {3, 1, 1}), "has a non-finite value (inf)");
  // The full digits in the message show that 2^64 - 1 was neither wrapped to -1 nor rounded
  // through a double.
  const std::vector<uint64_t> huge = {0, std::numeric_limits<uint64_t>::max(), 1};
  EXPECT_EQ(messageOf(samplesOf(huge, 'u'), {3, 1, 1}), "has a value too large for a label (18446744073709551615)");
}

}  // namespace
