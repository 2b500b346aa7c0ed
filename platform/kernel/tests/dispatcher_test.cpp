/*
 * Exercises kernel events, semaphores, waits and clocks from ordinary threads and compares the
 * returned statuses and states. Many checks go through Poll, a wait that never blocks but still
 * consumes what it finds: the signal of a synchronization event or one unit of a semaphore, so the
 * order of polls matters. For deadlocks, RunRing builds a cycle of semaphore holders inside a
 * death test and RingReport builds the pattern its fatal message must match. Tests with long
 * timeouts speed up model time through ScaledTime and measure it with km::Now, in units of 100 ns.
 */
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "km_test_util.h"

namespace {

// Passed by address, since a null timeout pointer would mean waiting without end.
LARGE_INTEGER kPoll = {};  // a zero timeout: test the state without waiting

NTSTATUS Poll(PVOID object) { return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &kPoll); }

TEST(Event, NotificationReleasesEveryWaiterAndStaysSignalled) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // With no timeout, a lost wake-up shows as a hang in the join below, not as a wrong status.
      if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS) ++released;
    });
  }
  // The call returns the previous state, 0. It may run before some threads have begun to wait;
  // they still pass, because the event stays signalled.
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
}

// The initial TRUE counts as one signal: the first poll takes it and the second times out. The two
// later sets return 0, then 1, and leave a single signal for the last two polls.
TEST(Event, SynchronizationSatisfiesOneWaitPerSet) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, TRUE);
  EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);  // sets do not accumulate
  EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
}

TEST(Event, ZeroTimeoutIsAllowedAtDispatchLevel) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // Keeps the thread at DISPATCH_LEVEL to the end of the test, where a wait with any other timeout
  // is fatal.
  km::IrqlGuard dpc(DISPATCH_LEVEL);
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
}

TEST(Semaphore, CountsUpToItsLimit) {
  KSEMAPHORE sem;
  KeInitializeSemaphore(&sem, 0, 2);
  EXPECT_EQ(Poll(&sem), STATUS_TIMEOUT);
  // A release returns the count before it, so 0 and then 1 on the way to the limit of 2. Two polls
  // then drain the count and the third times out.
  EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 1, FALSE), 0);
  EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 1, FALSE), 1);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 2);
  EXPECT_EQ(Poll(&sem), STATUS_SUCCESS);
  EXPECT_EQ(Poll(&sem), STATUS_SUCCESS);
  EXPECT_EQ(Poll(&sem), STATUS_TIMEOUT);
}

TEST(Semaphore, LimitOneIsAMutexBetweenThreads) {
  KSEMAPHORE mutex;
  KeInitializeSemaphore(&mutex, 1, 1);
  long counter = 0;  // protected only by the semaphore
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        // A plain read and write, which loses increments if two threads ever get here together.
        // Four threads of 500 rounds must give exactly 2000.
        counter = counter + 1;
        KeReleaseSemaphore(&mutex, 0, 1, FALSE);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 2000);
}

// `threads` threads in a ring: each takes a mutex of its own, then, once all hold theirs, waits
// for the next one's. The last to start waiting closes the cycle.
struct Ring {
  int threads;
  // Named threads appear in the report by their quoted name, others by a number.
  bool named;
  bool waitForAll;  // through KeWaitForMultipleObjects with a signalled event beside the mutex
};

void RunRing(const Ring& ring) {
  // The detached threads copy these shared pointers, so the semaphores and the counter live as
  // long as a thread uses them. The event is static for the same reason.
  auto mutexes = std::make_shared<std::vector<KSEMAPHORE>>(static_cast<size_t>(ring.threads));
  auto holding = std::make_shared<std::atomic<int>>(0);
  static KEVENT open;
  KeInitializeEvent(&open, NotificationEvent, TRUE);
  for (KSEMAPHORE& m : *mutexes) KeInitializeSemaphore(&m, 1, 1);
  for (int i = 0; i < ring.threads; ++i) {
    std::thread([=] {
      if (ring.named) km::SetThreadName("holder " + std::to_string(i));
      KSEMAPHORE* mine = &(*mutexes)[static_cast<size_t>(i)];
      // The index wraps: of three threads, number 2 waits for mutex 0. In a ring of one, (0 + 1) %
      // 1 is 0, so the thread waits for the mutex it already holds.
      KSEMAPHORE* next = &(*mutexes)[static_cast<size_t>((i + 1) % ring.threads)];
      KeWaitForSingleObject(mine, Executive, KernelMode, FALSE, nullptr);
      ++*holding;
      // Nobody goes on until all mutexes are taken. Otherwise a thread could get its neighbour's
      // mutex before the neighbour does, and the cycle would not close.
      PollUntil([&] { return holding->load() == ring.threads; });
      if (ring.waitForAll) {
        // The event is already signalled, so only the neighbour's mutex holds up the wait for all.
        PVOID objects[] = {&open, next};
        KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
      } else {
        KeWaitForSingleObject(next, Executive, KernelMode, FALSE, nullptr);
      }
    }).detach();
  }
  // Keeps the process alive while the detached threads run into the deadlock; returning at once
  // would end the death test without a death.
  PollUntil([] { return false; }, 5);  // the report ends the process well before
}

// The report, starting from whichever thread closed the cycle.
std::string RingReport(const Ring& ring) {
  // Callers pass indexes up to 2 * threads - 1, hence the modulo. Unnamed threads have no
  // predictable number, so any digits match.
  auto name = [&](int i) {
    return ring.named ? "\"holder " + std::to_string(i % ring.threads) + "\"" : std::string("thread [0-9]+");
  };
  std::string rotations;
  // One alternative per possible starting thread. For two threads these are "0 waits for 1; 1
  // waits for 0" and the same pair the other way round.
  for (int start = 0; start < ring.threads; ++start) {
    std::string text;
    for (int k = 0; k < ring.threads; ++k) {
      if (k > 0) text += "; ";
      text += name(start + k) + " waits for semaphore 0x[0-9a-f]+ held by " + name(start + k + 1);
    }
    rotations += (start > 0 ? "|" : "") + text;
  }
  return "KM FATAL: deadlock of " + std::to_string(ring.threads) + " thread\\(s\\): (" + rotations + ")";
}

TEST(Semaphore, WaitingInACycleOfMutexHoldersIsFatalNamingEveryThread) {
  UseThreadsafeDeathTests();
  const struct {
    const char* name;
    Ring ring;
  } cases[] = {
      {"own mutex", {1, true, false}},
      {"two threads", {2, true, false}},
      {"two unnamed threads", {2, false, false}},
      {"two threads waiting for all", {2, true, true}},
      {"three threads", {3, true, false}},
  };
  for (const auto& c : cases) {
    // The trace names the failing case, as the expectation below is the same line for all of them.
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(RunRing(c.ring), RingReport(c.ring));
  }
}

// Waits that end are no deadlock: a long one for a mutex held meanwhile, and a cycle closed
// through a timed wait, which ends by itself.
TEST(Semaphore, WaitsThatEndAreNoDeadlock) {
  // At 20 times the speed, the 200 ms delay lasts about 10 ms and the two-second timeout about 100
  // ms.
  ScaledTime fast(20);
  KSEMAPHORE first, second;
  KeInitializeSemaphore(&first, 1, 1);
  KeInitializeSemaphore(&second, 1, 1);
  KEVENT otherHoldsSecond, mainHoldsFirst;
  KeInitializeEvent(&otherHoldsSecond, NotificationEvent, FALSE);
  KeInitializeEvent(&mainHoldsFirst, NotificationEvent, FALSE);
  NTSTATUS longWait = STATUS_PENDING, timedWait = STATUS_PENDING;

  // Taken before the other thread starts, so that its first wait finds the mutex held.
  ASSERT_EQ(Poll(&first), STATUS_SUCCESS);
  std::thread other([&] {
    longWait = KeWaitForSingleObject(&first, Executive, KernelMode, FALSE, nullptr);
    KeReleaseSemaphore(&first, 0, 1, FALSE);
    KeWaitForSingleObject(&second, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(&otherHoldsSecond, IO_NO_INCREMENT, FALSE);
    // The timed wait must not begin before the main thread has the first mutex again, or it would
    // succeed at once.
    KeWaitForSingleObject(&mainHoldsFirst, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER twoSeconds = RelativeMs(2000);
    // This closes the cycle: this thread holds the second and wants the first, while the main
    // thread holds the first and wants the second. The timeout breaks it, and the release below
    // lets the main thread go on.
    timedWait = KeWaitForSingleObject(&first, Executive, KernelMode, FALSE, &twoSeconds);
    KeReleaseSemaphore(&second, 0, 1, FALSE);
  });
  LARGE_INTEGER moment = RelativeMs(200);
  KeDelayExecutionThread(KernelMode, FALSE, &moment);
  KeReleaseSemaphore(&first, 0, 1, FALSE);
  KeWaitForSingleObject(&otherHoldsSecond, Executive, KernelMode, FALSE, nullptr);
  // Cannot fail for lack of a unit: the other thread gave the first mutex back before it set
  // otherHoldsSecond.
  ASSERT_EQ(Poll(&first), STATUS_SUCCESS);
  KeSetEvent(&mainHoldsFirst, IO_NO_INCREMENT, FALSE);
  // The other thread waits for the first with a timeout, and its long wait is over.
  EXPECT_EQ(KeWaitForSingleObject(&second, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  other.join();
  EXPECT_EQ(longWait, STATUS_SUCCESS);
  EXPECT_EQ(timedWait, STATUS_TIMEOUT);
  KeReleaseSemaphore(&first, 0, 1, FALSE);
  KeReleaseSemaphore(&second, 0, 1, FALSE);
}

TEST(Wait, TimeoutsEndWithStatusTimeoutInModelTime) {
  ScaledTime fast(1000);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LONGLONG start = km::Now();
  LARGE_INTEGER relative = RelativeMs(5000);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &relative), STATUS_TIMEOUT);
  // 5000 ms at 10000 units each, so at least 50,000,000 units of model time.
  EXPECT_GE(km::Now() - start, 5000LL * 10000);

  LARGE_INTEGER absolute;
  KeQuerySystemTime(&absolute);
  absolute.QuadPart += 2000LL * 10000;
  start = km::Now();
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
  // One millisecond less than the timeout, because model time runs on between computing the
  // deadline and reading the start.
  EXPECT_GE(km::Now() - start, 1999LL * 10000);

  LARGE_INTEGER past;
  past.QuadPart = 1;  // an absolute time long gone
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
}

TEST(Wait, SignalBeforeTheTimeoutWins) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] {
    LARGE_INTEGER longTime = RelativeMs(3600 * 1000);
    status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &longTime);
  });
  // The set may come before the wait begins. The event keeps its signal until a wait takes it, so
  // either order succeeds.
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  waiter.join();
  EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST(Wait, ATimeScaleChangeShortensWaitsInProgress) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  KEVENT started;
  KeInitializeEvent(&started, NotificationEvent, FALSE);
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] {
    LARGE_INTEGER minute = RelativeMs(60 * 1000);
    KeSetEvent(&started, IO_NO_INCREMENT, FALSE);
    status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &minute);
  });
  KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr);
  {
    // The join stays inside this scope, so the faster scale holds until the wait has ended. At
    // this scale a minute takes 0.6 ms.
    ScaledTime fast(100000);  // the minute passes in well under a second
    waiter.join();
  }
  EXPECT_EQ(status, STATUS_TIMEOUT);
}

TEST(Wait, MultipleObjectsAnyAndAll) {
  KEVENT a, b;
  KSEMAPHORE sem;
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  KeInitializeEvent(&b, SynchronizationEvent, TRUE);
  KeInitializeSemaphore(&sem, 1, 1);
  PVOID objects[] = {&a, &b, &sem};
  // Both b and the semaphore are signalled; the lowest index wins, which is 1 for b, and the
  // semaphore keeps its unit.
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &kPoll, nullptr),
            STATUS_WAIT_0 + 1);
  EXPECT_EQ(Poll(&b), STATUS_TIMEOUT);  // consumed by the wait
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &kPoll, nullptr),
            STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 1);  // a failed wait-all takes nothing
  KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
  // Now a, b and the semaphore are all available, and the wait takes the three together: the count
  // drops to 0 and a is unsignalled again.
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &kPoll, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 0);
  EXPECT_EQ(Poll(&a), STATUS_TIMEOUT);
}

TEST(Time, ClocksAdvanceTogetherAtTheTimeScale) {
  ScaledTime fast(200);
  LARGE_INTEGER freq;
  // Model time is read first here and last at the end, so its interval encloses those of the other
  // clocks. The upper bound on pcElapsed relies on this order.
  LONGLONG model0 = km::Now();
  LARGE_INTEGER pc0 = KeQueryPerformanceCounter(&freq);
  LARGE_INTEGER sys0;
  KeQuerySystemTime(&sys0);
  LARGE_INTEGER second = RelativeMs(1000);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &second), STATUS_SUCCESS);
  LARGE_INTEGER sys1;
  KeQuerySystemTime(&sys1);
  LARGE_INTEGER pc1 = KeQueryPerformanceCounter(nullptr);
  LONGLONG model1 = km::Now();
  EXPECT_GE(model1 - model0, 10000000);
  EXPECT_GE(sys1.QuadPart - sys0.QuadPart, 10000000);
  // The frequency is the number of ticks in a second; one tick less allows for rounding.
  EXPECT_GE(pc1.QuadPart - pc0.QuadPart, freq.QuadPart - 1);
  // The counter converts to the same elapsed model time as the system time.
  LONGLONG pcElapsed = (pc1.QuadPart - pc0.QuadPart) * 10000000 / freq.QuadPart;
  EXPECT_GE(pcElapsed, 10000000 - 3);
  EXPECT_LE(pcElapsed, model1 - model0 + 3);
  // System time is counted from 1601: any present date is past 2020 (13.2e16).
  EXPECT_GT(sys0.QuadPart, 132000000000000000LL);
}

TEST(Time, StallBusyWaitsInModelTime) {
  ScaledTime fast(50);
  LONGLONG start = km::Now();
  {
    km::IrqlGuard high(HIGH_LEVEL);  // allowed at any level
    // The argument is in microseconds: 20000 of them are 20 ms, or 200,000 units of model time.
    KeStallExecutionProcessor(20000);
  }
  EXPECT_GE(km::Now() - start, 200000);
}

}  // namespace
