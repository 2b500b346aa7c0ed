// IRPs: allocation, the stack walk of IoCallDriver and IoCompleteRequest, cancellation, and the
// checks that every IRP is completed exactly once.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io_model.h"

namespace usbmodel {

// Carries an IRP through three states kept in a record behind its stack locations: owned, in
// flight and completing. Sending moves the current location down one and hands the IRP to a model
// target or a driver's dispatch table; completing walks it back up and runs the completion
// routines that the Control flags select. State changes are atomic, so completing an IRP twice or
// freeing it in flight ends in Fatal, which aborts and does not return. Cancellation runs beside
// this under one global lock and meets completion at the atomically exchanged CancelRoutine.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "USB FATAL: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace usbmodel

namespace {

constexpr ULONG kIrpTag = 0x20707249;  // "Irp "

// Where an IRP is: with its owner, sent down (in flight), or running its completion routines.
enum IrpState : uint32_t { kOwned = 0, kInFlight = 1, kCompleting = 2 };

// Kept after the stack locations, in the same pool block.
struct IrpBook {
  uint32_t state;  // IrpState, accessed atomically
  uint32_t threaded;  // from IoBuildDeviceIoControlRequest: freed by the model at the top
  // Set on allocation and zeroed on free, so Book can tell an IRP that IoAllocateIrp made from
  // other memory.
  uint32_t magic;
};
constexpr uint32_t kBookMagic = 0x49525042;

// Finds the record through ModelState, which IoAllocateIrp sets and IoReuseIrp puts back. It
// aborts on a mismatch, so callers use the result unchecked.
IrpBook* Book(PIRP irp) {
  auto* book = static_cast<IrpBook*>(irp->ModelState);
  if (book == nullptr || book->magic != kBookMagic) usbmodel::Fatal("not an IRP of the I/O model");
  return book;
}

// Stores the new state whatever the old one was; the caller judges the old one it gets back.
uint32_t Exchange(IrpBook* book, uint32_t to) {
  return __atomic_exchange_n(&book->state, to, __ATOMIC_ACQ_REL);
}
// Changes the state only if it is still `from`, so of two threads trying the same move one gets
// true.
bool Move(IrpBook* book, uint32_t from, uint32_t to) {
  return __atomic_compare_exchange_n(&book->state, &from, to, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

KSPIN_LOCK gCancelLock;
struct CancelLockInit {
  CancelLockInit() { KeInitializeSpinLock(&gCancelLock); }
} gCancelLockInit;

size_t BlockSize(CCHAR stackSize) {
  return sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<size_t>(stackSize) + sizeof(IrpBook);
}

}  // namespace

// Leaves out the record, so the result is also the record's offset in the block, and clearing this
// many bytes keeps the record.
USHORT IoSizeOfIrp(CCHAR StackSize) {
  return static_cast<USHORT>(sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<size_t>(StackSize));
}

// Clears ModelState along with the rest; a caller that goes on using the IRP here must set it
// again.
void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  std::memset(Irp, 0, PacketSize);
  Irp->Type = IO_TYPE_IRP;
  Irp->Size = PacketSize;
  Irp->StackCount = StackSize;
  // One above the top location: with two locations it starts at 3, and the first send brings it to
  // 2.
  Irp->CurrentLocation = static_cast<CCHAR>(StackSize + 1);
  auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1);
  Irp->Tail.Overlay.CurrentStackLocation = stack + StackSize;
}

// Returns an owned IRP, or null when the pool gives no block. The owner's completion routine must
// keep it from completing to the top, and the owner releases it with IoFreeIrp.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  (void)ChargeQuota;
  if (StackSize < 1) usbmodel::Fatal("IoAllocateIrp: stack size below 1");
  void* block = ExAllocatePoolWithTag(NonPagedPool, BlockSize(StackSize), kIrpTag);
  if (block == nullptr) return nullptr;
  auto* irp = static_cast<PIRP>(block);
  USHORT size = IoSizeOfIrp(StackSize);
  IoInitializeIrp(irp, size, StackSize);
  auto* book = reinterpret_cast<IrpBook*>(static_cast<char*>(block) + size);
  *book = IrpBook{kOwned, 0, kBookMagic};
  irp->ModelState = book;
  return irp;
}

void IoReuseIrp(PIRP Irp, NTSTATUS Status) {
  IrpBook* book = Book(Irp);
  if (__atomic_load_n(&book->state, __ATOMIC_ACQUIRE) != kOwned)
    usbmodel::Fatal("IoReuseIrp: the IRP is still in flight");
  // Read before IoInitializeIrp wipes it.
  CCHAR stackSize = Irp->StackCount;
  IoInitializeIrp(Irp, IoSizeOfIrp(stackSize), stackSize);
  Irp->ModelState = book;
  Irp->IoStatus.Status = Status;
}

void IoFreeIrp(PIRP Irp) {
  IrpBook* book = Book(Irp);
  if (__atomic_load_n(&book->state, __ATOMIC_ACQUIRE) != kOwned)
    usbmodel::Fatal("IoFreeIrp: the IRP is still in flight");
  book->magic = 0;
  ExFreePoolWithTag(Irp, kIrpTag);
}

// Returns the dispatch routine's result and does not touch the IRP after that call, since it may
// already be completed and freed.
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (DeviceObject == nullptr) usbmodel::Fatal("IoCallDriver: no device object");
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) usbmodel::Fatal("IoCallDriver above DISPATCH_LEVEL");
  IrpBook* book = Book(Irp);
  // Sent by its owner, or passed on by the driver holding it (a lower level). A second send by
  // the owner while a model device holds the IRP is caught by that device.
  uint32_t was = Exchange(book, kInFlight);
  if (was == kInFlight && Irp->CurrentLocation > Irp->StackCount)
    usbmodel::Fatal("IoCallDriver: the IRP is already in flight");
  // The lowest location is number 1, so an IRP with one location starts at 2 and can go down once.
  if (Irp->CurrentLocation <= 1) usbmodel::Fatal("IoCallDriver: no stack location left");
  IoSetNextIrpStackLocation(Irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  stack->DeviceObject = DeviceObject;

  // A model target takes precedence; other devices go through their driver's table, with
  // MajorFunction range-checked before it is used as an index.
  auto* target = static_cast<usbmodel::IrpTarget*>(DeviceObject->ModelContext);
  if (target != nullptr && target->magic == usbmodel::IrpTarget::kMagic)
    return target->Dispatch(DeviceObject, Irp);
  PDRIVER_OBJECT driver = DeviceObject->DriverObject;
  if (driver != nullptr && stack->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION &&
      driver->MajorFunction[stack->MajorFunction] != nullptr)
    return driver->MajorFunction[stack->MajorFunction](DeviceObject, Irp);
  usbmodel::Fatal("IoCallDriver: the device object has no dispatch routine");
}

void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  (void)PriorityBoost;
  IrpBook* book = Book(Irp);
  if (!Move(book, kInFlight, kCompleting))
    usbmodel::Fatal("IoCompleteRequest: the IRP is not in flight (completed twice?)");
  if (Irp->IoStatus.Status == STATUS_PENDING || Irp->IoStatus.Status == STATUS_MORE_PROCESSING_REQUIRED)
    usbmodel::Fatal("IoCompleteRequest with a status that is no final status");
  // A routine left in place could still be run by IoCancelIrp on a finished IRP, so the completing
  // side must take it off first.
  if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr) usbmodel::Fatal("IoCompleteRequest with a cancel routine set");

  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    // Steps up before the routine runs, so the routine finds its own level current. `stack` still
    // points to the level below, where its registration is kept.
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    // Cancel counts by itself: a cancelled IRP that ended in success still runs a routine set for
    // cancel alone.
    bool invoke = stack->CompletionRoutine != nullptr &&
                  ((NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                   (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                   (Irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL)));
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    // Emptied before the call, because the routine may send the IRP again and fill this location
    // anew.
    stack->CompletionRoutine = nullptr;
    stack->Control = 0;
    if (invoke) {
      // The routine gets the device object of the level that set it, none for the IRP's owner.
      PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                  ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                  : nullptr;
      // Back with the owner's side before the routine runs: it may send the IRP again.
      Exchange(book, kOwned);
      // The routine may have freed or resent the IRP, so the walk ends without another look at it.
      if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
      if (!Move(book, kOwned, kCompleting))
        usbmodel::Fatal("a completion routine sent the IRP again without "
                        "STATUS_MORE_PROCESSING_REQUIRED");
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      // Without a routine to pass the pending mark on, it is carried up here; the range check
      // keeps it from being written above the top location.
      IoMarkIrpPending(Irp);
    }
  }

  // Completed to the top: only the model's own synchronous requests end here.
  if (!book->threaded)
    usbmodel::Fatal("IoCompleteRequest: an IRP from IoAllocateIrp completed to the top "
                    "(its completion routine must return STATUS_MORE_PROCESSING_REQUIRED)");
  // Written before the event is set, so a woken waiter finds the final status.
  if (Irp->UserIosb != nullptr) *Irp->UserIosb = Irp->IoStatus;
  // Saved because the IRP is freed before the event is set.
  PKEVENT event = Irp->UserEvent;
  Exchange(book, kOwned);
  IoFreeIrp(Irp);
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// When a driver and IoCancelIrp both swap in null, one of them gets the routine back and the other
// gets null; that settles who handles the cancel.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_ACQ_REL);
}

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&gCancelLock, Irql); }
void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&gCancelLock, Irql); }

// TRUE means a cancel routine was found and run, not that the request ended as cancelled.
BOOLEAN IoCancelIrp(PIRP Irp) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) usbmodel::Fatal("IoCancelIrp above DISPATCH_LEVEL");
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set before the routine is taken, so a driver that installs its routine just afterwards can
  // still see the flag.
  __atomic_store_n(&Irp->Cancel, static_cast<BOOLEAN>(TRUE), __ATOMIC_RELEASE);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The routine releases the cancel lock itself.
  Irp->CancelIrql = irql;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  routine(stack->DeviceObject, Irp);
  return TRUE;
}

// The caller sends the result but must not free it: the threaded mark makes IoCompleteRequest copy
// the status, free the IRP and set the event. Buffers are stored as pointers, not copied, so they
// must outlive the request.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength,
                                   PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock) {
  if (DeviceObject == nullptr) usbmodel::Fatal("IoBuildDeviceIoControlRequest: no device object");
  PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  Book(irp)->threaded = 1;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  irp->UserBuffer = OutputBuffer;
  irp->AssociatedIrp.SystemBuffer = InputBuffer;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
  return irp;
}
