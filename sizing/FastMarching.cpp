// Fast marching over a VoxelMesh: a binary heap with one entry per pending voxel, second-order
// upwind differences where they are safe.
#include "sizing/FastMarching.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

namespace {

// Scratch bits of a voxel's flag byte while a march runs; both are clear when it returns.
constexpr std::uint8_t kSourceBit = 2;   // the voxel is in the source list
constexpr std::uint8_t kPendingBit = 4;  // queued and not yet known

// A queue entry: a tentative value and the voxel's linear index (x-major, as in VoxelMesh).
struct Entry {
  double value;
  std::uint64_t index;
};

// A pending voxel's value slot stores its heap position.
static_assert(sizeof(std::size_t) == sizeof(double), "a heap position must fit a value slot");

// Numbers first, smallest first, NaN behind every number; equal values go in voxel order, so the
// result never depends on the heap's internal arrangement. Written without short-circuits: the
// outcome is unpredictable, and a mispredicted branch per heap level costs more than the tests.
inline bool isBefore(const Entry& a, const Entry& b) {
  const bool aIsNan = a.value != a.value;
  const bool bIsNan = b.value != b.value;
  const bool sameRank = (a.value == b.value) | (aIsNan & bIsNan);
  return (a.value < b.value) | (sameRank & (a.index < b.index)) | (bIsNan & !aIsNan);
}

// The marching proper. The queue is a binary min-heap holding each pending voxel once: a new
// tentative value replaces a voxel's entry when it comes first and is dropped otherwise. That
// finalises the voxels in exactly the order, and with exactly the values, of a queue that keeps
// every entry and skips the stale ones (lazy deletion), in a third of the heap operations. A
// pending voxel's value slot holds its heap position: updates read known voxels only, and the
// slot gets the final value when the voxel is finalised.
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
  }

  void run(const VoxelList& sources);

 private:
  std::ptrdiff_t indexOf(const VoxelTriple& v) const { return v.x * stride[0] + v.y * stride[1] + v.z; }
  bool isKnown(std::ptrdiff_t index) const { return (flags[index] & VoxelMesh::kKnownBit) != 0; }

  std::size_t heapPosition(std::uint64_t index) const {
    std::size_t position = 0;
    std::memcpy(&position, &values[index], sizeof position);
    return position;
  }
  void place(std::size_t position, const Entry& entry) {
    heap[position] = entry;
    std::memcpy(&values[entry.index], &position, sizeof position);
  }
  void siftUp(std::size_t position, const Entry& entry);
  void siftDown(std::size_t position, const Entry& entry);
  Entry popFront();

  void push(std::ptrdiff_t index, double value);
  double tentativeValue(const int c[3], std::ptrdiff_t index, bool allowSecondOrder) const;
  double updateValue(const int c[3], std::ptrdiff_t index) const;

  double* values;
  std::uint8_t* flags;
  double inverseSpeedSquared;  // C starts at -1 / speed^2
  int size[3];
  std::ptrdiff_t stride[3];
  std::vector<Entry> heap;
};

void Marcher::siftUp(std::size_t position, const Entry& entry) {
  while (position > 0) {
    const std::size_t parent = (position - 1) / 2;
    if (!isBefore(entry, heap[parent])) break;
    place(position, heap[parent]);
    position = parent;
  }
  place(position, entry);
}

// The hole goes down to a leaf along the smaller children without testing the entry, which came
// from the bottom and usually belongs there; then the entry rises to its place.
void Marcher::siftDown(std::size_t position, const Entry& entry) {
  const std::size_t count = heap.size();
  for (;;) {
    std::size_t child = 2 * position + 1;
    if (child >= count) break;
    if (child + 1 < count) child += static_cast<std::size_t>(isBefore(heap[child + 1], heap[child]));
    place(position, heap[child]);
    position = child;
  }
  siftUp(position, entry);
}

Entry Marcher::popFront() {
  const Entry front = heap.front();
  const Entry last = heap.back();
  heap.pop_back();
  if (!heap.empty()) siftDown(0, last);
  return front;
}

void Marcher::push(std::ptrdiff_t index, double value) {
  std::uint8_t& flag = flags[index];
  const Entry entry{value, static_cast<std::uint64_t>(index)};
  if (flag & kPendingBit) {
    const std::size_t position = heapPosition(entry.index);
    if (isBefore(entry, heap[position])) siftUp(position, entry);
    return;
  }
  flag |= kPendingBit;
  heap.push_back(entry);
  siftUp(heap.size() - 1, entry);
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
  // Read every starting value before the first push turns a value slot into a heap position.
  std::vector<Entry> starts;
  starts.reserve(sources.size());
  for (const VoxelTriple& source : sources) {
    // A source outside the grid has no voxel to start from; it is ignored rather than written past
    // the grid's end.
    if (source.x < 0 || source.x >= size[0] || source.y < 0 || source.y >= size[1] || source.z < 0 ||
        source.z >= size[2]) {
      continue;
    }
    const std::ptrdiff_t index = indexOf(source);
    flags[index] |= kSourceBit;
    starts.push_back(Entry{values[index], static_cast<std::uint64_t>(index)});
  }
  heap.reserve(sources.size() + 64);
  for (const Entry& start : starts) push(static_cast<std::ptrdiff_t>(start.index), start.value);

  while (!heap.empty()) {
    const Entry front = popFront();
    const std::ptrdiff_t index = static_cast<std::ptrdiff_t>(front.index);
    flags[index] = static_cast<std::uint8_t>((flags[index] | VoxelMesh::kKnownBit) & ~kPendingBit);
    values[index] = front.value;
    const int c[3] = {static_cast<int>(index / stride[0]), static_cast<int>(index % stride[0] / stride[1]),
                      static_cast<int>(index % stride[1])};

    // Neighbour order: -x, +x, -y, +y, -z, +z.
    for (int axis = 0; axis < 3; ++axis) {
      for (int direction = -1; direction <= 1; direction += 2) {
        int n[3] = {c[0], c[1], c[2]};
        n[axis] += direction;
        if (n[axis] < 0 || n[axis] >= size[axis]) continue;
        const std::ptrdiff_t neighbour = index + direction * stride[axis];
        if (isKnown(neighbour)) continue;
        push(neighbour, updateValue(n, neighbour));
      }
    }
  }

  for (const Entry& start : starts) flags[start.index] &= static_cast<std::uint8_t>(~kSourceBit);
}

}  // namespace

void fastMarch(VoxelMesh& grid, const VoxelList& sources, double speed) {
  std::fill(grid.flagData(), grid.flagData() + grid.voxelCount(), static_cast<std::uint8_t>(0));
  if (sources.empty() || grid.voxelCount() == 0) return;
  Marcher marcher(grid, speed);
  marcher.run(sources);
}
