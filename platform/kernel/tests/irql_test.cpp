/*
 * Checks the interrupt level kept for each thread, the spin locks that raise and restore it, the
 * interlocked lists and the assertion counter, and then that breaking a kernel rule ends the
 * process. The ordinary tests run on the test's own thread and bring it back to PASSIVE_LEVEL. The
 * rule-breaking bodies sit in a table and run as death tests, each matched against its part of the
 * fatal message.
 */
#include <functional>
#include <thread>
#include <vector>

#include "km_test_util.h"

namespace {

TEST(Irql, ThreadsStartPassiveAndTrackRaiseAndLower) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // Another thread keeps its own level.
  KIRQL other = HIGH_LEVEL;
  // The variable starts at HIGH_LEVEL, so PASSIVE_LEVEL can only have come from the new thread,
  // and the join makes it safe to read.
  std::thread([&] { other = KeGetCurrentIrql(); }).join();
  EXPECT_EQ(other, PASSIVE_LEVEL);
  KeLowerIrql(old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  {
    // The guard restores the previous level when its scope ends, which the check after the block
    // relies on.
    km::IrqlGuard guard(APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  }
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLock, RaisesToDispatchAndRestoresTheCallersLevel) {
  KSPIN_LOCK a, b;
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  KIRQL oldA;
  KeAcquireSpinLock(&a, &oldA);
  EXPECT_EQ(oldA, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KIRQL oldB;
  KeAcquireSpinLock(&b, &oldB);  // a second lock while at DISPATCH_LEVEL
  EXPECT_EQ(oldB, DISPATCH_LEVEL);
  EXPECT_EQ(km::HeldSpinLocks(), 2);
  // Locks go back in reverse order. oldB is DISPATCH_LEVEL, so the level stays up while the first
  // lock is held; only oldA brings it down to PASSIVE_LEVEL.
  KeReleaseSpinLock(&b, oldB);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&a, oldA);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(km::HeldSpinLocks(), 0);

  // The AtDpcLevel pair leaves the level alone, so the caller has to be at DISPATCH_LEVEL already.
  km::IrqlGuard dpc(DISPATCH_LEVEL);
  KeAcquireSpinLockAtDpcLevel(&a);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLockFromDpcLevel(&a);
}

TEST(SpinLock, ExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;  // plain on purpose: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // An unprotected read and write would lose increments; 4 threads of 2000 rounds must give
        // 8000.
        counter = counter + 1;
        KeReleaseSpinLock(&lock, old);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 8000);
}

TEST(InterlockedList, KeepsFifoOrderUnderItsLock) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  LIST_ENTRY head;
  InitializeListHead(&head);
  LIST_ENTRY items[3];
  // Inserts return the entry that was last (tail) or first (head) before, or null for an empty
  // list. The order becomes 0, then 0 1, then 2 0 1, and the removals follow it until null.
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &items[0], &lock), nullptr);
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &items[1], &lock), &items[0]);
  EXPECT_EQ(ExInterlockedInsertHeadList(&head, &items[2], &lock), &items[0]);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &items[2]);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &items[0]);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &items[1]);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Assert, CountsAndTracesWhenNotFatal) {
  // Drops earlier trace text, so the message found at the end comes from this test.
  km::ClearTrace();
  km::SetAssertsFatal(false);
  // Failures from earlier tests stay in the count, so only the difference is checked: one, as the
  // first ASSERT holds.
  int before = km::AssertFailures();
  int value = 1;
  ASSERT(value == 1);
  ASSERT(value == 2);
  // Restored before the expectations, since the ASSERT case among the death tests needs failures
  // to be fatal.
  km::SetAssertsFatal(true);
  EXPECT_EQ(km::AssertFailures(), before + 1);
  EXPECT_TRUE(km::TraceContains("*** Assertion failed: value == 2"));
}

TEST(FatalAssertions, BreakingAKernelRuleAborts) {
  UseThreadsafeDeathTests();
  const FatalCase cases[] = {
      {"lower above current", [] { KeLowerIrql(DISPATCH_LEVEL); }, "KeLowerIrql to 2 above"},
      {"raise below current",
       [] {
         km::IrqlGuard g(DISPATCH_LEVEL);
         KIRQL old;
         KeRaiseIrql(PASSIVE_LEVEL, &old);
       },
       "KeRaiseIrql to 0 below"},
      {"spin lock taken twice",
       [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL a, b;
         KeAcquireSpinLock(&lock, &a);
         // The thread is at DISPATCH_LEVEL by now, which is a valid level for the call, so
         // ownership is the only rule broken.
         KeAcquireSpinLock(&lock, &b);
       },
       "acquired again"},
      {"spin lock released unheld",
       [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // Puts the release at its proper level, leaving the missing ownership as the only fault.
         km::IrqlGuard g(DISPATCH_LEVEL);
         KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
       },
       "does not hold it"},
      {"spin lock above dispatch",
       [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         km::IrqlGuard g(HIGH_LEVEL);
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
       },
       "KeAcquireSpinLock at IRQL 15"},
      {"infinite wait at dispatch",
       [] {
         KEVENT e;
         // The event starts signalled, so at PASSIVE_LEVEL this wait would end at once. The level
         // and the timeout alone make it fatal, even when nothing would block.
         KeInitializeEvent(&e, NotificationEvent, TRUE);
         km::IrqlGuard g(DISPATCH_LEVEL);
         KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
       },
       "at DISPATCH_LEVEL with a infinite timeout"},
      {"timed wait at dispatch",
       [] {
         KEVENT e;
         KeInitializeEvent(&e, NotificationEvent, TRUE);
         LARGE_INTEGER t = RelativeMs(1);
         KIRQL old;
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // Here the spin lock, not a guard, raises the thread to DISPATCH_LEVEL.
         KeAcquireSpinLock(&lock, &old);
         KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
       },
       "at DISPATCH_LEVEL with a non-zero timeout"},
      {"delay at dispatch",
       [] {
         LARGE_INTEGER t = RelativeMs(1);
         km::IrqlGuard g(DISPATCH_LEVEL);
         KeDelayExecutionThread(KernelMode, FALSE, &t);
       },
       "KeDelayExecutionThread at IRQL 2"},
      {"wait on uninitialised object",
       [] {
         // Zeroed but never passed to KeInitializeEvent.
         KEVENT e{};
         KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
       },
       "never initialised"},
      {"many objects without wait blocks",
       [] {
         KEVENT e[4];
         PVOID objects[4];
         // Four objects are one more than the three a thread can wait for without wait blocks from
         // the caller.
         for (int i = 0; i < 4; ++i) {
           KeInitializeEvent(&e[i], NotificationEvent, TRUE);
           objects[i] = &e[i];
         }
         KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
       },
       "no wait blocks"},
      {"semaphore past its limit",
       [] {
         KSEMAPHORE s;
         KeInitializeSemaphore(&s, 1, 1);
         // The count already equals the limit of 1, so one more unit would make it 2.
         KeReleaseSemaphore(&s, 0, 1, FALSE);
       },
       "past the limit 1"},
      {"ASSERT", [] { ASSERT(1 + 1 == 3); }, "assertion failed: 1 \\+ 1 == 3"},
      {"break point", [] { DbgBreakPoint(); }, "DbgBreakPoint"},
      {"corrupted list",
       [] {
         LIST_ENTRY head, a, stray;
         InitializeListHead(&head);
         InitializeListHead(&stray);
         InsertTailList(&head, &a);
         // The stray head's Flink points to itself and not to a, so the check of both neighbours
         // on removal finds the mismatch.
         a.Blink = &stray;
         RemoveEntryList(&a);
       },
       "corrupted neighbour links"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The messages are regular expressions, which is why the plus signs in the table are escaped;
    // the .* skips text between the prefix and the part checked.
    EXPECT_DEATH(c.body(), std::string("KM FATAL: .*") + c.message);
  }
}

}  // namespace
