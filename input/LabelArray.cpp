// Label volumes from samples in memory, through the readers' shared checks.
#include "input/LabelArray.h"

#include <optional>

#include "input/LabelVolumeDetail.h"
#include "input/MemoryLimit.h"

namespace Quarvel {

namespace {

// Kind and width must match together: 'i' with 2 bytes gives Int16, while 'f' with 2 bytes falls
// through every case to nullopt, which labelVolumeFromSamples turns into an InputError.
std::optional<detail::SampleType> sampleTypeOf(char kind, int bytes) {
  using detail::SampleType;
  // A boolean array shares the unsigned byte path, so its voxels carry the labels 0 and 1.
  if (kind == 'b' && bytes == 1) return SampleType::UInt8;
  if (kind == 'i') {
    if (bytes == 1) return SampleType::Int8;
    if (bytes == 2) return SampleType::Int16;
    if (bytes == 4) return SampleType::Int32;
    if (bytes == 8) return SampleType::Int64;
  }
  if (kind == 'u') {
    if (bytes == 1) return SampleType::UInt8;
    if (bytes == 2) return SampleType::UInt16;
    if (bytes == 4) return SampleType::UInt32;
    if (bytes == 8) return SampleType::UInt64;
  }
  if (kind == 'f') {
    if (bytes == 4) return SampleType::Float32;
    if (bytes == 8) return SampleType::Float64;
  }
  return std::nullopt;
}

}  // namespace

LabelVolume labelVolumeFromSamples(const LabelSamples& samples, const std::array<int64_t, 3>& size,
                                   const LabelArrayGeometry& geometry) {
  const std::optional<detail::SampleType> type = sampleTypeOf(samples.kind, samples.bytes);
  if (!type) throw InputError("has sample type " + samples.typeName + ", which cannot hold labels");
  LabelVolume volume;
  volume.size = size;
  // The cast cannot wrap a negative width, because sampleTypeOf has let through only 1, 2, 4 or 8
  // bytes.
  detail::checkVolumeSize(size, static_cast<uint64_t>(samples.bytes), detail::memoryBudgetOf(memoryLimit()));
  volume.origin = geometry.origin;
  volume.directions = geometry.directions;
  volume.worldFrame = geometry.worldFrame;
  detail::checkGeometry(volume);
  // Only a bare pointer goes in, so the caller must supply size[0] * size[1] * size[2] samples;
  // the extent travels in volume.size, which must be set by now.
  detail::collectLabels(samples.data, *type, detail::SampleScaling{}, volume);
  return volume;
}

}  // namespace Quarvel
