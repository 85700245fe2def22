// LabelVolume geometry, the choice of reader by extension, and the checks both readers share:
// sizes and memory, labels from decoded samples, and the voxel frame.
#include "input/LabelVolume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include "input/LabelVolumeDetail.h"
#include "input/MemoryLimit.h"

namespace Quarvel {

namespace {

// The scalar triple product: its size is the volume spanned by the three vectors, and its sign
// tells whether they are right-handed (positive) or left-handed (negative).
double determinant(const std::array<Vector3, 3>& d) { return d[0].dot(d[1].cross(d[2])); }

// 17 significant digits tell any two doubles apart, so a value just off a whole number is not
// shown in an error message as if it were whole.
std::string formatValue(double value) {
  std::ostringstream text;
  text.precision(17);
  text << value;
  return text.str();
}

}  // namespace

// Each direction vector spans one full voxel step, so its length is the voxel size along that
// axis.
std::array<double, 3> LabelVolume::spacing() const {
  return {directions[0].length(), directions[1].length(), directions[2].length()};
}

bool LabelVolume::mirrors() const { return determinant(directions) < 0; }

// Mesh coordinates start at the volume's corner, while origin is the centre of voxel (0, 0, 0),
// hence the half-voxel shift: with a spacing of 2, mesh x = 1 gives u = 0 and lands on origin. No
// spacing may be zero here, which checkGeometry makes sure of.
Vector3 LabelVolume::toWorld(const Vector3& meshPoint) const {
  const std::array<double, 3> s = spacing();
  // Voxel coordinates with the centre of voxel (0, 0, 0) at 0.
  const double u = meshPoint.x / s[0] - 0.5;
  const double v = meshPoint.y / s[1] - 0.5;
  const double w = meshPoint.z / s[2] - 0.5;
  // The directions already carry the spacing, so u, v and w stay in voxel units and are not
  // multiplied by it again.
  return origin + directions[0] * u + directions[1] * v + directions[2] * w;
}

// The absolute value keeps the volume positive for mirrored axes too.
double LabelVolume::voxelVolume() const { return std::fabs(determinant(directions)); }

uint64_t estimatedBytesPerVoxel(uint64_t sampleBytes) {
  // Decoded samples, one material index, and at most 8 bytes for the material functions.
  return sampleBytes + 1 + 8;
}

LabelVolume readLabelVolume(const std::string& path) { return readLabelVolume(path, memoryLimit()); }

LabelVolume readLabelVolume(const std::string& path, const MemoryLimit& limit) {
  return detail::readLabelVolume(path, detail::memoryBudgetOf(limit));
}

namespace detail {

// A budget of 0 bytes means unlimited to checkVolumeSize. A non-finite limit maps to that 0, while
// a finite one is raised to at least 1 so that a tiny limit cannot switch the check off.
MemoryBudget memoryBudgetOf(const MemoryLimit& limit) {
  const uint64_t bytes = std::isfinite(limit.bytes) ? static_cast<uint64_t>(std::max(1.0, limit.bytes)) : 0;
  // The physical memory keeps the wording the refusal has always had.
  const bool physical = limit.source.rfind("physical memory", 0) == 0;
  return MemoryBudget(bytes, physical ? "memory of this machine" : limit.source);
}

// Only text is lowered, so lowerSuffix must already be lower case: "A.NII.GZ" matches ".nii.gz".
// The comparison runs backwards from both ends, and the length test keeps it from running past the
// start of text.
bool endsWithIgnoringCase(const std::string& text, const std::string& lowerSuffix) {
  if (text.size() < lowerSuffix.size()) return false;
  return std::equal(lowerSuffix.rbegin(), lowerSuffix.rend(), text.rbegin(), [](char suffixChar, char textChar) {
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    return std::tolower(static_cast<unsigned char>(textChar)) == suffixChar;
  });
}

LabelVolume readLabelVolume(const std::string& path, const MemoryBudget& memoryBudget) {
  std::error_code error;
  // The overload taking an error code reports failure through the status instead of throwing a
  // filesystem_error.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) throw InputError("no such file");
  if (std::filesystem::is_directory(status)) throw InputError("is a folder, not a label volume file");
  // With an empty role the messages leave out the path.
  checkRegularFile(path, "");
  if (endsWithIgnoringCase(path, ".nrrd") || endsWithIgnoringCase(path, ".nhdr")) return readNrrd(path, memoryBudget);
  if (endsWithIgnoringCase(path, ".nii") || endsWithIgnoringCase(path, ".nii.gz")) return readNifti(path, memoryBudget);
  throw InputError("unknown extension (expected .nrrd, .nhdr, .nii or .nii.gz)");
}

// A non-empty role puts the role and the path in front of each message; an empty one leaves just
// the reason.
void checkRegularFile(const std::string& path, const std::string& role) {
  // Opened without blocking, so that a FIFO or a device is seen for what it is rather than read
  // from (forever, for a FIFO without a writer), and checked on the descriptor itself.
  const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const std::string what = role.empty() ? "" : role + " " + path + " ";
  if (descriptor < 0) {
    if (errno == EACCES) throw InputError(what + "cannot be read (permission denied)");
    if (errno == ENOENT) throw InputError(role.empty() ? "no such file" : what + "does not exist");
    throw InputError(what + "cannot be opened (" + std::strerror(errno) + ")");
  }
  struct stat status;
  const bool known = fstat(descriptor, &status) == 0;
  // Closed before any of the throws below, so no path leaks the descriptor; the tests that follow
  // need only the copied status.
  close(descriptor);
  if (!known) throw InputError(what + "cannot be read");
  if (S_ISDIR(status.st_mode)) throw InputError(what + "is a folder, not a label volume file");
  if (S_ISFIFO(status.st_mode)) throw InputError(what + "is a FIFO (named pipe), not a regular file");
  if (!S_ISREG(status.st_mode)) throw InputError(what + "is not a regular file (a device or a socket)");
  if (status.st_size == 0) throw InputError(what + "is empty");
}

// The order of the checks matters: signs first, so that the casts to unsigned are exact, then the
// axis limit that keeps the plane product in range, then overflow, and the budget last.
void checkVolumeSize(const std::array<int64_t, 3>& size, uint64_t sampleBytes, const MemoryBudget& memoryBudget) {
  for (int64_t n : size) {
    if (n <= 0) {
      throw InputError("size " + std::to_string(size[0]) + " x " + std::to_string(size[1]) + " x " +
                       std::to_string(size[2]) + " has a zero or negative axis");
    }
  }
  for (int64_t n : size) {
    if (n > std::numeric_limits<int32_t>::max()) {
      throw InputError("axis size " + std::to_string(n) + " is larger than 2147483647");
    }
  }
  const std::string sizeText =
      std::to_string(size[0]) + " x " + std::to_string(size[1]) + " x " + std::to_string(size[2]);
  // Each factor is below 2^31, so the product of two fits; the third is checked by division.
  const uint64_t plane = static_cast<uint64_t>(size[0]) * static_cast<uint64_t>(size[1]);
  const uint64_t perVoxel = estimatedBytesPerVoxel(sampleBytes);
  // Dividing instead of multiplying avoids the overflow being tested for. With 1-byte samples
  // perVoxel is 10 and limit about 1.8e18 voxels, so a plane of two maximal axes, about 4.6e18, is
  // refused even with a single slice.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() / perVoxel;
  if (plane > limit / static_cast<uint64_t>(size[2])) {
    throw InputError("size " + sizeText + " is too large for any machine");
  }
  const uint64_t bytes = plane * static_cast<uint64_t>(size[2]) * perVoxel;
  // A volume of 1000 x 1000 x 1000 with 2-byte samples counts as 11 bytes per voxel, or 11 GB.
  if (memoryBudget.bytes > 0 && bytes > memoryBudget.bytes) {
    std::ostringstream text;
    text.precision(3);
    text << "size " << sizeText << " needs about " << static_cast<double>(bytes) / 1e9 << " GB, more than the "
         << static_cast<double>(memoryBudget.bytes) / 1e9 << " GB of " << memoryBudget.source;
    throw InputError(text.str());
  }
}

namespace {

// Maps label values to material indices in order of first appearance; a one-entry cache makes
// runs of equal labels (the common case in segmentations) cost one comparison.
class LabelTable {
 public:
  // A new value takes the next free index; the search is linear, but its length is bounded by
  // kMaxLabels. The range check runs only for new values, since a recorded one has already passed
  // it.
  uint8_t indexOf(int64_t value) {
    // The test for empty is needed because lastValue starts at 0: without it a first label of 0
    // would return index 0 and never be recorded.
    if (!values.empty() && value == lastValue) return lastIndex;
    auto found = std::find(values.begin(), values.end(), value);
    if (found == values.end()) {
      if (values.size() == static_cast<std::size_t>(kMaxLabels)) {
        throw InputError("has more than " + std::to_string(kMaxLabels) + " distinct labels");
      }
      // Every mesh file stores the label as a 32-bit tag: a label beyond it could be meshed but
      // never written.
      if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        throw InputError("has a value too large for a label (" + std::to_string(value) +
                         "; labels must lie between -2147483648 and 2147483647, the 32-bit material tags of the "
                         "mesh files)");
      }
      values.push_back(value);
      // push_back may move the storage, so the iterator is taken afresh.
      found = values.end() - 1;
    }
    lastValue = value;
    // The index has to fit a byte, so kMaxLabels must not exceed 256.
    lastIndex = static_cast<uint8_t>(found - values.begin());
    return lastIndex;
  }
  const std::vector<int64_t>& seen() const { return values; }

 private:
  std::vector<int64_t> values;
  int64_t lastValue = 0;
  uint8_t lastIndex = 0;
};

// 2^63 as a double: doubles at or above it do not fit int64.
constexpr double kInt64Limit = 9223372036854775808.0;

// Finiteness is tested first because infinity equals its own floor and NaN would be reported as
// fractional.
int64_t wholeLabel(double value) {
  if (!std::isfinite(value)) throw InputError("has a non-finite value (" + formatValue(value) + ")");
  if (value != std::floor(value))
    throw InputError("has fractional values (e.g. " + formatValue(value) + "), not labels");
  // The bounds differ because -2^63 fits int64 and 2^63 does not. Converting an out-of-range
  // double is undefined, so this must come before the cast.
  if (value >= kInt64Limit || value < -kInt64Limit) {
    throw InputError("has a value too large for a label (" + formatValue(value) + ")");
  }
  return static_cast<int64_t>(value);
}

// Scaled samples go through double and must come out whole: slope 2 and intercept -1 turn sample 3
// into label 5. Unscaled integers skip double, so 64-bit values above 2^53 stay exact.
template <typename T>
void collectTyped(const T* samples, const SampleScaling& scaling, LabelTable& table, uint8_t* materials,
                  std::size_t count) {
  for (std::size_t v = 0; v < count; ++v) {
    const T sample = samples[v];
    int64_t label;
    if constexpr (std::is_floating_point_v<T>) {
      label = wholeLabel(scaling.scaled ? scaling.slope * static_cast<double>(sample) + scaling.intercept
                                        : static_cast<double>(sample));
    } else {
      if (scaling.scaled) {
        label = wholeLabel(scaling.slope * static_cast<double>(sample) + scaling.intercept);
      } else if constexpr (std::is_same_v<T, uint64_t>) {
        if (sample > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          throw InputError("has a value too large for a label (" + std::to_string(sample) + ")");
        }
        label = static_cast<int64_t>(sample);
      } else {
        label = static_cast<int64_t>(sample);
      }
    }
    materials[v] = table.indexOf(label);
  }
}

}  // namespace

// Works in two passes: the first writes indices in order of first appearance and finds the labels,
// the second renumbers them in place and counts. The samples must hold voxelCount() values of the
// given type. A bad value throws midway and leaves the volume partly filled.
void collectLabels(const void* samples, SampleType type, const SampleScaling& scaling, LabelVolume& volume) {
  const std::size_t count = static_cast<std::size_t>(volume.voxelCount());
  volume.materialOf.assign(count, 0);
  uint8_t* materials = volume.materialOf.data();
  LabelTable table;
  switch (type) {
    case SampleType::Int8:
      collectTyped(static_cast<const int8_t*>(samples), scaling, table, materials, count);
      break;
    case SampleType::UInt8:
      collectTyped(static_cast<const uint8_t*>(samples), scaling, table, materials, count);
      break;
    case SampleType::Int16:
      collectTyped(static_cast<const int16_t*>(samples), scaling, table, materials, count);
      break;
    case SampleType::UInt16:
      collectTyped(static_cast<const uint16_t*>(samples), scaling, table, materials, count);
      break;
    case SampleType::Int32:
      collectTyped(static_cast<const int32_t*>(samples), scaling, table, materials, count);
      break;
    case SampleType::UInt32:
      collectTyped(static_cast<const uint32_t*>(samples), scaling, table, materials, count);
      break;
    case SampleType::Int64:
      collectTyped(static_cast<const int64_t*>(samples), scaling, table, materials, count);
      break;
    case SampleType::UInt64:
      collectTyped(static_cast<const uint64_t*>(samples), scaling, table, materials, count);
      break;
    case SampleType::Float32:
      collectTyped(static_cast<const float*>(samples), scaling, table, materials, count);
      break;
    case SampleType::Float64:
      collectTyped(static_cast<const double*>(samples), scaling, table, materials, count);
      break;
  }
  // Renumber materials so that their indices follow the ascending label values.
  const std::vector<int64_t>& seen = table.seen();
  std::vector<std::size_t> order(seen.size());
  for (std::size_t m = 0; m < order.size(); ++m) order[m] = m;
  // Sorts indices, not values, so that each rank still leads back to its old index. Labels seen as
  // 7, 0, 3 give order 1, 2, 0, so old index 0 becomes 2, 1 becomes 0 and 2 becomes 1, and
  // labelValues is 0, 3, 7.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return seen[a] < seen[b]; });
  std::array<uint8_t, 256> renumbered{};
  volume.labelValues.resize(seen.size());
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    renumbered[order[rank]] = static_cast<uint8_t>(rank);
    volume.labelValues[rank] = seen[order[rank]];
  }
  volume.voxelCounts.assign(seen.size(), 0);
  // Each voxel is replaced once, from old index to new; a second run would scramble the indices.
  // The count uses the new index, so voxelCounts lines up with labelValues.
  for (uint8_t& m : volume.materialOf) {
    m = renumbered[m];
    ++volume.voxelCounts[m];
  }
}

// Run this before toWorld, which divides by the spacing. Mirrored axes pass, as only the size of
// the determinant is tested.
void checkGeometry(const LabelVolume& volume) {
  const auto finite = [](const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); };
  if (!finite(volume.origin)) throw InputError("has a non-finite origin");
  for (int a = 0; a < 3; ++a) {
    if (!finite(volume.directions[a])) {
      throw InputError("has a non-finite voxel direction or spacing along axis " + std::to_string(a));
    }
    if (volume.directions[a].length() == 0)
      throw InputError("has a zero voxel spacing along axis " + std::to_string(a));
  }
  const std::array<double, 3> s = volume.spacing();
  // The directions must span space; compare the determinant with the product of the lengths.
  if (!(std::fabs(determinant(volume.directions)) > 1e-9 * s[0] * s[1] * s[2])) {
    throw InputError("has voxel directions that do not span 3-D space");
  }
}

}  // namespace detail
}  // namespace Quarvel
