// System work items: a small pool of worker threads at PASSIVE_LEVEL, one FIFO for all queues.
#include <deque>
#include <mutex>
#include <thread>

#include "km_host.h"
#include "km_internal.h"

using km::detail::Fatal;

namespace {

constexpr int kWorkers = 5;  // as many as a small system's critical queue
constexpr ULONG kIoWorkItemTag = 0x6B576F49;  // "IoWk" in memory

struct WorkState {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<PWORK_QUEUE_ITEM> queue;
  int busy = 0;
  bool started = false;
};

// Never destroyed: workers run until the process ends.
WorkState& State() {
  static WorkState* state = new WorkState;
  return *state;
}

void WorkerMain() {
  WorkState& s = State();
  std::unique_lock<std::mutex> lock(s.lock);
  for (;;) {
    s.wake.wait(lock, [&] { return !s.queue.empty(); });
    PWORK_QUEUE_ITEM item = s.queue.front();
    s.queue.pop_front();
    PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
    PVOID parameter = item->Parameter;
    item->List.Flink = nullptr;  // the routine may free or queue the item again
    ++s.busy;
    lock.unlock();
    routine(parameter);
    km::detail::RequireIrqlAfter(PASSIVE_LEVEL, "work item");
    lock.lock();
    --s.busy;
    if (s.queue.empty() && s.busy == 0) s.idle.notify_all();
  }
}

}  // namespace

void ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
  if (QueueType != CriticalWorkQueue && QueueType != DelayedWorkQueue && QueueType != HyperCriticalWorkQueue) {
    Fatal("ExQueueWorkItem to queue %d", static_cast<int>(QueueType));
  }
  if (WorkItem->WorkerRoutine == nullptr) Fatal("ExQueueWorkItem with no routine");
  WorkState& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (WorkItem->List.Flink != nullptr) Fatal("work item %p queued while it is queued", static_cast<void*>(WorkItem));
    WorkItem->List.Flink = &WorkItem->List;
    s.queue.push_back(WorkItem);
    if (!s.started) {
      s.started = true;
      for (int i = 0; i < kWorkers; ++i) std::thread(WorkerMain).detach();
    }
  }
  s.wake.notify_one();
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
  s.idle.wait(lock, [&] { return s.queue.empty() && s.busy == 0; });
}

}  // namespace km
