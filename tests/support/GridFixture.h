// Small float grids built in code for the field and volume tests.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "geometry/ScalarField.h"

namespace testsupport {

// A cell-centred grid whose samples the test owns; sample (i, j, k) = f(i, j, k), x fastest.
struct Grid {
  std::vector<float> samples;
  std::unique_ptr<Quarvel::ScalarField<float>> field;

  Grid(int width, int height, int depth, const std::function<float(int, int, int)>& f)
      : samples(static_cast<std::size_t>(width) * height * depth) {
    for (int k = 0; k < depth; ++k)
      for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i) samples[(static_cast<std::size_t>(k) * height + j) * width + i] = f(i, j, k);
    field = std::make_unique<Quarvel::ScalarField<float>>(samples.data(), width, height, depth);
  }

  float at(int i, int j, int k) const {
    return samples[(static_cast<std::size_t>(k) * field->getHeight() + j) * field->getWidth() + i];
  }
};

}  // namespace testsupport
