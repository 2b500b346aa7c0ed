/*
 * Checks the model's timers and the DPCs they queue. Each timer carries a TaggedDpc whose routine
 * records its run in a shared DpcProbe and sets an event after a chosen number of runs; the test
 * waits on that event, then flushes the DPC queue before reading the results. Most tests speed up
 * model time, so their limits are in model units of 100 ns.
 */
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "km_test_util.h"

namespace {

// What a DPC saw when it ran.
struct DpcProbe {
  KEVENT done;
  std::atomic<int> runs{0};
  std::atomic<int> irql{-1};
  std::thread::id thread;
  std::mutex lock;
  std::vector<int> order;  // tags of DPCs in the order they ran
  DpcProbe() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
};

// Passed to ProbeRoutine as its context, so it must outlive every queued run.
struct TaggedDpc {
  KDPC dpc;
  DpcProbe* probe;
  int tag;
  int signalAfter;  // set the probe's event after this many runs
};

void ProbeRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  auto* t = static_cast<TaggedDpc*>(context);
  DpcProbe* p = t->probe;
  p->irql = KeGetCurrentIrql();
  {
    std::lock_guard<std::mutex> guard(p->lock);
    p->thread = std::this_thread::get_id();
    p->order.push_back(t->tag);
  }
  // Counted after the tag is stored, so order is complete when the event is set. The equality
  // holds for one run only, even if the timer keeps firing.
  if (++p->runs == t->signalAfter) KeSetEvent(&p->done, IO_NO_INCREMENT, FALSE);
}

TEST(Timer, ExpiresOnTheDpcThreadAtDispatchLevel) {
  ScaledTime fast(20);
  DpcProbe probe;
  TaggedDpc t{{}, &probe, 1, 1};
  KeInitializeDpc(&t.dpc, ProbeRoutine, &t);
  KTIMER timer;
  KeInitializeTimer(&timer);
  LONGLONG start = km::Now();
  EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(200), &t.dpc));
  // KeInitializeTimer makes a notification timer, which stays signalled after this wait; the state
  // check below relies on that.
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_GE(km::Now() - start, 200LL * 10000);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  // The timer can be signalled before its DPC has run, so the probe needs a wait of its own.
  KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_EQ(probe.irql.load(), DISPATCH_LEVEL);
  EXPECT_NE(probe.thread, std::this_thread::get_id());
  EXPECT_EQ(probe.runs.load(), 1);
}

TEST(Timer, SetAgainAndCancelAnswerWhetherItWasSet) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  size_t before = km::PendingTimers();
  // An hour away, so it cannot expire during the test. Setting it again replaces the due time and
  // leaves one pending timer, not two.
  EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(3600 * 1000), nullptr));
  EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(3600 * 1000), nullptr));
  EXPECT_EQ(km::PendingTimers(), before + 1);
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
  EXPECT_EQ(km::PendingTimers(), before);
  EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST(Timer, DpcsOfSeveralTimersRunInDueOrder) {
  ScaledTime fast(20);
  DpcProbe probe;
  // The tag doubles as the due offset in milliseconds. The timers are set in the order 300, 100,
  // 200, so running in setting order would fail the test.
  TaggedDpc dpcs[3] = {{{}, &probe, 300, 3}, {{}, &probe, 100, 3}, {{}, &probe, 200, 3}};
  KTIMER timers[3];
  for (int i = 0; i < 3; ++i) {
    KeInitializeDpc(&dpcs[i].dpc, ProbeRoutine, &dpcs[i]);
    KeInitializeTimer(&timers[i]);
  }
  // Absolute due times from one base, so slow setting cannot reorder them.
  LARGE_INTEGER base;
  KeQuerySystemTime(&base);
  for (int i = 0; i < 3; ++i) {
    LARGE_INTEGER due;
    // A positive due time is absolute. The extra 2000 ms, 100 ms of real time at this scale,
    // leaves room to set all three before the first is due.
    due.QuadPart = base.QuadPart + 2000LL * 10000 + dpcs[i].tag * 10000LL;
    KeSetTimer(&timers[i], due, &dpcs[i].dpc);
  }
  KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
  KeFlushQueuedDpcs();
  std::lock_guard<std::mutex> guard(probe.lock);
  EXPECT_EQ(probe.order, (std::vector<int>{100, 200, 300}));
}

TEST(Timer, PeriodicTimerKeepsFiringUntilCancelled) {
  ScaledTime fast(20);
  DpcProbe probe;
  TaggedDpc t{{}, &probe, 1, 5};
  KeInitializeDpc(&t.dpc, ProbeRoutine, &t);
  KTIMER timer;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  LONGLONG start = km::Now();
  KeSetTimerEx(&timer, RelativeMs(100), 100, &t.dpc);
  KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
  // The fifth expiry is due 100 ms + 4 periods after the start.
  EXPECT_GE(km::Now() - start, 500LL * 10000);
  EXPECT_TRUE(KeCancelTimer(&timer));
  // Lets a DPC queued before the cancel finish, so the count read next is final.
  KeFlushQueuedDpcs();
  int runs = probe.runs.load();
  EXPECT_GE(runs, 5);
  LARGE_INTEGER later = RelativeMs(300);
  // Waits three more periods, in which an uncancelled timer would have raised the count.
  KeDelayExecutionThread(KernelMode, FALSE, &later);
  KeFlushQueuedDpcs();
  EXPECT_EQ(probe.runs.load(), runs);
}

}  // namespace
