// Fast marching over a VoxelMesh: a bucketed front queue of compact (order key, voxel index)
// entries with lazy deletion, second-order upwind differences where they are safe, on a copy of
// the grid laid out in small bricks.
#include "sizing/FastMarching.h"
#include "sizing/FastMarchingDetail.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <vector>

namespace {

// Scratch bits of a voxel's flag byte while a march runs; none is left set when it returns.
constexpr std::uint8_t kSourceBit = 2;   // the voxel is in the source list
constexpr std::uint8_t kPendingBit = 4;  // queued and not yet known
constexpr std::uint8_t kGatheredBit = 8;  // in the current bucket's sorted entries, not yet known

// Where each voxel lives in the march's own copy of the grid. Once the grid outgrows the caches,
// the neighbours an update reads (up to two steps along each axis) lie whole rows and planes
// apart in the grid's x-major order and nearly every read misses; in bricks of a few voxels a
// side, stored one after another, most of them share the voxel's brick. A voxel's place is the
// sum of one table entry per axis; each table has two guard entries at both ends, so the places
// two steps outside the grid can be formed (never read). A brick side divides its axis, so the
// copy holds exactly the grid's voxels and no more: along an axis of odd length the side is 1.
class BrickLayout {
 public:
  // Bricks only when isBricked; otherwise every place is the voxel's linear index.
  BrickLayout(const VoxelMesh& grid, bool isBricked) {
    size[0] = grid.sizeX();
    size[1] = grid.sizeY();
    size[2] = grid.sizeZ();
    int side[3] = {1, 1, 1};
    for (int axis = 0; isBricked && axis < 3; ++axis) {
      for (int candidate = kBrickSide; candidate > 1; candidate /= 2) {
        if (size[axis] % candidate == 0) {
          side[axis] = candidate;
          break;
        }
      }
    }
    // Strides of a voxel inside its brick (z fastest) and of whole bricks (z bricks fastest).
    const std::ptrdiff_t brickVolume = static_cast<std::ptrdiff_t>(side[0]) * side[1] * side[2];
    const std::ptrdiff_t inBrick[3] = {static_cast<std::ptrdiff_t>(side[1]) * side[2], side[2], 1};
    const std::ptrdiff_t bricksZ = size[2] / side[2];
    const std::ptrdiff_t bricksY = size[1] / side[1];
    const std::ptrdiff_t brickStride[3] = {bricksY * bricksZ * brickVolume, bricksZ * brickVolume, brickVolume};
    stride[2] = 1;
    stride[1] = size[2];
    stride[0] = static_cast<std::ptrdiff_t>(size[1]) * size[2];
    for (int axis = 0; axis < 2; ++axis) inverseStride[axis] = 1.0 / static_cast<double>(stride[axis]);
    for (int axis = 0; axis < 3; ++axis) {
      tables[axis].assign(static_cast<std::size_t>(size[axis]) + 2 * kGuard, 0);
      for (int c = 0; c < size[axis]; ++c) {
        tables[axis][static_cast<std::size_t>(c) + kGuard] =
            (c / side[axis]) * brickStride[axis] + (c % side[axis]) * inBrick[axis];
      }
      const std::ptrdiff_t* const t = axisTable(axis);
      // A step that would leave the grid stays on the voxel itself (see Steps).
      const int n = size[axis];
      const auto stepTo = [&](int c, int moved) { return moved >= 0 && moved < n ? t[moved] - t[c] : 0; };
      steps[axis].resize(static_cast<std::size_t>(n));
      for (int c = 0; c < n; ++c) {
        steps[axis][static_cast<std::size_t>(c)] = {stepTo(c, c - 2), stepTo(c, c - 1), stepTo(c, c + 1), stepTo(c, c + 2)};
      }
    }
  }

  // From a voxel's place to its neighbours' one and two steps down and up an axis. A neighbour
  // outside the grid is the voxel itself, 0 steps away: the march looks at neighbours only to ask
  // whether they are known, and the voxel it finalises is known while every voxel it updates is
  // not, so such a neighbour is never taken and needs no bounds test.
  struct Steps {
    std::ptrdiff_t minusTwo;
    std::ptrdiff_t minusOne;
    std::ptrdiff_t plusOne;
    std::ptrdiff_t plusTwo;
  };

  // The steps along one axis, indexed by the voxel's coordinate on it.
  const Steps* axisSteps(int axis) const { return steps[axis].data(); }
  // The table of one axis, indexed by a coordinate in [-2, size + 2).
  const std::ptrdiff_t* axisTable(int axis) const { return tables[axis].data() + kGuard; }
  std::ptrdiff_t placeOf(int x, int y, int z) const {
    return axisTable(0)[x] + axisTable(1)[y] + axisTable(2)[z];
  }
  int sizeOf(int axis) const { return size[axis]; }
  std::ptrdiff_t strideOf(int axis) const { return stride[axis]; }

  // The coordinates of the voxel of a linear index.
  void coordinatesOf(std::ptrdiff_t index, int c[3]) const {
    const std::ptrdiff_t x = divide(index, 0);
    const std::ptrdiff_t inPlane = index - x * stride[0];
    const std::ptrdiff_t y = divide(inPlane, 1);
    c[0] = static_cast<int>(x);
    c[1] = static_cast<int>(y);
    c[2] = static_cast<int>(inPlane - y * stride[1]);
  }

 private:
  // index / stride[axis] for a non-negative index, without an integer division per voxel: the
  // quotient through the reciprocal is off by at most one, and the correction makes it exact.
  std::ptrdiff_t divide(std::ptrdiff_t index, int axis) const {
    std::ptrdiff_t q = static_cast<std::ptrdiff_t>(static_cast<double>(index) * inverseStride[axis]);
    if (q * stride[axis] > index) --q;
    if ((q + 1) * stride[axis] <= index) ++q;
    return q;
  }

  // 4 x 4 x 4 doubles are eight cache lines; from one front at 128^3, sides of 2 and 4 measured
  // alike and sides of 8 slower.
  static constexpr int kBrickSide = 4;
  static constexpr std::size_t kGuard = 2;
  int size[3];
  std::ptrdiff_t stride[3];  // of the grid's x-major order
  double inverseStride[2] = {1.0, 1.0};
  std::vector<std::ptrdiff_t> tables[3];
  std::vector<Steps> steps[3];
};

// Storage for the march's copy of the grid, asked for on large pages like the grid's own.
template <typename T>
class MarchStorage {
 public:
  explicit MarchStorage(std::size_t count) {
    constexpr std::size_t kLargePage = std::size_t{1} << 21;
    bytes = (count * sizeof(T) + kLargePage - 1) & ~(kLargePage - 1);
    data = static_cast<T*>(::operator new(bytes, std::align_val_t{kLargePage}));
#ifdef MADV_HUGEPAGE
    madvise(data, bytes, MADV_HUGEPAGE);
#endif
  }
  ~MarchStorage() { ::operator delete(data, bytes, std::align_val_t{std::size_t{1} << 21}); }
  MarchStorage(const MarchStorage&) = delete;
  MarchStorage& operator=(const MarchStorage&) = delete;

  T* get() const { return data; }

 private:
  std::size_t bytes = 0;
  T* data = nullptr;
};

// A queue entry in one integer: the order key of its value in the high half, the voxel's linear
// index in the low half, so that one unsigned comparison ranks entries by value and equal values
// by voxel index, the tie rule that makes the order independent of the queue's arrangement.
using Entry = detail::MarchEntry;

// Unsigned integers that compare like the values: both zeros rank equal, and every NaN ranks
// behind every number (a NaN compares neither smaller nor larger, so it must go somewhere fixed).
inline std::uint64_t orderKey(double value) {
  if (value != value) return ~std::uint64_t{0};
  // Adding +0 turns -0 into +0 and leaves every other value as it is.
  const double folded = value + 0.0;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &folded, sizeof bits);
  // Negative values have all their bits flipped, the others only the sign bit.
  const auto sign = static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> 63);
  return bits ^ (sign | (std::uint64_t{1} << 63));
}

inline double valueOfKey(std::uint64_t key) {
  const std::uint64_t bits = (key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key;
  double value = 0.0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline std::uint64_t keyOf(Entry entry) { return static_cast<std::uint64_t>(entry >> 64); }

// The low half of an entry: the voxel's linear index above its place in the march's copy, 32 bits
// each, so the tie rule still compares linear indices and a pop needs no table to find the voxel.
// A grid too large for 32 bits is marched unbricked, where place and index coincide and the
// low half is the index alone.
class VoxelCode {
 public:
  explicit VoxelCode(bool isPacked) : shift(isPacked ? 32 : 0), placeMask(isPacked ? 0xffffffffu : ~std::uint64_t{0}) {}
  std::uint64_t encode(std::uint64_t index, std::uint64_t place) const { return (index << shift) | place; }
  std::uint64_t indexOf(Entry entry) const { return static_cast<std::uint64_t>(entry) >> shift; }
  std::uint64_t placeOf(Entry entry) const { return static_cast<std::uint64_t>(entry) & placeMask; }

 private:
  unsigned shift;
  std::uint64_t placeMask;
};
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
// A ringed bucket keeps only the low halves of its entries, the voxel codes. A voxel's value slot
// holds its smallest tentative value (see Marcher), the one entry of the voxel that can still
// finalise it, and only ever goes down. When a bucket becomes current, the side heap is empty and
// every voxel whose value lies in an earlier bucket is known, so an unknown voxel met through a
// code has its value in this bucket: its live entry is rebuilt from the slot, once per voxel
// however often its code is met, and the codes of known voxels are stale entries.
//
// Invariant: every entry of the current bucket and the side heap has a bucket number at most
// `current`, every ringed entry one in (current, current + kRing), every overflow entry one at
// least current + kRing; bucket numbers never decrease with the value, so the smallest entry is
// always in the current bucket or the side heap. Bucket numbers lie in [-kBeyond, kBeyond], so
// current + kRing never overflows.
class FrontQueue {
 public:
  // The march's values and flags tell which entries have gone stale (see refill).
  // The layout serves only to fetch neighbourhoods ahead.
  FrontQueue(double bucketWidth, const double* marchValues, std::uint8_t* marchFlags, VoxelCode voxelCode,
             const BrickLayout& marchLayout)
      : inverseWidth(1.0 / bucketWidth),
        values(marchValues),
        flags(marchFlags),
        code(voxelCode),
        layout(marchLayout),
        ring(kRing) {}

  // Places the ring at the smallest of the values about to be pushed.
  void start(double smallestValue) {
    const std::int64_t first = bucketOf(smallestValue);
    current = first == kBeyond ? kBeyond : first - 1;
  }

  // Queues the entry of a voxel code with a value.
  void push(double value, std::uint64_t voxelCode) {
    const std::int64_t bucket = bucketOf(value);
    if (bucket <= current) {
      heapPush(side, (static_cast<Entry>(orderKey(value)) << 64) | voxelCode);
    } else if (bucket < current + kRing) {
      pushRinged(bucket, voxelCode);
    } else {
      heapPush(overflow, (static_cast<Entry>(orderKey(value)) << 64) | voxelCode);
    }
  }

  // Takes the smallest entry; false when the queue is empty.
  bool pop(Entry& entry) {
    for (;;) {
      if (next < end) {
        if (!side.empty() && isBefore(side.front(), sorted[next])) {
          entry = heapPop(side);
        } else {
          entry = sorted[next++];
          // The bucket tells which voxels come next: their bricks are fetched ahead, as each
          // pop lands somewhere else on the front.
          if (next + kPrefetchAhead < end) prefetchAround(sorted[next + kPrefetchAhead]);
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
  // How many codes ahead of the stale test their voxel is fetched.
  static constexpr std::size_t kStaleAhead = 8;

  void prefetchAround(Entry entry) const {
    const auto place = static_cast<std::ptrdiff_t>(code.placeOf(entry));
    int c[3];
    layout.coordinatesOf(static_cast<std::ptrdiff_t>(code.indexOf(entry)), c);
    // Addresses are formed as integers: a neighbour past the grid's edge is fetched harmlessly
    // but never pointed at. Along z the neighbours mostly share the voxel's lines.
    const auto valueAddress = reinterpret_cast<std::uintptr_t>(values);
    const auto flagAddress = reinterpret_cast<std::uintptr_t>(flags);
    __builtin_prefetch(reinterpret_cast<const void*>(valueAddress + static_cast<std::uintptr_t>(place) * sizeof(double)));
    __builtin_prefetch(reinterpret_cast<const void*>(flagAddress + static_cast<std::uintptr_t>(place)));
    for (int axis = 0; axis < 2; ++axis) {
      const std::ptrdiff_t* const t = layout.axisTable(axis);
      const std::ptrdiff_t base = place - t[c[axis]];
      for (const int step : {-1, 1}) {
        const auto neighbour = static_cast<std::uintptr_t>(base + t[c[axis] + step]);
        __builtin_prefetch(reinterpret_cast<const void*>(valueAddress + neighbour * sizeof(double)));
        __builtin_prefetch(reinterpret_cast<const void*>(flagAddress + neighbour));
      }
    }
  }

  // A power of two; wide enough that the values of a typical march (voxel units, 1/16 step
  // bins) stay in the ring: the overflow heap is slower.
  static constexpr std::int64_t kRing = std::int64_t{1} << 16;
  // The bucket number of NaN, of infinities and of values too large to number.
  static constexpr std::int64_t kBeyond = std::int64_t{1} << 62;
  // A used bucket's list goes back to a pool, to be the list of the next bucket opened close
  // ahead, so that lists do not grow from nothing for every bucket. A march's tentative values
  // lie at most about one step (32 buckets) ahead; the lists in play are then bounded by the
  // pool, the buckets in reach and the largest list kept.
  static constexpr std::int64_t kPooledReach = 64;
  static constexpr std::size_t kPoolSize = 16;
  static constexpr std::size_t kLargestPooled = std::size_t{1} << 13;

  std::int64_t bucketOf(double value) const {
    const double scaled = value * inverseWidth;
    // The floor without a library call: truncation is exact in this range, and the floor itself
    // from zero on, the common case; below zero it is one less where the value is not whole.
    if (scaled >= 0.0 && scaled < 0x1p61) return static_cast<std::int64_t>(scaled);
    if (!(scaled < 0x1p61)) return kBeyond;
    if (scaled < -0x1p61) return -kBeyond;
    const auto truncated = static_cast<std::int64_t>(scaled);
    return truncated - static_cast<std::int64_t>(scaled < static_cast<double>(truncated));
  }

  void pushRinged(std::int64_t bucket, std::uint64_t voxelCode) {
    std::vector<std::uint64_t>& list = ring[static_cast<std::size_t>(bucket) & (kRing - 1)];
    if (list.empty() && !pool.empty() && bucket - current <= kPooledReach) {
      list.swap(pool.back());
      pool.pop_back();
    }
    list.push_back(voxelCode);
    ++ringed;
  }

  // Makes the next bucket current once the current one and the side heap are used up.
  bool refill() {
    next = 0;
    end = 0;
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
      while (!overflow.empty()) {
        const Entry waiting = overflow.front();
        const std::int64_t bucket = bucketOf(valueOfKey(keyOf(waiting)));
        if (bucket >= current + kRing) break;
        heapPop(overflow);
        // Within reach of the ring now, and past the current bucket.
        pushRinged(bucket, static_cast<std::uint64_t>(waiting));
      }
      std::vector<std::uint64_t>& list = ring[static_cast<std::size_t>(current) & (kRing - 1)];
      if (!list.empty()) {
        ringed -= list.size();
        const std::size_t live = gatherLive(list);
        if (pool.size() < kPoolSize && list.capacity() <= kLargestPooled) {
          list.clear();
          pool.emplace_back();
          pool.back().swap(list);
        } else {
          std::vector<std::uint64_t>().swap(list);
        }
        if (live > 0) {
          sorted = sorter.sort(gathered.data(), live, smallestKey, largestKey);
          end = live;
          return true;
        }
      }
      if (!side.empty()) return true;
    }
  }

  // Rebuilds the live entries of the current bucket's codes into `gathered`, unsorted, with the
  // range of their order keys; returns their number. Most codes are stale by now (their voxel is
  // known); the voxels lie all over the front, so each one's flag and value are fetched ahead.
  std::size_t gatherLive(const std::vector<std::uint64_t>& list) {
    const std::size_t count = list.size();
    if (gathered.size() < count) gathered.resize(count);
    Entry* const items = gathered.data();
    std::size_t kept = 0;
    std::uint64_t smallest = ~std::uint64_t{0};
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kStaleAhead < count) {
        const std::uint64_t ahead = code.placeOf(list[i + kStaleAhead]);
        __builtin_prefetch(flags + ahead);
        __builtin_prefetch(values + ahead);
      }
      const std::uint64_t voxelCode = list[i];
      const std::uint64_t place = code.placeOf(voxelCode);
      if ((flags[place] & (VoxelMesh::kKnownBit | kGatheredBit)) != 0) continue;
      const double value = values[place];
      flags[place] |= kGatheredBit;
      const std::uint64_t key = orderKey(value);
      smallest = std::min(smallest, key);
      largest = std::max(largest, key);
      items[kept++] = (static_cast<Entry>(key) << 64) | voxelCode;
    }
    smallestKey = smallest;
    largestKey = largest;
    return kept;
  }

  double inverseWidth;
  const double* values;
  std::uint8_t* flags;
  VoxelCode code;
  const BrickLayout& layout;
  std::int64_t current = 0;
  const Entry* sorted = nullptr;  // the current bucket in order, read in [next, end)
  std::size_t next = 0;
  std::size_t end = 0;
  std::vector<Entry> gathered;
  detail::BucketSorter sorter;
  std::uint64_t smallestKey = 0;
  std::uint64_t largestKey = 0;
  std::vector<Entry> side;
  std::vector<std::vector<std::uint64_t>> ring;  // voxel codes
  std::size_t ringed = 0;
  std::vector<std::vector<std::uint64_t>> pool;
  std::vector<Entry> overflow;
};

// The marching proper, on the march's own copy of the grid (see BrickLayout). A voxel's value
// slot holds its smallest tentative value while it is pending (updates read known voxels only,
// so nothing sees it), and a new tentative value is queued only when it ranks before that one.
// Entries are popped in (value, voxel index) order and a voxel is finalised by its first entry,
// so the values and the order are exactly those of a queue that keeps every entry and skips the
// stale ones (lazy deletion).
class Marcher {
 public:
  Marcher(double speed, double* marchValues, std::uint8_t* marchFlags, const BrickLayout& marchLayout,
          VoxelCode voxelCode)
      : values(marchValues),
        flags(marchFlags),
        inverseSpeedSquared(-1.0 / (speed * speed)),
        code(voxelCode),
        layout(marchLayout),
        queue(kBucketWidthPerStep / speed, values, flags, voxelCode, marchLayout) {
    for (int axis = 0; axis < 3; ++axis) {
      size[axis] = marchLayout.sizeOf(axis);
      stride[axis] = marchLayout.strideOf(axis);
      table[axis] = marchLayout.axisTable(axis);
      steps[axis] = marchLayout.axisSteps(axis);
    }
  }

  void run(const VoxelList& sources);

 private:
  // Bucket width of the queue as a fraction of the value gained per voxel step: narrow buckets
  // keep each sort short and in cache (on the experiment's grids 1/32 and 1/64 measured alike,
  // both a little faster than 1/16).
  static constexpr double kBucketWidthPerStep = 1.0 / 32.0;

  std::ptrdiff_t indexOf(const VoxelTriple& v) const { return v.x * stride[0] + v.y * stride[1] + v.z; }
  std::ptrdiff_t placeOf(const VoxelTriple& v) const { return table[0][v.x] + table[1][v.y] + table[2][v.z]; }
  bool isKnown(std::ptrdiff_t place) const { return (flags[place] & VoxelMesh::kKnownBit) != 0; }
  bool isInside(const VoxelTriple& v) const {
    return v.x >= 0 && v.x < size[0] && v.y >= 0 && v.y < size[1] && v.z >= 0 && v.z < size[2];
  }

  void push(std::ptrdiff_t index, std::ptrdiff_t place, double value);
  double tentativeValue(const int c[3], std::ptrdiff_t place, bool allowSecondOrder) const;
  double updateValue(const int c[3], std::ptrdiff_t place) const;

  double* values;
  std::uint8_t* flags;
  double inverseSpeedSquared;  // C starts at -1 / speed^2
  int size[3];
  std::ptrdiff_t stride[3];
  const std::ptrdiff_t* table[3];
  const BrickLayout::Steps* steps[3];
  VoxelCode code;
  const BrickLayout& layout;
  FrontQueue queue;
};

inline void Marcher::push(std::ptrdiff_t index, std::ptrdiff_t place, double value) {
  std::uint8_t& flag = flags[place];
  if (flag & kPendingBit) {
    // A tentative value that does not come first is never the one the voxel is finalised with.
    // Ranked as by orderKey: both zeros equal, NaN behind every number.
    const double pending = values[place];
    if (!(value < pending) && !(pending != pending && value == value)) return;
  } else {
    flag |= kPendingBit;
  }
  values[place] = value;
  queue.push(value, code.encode(static_cast<std::uint64_t>(index), static_cast<std::uint64_t>(place)));
}

// The upwind quadratic A T^2 + B T + C = 0 over the known face neighbours; its larger root.
inline double Marcher::tentativeValue(const int c[3], std::ptrdiff_t place, bool allowSecondOrder) const {
  double a = 0.0;
  double b = 0.0;
  double cTerm = inverseSpeedSquared;
  // The voxel itself is not known, so a step past the grid's edge (0) finds nothing usable.
  for (int axis = 0; axis < 3; ++axis) {
    const BrickLayout::Steps& step = steps[axis][c[axis]];
    const std::ptrdiff_t plus = place + step.plusOne;
    const std::ptrdiff_t minus = place + step.minusOne;
    const bool plusUsable = isKnown(plus);
    const bool minusUsable = isKnown(minus);
    if (!plusUsable && !minusUsable) continue;
    // Equal values take the minus side.
    const bool takePlus = plusUsable && (!minusUsable || values[minus] > values[plus]);
    const std::ptrdiff_t firstPlace = takePlus ? plus : minus;
    const double first = values[firstPlace];
    if (allowSecondOrder) {
      const std::ptrdiff_t secondPlace = place + (takePlus ? step.plusTwo : step.minusTwo);
      if (isKnown(secondPlace) && !(flags[firstPlace] & kSourceBit)) {
        const double second = values[secondPlace];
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

inline double Marcher::updateValue(const int c[3], std::ptrdiff_t place) const {
  double value = tentativeValue(c, place, true);
  if (std::isnan(value)) value = tentativeValue(c, place, false);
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
    const double value = values[placeOf(source)];
    if (first || orderKey(value) < orderKey(smallest)) smallest = value;
    first = false;
  }
  if (first) return;
  queue.start(smallest);
  for (const VoxelTriple& source : sources) {
    if (!isInside(source)) continue;
    const std::ptrdiff_t place = placeOf(source);
    flags[place] |= kSourceBit;
    push(indexOf(source), place, values[place]);
  }

  Entry entry = 0;
  while (queue.pop(entry)) {
    const std::ptrdiff_t place = static_cast<std::ptrdiff_t>(code.placeOf(entry));
    if (isKnown(place)) continue;
    const std::ptrdiff_t index = static_cast<std::ptrdiff_t>(code.indexOf(entry));
    // The value slot already holds the voxel's smallest tentative value.
    flags[place] = static_cast<std::uint8_t>((flags[place] | VoxelMesh::kKnownBit) & ~(kPendingBit | kGatheredBit));
    int c[3];
    layout.coordinatesOf(index, c);

    // Neighbour order: -x, +x, -y, +y, -z, +z.
    for (int axis = 0; axis < 3; ++axis) {
      const BrickLayout::Steps& step = steps[axis][c[axis]];
      for (int direction = -1; direction <= 1; direction += 2) {
        // Past the grid's edge the step is 0 and finds this voxel, known now.
        const std::ptrdiff_t neighbour = place + (direction < 0 ? step.minusOne : step.plusOne);
        if (isKnown(neighbour)) continue;
        int n[3] = {c[0], c[1], c[2]};
        n[axis] += direction;
        push(index + direction * stride[axis], neighbour, updateValue(n, neighbour));
      }
    }
  }
  // The source marks go with the copy's flags, which are dropped on return.
}

}  // namespace

void fastMarch(VoxelMesh& grid, const VoxelList& sources, double speed) {
  std::uint8_t* const gridFlags = grid.flagData();
  double* const gridValues = grid.valueData();
  const std::size_t count = grid.voxelCount();
  std::fill(gridFlags, gridFlags + count, static_cast<std::uint8_t>(0));
  if (sources.empty() || count == 0) return;

  // Entries carry place and index in 32 bits each when the grid allows.
  const bool isPacked = count <= (std::uint64_t{1} << 32);
  const BrickLayout layout(grid, isPacked);
  MarchStorage<double> values(count);
  MarchStorage<std::uint8_t> flags(count);
  std::memset(flags.get(), 0, count);
  // Copies row by row: along z a row's places go up in runs of a brick side.
  const int size[3] = {grid.sizeX(), grid.sizeY(), grid.sizeZ()};
  const std::ptrdiff_t* const tableZ = layout.axisTable(2);
  std::size_t index = 0;
  for (int x = 0; x < size[0]; ++x) {
    for (int y = 0; y < size[1]; ++y) {
      double* const row = values.get() + layout.placeOf(x, y, 0);
      for (int z = 0; z < size[2]; ++z) row[tableZ[z]] = gridValues[index++];
    }
  }

  Marcher marcher(speed, values.get(), flags.get(), layout, VoxelCode(isPacked));
  marcher.run(sources);

  // Every queued voxel has been finalised, so the known marks are the only flags left to copy.
  index = 0;
  for (int x = 0; x < size[0]; ++x) {
    for (int y = 0; y < size[1]; ++y) {
      const std::ptrdiff_t rowPlace = layout.placeOf(x, y, 0);
      for (int z = 0; z < size[2]; ++z, ++index) {
        const std::ptrdiff_t place = rowPlace + tableZ[z];
        gridValues[index] = values.get()[place];
        gridFlags[index] = static_cast<std::uint8_t>(flags.get()[place] & VoxelMesh::kKnownBit);
      }
    }
  }
}

namespace detail {

namespace {

// Slots this small are sorted by insertion; buckets this small are sorted directly.
constexpr std::size_t kInsertionSort = 16;
constexpr std::size_t kSmallBucket = 64;
// At most 2^16 slots, a table that stays in cache.
constexpr int kSlotBitsCap = 16;

void insertionSort(MarchEntry* first, MarchEntry* last) {
  for (MarchEntry* i = first + 1; i < last; ++i) {
    const MarchEntry entry = *i;
    MarchEntry* j = i;
    for (; j > first && entry < *(j - 1); --j) *j = *(j - 1);
    *j = entry;
  }
}

}  // namespace

const MarchEntry* BucketSorter::sort(MarchEntry* entries, std::size_t count, std::uint64_t smallestKey,
                                     std::uint64_t largestKey) {
  if (count <= kSmallBucket) {
    std::sort(entries, entries + count);
    return entries;
  }
  // About one slot per entry, and a shift that brings the whole key range under the slot count.
  const int bits = std::min(kSlotBitsCap, 63 - __builtin_clzll(static_cast<unsigned long long>(count)));
  const std::size_t slots = std::size_t{1} << bits;
  const std::uint64_t range = largestKey - smallestKey;
  const int rangeBits = range == 0 ? 0 : 64 - __builtin_clzll(static_cast<unsigned long long>(range));
  const int shift = std::max(0, rangeBits - bits);
  const auto slotOf = [&](MarchEntry entry) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(entry >> 64) - smallestKey) >> shift);
  };
  slotEnds.assign(slots, 0);
  for (std::size_t i = 0; i < count; ++i) ++slotEnds[slotOf(entries[i])];
  std::size_t total = 0;
  for (std::size_t slot = 0; slot < slots; ++slot) {
    const std::size_t size = slotEnds[slot];
    slotEnds[slot] = total;
    total += size;
  }
  if (spread.size() < count) spread.resize(count);
  MarchEntry* const target = spread.data();
  for (std::size_t i = 0; i < count; ++i) target[slotEnds[slotOf(entries[i])]++] = entries[i];
  // Each slot's start has moved to its end.
  std::size_t begin = 0;
  for (std::size_t slot = 0; slot < slots; ++slot) {
    const std::size_t stop = slotEnds[slot];
    if (stop - begin <= kInsertionSort) {
      insertionSort(target + begin, target + stop);
    } else {
      std::sort(target + begin, target + stop);
    }
    begin = stop;
  }
  return target;
}

}  // namespace detail
