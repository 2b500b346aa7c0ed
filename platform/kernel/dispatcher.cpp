// Events, semaphores and waits. All object states live under one dispatcher lock and every
// waiter sleeps on one condition, like a single dispatcher database. Semaphores of limit 1 know
// their holder, so a wait that closes a cycle of holders and waiters is reported.
#include <cstdio>
#include <mutex>
#include <string>

#include "km_host.h"
#include "km_internal.h"

using km::detail::Fatal;

namespace km::detail {

std::mutex& DispatcherLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::condition_variable& DispatcherWake() {
  static std::condition_variable* wake = new std::condition_variable;
  return *wake;
}

void TimeScaleChanged() {
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
  }
  DispatcherWake().notify_all();
  TimerQueueWake();
}

}  // namespace km::detail

namespace {

DISPATCHER_HEADER* Header(PVOID object, const char* what) {
  if (object == nullptr) Fatal("%s on a null object", what);
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  if (header->Size == 0) Fatal("%s on an object that was never initialised (%p)", what, object);
  return header;
}

void InitHeader(DISPATCHER_HEADER* header, UCHAR type, size_t bytes, LONG state) {
  header->Type = type;
  header->Absolute = 0;
  header->Size = static_cast<UCHAR>(bytes / sizeof(LONG));
  header->Inserted = 0;
  header->SignalState = state;
  InitializeListHead(&header->WaitListHead);
}

// Under the dispatcher lock.
bool Signalled(const DISPATCHER_HEADER* header) { return header->SignalState > 0; }

// A semaphore of limit 1, which drivers use as a mutex: its taker holds it until the release.
KSEMAPHORE* AsMutex(DISPATCHER_HEADER* header) {
  if (header->Type != SemaphoreObject) return nullptr;
  auto* semaphore = reinterpret_cast<KSEMAPHORE*>(header);
  return semaphore->Limit == 1 ? semaphore : nullptr;
}

// Under the dispatcher lock: the side effect of a satisfied wait by `self`.
void Consume(DISPATCHER_HEADER* header, km::detail::ThreadInfo* self) {
  switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      header->SignalState = 0;
      break;
    case SemaphoreObject:
      --header->SignalState;
      if (KSEMAPHORE* mutex = AsMutex(header)) mutex->Holder = self;
      break;
    default:
      break;
  }
}

constexpr int kLongestChain = 64;

struct ChainLink {
  const km::detail::ThreadInfo* thread;
  const KSEMAPHORE* waitsFor;
};

[[noreturn]] void ReportDeadlock(const ChainLink* chain, int links) {
  std::string text;
  for (int i = 0; i < links; ++i) {
    char object[48];
    snprintf(object, sizeof(object), " waits for semaphore %p held by ", static_cast<const void*>(chain[i].waitsFor));
    if (i > 0) text += "; ";
    text += km::detail::ThreadLabel(chain[i].thread) + object + km::detail::ThreadLabel(chain[(i + 1) % links].thread);
  }
  Fatal("deadlock of %d thread(s): %s", links, text.c_str());
}

// Under the dispatcher lock: `self` starts waiting for `mutex` (null: for nothing a holder
// keeps). Follows holder, what the holder waits for, its holder ...: back at `self` is a cycle
// no thread in it can leave. Only the thread closing a cycle starts a wait, so checking here
// finds every one.
void SetWaitingFor(km::detail::ThreadInfo* self, const KSEMAPHORE* mutex) {
  if (self->waitingFor == mutex) return;
  self->waitingFor = mutex;
  ChainLink chain[kLongestChain];
  int links = 0;
  const km::detail::ThreadInfo* waiter = self;
  for (const KSEMAPHORE* object = mutex; object != nullptr && links < kLongestChain; object = waiter->waitingFor) {
    chain[links++] = {waiter, object};
    waiter = static_cast<const km::detail::ThreadInfo*>(object->Holder);
    if (waiter == nullptr) return;
    if (waiter == self) ReportDeadlock(chain, links);
  }
}

void CheckWaitIrql(PLARGE_INTEGER Timeout, const char* what) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql > DISPATCH_LEVEL) Fatal("%s at IRQL %d", what, irql);
  if (irql == DISPATCH_LEVEL && (Timeout == nullptr || Timeout->QuadPart != 0)) {
    Fatal("%s at DISPATCH_LEVEL with a %s timeout", what, Timeout == nullptr ? "infinite" : "non-zero");
  }
}

LONGLONG Deadline(PLARGE_INTEGER Timeout) {
  if (Timeout == nullptr) return -1;
  if (Timeout->QuadPart == 0) return 0;
  return km::detail::DeadlineFromTimeout(Timeout->QuadPart);
}

}  // namespace

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::lock_guard<std::mutex> guard(km::detail::DispatcherLock());
  InitHeader(&Event->Header, Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
             sizeof(KEVENT), State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
  LONG old;
  {
    std::lock_guard<std::mutex> guard(km::detail::DispatcherLock());
    DISPATCHER_HEADER* header = Header(Event, "KeSetEvent");
    old = header->SignalState;
    header->SignalState = 1;
  }
  km::detail::DispatcherWake().notify_all();
  return old;
}

LONG KeResetEvent(PRKEVENT Event) {
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
  std::lock_guard<std::mutex> guard(km::detail::DispatcherLock());
  DISPATCHER_HEADER* header = Header(Event, "KeResetEvent");
  LONG old = header->SignalState;
  header->SignalState = 0;
  return old;
}

void KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> guard(km::detail::DispatcherLock());
  return Header(Event, "KeReadStateEvent")->SignalState;
}

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  if (Limit <= 0 || Count < 0 || Count > Limit) Fatal("KeInitializeSemaphore count %d limit %d", Count, Limit);
  std::lock_guard<std::mutex> guard(km::detail::DispatcherLock());
  InitHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE), Count);
  Semaphore->Limit = Limit;
  Semaphore->Holder = nullptr;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
  LONG old;
  {
    std::lock_guard<std::mutex> guard(km::detail::DispatcherLock());
    DISPATCHER_HEADER* header = Header(Semaphore, "KeReleaseSemaphore");
    old = header->SignalState;
    if (Adjustment <= 0 || old > Semaphore->Limit - Adjustment) {
      Fatal("KeReleaseSemaphore by %d past the limit %d (count %d)", Adjustment, Semaphore->Limit, old);
    }
    header->SignalState = old + Adjustment;
    Semaphore->Holder = nullptr;  // whoever releases it, a mutex is free again
  }
  km::detail::DispatcherWake().notify_all();
  return old;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
  std::lock_guard<std::mutex> guard(km::detail::DispatcherLock());
  return Header(Semaphore, "KeReadStateSemaphore")->SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
  CheckWaitIrql(Timeout, "KeWaitForSingleObject");
  LONGLONG deadline = Deadline(Timeout);
  km::detail::ThreadInfo* self = km::detail::CurrentThread();
  std::unique_lock<std::mutex> lock(km::detail::DispatcherLock());
  DISPATCHER_HEADER* header = Header(Object, "KeWaitForSingleObject");
  // Only a wait without a timeout can be part of a deadlock; a timed one ends by itself.
  if (Timeout == nullptr && !Signalled(header)) SetWaitingFor(self, AsMutex(header));
  bool satisfied = km::detail::SleepUntil(km::detail::DispatcherWake(), lock, deadline, [&] { return Signalled(header); });
  self->waitingFor = nullptr;
  if (!satisfied) return STATUS_TIMEOUT;
  Consume(header, self);
  return STATUS_SUCCESS;
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray) {
  CheckWaitIrql(Timeout, "KeWaitForMultipleObjects");
  if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) Fatal("KeWaitForMultipleObjects with %u objects", Count);
  if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
    Fatal("KeWaitForMultipleObjects with %u objects and no wait blocks", Count);
  }
  LONGLONG deadline = Deadline(Timeout);
  km::detail::ThreadInfo* self = km::detail::CurrentThread();
  std::unique_lock<std::mutex> lock(km::detail::DispatcherLock());
  DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
  for (ULONG i = 0; i < Count; ++i) headers[i] = Header(Object[i], "KeWaitForMultipleObjects");
  // A wait for all of them, or for one alone, is stuck on any mutex held by another; a wait
  // for any of several is not.
  bool trackHolders = Timeout == nullptr && (WaitType == WaitAll || Count == 1);
  ULONG satisfied = 0;
  auto ready = [&] {
    const KSEMAPHORE* heldMutex = nullptr;
    bool all = true;
    for (ULONG i = 0; i < Count; ++i) {
      if (Signalled(headers[i])) {
        if (WaitType == WaitAny) {
          satisfied = i;
          return true;
        }
        continue;
      }
      all = false;
      if (heldMutex == nullptr) heldMutex = AsMutex(headers[i]);
    }
    if (!all && trackHolders) SetWaitingFor(self, heldMutex);
    return all && WaitType == WaitAll;
  };
  bool done = km::detail::SleepUntil(km::detail::DispatcherWake(), lock, deadline, ready);
  self->waitingFor = nullptr;
  if (!done) return STATUS_TIMEOUT;
  if (WaitType == WaitAny) {
    Consume(headers[satisfied], self);
    return STATUS_WAIT_0 + static_cast<NTSTATUS>(satisfied);
  }
  for (ULONG i = 0; i < Count; ++i) Consume(headers[i], self);
  return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
  km::detail::RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
  if (Interval == nullptr) Fatal("KeDelayExecutionThread without an interval");
  LONGLONG deadline = Interval->QuadPart == 0 ? 0 : km::detail::DeadlineFromTimeout(Interval->QuadPart);
  std::unique_lock<std::mutex> lock(km::detail::DispatcherLock());
  km::detail::SleepUntil(km::detail::DispatcherWake(), lock, deadline, [] { return false; });
  return STATUS_SUCCESS;
}
