// The classic C-runtime linear congruential generator, with a 15-bit result.
#include "driver/RandomGenerator.h"

namespace {
constexpr std::uint32_t kMultiplier = 214013;
constexpr std::uint32_t kIncrement = 2531011;
}  // namespace

int RandomGenerator::next() {
  // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus.
  state = state * kMultiplier + kIncrement;
  return static_cast<int>((state >> 16) & 0x7FFFu);
}

RandomGenerator& defaultRandomGenerator() {
  static RandomGenerator generator;
  return generator;
}
