// A label grid the fidelity tests own and change voxel by voxel, all material 0 at first.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "fidelity/LabelComponents.h"

namespace fidelitytest {

struct Grid {
  std::array<int64_t, 3> size;
  std::vector<uint8_t> material;
  int materials;
  Grid(int64_t nx, int64_t ny, int64_t nz, int count)
      : size{nx, ny, nz}, material(static_cast<size_t>(nx * ny * nz), 0), materials(count) {}
  uint8_t& at(int64_t i, int64_t j, int64_t k) { return material[static_cast<size_t>(i + size[0] * (j + size[1] * k))]; }
  Quarvel::LabelGrid view() const { return Quarvel::LabelGrid{size, material.data(), materials}; }
};

}  // namespace fidelitytest
