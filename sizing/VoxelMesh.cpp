// VoxelMesh storage, its sizing and its release line.
#include "sizing/VoxelMesh.h"

#include <iostream>

#include "sizing/Constants.h"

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
