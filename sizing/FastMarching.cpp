// Fast marching over a VoxelMesh: a bucketed front queue of compact (order key, voxel index)
// entries with lazy deletion, second-order upwind differences where they are safe.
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

// A queue entry in one integer: the order key of its value in the high half, the voxel's linear
// index in the low half, so that one unsigned comparison ranks entries by value and equal values
// by voxel index, the tie rule that makes the order independent of the queue's arrangement.
__extension__ typedef unsigned __int128 Entry;

// Unsigned integers that compare like the values: both zeros rank equal, and every NaN ranks
// behind every number (a NaN compares neither smaller nor larger, so it must go somewhere fixed).
inline std::uint64_t orderKey(double value) {
  if (value != value) return ~std::uint64_t{0};
  if (value == 0.0) return std::uint64_t{1} << 63;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

inline double valueOfKey(std::uint64_t key) {
  const std::uint64_t bits = (key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key;
  double value = 0.0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline std::uint64_t keyOf(Entry entry) { return static_cast<std::uint64_t>(entry >> 64); }
inline std::uint64_t voxelOf(Entry entry) { return static_cast<std::uint64_t>(entry); }
inline bool isBefore(Entry a, Entry b) { return a < b; }

// Min-heap helpers on a zero-based array.
void heapPush(std::vector<Entry>& heap, Entry entry) {
  std::size_t position = heap.size();
  heap.push_back(entry);
  while (position > 0) {
    const std::size_t parent = (position - 1) / 2;
    if (!isBefore(entry, heap[parent])) break;
    heap[position] = heap[parent];
    position = parent;
  }
  heap[position] = entry;
}

// The hole goes down to a leaf along the smaller children without testing the last entry, which
// came from the bottom and usually belongs there; then that entry rises to its place.
Entry heapPop(std::vector<Entry>& heap) {
  const Entry front = heap.front();
  const Entry last = heap.back();
  heap.pop_back();
  const std::size_t count = heap.size();
  if (count == 0) return front;
  std::size_t position = 0;
  for (;;) {
    std::size_t child = 2 * position + 1;
    if (child + 1 < count) {
      child += static_cast<std::size_t>(isBefore(heap[child + 1], heap[child]));
    } else if (child >= count) {
      break;
    }
    heap[position] = heap[child];
    position = child;
  }
  while (position > 0) {
    const std::size_t parent = (position - 1) / 2;
    if (!isBefore(last, heap[parent])) break;
    heap[position] = heap[parent];
    position = parent;
  }
  heap[position] = last;
  return front;
}

// A priority queue for the marching front that pops entries in exactly the order of one binary
// heap over all of them. The values a march queues cluster just above the last one popped, so
// entries are binned by value into buckets of a fixed width: the current bucket is sorted once
// and read in order, the later buckets are plain lists that are only appended to, and an entry
// that falls into or below the current bucket (a tentative value can come out below the value
// just finalised) goes to a small side heap. Values too far ahead for the ring of buckets,
// and NaN, wait in an overflow heap and move into the ring as it advances.
//
// Invariant: every entry of the current bucket and the side heap has a bucket number at most
// `current`, every ringed entry one in (current, current + kRing), every overflow entry one at
// least current + kRing; bucket numbers never decrease with the value, so the smallest entry is
// always in the current bucket or the side heap. Bucket numbers lie in [-kBeyond, kBeyond], so
// current + kRing never overflows.
class FrontQueue {
 public:
  // The grid's values and flags tell which entries have gone stale (see refill).
  // The strides of the grid's x and y axes serve only to fetch neighbourhoods ahead.
  FrontQueue(double bucketWidth, const double* gridValues, const std::uint8_t* gridFlags, std::ptrdiff_t xStride,
             std::ptrdiff_t yStride)
      : inverseWidth(1.0 / bucketWidth),
        values(gridValues),
        flags(gridFlags),
        planeStride(xStride),
        rowStride(yStride),
        ring(kRing) {}

  // Places the ring at the smallest of the values about to be pushed.
  void start(double smallestValue) {
    const std::int64_t first = bucketOf(smallestValue);
    current = first == kBeyond ? kBeyond : first - 1;
  }

  void push(Entry entry) {
    const std::int64_t bucket = bucketOf(valueOfKey(keyOf(entry)));
    if (bucket <= current) {
      heapPush(side, entry);
    } else if (bucket < current + kRing) {
      ring[static_cast<std::size_t>(bucket) & (kRing - 1)].push_back(entry);
      ++ringed;
    } else {
      heapPush(overflow, entry);
    }
  }

  // Takes the smallest entry; false when the queue is empty.
  bool pop(Entry& entry) {
    for (;;) {
      if (next < sorted.size()) {
        if (!side.empty() && isBefore(side.front(), sorted[next])) {
          entry = heapPop(side);
        } else {
          entry = sorted[next++];
          // The bucket tells which voxels come next: their neighbourhoods are fetched ahead, as
          // the planes above and below lie far apart in memory.
          if (next + kPrefetchAhead < sorted.size()) prefetchAround(voxelOf(sorted[next + kPrefetchAhead]));
        }
        return true;
      }
      if (!side.empty()) {
        entry = heapPop(side);
        return true;
      }
      if (!refill()) return false;
    }
  }

 private:
  // How many entries ahead of the front the neighbourhood of a voxel is fetched.
  static constexpr std::size_t kPrefetchAhead = 6;

  void prefetchAround(std::uint64_t index) const {
    // Addresses are formed as integers: a neighbour past the grid's edge is fetched harmlessly
    // but never pointed at.
    const auto valueAddress = reinterpret_cast<std::uintptr_t>(values + index);
    const auto flagAddress = reinterpret_cast<std::uintptr_t>(flags + index);
    __builtin_prefetch(reinterpret_cast<const void*>(valueAddress));
    __builtin_prefetch(reinterpret_cast<const void*>(flagAddress));
    for (const std::ptrdiff_t step : {planeStride, rowStride}) {
      const auto valueStep = static_cast<std::uintptr_t>(step) * sizeof(double);
      const auto flagStep = static_cast<std::uintptr_t>(step);
      __builtin_prefetch(reinterpret_cast<const void*>(valueAddress - valueStep));
      __builtin_prefetch(reinterpret_cast<const void*>(valueAddress + valueStep));
      __builtin_prefetch(reinterpret_cast<const void*>(flagAddress - flagStep));
      __builtin_prefetch(reinterpret_cast<const void*>(flagAddress + flagStep));
    }
  }

  // A power of two; wide enough that the values of a typical march (voxel units, 1/16 step
  // bins) stay in the ring: the overflow heap is slower.
  static constexpr std::int64_t kRing = std::int64_t{1} << 16;
  // The bucket number of NaN, of infinities and of values too large to number.
  static constexpr std::int64_t kBeyond = std::int64_t{1} << 62;

  std::int64_t bucketOf(double value) const {
    const double scaled = value * inverseWidth;
    if (!(scaled < 0x1p61)) return kBeyond;
    if (scaled < -0x1p61) return -kBeyond;
    return static_cast<std::int64_t>(std::floor(scaled));
  }

  // Makes the next bucket current once the current one and the side heap are used up.
  bool refill() {
    sorted.clear();
    next = 0;
    for (;;) {
      if (ringed == 0) {
        if (!side.empty()) return true;
        if (overflow.empty()) return false;
        const std::int64_t first = bucketOf(valueOfKey(keyOf(overflow.front())));
        if (first == kBeyond) {
          // Only NaN and unnumbered values are left: one heap for them and all that follows.
          current = kBeyond;
          side.swap(overflow);
          return true;
        }
        current = first - 1;
      }
      ++current;
      while (!overflow.empty() && bucketOf(valueOfKey(keyOf(overflow.front()))) < current + kRing) {
        push(heapPop(overflow));
      }
      std::vector<Entry>& bucket = ring[static_cast<std::size_t>(current) & (kRing - 1)];
      if (!bucket.empty()) {
        ringed -= bucket.size();
        sorted.swap(bucket);
        // The bin gets no buffer back: handing the last bucket's buffer on would leave every
        // bin of the ring holding room for the largest bucket seen.
        std::vector<Entry>().swap(bucket);
        // Most entries are stale by now: their voxel is known, or has since been queued with a
        // smaller value, which comes first. Dropping them before sorting changes nothing else.
        sorted.erase(std::remove_if(sorted.begin(), sorted.end(), [this](Entry entry) { return isStale(entry); }),
                     sorted.end());
        std::sort(sorted.begin(), sorted.end());
        if (!sorted.empty()) return true;
      }
      if (!side.empty()) return true;
    }
  }

  bool isStale(Entry entry) const {
    const std::uint64_t index = voxelOf(entry);
    return (flags[index] & VoxelMesh::kKnownBit) != 0 ||
           orderKey(values[index]) != keyOf(entry);
  }

  double inverseWidth;
  const double* values;
  const std::uint8_t* flags;
  std::ptrdiff_t planeStride;
  std::ptrdiff_t rowStride;
  std::int64_t current = 0;
  std::vector<Entry> sorted;  // the current bucket in order, read from `next` on
  std::size_t next = 0;
  std::vector<Entry> side;
  std::vector<std::vector<Entry>> ring;
  std::size_t ringed = 0;
  std::vector<Entry> overflow;
};

// The marching proper. A voxel's value slot holds its smallest tentative value while it is
// pending (updates read known voxels only, so nothing sees it), and a new tentative value is
// queued only when it ranks before that one. Entries are popped in (value, voxel index) order and
// a voxel is finalised by its first entry, so the values and the order are exactly those of a
// queue that keeps every entry and skips the stale ones (lazy deletion).
class Marcher {
 public:
  Marcher(VoxelMesh& grid, double speed)
      : values(grid.valueData()),
        flags(grid.flagData()),
        inverseSpeedSquared(-1.0 / (speed * speed)),
        queue(kBucketWidthPerStep / speed, values, flags, static_cast<std::ptrdiff_t>(grid.sizeY()) * grid.sizeZ(),
              grid.sizeZ()) {
    size[0] = grid.sizeX();
    size[1] = grid.sizeY();
    size[2] = grid.sizeZ();
    stride[2] = 1;
    stride[1] = size[2];
    stride[0] = static_cast<std::ptrdiff_t>(size[1]) * size[2];
    for (int axis = 0; axis < 2; ++axis) inverseStride[axis] = 1.0 / static_cast<double>(stride[axis]);
  }

  void run(const VoxelList& sources);

 private:
  // Bucket width of the queue as a fraction of the value gained per voxel step: narrow buckets
  // keep each sort short and in cache (on the experiment's grids 1/32 and 1/64 measured alike,
  // both a little faster than 1/16).
  static constexpr double kBucketWidthPerStep = 1.0 / 32.0;

  // index / stride[axis] for a non-negative index, without an integer division per voxel: the
  // quotient through the reciprocal is off by at most one, and the correction makes it exact.
  std::ptrdiff_t divide(std::ptrdiff_t index, int axis) const {
    std::ptrdiff_t q = static_cast<std::ptrdiff_t>(static_cast<double>(index) * inverseStride[axis]);
    if (q * stride[axis] > index) --q;
    if ((q + 1) * stride[axis] <= index) ++q;
    return q;
  }
  std::ptrdiff_t indexOf(const VoxelTriple& v) const { return v.x * stride[0] + v.y * stride[1] + v.z; }
  bool isKnown(std::ptrdiff_t index) const { return (flags[index] & VoxelMesh::kKnownBit) != 0; }
  bool isInside(const VoxelTriple& v) const {
    return v.x >= 0 && v.x < size[0] && v.y >= 0 && v.y < size[1] && v.z >= 0 && v.z < size[2];
  }

  void push(std::ptrdiff_t index, double value);
  double tentativeValue(const int c[3], std::ptrdiff_t index, bool allowSecondOrder) const;
  double updateValue(const int c[3], std::ptrdiff_t index) const;

  double* values;
  std::uint8_t* flags;
  double inverseSpeedSquared;  // C starts at -1 / speed^2
  int size[3];
  std::ptrdiff_t stride[3];
  double inverseStride[2] = {1.0, 1.0};
  FrontQueue queue;
};

void Marcher::push(std::ptrdiff_t index, double value) {
  std::uint8_t& flag = flags[index];
  const std::uint64_t key = orderKey(value);
  if (flag & kPendingBit) {
    // A tentative value that does not come first is never the one the voxel is finalised with.
    if (!(key < orderKey(values[index]))) return;
  } else {
    flag |= kPendingBit;
  }
  values[index] = value;
  queue.push((static_cast<Entry>(key) << 64) | static_cast<std::uint64_t>(index));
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
  // Sources start at their current values; a source outside the grid has no voxel to start from
  // and is ignored rather than written past the grid's end.
  bool first = true;
  double smallest = 0.0;
  for (const VoxelTriple& source : sources) {
    if (!isInside(source)) continue;
    const double value = values[indexOf(source)];
    if (first || orderKey(value) < orderKey(smallest)) smallest = value;
    first = false;
  }
  if (first) return;
  queue.start(smallest);
  for (const VoxelTriple& source : sources) {
    if (!isInside(source)) continue;
    const std::ptrdiff_t index = indexOf(source);
    flags[index] |= kSourceBit;
    push(index, values[index]);
  }

  Entry entry = 0;
  while (queue.pop(entry)) {
    const std::ptrdiff_t index = static_cast<std::ptrdiff_t>(voxelOf(entry));
    if (isKnown(index)) continue;
    // The value slot already holds the voxel's smallest tentative value.
    flags[index] = static_cast<std::uint8_t>((flags[index] | VoxelMesh::kKnownBit) & ~kPendingBit);
    const std::ptrdiff_t x = divide(index, 0);
    const std::ptrdiff_t inPlane = index - x * stride[0];
    const std::ptrdiff_t y = divide(inPlane, 1);
    const int c[3] = {static_cast<int>(x), static_cast<int>(y), static_cast<int>(inPlane - y * stride[1])};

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

  for (const VoxelTriple& source : sources) {
    if (isInside(source)) flags[indexOf(source)] &= static_cast<std::uint8_t>(~kSourceBit);
  }
}

}  // namespace

void fastMarch(VoxelMesh& grid, const VoxelList& sources, double speed) {
  std::fill(grid.flagData(), grid.flagData() + grid.voxelCount(), static_cast<std::uint8_t>(0));
  if (sources.empty() || grid.voxelCount() == 0) return;
  Marcher marcher(grid, speed);
  marcher.run(sources);
}
