// The program's random numbers: a fixed linear congruential sequence in 0..32767, never seeded,
// so the same arguments give the same volume on every platform.
#pragma once

#include <cstdint>

class RandomGenerator {
 public:
  static constexpr int kMaximum = 32767;

  // The next value of the sequence, in [0, kMaximum]; the first value is 41.
  int next();

  // Back to the start of the sequence. Only tests call this: a run draws the sequence once.
  void reset() { state = kInitialState; }

 private:
  static constexpr std::uint32_t kInitialState = 1;
  std::uint32_t state = kInitialState;
};

// The one generator every draw of a run comes from.
RandomGenerator& defaultRandomGenerator();
