// The calls a stream minidriver makes into the stream class.
#include <cstdarg>

#include "km_host.h"
#include "km_internal.h"
#include "sc_internal.h"

namespace sc {

// The mutex is allocated on the first call and never deleted, so it stays usable while other
// static objects are being destroyed at exit.
std::mutex& HostsLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Takes no lock itself: callers hold HostsLock() for as long as they walk the list. Like the
// mutex, the vector is never destroyed.
std::vector<Host*>& Hosts() {
  static std::vector<Host*>* hosts = new std::vector<Host*>;
  return *hosts;
}

// Returns null when no live host owns the handle; ReadClock turns that into a failed query.
Host* HostOfClock(HANDLE clock) {
  std::lock_guard<std::mutex> guard(HostsLock());
  for (Host* host : Hosts()) {
    if (host->MasterClockHandle() == clock) return host;
  }
  return nullptr;
}

}  // namespace sc

NTSTATUS StreamClassRegisterAdapter(PVOID Argument1, PVOID, PHW_INITIALIZATION_DATA HwInitializationData) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, "StreamClassRegisterAdapter");
  auto* driverObject = static_cast<PDRIVER_OBJECT>(Argument1);
  sc::Host* host = nullptr;
  {
    // The inner scope releases the lock before Register runs, so registration does not hold up
    // other lookups.
    std::lock_guard<std::mutex> guard(sc::HostsLock());
    for (sc::Host* h : sc::Hosts()) {
      if (h->DriverObject() == driverObject) host = h;
    }
  }
  if (host == nullptr) return STATUS_INVALID_PARAMETER;
  return host->Register(HwInitializationData);
}

void STREAMAPI StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType,
                                             PVOID HwDeviceExtension, ...) {
  if (NotificationType != DeviceRequestComplete) return;  // readiness and events need nothing here
  va_list args;
  va_start(args, HwDeviceExtension);
  // The SRB is fetched only after the type check, because the other notification kinds need not
  // pass one, and reading an absent variadic argument is undefined.
  auto srb = va_arg(args, PHW_STREAM_REQUEST_BLOCK);
  va_end(args);
  sc::CompleteFromMinidriver(srb, false);
}

void STREAMAPI StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                                             PHW_STREAM_OBJECT StreamObject, ...) {
  if (NotificationType != StreamRequestComplete) return;
  va_list args;
  va_start(args, StreamObject);
  auto srb = va_arg(args, PHW_STREAM_REQUEST_BLOCK);
  va_end(args);
  sc::CompleteFromMinidriver(srb, true);
}

namespace {
// Shared by both clock queries. On a false return nothing has been written to the context.
bool ReadClock(HANDLE MasterClockHandle, PHW_TIME_CONTEXT TimeContext) {
  sc::Host* host = sc::HostOfClock(MasterClockHandle);
  if (host == nullptr || TimeContext == nullptr || TimeContext->Function == TIME_SET_ONBOARD_CLOCK) return false;
  TimeContext->Time = static_cast<ULONGLONG>(host->MasterClockTime());
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  // Converts ticks to 100 ns units, whole seconds first and remainder second, so the large counter
  // is not multiplied directly. At 3,000,000 ticks per second, 7,500,000 ticks give 20,000,000 +
  // 5,000,000 = 25,000,000.
  TimeContext->SystemTime = static_cast<ULONGLONG>(counter.QuadPart / frequency.QuadPart * 10000000 +
                                                   counter.QuadPart % frequency.QuadPart * 10000000 / frequency.QuadPart);
  return true;
}

// Lives on the heap because the DPC runs after StreamClassQueryMasterClock may have returned.
struct ClockQuery {
  KDPC dpc;
  HW_TIME_CONTEXT context;
  PHW_QUERY_CLOCK_ROUTINE callback;
};

struct PriorityCall {
  WORK_QUEUE_ITEM item;
  PHW_PRIORITY_ROUTINE routine;
  PVOID context;
};
}  // namespace

NTSTATUS STREAMAPI StreamClassQueryMasterClockSync(HANDLE MasterClockHandle, PHW_TIME_CONTEXT TimeContext) {
  return ReadClock(MasterClockHandle, TimeContext) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

void STREAMAPI StreamClassQueryMasterClock(PHW_STREAM_OBJECT HwStreamObject, HANDLE MasterClockHandle,
                                           TIME_FUNCTION TimeFunction, PHW_QUERY_CLOCK_ROUTINE ClockCallbackRoutine) {
  auto* query = new ClockQuery{};
  query->context.HwDeviceExtension = HwStreamObject ? HwStreamObject->HwDeviceExtension : nullptr;
  query->context.HwStreamObject = HwStreamObject;
  query->context.Function = TimeFunction;
  query->callback = ClockCallbackRoutine;
  // The callback receives no status, so a failed read reaches it as two zero times.
  if (!ReadClock(MasterClockHandle, &query->context)) query->context.Time = query->context.SystemTime = 0;
  KeInitializeDpc(
      &query->dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* q = static_cast<ClockQuery*>(context);
        q->callback(&q->context);
        // The context is freed here, so the callback must not keep the pointer it was given.
        delete q;
      },
      query);
  KeInsertQueueDpc(&query->dpc, nullptr, nullptr);
}

void STREAMAPI StreamClassCallAtNewPriority(PHW_STREAM_OBJECT, PVOID, STREAM_PRIORITY Priority,
                                            PHW_PRIORITY_ROUTINE PriorityRoutine, PVOID Context) {
  if (Priority == Low) {
    auto* call = new PriorityCall{{}, PriorityRoutine, Context};
    ExInitializeWorkItem(
        &call->item,
        [](PVOID parameter) {
          auto* c = static_cast<PriorityCall*>(parameter);
          c->routine(c->context);
          // Each queued call owns its work item, which must outlive the queue's use of it and is
          // freed after the routine.
          delete c;
        },
        call);
    ExQueueWorkItem(&call->item, DelayedWorkQueue);
    return;
  }
  KIRQL old = KeGetCurrentIrql();
  // Raises only from below; a caller already at DISPATCH_LEVEL stays there, and the saved level
  // makes the final lowering correct in both cases.
  if (old < DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL, &old);
  PriorityRoutine(Context);
  km::detail::RequireIrqlAfter(DISPATCH_LEVEL, "priority routine");
  KeLowerIrql(old);
}
