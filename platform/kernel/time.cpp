// Model time: the wall clock sped up by the time scale, continuous across scale changes.
#include <chrono>
#include <mutex>

#include "km_host.h"
#include "km_internal.h"

namespace km::detail {

namespace {

constexpr LONGLONG kPerformanceFrequency = 3579545;  // the classic ACPI timer rate
constexpr ULONG kTimeIncrement = 156250;             // 15.625 ms per tick
constexpr LONGLONG kUnixEpochAs1601 = 116444736000000000LL;

// Model time is modelBase plus the scaled real time since realBase, in 100 ns units; these two and
// the scale change together under the lock.
struct TimeState {
  std::mutex lock;
  double scale = 1.0;
  Clock::time_point realBase = Clock::now();
  LONGLONG modelBase = 0;
  LONGLONG bootSystemTime = 0;
  TimeState() {
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds divided by 100 give 100 ns units, the unit of the 1601-based system time.
    bootSystemTime = kUnixEpochAs1601 + std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
  }
};

// Never destroyed, so threads still running at exit find it intact.
TimeState& State() {
  static TimeState* state = new TimeState;
  return *state;
}

// The caller holds the lock. One real second at scale 10 is 1e9 / 100 * 10 = 100,000,000 units,
// ten model seconds.
LONGLONG ModelAt(const TimeState& s, Clock::time_point real) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(real - s.realBase).count();
  return s.modelBase + static_cast<LONGLONG>(static_cast<double>(elapsed) / 100.0 * s.scale);
}

}  // namespace

LONGLONG ModelNow() {
  TimeState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return ModelAt(s, Clock::now());
}

// The inverse of ModelAt: at scale 2, a model time 10,000,000 units past modelBase lies half a
// real second past realBase.
Clock::time_point RealInstant(LONGLONG modelTime) {
  TimeState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  double realNs = static_cast<double>(modelTime - s.modelBase) * 100.0 / s.scale;
  // Far deadlines are clipped; sleepers look at model time again when they wake.
  if (realNs > 3.6e12) realNs = 3.6e12;
  return s.realBase + std::chrono::nanoseconds(static_cast<LONGLONG>(realNs));
}

LONGLONG BootSystemTime() { return State().bootSystemTime; }

// Negative timeouts are relative: -10,000,000 means one second from now. Others are absolute
// system times, turned into model time by taking off the boot time; those before boot, zero
// included, become 0.
LONGLONG DeadlineFromTimeout(LONGLONG timeout) {
  if (timeout < 0) return ModelNow() - timeout;
  LONGLONG model = timeout - BootSystemTime();
  return model < 0 ? 0 : model;
}

}  // namespace km::detail

namespace km {

void SetTimeScale(double factor) {
  // Written as a negation so that NaN is refused too.
  if (!(factor > 0.0)) detail::Fatal("time scale %f is not positive", factor);
  detail::TimeState& s = detail::State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto now = detail::Clock::now();
    // Must come before the new scale is stored: the time up to now is reckoned at the old one, so
    // model time does not jump.
    s.modelBase = detail::ModelAt(s, now);
    s.realBase = now;
    s.scale = factor;
  }
  // Called after the lock is released, since reading model time takes it again.
  detail::TimeScaleChanged();
}

double TimeScale() {
  detail::TimeState& s = detail::State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.scale;
}

LONGLONG Now() { return detail::ModelNow(); }

}  // namespace km

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  CurrentTime->QuadPart = km::detail::BootSystemTime() + km::detail::ModelNow();
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  LARGE_INTEGER counter;
  // Whole seconds and the rest apart, so the product cannot overflow.
  LONGLONG now = km::detail::ModelNow();
  // At 15,000,000 units: 1 * 3579545 + 5000000 * 3579545 / 10000000 = 5369317. The plain product
  // would overflow after about three days.
  counter.QuadPart = now / 10000000 * km::detail::kPerformanceFrequency +
                     now % 10000000 * km::detail::kPerformanceFrequency / 10000000;
  if (PerformanceFrequency) PerformanceFrequency->QuadPart = km::detail::kPerformanceFrequency;
  return counter;
}

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(km::detail::ModelNow()); }

void KeQueryTickCount(PLARGE_INTEGER TickCount) {
  // One second is 10,000,000 / 156250 = 64 ticks.
  TickCount->QuadPart = km::detail::ModelNow() / km::detail::kTimeIncrement;
}

ULONG KeQueryTimeIncrement() { return km::detail::kTimeIncrement; }

void KeStallExecutionProcessor(ULONG MicroSeconds) {
  // Ten units per microsecond, widened before the product. The spin follows model time, so 50 us
  // at scale 10 take 5 real ones.
  LONGLONG end = km::detail::ModelNow() + static_cast<LONGLONG>(MicroSeconds) * 10;
  while (km::detail::ModelNow() < end) {
  }
}
