// Component-wise closeness of two vectors, for tests that compare positions.
#pragma once

#include <gtest/gtest.h>

#include "geometry/Vector3.h"

inline void expectNear(const Vector3& actual, const Vector3& expected, double tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}
