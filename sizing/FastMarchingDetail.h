// The sort of fast marching's queue buckets, on its own so that tests can compare it with a plain
// sort; only FastMarching.cpp and the tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace detail {

// A queue entry: an order key in the high half, a voxel code in the low half.
__extension__ typedef unsigned __int128 MarchEntry;

// Sorts a bucket's entries ascending as 128-bit unsigned integers. A large bucket is first spread
// by the leading bits of its keys' offsets from the smallest over about as many slots as entries
// (a counting sort, so slot order is key order), and each slot's few entries are then sorted on
// their own; equal keys share a slot. The working room is kept from one bucket to the next.
class BucketSorter {
 public:
  // Every entry's key lies in [smallestKey, largestKey]. Returns the sorted entries: `entries`
  // itself, or the sorter's own room, valid until the next call.
  const MarchEntry* sort(MarchEntry* entries, std::size_t count, std::uint64_t smallestKey, std::uint64_t largestKey);

 private:
  std::vector<MarchEntry> spread;
  std::vector<std::size_t> slotEnds;
};

}  // namespace detail
