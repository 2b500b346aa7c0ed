// The DPC thread: it expires timers (signalling them and queuing their DPCs) and runs queued
// DPCs one at a time at DISPATCH_LEVEL, like one processor's DPC queue.
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "km_host.h"
#include "km_internal.h"

using km::detail::Fatal;

namespace {

constexpr UCHAR kDpcObject = 0x13;

struct QueuedDpc {
  PKDPC dpc;
  uint64_t seq;
};

struct DpcState {
  std::mutex lock;
  std::condition_variable wake;  // the DPC thread: new work or an earlier timer
  std::condition_variable idle;  // flushers: a DPC finished
  std::deque<QueuedDpc> queue;
  std::vector<PKTIMER> timers;  // set timers
  uint64_t nextSeq = 1;
  uint64_t runningSeq = 0;  // 0 when no DPC runs
  std::thread::id threadId;
  bool started = false;
};

// Never destroyed: the DPC thread runs until the process ends.
DpcState& State() {
  static DpcState* state = new DpcState;
  return *state;
}

void ThreadMain();

// Under the state lock.
void EnsureThread(DpcState& s) {
  if (s.started) return;
  s.started = true;
  std::thread thread(ThreadMain);
  s.threadId = thread.get_id();
  thread.detach();
}

// Under the state lock: queues a DPC, FALSE when it is queued already.
BOOLEAN Enqueue(DpcState& s, PKDPC Dpc, PVOID a1, PVOID a2) {
  if (Dpc->DpcData != nullptr) return FALSE;
  Dpc->SystemArgument1 = a1;
  Dpc->SystemArgument2 = a2;
  Dpc->DpcData = &s;
  s.queue.push_back({Dpc, s.nextSeq++});
  EnsureThread(s);
  return TRUE;
}

// Under the state lock: removes the timer from the set list, TRUE when it was there.
bool Unlink(DpcState& s, PKTIMER timer) {
  auto it = std::find(s.timers.begin(), s.timers.end(), timer);
  if (it == s.timers.end()) return false;
  s.timers.erase(it);
  timer->Header.Inserted = 0;
  return true;
}

void ExpireTimers(DpcState& s) {
  LONGLONG now = km::detail::ModelNow();
  std::vector<std::pair<ULONGLONG, PKTIMER>> due;
  for (size_t i = 0; i < s.timers.size();) {
    PKTIMER timer = s.timers[i];
    if (static_cast<LONGLONG>(timer->DueTime.QuadPart) > now) {
      ++i;
      continue;
    }
    due.emplace_back(timer->DueTime.QuadPart, timer);
    if (timer->Period > 0) {
      timer->DueTime.QuadPart += static_cast<ULONGLONG>(timer->Period) * 10000;
      ++i;
    } else {
      s.timers.erase(s.timers.begin() + static_cast<std::ptrdiff_t>(i));
      timer->Header.Inserted = 0;
    }
  }
  if (due.empty()) return;
  // Timers that expired in one pass run their DPCs in due order.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PKTIMER> expired;
  std::vector<PKDPC> dpcs;
  for (const auto& entry : due) {
    expired.push_back(entry.second);
    dpcs.push_back(entry.second->Dpc);
  }
  // Signalled under the queue lock, so a timer cancelled and freed meanwhile is never touched.
  // Lock order: queue lock, then dispatcher lock.
  {
    std::lock_guard<std::mutex> guard(km::detail::DispatcherLock());
    for (PKTIMER timer : expired) timer->Header.SignalState = 1;
  }
  km::detail::DispatcherWake().notify_all();
  LARGE_INTEGER when;
  when.QuadPart = now;
  for (PKDPC dpc : dpcs) {
    if (dpc) Enqueue(s, dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(when.LowPart)),
                     reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(when.HighPart))));
  }
}

void ThreadMain() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  DpcState& s = State();
  std::unique_lock<std::mutex> lock(s.lock);
  for (;;) {
    ExpireTimers(s);
    if (!s.queue.empty()) {
      QueuedDpc next = s.queue.front();
      s.queue.pop_front();
      PKDPC dpc = next.dpc;
      PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
      PVOID context = dpc->DeferredContext;
      PVOID a1 = dpc->SystemArgument1;
      PVOID a2 = dpc->SystemArgument2;
      dpc->DpcData = nullptr;  // it may queue itself again from its routine
      s.runningSeq = next.seq;
      lock.unlock();
      routine(dpc, context, a1, a2);
      km::detail::RequireIrqlAfter(DISPATCH_LEVEL, "DPC routine");
      lock.lock();
      s.runningSeq = 0;
      s.idle.notify_all();
      continue;
    }
    if (s.timers.empty()) {
      s.wake.wait(lock);
      continue;
    }
    LONGLONG earliest = static_cast<LONGLONG>(s.timers.front()->DueTime.QuadPart);
    for (PKTIMER timer : s.timers) earliest = std::min(earliest, static_cast<LONGLONG>(timer->DueTime.QuadPart));
    s.wake.wait_until(lock, km::detail::RealInstant(earliest));
  }
}

PKTIMER CheckTimer(PKTIMER Timer, const char* what) {
  if (Timer == nullptr || Timer->Header.Size == 0 ||
      (Timer->Header.Type != TimerNotificationObject && Timer->Header.Type != TimerSynchronizationObject)) {
    Fatal("%s on a timer that was never initialised (%p)", what, static_cast<void*>(Timer));
  }
  return Timer;
}

}  // namespace

namespace km::detail {
void TimerQueueWake() {
  DpcState& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
  }
  s.wake.notify_all();
}
}  // namespace km::detail

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  Dpc->Type = kDpcObject;
  Dpc->Importance = 1;
  Dpc->Number = 0;
  Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
  Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  if (Dpc->Type != kDpcObject) Fatal("KeInsertQueueDpc on a DPC that was never initialised");
  DpcState& s = State();
  BOOLEAN queued;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    queued = Enqueue(s, Dpc, SystemArgument1, SystemArgument2);
  }
  if (queued) s.wake.notify_all();
  return queued;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  DpcState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (Dpc->DpcData == nullptr) return FALSE;
  auto it = std::find_if(s.queue.begin(), s.queue.end(), [&](const QueuedDpc& q) { return q.dpc == Dpc; });
  if (it != s.queue.end()) s.queue.erase(it);
  Dpc->DpcData = nullptr;
  s.idle.notify_all();
  return TRUE;
}

void KeFlushQueuedDpcs() {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
  DpcState& s = State();
  std::unique_lock<std::mutex> lock(s.lock);
  if (s.started && std::this_thread::get_id() == s.threadId) Fatal("KeFlushQueuedDpcs on the DPC thread");
  uint64_t target = s.nextSeq - 1;
  s.idle.wait(lock, [&] {
    bool queuedBefore = !s.queue.empty() && s.queue.front().seq <= target;
    bool runningBefore = s.runningSeq != 0 && s.runningSeq <= target;
    return !queuedBefore && !runningBefore;
  });
}

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  {
    std::lock_guard<std::mutex> guard(km::detail::DispatcherLock());
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Absolute = 0;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
  }
  DpcState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  Unlink(s, Timer);
  Timer->Header.Inserted = 0;
  Timer->DueTime.QuadPart = 0;
  Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
  Timer->Dpc = nullptr;
  Timer->Period = 0;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
  CheckTimer(Timer, "KeSetTimerEx");
  if (Period < 0) Fatal("KeSetTimerEx with period %d", Period);
  LONGLONG due = km::detail::DeadlineFromTimeout(DueTime.QuadPart);
  {
    std::lock_guard<std::mutex> guard(km::detail::DispatcherLock());
    Timer->Header.SignalState = 0;
  }
  DpcState& s = State();
  bool wasSet;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    wasSet = Unlink(s, Timer);
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    Timer->Header.Inserted = 1;
    s.timers.push_back(Timer);
    EnsureThread(s);
  }
  s.wake.notify_all();
  return wasSet ? TRUE : FALSE;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
  CheckTimer(Timer, "KeCancelTimer");
  DpcState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return Unlink(s, Timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  CheckTimer(Timer, "KeReadStateTimer");
  std::lock_guard<std::mutex> guard(km::detail::DispatcherLock());
  return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}

namespace km {

void FlushDpcs() { KeFlushQueuedDpcs(); }

size_t PendingTimers() {
  DpcState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.timers.size();
}

}  // namespace km
