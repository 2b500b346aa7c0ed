#include <atomic>
#include <thread>
#include <vector>

#include "km_test_util.h"

namespace {

LARGE_INTEGER kPoll = {};  // a zero timeout: test the state without waiting

NTSTATUS Poll(PVOID object) { return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &kPoll); }

TEST(Event, NotificationReleasesEveryWaiterAndStaysSignalled) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS) ++released;
    });
  }
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
}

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
  km::IrqlGuard dpc(DISPATCH_LEVEL);
  EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
}

TEST(Semaphore, CountsUpToItsLimit) {
  KSEMAPHORE sem;
  KeInitializeSemaphore(&sem, 0, 2);
  EXPECT_EQ(Poll(&sem), STATUS_TIMEOUT);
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
        counter = counter + 1;
        KeReleaseSemaphore(&mutex, 0, 1, FALSE);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 2000);
}

TEST(Wait, TimeoutsEndWithStatusTimeoutInModelTime) {
  ScaledTime fast(1000);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LONGLONG start = km::Now();
  LARGE_INTEGER relative = RelativeMs(5000);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &relative), STATUS_TIMEOUT);
  EXPECT_GE(km::Now() - start, 5000LL * 10000);

  LARGE_INTEGER absolute;
  KeQuerySystemTime(&absolute);
  absolute.QuadPart += 2000LL * 10000;
  start = km::Now();
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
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
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &kPoll, nullptr),
            STATUS_WAIT_0 + 1);
  EXPECT_EQ(Poll(&b), STATUS_TIMEOUT);  // consumed by the wait
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &kPoll, nullptr),
            STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 1);  // a failed wait-all takes nothing
  KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &kPoll, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 0);
  EXPECT_EQ(Poll(&a), STATUS_TIMEOUT);
}

TEST(Time, ClocksAdvanceTogetherAtTheTimeScale) {
  ScaledTime fast(200);
  LARGE_INTEGER freq;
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
    KeStallExecutionProcessor(20000);
  }
  EXPECT_GE(km::Now() - start, 200000);
}

}  // namespace
