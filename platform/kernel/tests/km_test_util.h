// Small helpers shared by the kernel model's tests.
#pragma once

#include <gtest/gtest.h>

#include "km.h"
#include "km_host.h"

// Runs the test body with model time `factor` times faster, restoring real time afterwards.
class ScaledTime {
 public:
  explicit ScaledTime(double factor) { km::SetTimeScale(factor); }
  ~ScaledTime() { km::SetTimeScale(1.0); }
};

// A relative timeout of `ms` milliseconds of model time.
inline LARGE_INTEGER RelativeMs(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

// Death tests re-run the binary: the model's threads make fork unsafe.
inline void UseThreadsafeDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
