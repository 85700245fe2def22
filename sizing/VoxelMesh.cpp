// VoxelMesh storage, its sizing and its release line.
#include "sizing/VoxelMesh.h"

#include <sys/mman.h>

#include <cstdint>
#include <iostream>

#include "sizing/Constants.h"

namespace {

// Asks for large pages under a grid's storage before it is first touched: fast marching visits
// its voxels in value order, all over the grid, and once the grid outgrows the address
// translation cache most of those visits would also miss it (a 256^3 march runs about 10 %
// faster on large pages). Only whole 2 MiB pages inside the block are marked.
template <typename T>
void reserveOnLargePages(std::vector<T>& storage, std::size_t count) {
  storage.reserve(count);
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kLargePage = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(storage.data());
  const std::uintptr_t end = begin + count * sizeof(T);
  const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t last = end & ~(kLargePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace

VoxelMesh::~VoxelMesh() {
  std::cout << "Deallocating VoxelMesh!: " << static_cast<const void*>(this) << std::endl;
}

void VoxelMesh::init(int sizeXValue, int sizeYValue, int sizeZValue) {
  if (sizeXValue < 1 || sizeYValue < 1 || sizeZValue < 1) {
    release();
    return;
  }
  nx = sizeXValue;
  ny = sizeYValue;
  nz = sizeZValue;
  const std::size_t count =
      static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) * static_cast<std::size_t>(nz);
  reserveOnLargePages(flags, count);
  reserveOnLargePages(values, count);
  flags.assign(count, 0);
  values.assign(count, SizingConstants::kFarValue);
}

void VoxelMesh::release() {
  nx = ny = nz = 0;
  std::vector<std::uint8_t>().swap(flags);
  std::vector<double>().swap(values);
}

void VoxelMesh::setKnown(int x, int y, int z, bool isKnownNow) {
  std::uint8_t& flag = flags[indexOf(x, y, z)];
  flag = isKnownNow ? static_cast<std::uint8_t>(flag | kKnownBit) : static_cast<std::uint8_t>(flag & ~kKnownBit);
}
