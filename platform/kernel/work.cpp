// System work items: one FIFO per queue, each served by its own few workers at PASSIVE_LEVEL,
// as many as a small system has. A routine that blocks keeps its worker; a queue whose items
// wait past the stall bound while every worker is busy is starved, which a watchdog reports.
#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "km_host.h"
#include "km_internal.h"

using km::detail::Fatal;

namespace {

constexpr ULONG kIoWorkItemTag = 0x6B576F49;  // "IoWk" in memory

using Clock = std::chrono::steady_clock;

struct Waiting {
  PWORK_QUEUE_ITEM item;
  Clock::time_point since;
};

struct Worker {
  const void* routine = nullptr;  // what it runs now, null when idle
};

struct WorkQueue {
  const char* name;
  const char* workerName;
  std::condition_variable wake;
  std::deque<Waiting> waiting;
  std::vector<Worker> workers;
  int busy = 0;
  bool started = false;
};

struct WorkState {
  std::mutex lock;
  std::condition_variable idle;      // flushers: a routine returned
  std::condition_variable watchdog;  // the watchdog: an item waits with every worker busy
  WorkQueue queues[3] = {{"CriticalWorkQueue", "critical worker", {}, {}, std::vector<Worker>(5), 0, false},
                         {"DelayedWorkQueue", "delayed worker", {}, {}, std::vector<Worker>(3), 0, false},
                         {"HyperCriticalWorkQueue", "hypercritical worker", {}, {}, std::vector<Worker>(1), 0, false}};
  bool watching = false;
};

// Never destroyed: workers run until the process ends.
WorkState& State() {
  static WorkState* state = new WorkState;
  return *state;
}

void IoWorkItemTrampoline(PVOID parameter);

// The routine a report names: a device work item's own, not the trampoline that calls it.
const void* RoutineOf(PWORK_QUEUE_ITEM item);

void WorkerMain(WorkQueue* queue, int index) {
  km::SetThreadName(std::string(queue->workerName) + " " + std::to_string(index));
  WorkState& s = State();
  Worker& self = queue->workers[static_cast<size_t>(index)];
  std::unique_lock<std::mutex> lock(s.lock);
  for (;;) {
    queue->wake.wait(lock, [&] { return !queue->waiting.empty(); });
    PWORK_QUEUE_ITEM item = queue->waiting.front().item;
    queue->waiting.pop_front();
    PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
    PVOID parameter = item->Parameter;
    self.routine = RoutineOf(item);
    item->List.Flink = nullptr;  // the routine may free or queue the item again
    ++queue->busy;
    lock.unlock();
    routine(parameter);
    km::detail::RequireIrqlAfter(PASSIVE_LEVEL, "work item");
    lock.lock();
    --queue->busy;
    self.routine = nullptr;
    s.idle.notify_all();
  }
}

// Under the state lock: what every busy worker of the queue runs.
std::string BusyWorkers(const WorkQueue& queue) {
  std::string text;
  for (size_t i = 0; i < queue.workers.size(); ++i) {
    if (queue.workers[i].routine == nullptr) continue;
    text += "; " + std::string(queue.workerName) + " " + std::to_string(i) + " runs " +
            km::detail::DescribeRoutine(queue.workers[i].routine);
  }
  return text;
}

double SecondsSince(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Watches the items waiting while every worker of their queue is busy.
void WatchdogMain() {
  km::SetThreadName("work queue watchdog");
  WorkState& s = State();
  std::unique_lock<std::mutex> lock(s.lock);
  for (;;) {
    auto bound = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(km::detail::StallBoundSeconds()));
    Clock::time_point now = Clock::now();
    // Looked at again at least every second, so a shorter bound set meanwhile takes effect.
    Clock::time_point next = now + std::chrono::seconds(1);
    bool anyWaiting = false;
    for (const WorkQueue& queue : s.queues) {
      if (queue.waiting.empty()) continue;
      anyWaiting = true;
      Clock::time_point since = queue.waiting.front().since;
      bool allBusy = queue.busy == static_cast<int>(queue.workers.size());
      if (allBusy && now - since >= bound) {
        Fatal("%s starved: %zu item(s) waiting, the oldest for %.1f s, with all %zu workers busy%s", queue.name,
              queue.waiting.size(), SecondsSince(since), queue.workers.size(), BusyWorkers(queue).c_str());
      }
      next = std::min(next, std::max(since + bound, now + std::chrono::milliseconds(10)));
    }
    if (anyWaiting) {
      s.watchdog.wait_until(lock, next);
    } else {
      s.watchdog.wait(lock);
    }
  }
}

// Under the state lock.
void EnsureWorkers(WorkState& s, WorkQueue& queue) {
  if (!s.watching) {
    s.watching = true;
    std::thread(WatchdogMain).detach();
  }
  if (queue.started) return;
  queue.started = true;
  for (size_t i = 0; i < queue.workers.size(); ++i) std::thread(WorkerMain, &queue, static_cast<int>(i)).detach();
}

}  // namespace

void ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
  if (QueueType != CriticalWorkQueue && QueueType != DelayedWorkQueue && QueueType != HyperCriticalWorkQueue) {
    Fatal("ExQueueWorkItem to queue %d", static_cast<int>(QueueType));
  }
  if (WorkItem->WorkerRoutine == nullptr) Fatal("ExQueueWorkItem with no routine");
  WorkState& s = State();
  WorkQueue& queue = s.queues[QueueType];
  std::lock_guard<std::mutex> guard(s.lock);
  if (WorkItem->List.Flink != nullptr) Fatal("work item %p queued while it is queued", static_cast<void*>(WorkItem));
  WorkItem->List.Flink = &WorkItem->List;
  queue.waiting.push_back({WorkItem, Clock::now()});
  EnsureWorkers(s, queue);
  queue.wake.notify_one();
  if (queue.waiting.size() == 1) s.watchdog.notify_one();
}

struct _IO_WORKITEM {
  WORK_QUEUE_ITEM Item;
  PDEVICE_OBJECT DeviceObject;
  PIO_WORKITEM_ROUTINE Routine;
  PVOID Context;
};

namespace {
void IoWorkItemTrampoline(PVOID parameter) {
  auto* item = static_cast<PIO_WORKITEM>(parameter);
  item->Routine(item->DeviceObject, item->Context);
}

const void* RoutineOf(PWORK_QUEUE_ITEM item) {
  if (item->WorkerRoutine == IoWorkItemTrampoline) {
    return reinterpret_cast<const void*>(static_cast<PIO_WORKITEM>(item->Parameter)->Routine);
  }
  return reinterpret_cast<const void*>(item->WorkerRoutine);
}
}  // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), kIoWorkItemTag));
  if (item == nullptr) return nullptr;
  ExInitializeWorkItem(&item->Item, IoWorkItemTrampoline, item);
  item->DeviceObject = DeviceObject;
  item->Routine = nullptr;
  item->Context = nullptr;
  return item;
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
  IoWorkItem->Routine = WorkerRoutine;
  IoWorkItem->Context = Context;
  ExQueueWorkItem(&IoWorkItem->Item, QueueType);
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem) { ExFreePoolWithTag(IoWorkItem, kIoWorkItemTag); }

namespace km {

void FlushWorkItems() {
  detail::RequireIrqlAtMost(PASSIVE_LEVEL, "FlushWorkItems");
  WorkState& s = State();
  std::unique_lock<std::mutex> lock(s.lock);
  auto idle = [&] {
    for (const WorkQueue& queue : s.queues) {
      if (!queue.waiting.empty() || queue.busy != 0) return false;
    }
    return true;
  };
  auto bound = std::chrono::duration<double>(detail::StallBoundSeconds());
  if (s.idle.wait_for(lock, bound, idle)) return;
  std::string busy;
  for (const WorkQueue& queue : s.queues) {
    if (queue.busy == 0 && queue.waiting.empty()) continue;
    busy += "; " + std::string(queue.name) + ": " + std::to_string(queue.waiting.size()) + " waiting" +
            BusyWorkers(queue);
  }
  Fatal("FlushWorkItems waited %.1f s for the work queues to go idle%s", bound.count(), busy.c_str());
}

}  // namespace km
