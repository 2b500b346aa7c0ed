/*
 * Checks system work items: the IRQL and thread they run on, what a device work item hands its
 * routine, how many items each queue runs at once, and that a flush waits for all queues. Live
 * tests hold routines on an event, open it, then flush, so workers are done with the stack objects
 * before these go away. Tests of fatal reports run in the child process of EXPECT_DEATH and match
 * the message; the stall cases shorten the stall bound there first. The kQueues table supplies the
 * queue names and worker counts that both kinds of test expect.
 */
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "km_test_util.h"

// Outside the anonymous namespace, so reports find their names among the dynamic symbols.
namespace kmtest {
KEVENT gNeverSet;  // blocked routines give up after ten seconds
void BlockedWorker(PVOID) {
  LARGE_INTEGER tenSeconds = RelativeMs(10000);
  KeWaitForSingleObject(&gNeverSet, Executive, KernelMode, FALSE, &tenSeconds);
}
// Same wait under a second name, so a report shows whether it named a device item's own routine.
void BlockedDeviceWorker(PDEVICE_OBJECT, PVOID) { BlockedWorker(nullptr); }
}  // namespace kmtest

namespace {

struct WorkProbe {
  WORK_QUEUE_ITEM item;
  KEVENT go;
  // Both start at -1 because PASSIVE_LEVEL and STATUS_SUCCESS are 0; a routine that did not run
  // cannot pass the checks.
  std::atomic<int> irql{-1};
  std::atomic<int> waitStatus{-1};
  std::thread::id thread;
};

void WorkRoutine(PVOID parameter) {
  auto* p = static_cast<WorkProbe*>(parameter);
  p->irql = KeGetCurrentIrql();
  p->thread = std::this_thread::get_id();
  // Work items may block.
  p->waitStatus = KeWaitForSingleObject(&p->go, Executive, KernelMode, FALSE, nullptr);
}

TEST(WorkItem, RunsAtPassiveOnAWorkerAndMayWait) {
  WorkProbe probe;
  KeInitializeEvent(&probe.go, NotificationEvent, FALSE);
  ExInitializeWorkItem(&probe.item, WorkRoutine, &probe);
  {
    // The scope ends before the flush, which must be called at PASSIVE_LEVEL.
    km::IrqlGuard dpc(DISPATCH_LEVEL);  // queuing from a DPC is allowed
    ExQueueWorkItem(&probe.item, CriticalWorkQueue);
  }
  KeSetEvent(&probe.go, IO_NO_INCREMENT, FALSE);
  // Also makes the plain thread field readable: the worker wrote it before the flush saw the queue
  // idle.
  km::FlushWorkItems();
  EXPECT_EQ(probe.irql.load(), PASSIVE_LEVEL);
  EXPECT_EQ(probe.waitStatus.load(), STATUS_SUCCESS);
  EXPECT_NE(probe.thread, std::this_thread::get_id());
  // Once it ran, the item can be queued again.
  KeResetEvent(&probe.go);
  // Set before queuing, so the second run returns at once.
  KeSetEvent(&probe.go, IO_NO_INCREMENT, FALSE);
  ExQueueWorkItem(&probe.item, DelayedWorkQueue);
  km::FlushWorkItems();
}

TEST(WorkItem, DeviceWorkItemsPassTheirDeviceAndContext) {
  DEVICE_OBJECT device{};
  PIO_WORKITEM item = IoAllocateWorkItem(&device);
  ASSERT_NE(item, nullptr);
  // Static, since a lambda that captures could not convert to the plain routine pointer.
  static std::atomic<PDEVICE_OBJECT> seenDevice{nullptr};
  static std::atomic<PVOID> seenContext{nullptr};
  int context = 0;
  IoQueueWorkItem(
      item,
      [](PDEVICE_OBJECT d, PVOID c) {
        seenDevice = d;
        seenContext = c;
      },
      CriticalWorkQueue, &context);
  km::FlushWorkItems();
  IoFreeWorkItem(item);
  EXPECT_EQ(seenDevice.load(), &device);
  EXPECT_EQ(seenContext.load(), &context);
}

TEST(WorkItem, ReturningAtRaisedIrqlIsFatal) {
  UseThreadsafeDeathTests();
  static WORK_QUEUE_ITEM raised;
  // The raise is left in place on purpose; the worker checks the IRQL after the routine returns,
  // and the flush keeps the child alive until then.
  EXPECT_DEATH(
      {
        ExInitializeWorkItem(
            &raised,
            [](PVOID) {
              KIRQL old;
              KeRaiseIrql(DISPATCH_LEVEL, &old);
            },
            nullptr);
        ExQueueWorkItem(&raised, CriticalWorkQueue);
        km::FlushWorkItems();
      },
      "KM FATAL: work item returned at IRQL 2");
}

struct QueueCase {
  WORK_QUEUE_TYPE type;
  const char* name;
  const char* worker;
  // Must equal the worker counts in the work queues; the tests queue one item more than this.
  int workers;
};
const QueueCase kQueues[] = {{CriticalWorkQueue, "CriticalWorkQueue", "critical worker", 5},
                             {DelayedWorkQueue, "DelayedWorkQueue", "delayed worker", 3},
                             {HyperCriticalWorkQueue, "HyperCriticalWorkQueue", "hypercritical worker", 1}};

// Work items that run until the gate opens (or ten seconds pass), counting how many run at once.
struct Gate {
  KEVENT open;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  // Sized once and not resized: the queues keep pointers to the elements.
  std::vector<WORK_QUEUE_ITEM> items;

  explicit Gate(size_t count) : items(count) { KeInitializeEvent(&open, NotificationEvent, FALSE); }
  void Queue(WORK_QUEUE_TYPE type) {
    for (WORK_QUEUE_ITEM& item : items) {
      ExInitializeWorkItem(&item, Routine, this);
      ExQueueWorkItem(&item, type);
    }
  }
  static void Routine(PVOID parameter) {
    auto* g = static_cast<Gate*>(parameter);
    ++g->started;
    int now = ++g->running;
    // Raises the maximum without a lock. With most 2 and now 3 it stores 3; if another thread
    // stored 4 first, the exchange fails, reloads 4 and the loop ends.
    for (int most = g->mostAtOnce.load(); now > most && !g->mostAtOnce.compare_exchange_weak(most, now);) {
    }
    LARGE_INTEGER tenSeconds = RelativeMs(10000);
    KeWaitForSingleObject(&g->open, Executive, KernelMode, FALSE, &tenSeconds);
    --g->running;
    // Last access to the gate: a test may destroy it as soon as it sees this count.
    ++g->finished;
  }
};

TEST(WorkQueue, EachQueueRunsAsManyItemsAtOnceAsItHasWorkersAndNoneWaitsForAnother) {
  for (const QueueCase& q : kQueues) {
    SCOPED_TRACE(q.name);
    // For the critical queue six items are queued: five start, the sixth stays waiting until the
    // gate opens.
    Gate full(static_cast<size_t>(q.workers) + 1);
    full.Queue(q.type);
    ASSERT_TRUE(PollUntil([&] { return full.started.load() == q.workers; }));
    for (const QueueCase& other : kQueues) {
      if (other.type == q.type) continue;
      Gate free(1);
      // Opened before queuing, so the item ends as soon as a worker takes it.
      KeSetEvent(&free.open, IO_NO_INCREMENT, FALSE);
      free.Queue(other.type);
      EXPECT_TRUE(PollUntil([&] { return free.finished.load() == 1; })) << other.name << " waited for " << q.name;
    }
    // The last item waits for a worker of its own queue.
    PollUntil([&] { return full.started.load() > q.workers; }, 0.2);
    EXPECT_EQ(full.started.load(), q.workers);
    KeSetEvent(&full.open, IO_NO_INCREMENT, FALSE);
    km::FlushWorkItems();
    EXPECT_EQ(full.finished.load(), q.workers + 1);
    EXPECT_EQ(full.mostAtOnce.load(), q.workers);
  }
}

// An item kept running in one queue; it is let go only once the flush had time to return early.
TEST(WorkQueue, FlushWaitsForEveryQueue) {
  for (const QueueCase& q : kQueues) {
    SCOPED_TRACE(q.name);
    Gate one(1);
    one.Queue(q.type);
    // Once started, the item no longer waits in the queue, so the flush must also count busy
    // workers.
    ASSERT_TRUE(PollUntil([&] { return one.started.load() == 1; }));
    std::atomic<bool> flushed{false};
    int finishedAtFlush = -1;
    std::thread flusher([&] {
      km::FlushWorkItems();
      // Would be 0 had the flush returned while the item was still held.
      finishedAtFlush = one.finished.load();
      flushed = true;
    });
    PollUntil([&] { return flushed.load(); }, 0.3);
    KeSetEvent(&one.open, IO_NO_INCREMENT, FALSE);
    flusher.join();
    EXPECT_EQ(finishedAtFlush, 1);
  }
}

// Every worker of the queue blocked, and one item more.
void Starve(const QueueCase& q, bool deviceItems) {
  km::SetStallBound(0.2);
  KeInitializeEvent(&kmtest::gNeverSet, NotificationEvent, FALSE);
  static DEVICE_OBJECT device;
  // Room for the largest case, five workers and one item more.
  static WORK_QUEUE_ITEM items[8];
  for (int i = 0; i <= q.workers; ++i) {
    if (deviceItems) {
      IoQueueWorkItem(IoAllocateWorkItem(&device), kmtest::BlockedDeviceWorker, q.type, nullptr);
    } else {
      ExInitializeWorkItem(&items[i], kmtest::BlockedWorker, nullptr);
      ExQueueWorkItem(&items[i], q.type);
    }
  }
  // Polls a condition that stays false, giving the watchdog up to five seconds to end the process.
  PollUntil([] { return false; }, 5);
}

std::string StarvedMessage(const QueueCase& q, const char* routine) {
  std::string busy = std::string(q.worker) + " 0 runs 0x[0-9a-f]+ \\(kmtest::" + routine;
  // Checks the first and last worker; with three workers the last is "delayed worker 2".
  if (q.workers > 1) busy += ".*" + std::string(q.worker) + " " + std::to_string(q.workers - 1) + " runs";
  return std::string(q.name) + " starved: 1 item\\(s\\) waiting, the oldest for [0-9.]+ s, with all " +
         std::to_string(q.workers) + " workers busy; " + busy;
}

TEST(WorkQueue, StarvedQueuesAndStuckFlushesAreFatalNamingWhatTheWorkersRun) {
  UseThreadsafeDeathTests();
  std::vector<FatalCase> cases;
  for (const QueueCase& q : kQueues) {
    cases.push_back({std::string(q.name) + " starved", [q] { Starve(q, false); }, StarvedMessage(q, "BlockedWorker")});
  }
  cases.push_back({"starved by device work items", [] { Starve(kQueues[0], true); },
                   StarvedMessage(kQueues[0], "BlockedDeviceWorker")});
  // One item on a queue of three workers starves nothing, so the flush's own bound must fire; any
  // of the three may have taken the item, hence [0-2].
  cases.push_back({"flush stuck",
                   [] {
                     km::SetStallBound(0.2);
                     KeInitializeEvent(&kmtest::gNeverSet, NotificationEvent, FALSE);
                     static WORK_QUEUE_ITEM item;
                     ExInitializeWorkItem(&item, kmtest::BlockedWorker, nullptr);
                     ExQueueWorkItem(&item, DelayedWorkQueue);
                     km::FlushWorkItems();
                   },
                   "FlushWorkItems waited 0.2 s for the work queues to go idle; DelayedWorkQueue: 0 waiting; "
                   "delayed worker [0-2] runs 0x[0-9a-f]+ \\(kmtest::BlockedWorker"});
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.body(), "KM FATAL: " + c.message);
  }
}

}  // namespace
