// Steps shared by the NRRD and NIfTI readers: size and memory checks, turning decoded samples into
// material indices, and checking the voxel geometry. Only the readers and their tests include this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "input/LabelVolume.h"

namespace Quarvel::detail {

// The bytes a volume may take (0: unchecked) and what sets them, as the refusal names it.
struct MemoryBudget {
  MemoryBudget(uint64_t budgetBytes, std::string budgetSource = "memory of this machine")
      : bytes(budgetBytes), source(std::move(budgetSource)) {}
  uint64_t bytes;
  std::string source;
};

// The budget of a memory limit, worded as the readers' refusals name it.
MemoryBudget memoryBudgetOf(const MemoryLimit& limit);

// The readers with an explicit memory budget; readLabelVolume passes the process's memory limit.
LabelVolume readLabelVolume(const std::string& path, const MemoryBudget& memoryBudget);
LabelVolume readNrrd(const std::string& path, const MemoryBudget& memoryBudget);
LabelVolume readNifti(const std::string& path, const MemoryBudget& memoryBudget);

// Throws unless path opens as a non-empty regular file (not a folder, FIFO, device or socket),
// checked on the opened descriptor without reading; role names the file in the message (e.g.
// "detached data file"), empty for the input itself.
void checkRegularFile(const std::string& path, const std::string& role);

// True when text ends with lowerSuffix (given in lower case), whatever the case of text.
bool endsWithIgnoringCase(const std::string& text, const std::string& lowerSuffix);

// Throws unless every size is at least 1, each fits the grids' 32-bit counts, and
// count * estimatedBytesPerVoxel(sampleBytes) fits the budget.
void checkVolumeSize(const std::array<int64_t, 3>& size, uint64_t sampleBytes, const MemoryBudget& memoryBudget);

enum class SampleType { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64 };

// How a stored sample becomes a label value: value = slope * sample + intercept when scaled.
struct SampleScaling {
  bool scaled = false;
  double slope = 1.0;
  double intercept = 0.0;
};

// Fills labelValues, materialOf and voxelCounts of volume (whose size is set) from count samples
// in native byte order. Throws on a fractional or non-finite value, a value beyond int64, or more
// than kMaxLabels distinct labels.
void collectLabels(const void* samples, SampleType type, const SampleScaling& scaling, LabelVolume& volume);

// Throws unless origin and directions are finite and the directions span 3-D space.
void checkGeometry(const LabelVolume& volume);

}  // namespace Quarvel::detail
