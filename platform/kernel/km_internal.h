// Shared internals of the kernel model (not for drivers or hosts).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "km.h"

namespace km::detail {

// Prints "KM FATAL: <message>" on stderr and aborts.
[[noreturn]] void Fatal(const char* format, ...) KM_PRINTF(1, 2);

// Fatal unless the calling thread's IRQL is at most `max`.
void RequireIrqlAtMost(KIRQL max, const char* what);
// Fatal unless the calling thread is back at `irql` with no spin lock held (after a callback).
void RequireIrqlAfter(KIRQL irql, const char* what);

// A thread as reports name it (km::SetThreadName); made on first use and never freed.
struct ThreadInfo {
  std::string name;  // under the registry lock; empty: reports show the id
  std::string id;
  // Under the dispatcher lock: the limit-1 semaphore the thread waits for without a timeout.
  const KSEMAPHORE* waitingFor = nullptr;
};
ThreadInfo* CurrentThread();
// "\"name\"", or "thread <id>" for a thread without a name.
std::string ThreadLabel(const ThreadInfo* thread);
// A routine's address, with its symbol name where the dynamic symbols have one.
std::string DescribeRoutine(const void* routine);
// Real seconds after which a starved work queue or a stuck flush is fatal (km::SetStallBound).
double StallBoundSeconds();

using Clock = std::chrono::steady_clock;

// Model time, 100 ns units since the model started.
LONGLONG ModelNow();
// The wall-clock instant at which model time reaches `modelTime` under the current scale.
Clock::time_point RealInstant(LONGLONG modelTime);
// System time (100 ns since 1601) of model time 0.
LONGLONG BootSystemTime();
// A wait timeout (negative relative, positive absolute system time) as a model deadline.
LONGLONG DeadlineFromTimeout(LONGLONG timeout);

// The dispatcher database: every event, semaphore and timer state is read and changed under
// this lock, and every waiter sleeps on the one condition.
std::mutex& DispatcherLock();
std::condition_variable& DispatcherWake();

// Called when the time scale changes, so sleepers recompute their wall-clock deadlines.
void TimeScaleChanged();
void TimerQueueWake();

// Sleeps on `cv` until `pred` holds or model time reaches `deadline` (-1: no deadline).
// Returns pred().
template <class Pred>
bool SleepUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, LONGLONG deadline, Pred pred) {
  while (!pred()) {
    if (deadline < 0) {
      cv.wait(lock);
      continue;
    }
    if (ModelNow() >= deadline) return pred();
    cv.wait_until(lock, RealInstant(deadline));
  }
  return true;
}

}  // namespace km::detail
