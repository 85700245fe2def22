// Fast marching with lazy deletion over a VoxelMesh, second-order upwind where it is safe.
#include "sizing/FastMarching.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <vector>

namespace {

// Scratch bits of a voxel's flag byte while a march runs; both are clear when it returns.
constexpr std::uint8_t kSourceBit = 2;   // the voxel is in the source list
constexpr std::uint8_t kPendingBit = 4;  // queued and not yet known; its value slot holds its best entry

// A queue entry: the voxel's coordinates packed x, y, z from the high bits down, so comparing keys
// orders voxels as the x-major layout does.
struct Entry {
  double value;
  std::uint64_t key;
};

// Numbers first, smallest first, NaN behind every number; equal values go in voxel order, so the
// result never depends on the heap's internal arrangement.
inline bool isBefore(const Entry& a, const Entry& b) {
  if (a.value < b.value) return true;
  if (a.value > b.value) return false;
  if (a.value == b.value) return a.key < b.key;
  const bool aIsNan = std::isnan(a.value);
  const bool bIsNan = std::isnan(b.value);
  if (aIsNan != bIsNan) return bIsNan;
  return a.key < b.key;
}

struct ComesLater {
  bool operator()(const Entry& a, const Entry& b) const { return isBefore(b, a); }
};

int bitsFor(int count) {
  int bits = 0;
  while (bits < 31 && (static_cast<std::uint64_t>(1) << bits) < static_cast<std::uint64_t>(count)) ++bits;
  return bits;
}

class Marcher {
 public:
  Marcher(VoxelMesh& grid, double speed)
      : values(grid.valueData()),
        flags(grid.flagData()),
        inverseSpeedSquared(-1.0 / (speed * speed)) {
    size[0] = grid.sizeX();
    size[1] = grid.sizeY();
    size[2] = grid.sizeZ();
    stride[2] = 1;
    stride[1] = size[2];
    stride[0] = static_cast<std::ptrdiff_t>(size[1]) * size[2];
    bitsZ = bitsFor(size[2]);
    bitsY = bitsFor(size[1]);
  }

  void run(const VoxelList& sources);

 private:
  std::uint64_t keyOf(const int c[3]) const {
    return (static_cast<std::uint64_t>(c[0]) << (bitsY + bitsZ)) | (static_cast<std::uint64_t>(c[1]) << bitsZ) |
           static_cast<std::uint64_t>(c[2]);
  }
  void decode(std::uint64_t key, int c[3]) const {
    c[2] = static_cast<int>(key & ((static_cast<std::uint64_t>(1) << bitsZ) - 1));
    c[1] = static_cast<int>((key >> bitsZ) & ((static_cast<std::uint64_t>(1) << bitsY) - 1));
    c[0] = static_cast<int>(key >> (bitsY + bitsZ));
  }
  std::ptrdiff_t indexOf(const int c[3]) const { return c[0] * stride[0] + c[1] * stride[1] + c[2]; }
  bool isKnown(std::ptrdiff_t index) const { return (flags[index] & VoxelMesh::kKnownBit) != 0; }

  void push(const int c[3], std::ptrdiff_t index, double value);
  double tentativeValue(const int c[3], std::ptrdiff_t index, bool allowSecondOrder) const;
  double updateValue(const int c[3], std::ptrdiff_t index) const;

  double* values;
  std::uint8_t* flags;
  double inverseSpeedSquared;  // C starts at -1 / speed^2
  int size[3];
  std::ptrdiff_t stride[3];
  int bitsZ;
  int bitsY;
  std::vector<Entry> heap;
};

// An entry that cannot come before the voxel's best queued entry would never be the one that
// finalises it, so it is not queued at all; the value slot of a pending voxel holds that best.
void Marcher::push(const int c[3], std::ptrdiff_t index, double value) {
  std::uint8_t& flag = flags[index];
  const std::uint64_t key = keyOf(c);
  if (flag & kPendingBit) {
    if (!isBefore(Entry{value, key}, Entry{values[index], key})) return;
  } else {
    flag |= kPendingBit;
  }
  values[index] = value;
  heap.push_back(Entry{value, key});
  std::push_heap(heap.begin(), heap.end(), ComesLater());
}

// The upwind quadratic A T^2 + B T + C = 0 over the known face neighbours; its larger root.
double Marcher::tentativeValue(const int c[3], std::ptrdiff_t index, bool allowSecondOrder) const {
  double a = 0.0;
  double b = 0.0;
  double cTerm = inverseSpeedSquared;
  for (int axis = 0; axis < 3; ++axis) {
    const int position = c[axis];
    const std::ptrdiff_t step = stride[axis];
    const bool plusUsable = position + 1 < size[axis] && isKnown(index + step);
    const bool minusUsable = position - 1 >= 0 && isKnown(index - step);
    if (!plusUsable && !minusUsable) continue;
    // Equal values take the minus side.
    const bool takePlus = plusUsable && (!minusUsable || values[index - step] > values[index + step]);
    const std::ptrdiff_t offset = takePlus ? step : -step;
    const double first = values[index + offset];
    if (allowSecondOrder) {
      const bool secondInside = takePlus ? position + 2 < size[axis] : position - 2 >= 0;
      if (secondInside && isKnown(index + 2 * offset) && !(flags[index + offset] & kSourceBit)) {
        const double second = values[index + 2 * offset];
        if (second < first) {
          // ((3T - 4 T1 + T2) / 2)^2 = 2.25 (T - U)^2 with U = (4 T1 - T2) / 3.
          const double u = (4.0 * first - second) / 3.0;
          a += 2.25;
          b += -4.5 * u;
          cTerm += 2.25 * u * u;
          continue;
        }
      }
    }
    a += 1.0;
    b += -2.0 * first;
    cTerm += first * first;
  }
  return (-b + std::sqrt(b * b - 4.0 * a * cTerm)) / (2.0 * a);
}

double Marcher::updateValue(const int c[3], std::ptrdiff_t index) const {
  double value = tentativeValue(c, index, true);
  if (std::isnan(value)) value = tentativeValue(c, index, false);
  if (std::isnan(value)) std::cout << "Problem with proceed\n";
  return value;
}

void Marcher::run(const VoxelList& sources) {
  for (const VoxelTriple& source : sources) {
    const int c[3] = {source.x, source.y, source.z};
    flags[indexOf(c)] |= kSourceBit;
  }
  heap.reserve(sources.size() * 2 + 64);
  for (const VoxelTriple& source : sources) {
    const int c[3] = {source.x, source.y, source.z};
    const std::ptrdiff_t index = indexOf(c);
    push(c, index, values[index]);
  }

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), ComesLater());
    const Entry front = heap.back();
    heap.pop_back();
    int c[3];
    decode(front.key, c);
    const std::ptrdiff_t index = indexOf(c);
    if (isKnown(index)) continue;
    flags[index] = static_cast<std::uint8_t>((flags[index] | VoxelMesh::kKnownBit) & ~kPendingBit);
    values[index] = front.value;

    // Neighbour order: -x, +x, -y, +y, -z, +z.
    for (int axis = 0; axis < 3; ++axis) {
      for (int direction = -1; direction <= 1; direction += 2) {
        int n[3] = {c[0], c[1], c[2]};
        n[axis] += direction;
        if (n[axis] < 0 || n[axis] >= size[axis]) continue;
        const std::ptrdiff_t neighbour = index + direction * stride[axis];
        if (isKnown(neighbour)) continue;
        push(n, neighbour, updateValue(n, neighbour));
      }
    }
  }

  for (const VoxelTriple& source : sources) {
    const int c[3] = {source.x, source.y, source.z};
    flags[indexOf(c)] &= static_cast<std::uint8_t>(~kSourceBit);
  }
}

}  // namespace

void fastMarch(VoxelMesh& grid, const VoxelList& sources, double speed) {
  std::fill(grid.flagData(), grid.flagData() + grid.voxelCount(), static_cast<std::uint8_t>(0));
  if (sources.empty() || grid.voxelCount() == 0) return;
  Marcher marcher(grid, speed);
  marcher.run(sources);
}
