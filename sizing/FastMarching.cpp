// Fast marching over a VoxelMesh: a heap with one entry per pending voxel, second-order upwind
// differences where they are safe.
#include "sizing/FastMarching.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

namespace {

// Scratch bit of a voxel's flag byte while a march runs; it is clear when the march returns.
constexpr std::uint8_t kPendingBit = 4;  // queued and not yet known

// One bit per voxel, at the voxel's linear index. The updates test the known marks of a
// neighbourhood many times over; as bits they stay in a cache the flag bytes overflow.
class VoxelBits {
 public:
  explicit VoxelBits(std::size_t count) : words((count + 63) / 64, 0) {}
  template <typename Index>
  bool test(Index index) const {
    return ((words[static_cast<std::size_t>(index >> 6)] >> (index & 63)) & 1u) != 0;
  }
  template <typename Index>
  void set(Index index) {
    words[static_cast<std::size_t>(index >> 6)] |= std::uint64_t{1} << (index & 63);
  }

 private:
  std::vector<std::uint64_t> words;
};

// Children per heap node: half the levels of a binary heap, and fewer entries moved per removal.
constexpr std::size_t kArity = 4;

// A queue entry: a tentative value and the voxel's linear index (x-major, as in VoxelMesh).
template <typename Index>
struct Entry {
  double value;
  Index index;
};

// Numbers first, smallest first, NaN behind every number; equal values go in voxel order, so the
// result never depends on the heap's internal arrangement. Written without short-circuits: the
// outcome is unpredictable, and a mispredicted branch per heap level costs more than the tests.
template <typename Index>
inline bool isBefore(const Entry<Index>& a, const Entry<Index>& b) {
  const bool aIsNan = a.value != a.value;
  const bool bIsNan = b.value != b.value;
  const bool sameRank = (a.value == b.value) | (aIsNan & bIsNan);
  return (a.value < b.value) | (sameRank & (a.index < b.index)) | (bIsNan & !aIsNan);
}

// The marching proper. The queue is a min-heap holding each pending voxel once: a new tentative
// value replaces a voxel's entry when it comes first and is dropped otherwise. That finalises the
// voxels in exactly the order, and with exactly the values, of a queue that keeps every entry and
// skips the stale ones (lazy deletion), in a third of the heap operations. A pending voxel's value
// slot holds its heap position: updates read known voxels only, and the slot gets the final value
// when the voxel is finalised.
template <typename Index>
class Marcher {
 public:
  Marcher(VoxelMesh& grid, double speed)
      : values(grid.valueData()),
        flags(grid.flagData()),
        inverseSpeedSquared(-1.0 / (speed * speed)),
        known(grid.voxelCount()),
        isSource(grid.voxelCount()) {
    size[0] = grid.sizeX();
    size[1] = grid.sizeY();
    size[2] = grid.sizeZ();
    stride[2] = 1;
    stride[1] = static_cast<Index>(size[2]);
    stride[0] = static_cast<Index>(size[1]) * static_cast<Index>(size[2]);
  }

  void run(const VoxelList& sources);

 private:
  using Item = Entry<Index>;

  bool isInside(const VoxelTriple& v) const {
    return v.x >= 0 && v.x < size[0] && v.y >= 0 && v.y < size[1] && v.z >= 0 && v.z < size[2];
  }
  Index indexOf(const VoxelTriple& v) const {
    return static_cast<Index>(v.x) * stride[0] + static_cast<Index>(v.y) * stride[1] + static_cast<Index>(v.z);
  }
  bool isKnown(Index index) const { return known.test(index); }

  std::size_t heapPosition(Index index) const {
    std::size_t position = 0;
    std::memcpy(&position, &values[index], sizeof position);
    return position;
  }
  void place(std::size_t position, const Item& item) {
    heap[position] = item;
    std::memcpy(&values[item.index], &position, sizeof position);
  }
  void siftUp(std::size_t position, const Item& item);
  void siftDown(const Item& item);
  Item popFront();

  void offer(Index index, double value);
  template <bool kAllowSecondOrder>
  double tentativeValue(const int c[3], Index index) const;
  double updateValue(const int c[3], Index index) const;

  double* values;
  std::uint8_t* flags;
  double inverseSpeedSquared;  // C starts at -1 / speed^2
  int size[3];
  Index stride[3];
  VoxelBits known;     // mirrors the known bit of the flag bytes
  VoxelBits isSource;  // the voxels of the source list
  std::vector<Item> heap;
};

static_assert(sizeof(std::size_t) == sizeof(double), "a heap position must fit a value slot");

template <typename Index>
inline void Marcher<Index>::siftUp(std::size_t position, const Item& item) {
  while (position > 0) {
    const std::size_t parent = (position - 1) / kArity;
    if (!isBefore(item, heap[parent])) break;
    place(position, heap[parent]);
    position = parent;
  }
  place(position, item);
}

// The hole at the root goes down to a leaf along the smallest children without testing the item,
// which came from the bottom and usually belongs there; then the item rises to its place.
template <typename Index>
inline void Marcher<Index>::siftDown(const Item& item) {
  const std::size_t count = heap.size();
  std::size_t position = 0;
  for (;;) {
    const std::size_t first = kArity * position + 1;
    if (first >= count) break;
    std::size_t best = first;
    if (first + kArity <= count) {
      // Smallest of four, as a two-round tournament.
      const Item* child = &heap[first];
      const std::size_t left = static_cast<std::size_t>(isBefore(child[1], child[0]));
      const std::size_t right = 2 + static_cast<std::size_t>(isBefore(child[3], child[2]));
      best = first + (isBefore(child[right], child[left]) ? right : left);
    } else {
      for (std::size_t other = first + 1; other < count; ++other) {
        if (isBefore(heap[other], heap[best])) best = other;
      }
    }
    place(position, heap[best]);
    position = best;
  }
  siftUp(position, item);
}

template <typename Index>
inline Entry<Index> Marcher<Index>::popFront() {
  const Item front = heap.front();
  const Item last = heap.back();
  heap.pop_back();
  if (!heap.empty()) siftDown(last);
  return front;
}

template <typename Index>
inline void Marcher<Index>::offer(Index index, double value) {
  std::uint8_t& flag = flags[index];
  if (flag & kPendingBit) {
    const std::size_t position = heapPosition(index);
    const Item item{value, index};
    if (isBefore(item, heap[position])) siftUp(position, item);
    return;
  }
  flag |= kPendingBit;
  const Item item{value, index};
  heap.push_back(item);
  siftUp(heap.size() - 1, item);
}

// The upwind quadratic A T^2 + B T + C = 0 over the known face neighbours; its larger root.
template <typename Index>
template <bool kAllowSecondOrder>
inline double Marcher<Index>::tentativeValue(const int c[3], Index index) const {
  double a = 0.0;
  double b = 0.0;
  double cTerm = inverseSpeedSquared;
  for (int axis = 0; axis < 3; ++axis) {
    const int position = c[axis];
    const Index step = stride[axis];
    const bool plusUsable = position + 1 < size[axis] && isKnown(index + step);
    const bool minusUsable = position > 0 && isKnown(index - step);
    if (!plusUsable && !minusUsable) continue;
    // Equal values take the minus side.
    const bool takePlus = plusUsable && (!minusUsable || values[index - step] > values[index + step]);
    const Index near = takePlus ? index + step : index - step;
    const double first = values[near];
    if (kAllowSecondOrder) {
      const bool secondInside = takePlus ? position + 2 < size[axis] : position >= 2;
      if (secondInside) {
        const Index far = takePlus ? near + step : near - step;
        if (isKnown(far) && !isSource.test(near)) {
          const double second = values[far];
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
    }
    a += 1.0;
    b += -2.0 * first;
    cTerm += first * first;
  }
  return (-b + std::sqrt(b * b - 4.0 * a * cTerm)) / (2.0 * a);
}

template <typename Index>
inline double Marcher<Index>::updateValue(const int c[3], Index index) const {
  double value = tentativeValue<true>(c, index);
  if (value != value) {
    value = tentativeValue<false>(c, index);
    if (value != value) std::cout << "Problem with proceed\n";
  }
  return value;
}

template <typename Index>
void Marcher<Index>::run(const VoxelList& sources) {
  // Read every starting value before the first offer turns a value slot into a heap position.
  std::vector<Item> starts;
  starts.reserve(sources.size());
  for (const VoxelTriple& source : sources) {
    // A source outside the grid has no voxel to start from; it is ignored rather than written past
    // the grid's end.
    if (!isInside(source)) continue;
    const Index index = indexOf(source);
    isSource.set(index);
    starts.push_back(Item{values[index], index});
  }
  heap.reserve(starts.size() + 1024);
  for (const Item& start : starts) offer(start.index, start.value);

  while (!heap.empty()) {
    const Item front = popFront();
    const Index index = front.index;
    flags[index] = static_cast<std::uint8_t>((flags[index] | VoxelMesh::kKnownBit) & ~kPendingBit);
    known.set(index);
    values[index] = front.value;
    const Index x = index / stride[0];
    const Index rest = index - x * stride[0];
    const Index y = rest / stride[1];
    const int c[3] = {static_cast<int>(x), static_cast<int>(y), static_cast<int>(rest - y * stride[1])};

    // Neighbour order: -x, +x, -y, +y, -z, +z.
    for (int axis = 0; axis < 3; ++axis) {
      const Index step = stride[axis];
      if (c[axis] > 0 && !isKnown(index - step)) {
        int n[3] = {c[0], c[1], c[2]};
        --n[axis];
        offer(index - step, updateValue(n, index - step));
      }
      if (c[axis] + 1 < size[axis] && !isKnown(index + step)) {
        int n[3] = {c[0], c[1], c[2]};
        ++n[axis];
        offer(index + step, updateValue(n, index + step));
      }
    }
  }
}

}  // namespace

void fastMarch(VoxelMesh& grid, const VoxelList& sources, double speed) {
  std::fill(grid.flagData(), grid.flagData() + grid.voxelCount(), static_cast<std::uint8_t>(0));
  if (sources.empty() || grid.voxelCount() == 0) return;
  // 32-bit index arithmetic whenever the grid allows it.
  if (grid.voxelCount() <= std::numeric_limits<std::uint32_t>::max()) {
    Marcher<std::uint32_t> marcher(grid, speed);
    marcher.run(sources);
  } else {
    Marcher<std::uint64_t> marcher(grid, speed);
    marcher.run(sources);
  }
}
