// DPCs and timers. Each of two DPC threads plays a processor: it runs its queue of DPCs one at
// a time at DISPATCH_LEVEL, while the other may run another DPC, or the same one queued again.
// One timer thread expires timers, signalling them and queuing their DPCs.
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

constexpr UCHAR kDpcObject = 0x13;
constexpr int kProcessors = 2;

struct QueuedDpc {
  PKDPC dpc;
  uint64_t seq;
};

// One processor's DPC queue and the DPC it runs.
struct Processor {
  std::condition_variable wake;
  std::deque<QueuedDpc> queue;
  uint64_t runningSeq = 0;  // 0 when no DPC runs
  const void* runningRoutine = nullptr;
};

struct DpcState {
  std::mutex lock;
  std::condition_variable timerWake;  // the timer thread: a timer set or the time scale changed
  std::condition_variable idle;       // flushers: a DPC finished
  Processor processors[kProcessors];
  std::vector<PKTIMER> timers;  // set timers
  uint64_t nextSeq = 1;
  unsigned nextProcessor = 0;  // tie breaker, so idle processors take turns
  bool started = false;
};

// Never destroyed: the DPC and timer threads run until the process ends.
DpcState& State() {
  static DpcState* state = new DpcState;
  return *state;
}

// The processor the calling thread runs DPCs for, -1 on other threads.
thread_local int tProcessor = -1;

void ProcessorMain(int index);
void TimerMain();

// Under the state lock.
void EnsureThreads(DpcState& s) {
  if (s.started) return;
  s.started = true;
  for (int i = 0; i < kProcessors; ++i) std::thread(ProcessorMain, i).detach();
  std::thread(TimerMain).detach();
}

// Under the state lock: where a DPC queued now goes. A DPC routine queues on its own processor;
// other threads could be running on any, so the least busy one takes it.
int ChooseProcessor(DpcState& s) {
  if (tProcessor >= 0) return tProcessor;
  int best = -1;
  size_t bestLoad = 0;
  for (int k = 0; k < kProcessors; ++k) {
    int i = static_cast<int>((s.nextProcessor + static_cast<unsigned>(k)) % kProcessors);
    const Processor& p = s.processors[i];
    size_t load = p.queue.size() + (p.runningSeq != 0 ? 1 : 0);
    if (best < 0 || load < bestLoad) {
      best = i;
      bestLoad = load;
    }
  }
  s.nextProcessor = static_cast<unsigned>(best + 1) % kProcessors;
  return best;
}

// Under the state lock: queues a DPC, FALSE when it is queued already.
BOOLEAN Enqueue(DpcState& s, PKDPC Dpc, PVOID a1, PVOID a2, int processor) {
  if (Dpc->DpcData != nullptr) return FALSE;
  Processor& p = s.processors[processor];
  Dpc->SystemArgument1 = a1;
  Dpc->SystemArgument2 = a2;
  Dpc->Number = static_cast<USHORT>(processor);
  Dpc->DpcData = &p;
  p.queue.push_back({Dpc, s.nextSeq++});
  EnsureThreads(s);
  p.wake.notify_one();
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

// The one place timers expire, like the clock interrupt of one processor.
void ExpireTimers(DpcState& s) {
  LONGLONG now = km::detail::ModelNow();
  std::vector<std::pair<std::uint64_t, PKTIMER>> due;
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
  // Timers that expired in one pass queue their DPCs on one processor, in due order, so they
  // also run in that order.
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
  int processor = ChooseProcessor(s);
  for (PKDPC dpc : dpcs) {
    if (dpc) Enqueue(s, dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(when.LowPart)),
                     reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(when.HighPart))), processor);
  }
}

void TimerMain() {
  km::SetThreadName("timer");
  DpcState& s = State();
  std::unique_lock<std::mutex> lock(s.lock);
  for (;;) {
    ExpireTimers(s);
    if (s.timers.empty()) {
      s.timerWake.wait(lock);
      continue;
    }
    LONGLONG earliest = static_cast<LONGLONG>(s.timers.front()->DueTime.QuadPart);
    for (PKTIMER timer : s.timers) earliest = std::min(earliest, static_cast<LONGLONG>(timer->DueTime.QuadPart));
    s.timerWake.wait_until(lock, km::detail::RealInstant(earliest));
  }
}

void ProcessorMain(int index) {
  km::SetThreadName("DPC " + std::to_string(index));
  tProcessor = index;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  DpcState& s = State();
  Processor& p = s.processors[index];
  std::unique_lock<std::mutex> lock(s.lock);
  for (;;) {
    p.wake.wait(lock, [&] { return !p.queue.empty(); });
    QueuedDpc next = p.queue.front();
    p.queue.pop_front();
    PKDPC dpc = next.dpc;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID a1 = dpc->SystemArgument1;
    PVOID a2 = dpc->SystemArgument2;
    dpc->DpcData = nullptr;  // it may be queued again while it runs, even on another processor
    p.runningSeq = next.seq;
    p.runningRoutine = reinterpret_cast<const void*>(routine);
    lock.unlock();
    routine(dpc, context, a1, a2);
    km::detail::RequireIrqlAfter(DISPATCH_LEVEL, "DPC routine");
    lock.lock();
    p.runningSeq = 0;
    p.runningRoutine = nullptr;
    s.idle.notify_all();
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
  s.timerWake.notify_all();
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
  std::lock_guard<std::mutex> guard(s.lock);
  return Enqueue(s, Dpc, SystemArgument1, SystemArgument2, ChooseProcessor(s));
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  DpcState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (Dpc->DpcData == nullptr) return FALSE;
  std::deque<QueuedDpc>& queue = static_cast<Processor*>(Dpc->DpcData)->queue;
  auto it = std::find_if(queue.begin(), queue.end(), [&](const QueuedDpc& q) { return q.dpc == Dpc; });
  if (it != queue.end()) queue.erase(it);
  Dpc->DpcData = nullptr;
  s.idle.notify_all();
  return TRUE;
}

void KeFlushQueuedDpcs() {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
  if (tProcessor >= 0) Fatal("KeFlushQueuedDpcs on the DPC thread of processor %d", tProcessor);
  DpcState& s = State();
  std::unique_lock<std::mutex> lock(s.lock);
  uint64_t target = s.nextSeq - 1;
  // Each queue is in queuing order, so its head tells whether it holds an earlier DPC.
  auto done = [&] {
    for (const Processor& p : s.processors) {
      if (!p.queue.empty() && p.queue.front().seq <= target) return false;
      if (p.runningSeq != 0 && p.runningSeq <= target) return false;
    }
    return true;
  };
  auto bound = std::chrono::duration<double>(km::detail::StallBoundSeconds());
  if (s.idle.wait_for(lock, bound, done)) return;
  std::string running;
  for (int i = 0; i < kProcessors; ++i) {
    const Processor& p = s.processors[i];
    running += "; DPC " + std::to_string(i) + " runs " +
               (p.runningRoutine ? km::detail::DescribeRoutine(p.runningRoutine) : std::string("nothing")) + ", " +
               std::to_string(p.queue.size()) + " queued";
  }
  Fatal("KeFlushQueuedDpcs waited %.1f s for the DPCs queued before it%s", bound.count(), running.c_str());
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
    EnsureThreads(s);
  }
  s.timerWake.notify_all();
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

int DpcProcessors() { return kProcessors; }

size_t PendingTimers() {
  DpcState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.timers.size();
}

}  // namespace km
