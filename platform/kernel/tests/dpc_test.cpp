#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "km_test_util.h"

// Outside the anonymous namespace, so reports find its name among the dynamic symbols.
namespace kmtest {
std::atomic<bool> gStuckRelease{false};
// Keeps its processor for up to ten seconds.
void StuckDpcRoutine(PKDPC, PVOID, PVOID, PVOID) {
  PollUntil([] { return gStuckRelease.load(); });
}
}  // namespace kmtest

namespace {

// A DPC that keeps its processor until released (or ten seconds pass).
struct Holder {
  KDPC dpc;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<bool> release{false};
  std::thread::id thread;

  Holder() { KeInitializeDpc(&dpc, Routine, this); }
  static void Routine(PKDPC, PVOID context, PVOID, PVOID) {
    auto* h = static_cast<Holder*>(context);
    h->thread = std::this_thread::get_id();
    ++h->started;
    PollUntil([h] { return h->release.load(); });
    ++h->finished;
  }
};

// Occupies every processor, each with a holder of its own.
void HoldEveryProcessor(std::vector<std::unique_ptr<Holder>>& holders) {
  for (int i = 0; i < km::DpcProcessors(); ++i) {
    holders.push_back(std::make_unique<Holder>());
    ASSERT_TRUE(KeInsertQueueDpc(&holders.back()->dpc, nullptr, nullptr));
    Holder* h = holders.back().get();
    ASSERT_TRUE(PollUntil([h] { return h->started.load() == 1; })) << "holder " << i << " never ran";
  }
}

TEST(Dpc, TwoRunAtOnceOnTwoProcessors) {
  struct Pair {
    KDPC first, second;
    std::atomic<bool> secondStarted{false};
    std::atomic<bool> firstSawSecond{false};
    std::thread::id firstThread, secondThread;
  } pair;
  // The first waits until the second has started: only a second processor can start it.
  KeInitializeDpc(
      &pair.first,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* p = static_cast<Pair*>(context);
        p->firstThread = std::this_thread::get_id();
        p->firstSawSecond = PollUntil([p] { return p->secondStarted.load(); });
      },
      &pair);
  KeInitializeDpc(
      &pair.second,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* p = static_cast<Pair*>(context);
        p->secondThread = std::this_thread::get_id();
        p->secondStarted = true;
      },
      &pair);
  EXPECT_TRUE(KeInsertQueueDpc(&pair.first, nullptr, nullptr));
  EXPECT_TRUE(KeInsertQueueDpc(&pair.second, nullptr, nullptr));
  KeFlushQueuedDpcs();
  EXPECT_TRUE(pair.firstSawSecond.load());
  EXPECT_NE(pair.firstThread, pair.secondThread);
}

TEST(Dpc, QueuedAgainWhileRunningItRunsOnTheOtherProcessorAtOnce) {
  struct Again {
    KDPC dpc;
    std::atomic<int> runs{0};
    std::atomic<bool> overlapped{false};
  } again;
  KeInitializeDpc(
      &again.dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* a = static_cast<Again*>(context);
        // The first run lasts until the second has begun.
        if (++a->runs == 1) a->overlapped = PollUntil([a] { return a->runs.load() == 2; });
      },
      &again);
  ASSERT_TRUE(KeInsertQueueDpc(&again.dpc, nullptr, nullptr));
  ASSERT_TRUE(PollUntil([&] { return again.runs.load() == 1; }));
  EXPECT_TRUE(KeInsertQueueDpc(&again.dpc, nullptr, nullptr));
  KeFlushQueuedDpcs();
  EXPECT_EQ(again.runs.load(), 2);
  EXPECT_TRUE(again.overlapped.load());
}

TEST(Dpc, QueuedOnceUntilItRunsAndRemovable) {
  // Holders keep every processor busy so the probe stays queued.
  std::vector<std::unique_ptr<Holder>> holders;
  HoldEveryProcessor(holders);
  std::atomic<int> runs{0};
  KDPC probe;
  KeInitializeDpc(&probe, [](PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<std::atomic<int>*>(context); }, &runs);
  EXPECT_TRUE(KeInsertQueueDpc(&probe, reinterpret_cast<PVOID>(1), nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&probe, reinterpret_cast<PVOID>(2), nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&probe));
  EXPECT_FALSE(KeRemoveQueueDpc(&probe));
  EXPECT_TRUE(KeInsertQueueDpc(&probe, nullptr, nullptr));
  for (auto& h : holders) h->release = true;
  KeFlushQueuedDpcs();
  EXPECT_EQ(runs.load(), 1);
}

TEST(Dpc, FlushWaitsForDpcsStillQueued) {
  std::atomic<int> runs{0};
  KDPC counter;
  KeInitializeDpc(&counter, [](PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<std::atomic<int>*>(context); },
                  &runs);
  // Flushing at once, mostly before a processor has taken the DPC from its queue.
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(KeInsertQueueDpc(&counter, nullptr, nullptr));
    KeFlushQueuedDpcs();
    ASSERT_EQ(runs.load(), i);
  }
}

// A holder on each processor and a DPC queued behind them. The holder on one processor is
// released; the other only once the flush had time to return too early.
TEST(Dpc, FlushWaitsForTheDpcsOfEveryProcessor) {
  for (int first = 0; first < km::DpcProcessors(); ++first) {
    SCOPED_TRACE("released first: the holder on processor " + std::to_string(first));
    std::vector<std::unique_ptr<Holder>> holders;
    HoldEveryProcessor(holders);
    Holder behind;
    behind.release = true;
    ASSERT_TRUE(KeInsertQueueDpc(&behind.dpc, nullptr, nullptr));
    std::atomic<bool> flushing{false}, flushed{false};
    std::vector<int> finishedAtFlush;
    std::thread flusher([&] {
      flushing = true;
      KeFlushQueuedDpcs();
      for (auto& h : holders) finishedAtFlush.push_back(h->finished.load());
      finishedAtFlush.push_back(behind.finished.load());
      flushed = true;
    });
    ASSERT_TRUE(PollUntil([&] { return flushing.load(); }));
    for (auto& h : holders) {
      if (h->dpc.Number == first) h->release = true;
    }
    PollUntil([&] { return flushed.load(); }, 0.3);
    for (auto& h : holders) h->release = true;
    flusher.join();
    EXPECT_EQ(finishedAtFlush, std::vector<int>(holders.size() + 1, 1));
    // Past a flush that returned too early, the holders still end before they go.
    for (auto& h : holders) PollUntil([&] { return h->finished.load() == 1; });
  }
}

TEST(Dpc, FlushingOnADpcThreadOrPastTheStallBoundIsFatal) {
  UseThreadsafeDeathTests();
  const FatalCase cases[] = {
      {"on a DPC thread",
       [] {
         static KDPC flushing;
         KeInitializeDpc(
             &flushing,
             [](PKDPC, PVOID, PVOID, PVOID) {
               km::IrqlGuard passive(PASSIVE_LEVEL);  // past the IRQL rule, to the thread rule
               KeFlushQueuedDpcs();
             },
             nullptr);
         KeInsertQueueDpc(&flushing, nullptr, nullptr);
         PollUntil([] { return false; }, 5);
       },
       "KeFlushQueuedDpcs on the DPC thread"},
      {"past the stall bound",
       [] {
         km::SetStallBound(0.2);
         static KDPC stuck;
         KeInitializeDpc(&stuck, kmtest::StuckDpcRoutine, nullptr);
         KeInsertQueueDpc(&stuck, nullptr, nullptr);
         KeFlushQueuedDpcs();
       },
       "KeFlushQueuedDpcs waited 0.2 s for the DPCs queued before it; .*DPC [01] runs 0x[0-9a-f]+ "
       "\\(kmtest::StuckDpcRoutine"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.body(), "KM FATAL: " + c.message);
  }
}

}  // namespace
