// Small helpers shared by the kernel model's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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

// A row of a death test table: what breaks a rule, and the fatal message it must print.
struct FatalCase {
  std::string name;
  std::function<void()> body;
  std::string message;
};

// Polls `done` until it holds or `seconds` of real time pass; answers done(). Usable in DPC
// routines, which must not wait on dispatcher objects.
template <class Pred>
bool PollUntil(Pred done, double seconds = 10.0) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
