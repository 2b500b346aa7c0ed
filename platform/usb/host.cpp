// The host controller model: one root port, the device's physical device object, a completion
// thread that answers requests at DISPATCH_LEVEL, and the 1 ms frame clock of the isochronous
// pipes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "descriptors.h"
#include "io_model.h"
#include "km_host.h"
#include "usb_host.h"

namespace usbmodel {

namespace {

// km::Now() counts in 100 ns units, so one frame is 10000 of them: 25000 units after clockStart,
// WallFrame() gives 2.
constexpr LONGLONG kFrame100ns = 10000;  // 1 ms
constexpr ULONG kMaxIsoPackets = 4096;

// Its address is the PipeHandle given to the driver. A closed pipe stays in Impl::pipes with open
// false, so a stale handle can be recognised and its address is not reused for a newer pipe.
struct Pipe {
  bool open = true;
  uint8_t interfaceNumber = 0;
  uint8_t endpoint = 0;
  uint8_t interval = 0;
  uint16_t maxPacketSize = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeControl;
  // First frame not yet booked by an accepted transfer. AcceptIso moves it forward, and
  // URB_FUNCTION_RESET_PIPE puts it back to 0.
  ULONG nextFreeFrame = 0;
};

// Its address serves as the configuration handle. A selection allocates a new one and the old ones
// are kept, so a handle from an earlier selection never compares equal to the current one.
struct Config {
  uint8_t value = 0;
};

// Names the queue that holds a request, so Detach knows where to remove it. None means it is in no
// queue, as while Process works on it.
enum class Where { None, Work, Iso, Held };

// Created by Submit and owned by the host until Push deletes it. While it exists, `live` maps its
// IRP to it, even when no queue holds it.
struct Request {
  PIRP irp = nullptr;
  PURB urb = nullptr;  // null for the port ioctls
  ULONG ioctl = 0;
  Where where = Where::None;
  bool cancelRace = false;  // the cancel routine owns the completion
  Pipe* pipe = nullptr;     // isochronous transfers
  ULONG startFrame = 0;
  ULONG nextPacket = 0;
  SetupPacket setup;        // held control requests
};

// A copy of what Deliver needs, because Push deletes the Request before the IRP is completed
// outside the lock.
struct Done {
  PIRP irp;
  PURB urb;
  NTSTATUS status;
  USBD_STATUS usbd;
  ULONG_PTR information;
};

void CancelRoutine(PDEVICE_OBJECT device, PIRP irp);

}  // namespace

// Plug makes one for each successful connection, and it stays in Impl::pdos after an unplug, so a
// driver that still holds the old DEVICE_OBJECT gets its requests refused rather than reaching
// freed memory.
struct Pdo final : IrpTarget {
  DEVICE_OBJECT object{};
  UsbHost::Impl* host = nullptr;
  uint64_t generation = 0;
  NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) override;
};

// Submit queues a request on the caller's thread; Run takes it from there, lets Process or
// ProcessFrame work on it, and Finish moves the result to `done`, which Deliver completes. The
// state here is guarded by mu, which must be free whenever an IRP is completed, since a completion
// routine may submit again.
struct UsbHost::Impl {
  HostOptions options;
  mutable std::mutex mu;
  std::condition_variable wake;  // to the completion thread
  std::condition_variable idle;  // from it
  std::thread thread;
  bool stop = false;
  bool busy = false;  // the completion thread works outside the lock
  // Frames requested by AdvanceFrames that Run has not yet picked up.
  uint32_t pendingAdvance = 0;

  std::shared_ptr<UsbDeviceModel> device;
  bool connected = false;
  bool enabled = false;
  // Raised by each successful Plug. A Pdo whose number differs belongs to an earlier connection,
  // so its URBs are refused.
  uint64_t generation = 0;
  std::vector<std::unique_ptr<Pdo>> pdos;
  ConfigurationInfo configInfo;
  Config* config = nullptr;
  std::vector<std::unique_ptr<Config>> configs;
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::vector<int> alternate;  // per interface number, -1 unselected

  std::deque<Request*> work;
  std::deque<Request*> iso;  // every isochronous transfer, in start-frame order per pipe
  std::deque<Request*> held;
  // Accepted requests not yet turned into a Done. It finds the request for a cancelled IRP and
  // exposes an IRP that is sent twice.
  std::unordered_map<PIRP, Request*> live;
  std::deque<Done> done;

  ULONG frame = 0;
  LONGLONG clockStart = 0;
  HostCounters counters;

  explicit Impl(HostOptions o) : options(o) {}

  // ---- clock
  ULONG WallFrame() const { return static_cast<ULONG>((km::Now() - clockStart) / kFrame100ns); }
  // While no transfer waits for frames, the running clock's frames pass unprocessed.
  void SyncClock() {
    // The max keeps the frame number from moving backwards.
    if (!options.manualClock && !options.freeRunning && !IsoActive()) frame = std::max(frame, WallFrame());
  }
  // The frame Run should have processed up to. A free-running clock moves one frame per pass and
  // only while a transfer waits; the wall clock may be several frames ahead, and Run then catches
  // up one frame at a time.
  ULONG TargetFrame() const {
    if (options.manualClock) return frame + pendingAdvance;
    if (options.freeRunning) return IsoActive() ? frame + 1 : frame;
    return WallFrame();
  }

  // ---- bookkeeping (all under mu)
  void Detach(Request* r) {
    std::deque<Request*>* q = r->where == Where::Work ? &work
                              : r->where == Where::Iso ? &iso
                              : r->where == Where::Held ? &held
                                                        : nullptr;
    if (q != nullptr) q->erase(std::remove(q->begin(), q->end(), r), q->end());
    r->where = Where::None;
  }
  // Ends a request unconditionally: the caller must already own the completion, either through
  // Finish or as the cancel routine. The Request is deleted here, so its pointer is dead
  // afterwards. The IRP and URB stay usable until Deliver completes them.
  void Push(Request* r, NTSTATUS status, USBD_STATUS usbd, ULONG_PTR information = 0) {
    Detach(r);
    live.erase(r->irp);
    if (status == STATUS_CANCELLED) counters.cancelled++;
    done.push_back({r->irp, r->urb, status, usbd, information});
    delete r;
    wake.notify_all();
  }
  // Completes unless a cancel routine already owns the request; then it stays where it is,
  // skipped, until that routine takes it.
  void Finish(Request* r, NTSTATUS status, USBD_STATUS usbd, ULONG_PTR information = 0) {
    // IoSetCancelRoutine swaps atomically, so just one side gets the non-null routine. Null here
    // means cancellation has taken it and OnCancel will follow with STATUS_CANCELLED, whatever
    // status was passed in. Callers must not use r after this call, because it may be deleted.
    if (IoSetCancelRoutine(r->irp, nullptr) == nullptr) {
      r->cancelRace = true;
      return;
    }
    Push(r, status, usbd, information);
  }
  // Runs once the cancel routine has won the swap in Finish. The request is still in `live`, even
  // if Process had already popped it from its queue. Removing a held one also unblocks the control
  // requests behind it, and the wake in Push lets Run find them.
  void OnCancel(PIRP irp) {
    std::lock_guard lock(mu);
    auto it = live.find(irp);
    if (it == live.end()) Fatal("cancel routine for a request the host does not hold");
    Request* r = it->second;
    if (r->where == Where::Held && device) device->ControlAbandoned(r->setup);
    Push(r, STATUS_CANCELLED, USBD_STATUS_CANCELED);
  }
  // Fails every URB the host holds (unplug, port disabled); port requests stay.
  void FailAll(NTSTATUS status, USBD_STATUS usbd) {
    // Collected into a separate vector first, because Finish erases from the queues being walked.
    std::vector<Request*> all(iso.begin(), iso.end());
    all.insert(all.end(), held.begin(), held.end());
    for (Request* r : work)
      if (r->urb != nullptr) all.push_back(r);
    for (Request* r : all) {
      if (r->cancelRace) continue;
      if (r->where == Where::Held && device) device->ControlAbandoned(r->setup);
      Finish(r, status, usbd);
    }
  }
  // Closes the open pipes of one interface, or of all interfaces for a negative number, and
  // cancels their isochronous transfers. These enter `done` before the request that caused the
  // closing, so the driver sees them complete first.
  void ClosePipes(int interfaceNumber) {
    for (auto& p : pipes) {
      if (!p->open || (interfaceNumber >= 0 && p->interfaceNumber != interfaceNumber)) continue;
      p->open = false;
      std::vector<Request*> gone;
      for (Request* r : iso)
        if (r->pipe == p.get() && !r->cancelRace) gone.push_back(r);
      for (Request* r : gone) Finish(r, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
  }
  // The handle is only compared with known addresses, never dereferenced, so an arbitrary value
  // gives null, as a closed pipe does.
  Pipe* FindPipe(USBD_PIPE_HANDLE handle) {
    for (auto& p : pipes)
      if (p.get() == handle) return p->open ? p.get() : nullptr;
    return nullptr;
  }

  // ---- device calls (under mu, at DISPATCH_LEVEL)
  ControlReply DeviceControl(const SetupPacket& setup, std::span<uint8_t> data) {
    km::IrqlGuard dispatch(DISPATCH_LEVEL);
    ControlReply reply = device->Control(setup, data);
    if (reply.kind == ControlReply::Kind::Done && reply.length > data.size())
      reply.length = static_cast<uint32_t>(data.size());
    return reply;
  }
  bool StandardRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index) {
    SetupPacket s{type, request, value, index, 0};
    return DeviceControl(s, {}).kind == ControlReply::Kind::Done;
  }

  // ---- submission (caller's thread)
  NTSTATUS Submit(Pdo* pdo, PIRP irp);
  // Completes the IRP at once on the caller's thread. The caller must not hold mu: it is taken
  // here for the counters and released before IoCompleteRequest runs completion routines. Such a
  // request counts as refused and completed, but not as submitted.
  NTSTATUS Refuse(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd) {
    if (urb != nullptr) urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    {
      std::lock_guard lock(mu);
      counters.refused++;
      counters.completed++;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  USBD_STATUS AcceptIso(Request* r);

  // ---- completion thread
  void Run();
  void Process(Request* r);
  void ProcessControl(Request* r, const SetupPacket& setup, PVOID buffer, ULONG* length);
  void SelectInterfaceBlock(PUSBD_INTERFACE_INFORMATION info, const InterfaceInfo& desc);
  USBD_STATUS CheckInterfaceBlock(PUSBD_INTERFACE_INFORMATION info, size_t room,
                                  const InterfaceInfo** desc) const;
  void ProcessSelectConfiguration(Request* r);
  void ProcessSelectInterface(Request* r);
  void ProcessFrame(ULONG f);
  void Deliver(std::deque<Done>& batch);
  bool IsoActive() const { return !iso.empty(); }
  // True for a request that would use the default pipe while the device leaves an earlier control
  // transfer unanswered. Pipe aborts, pipe resets, frame queries and port ioctls need no control
  // transfer and pass.
  bool Blocked(const Request* r) const {
    if (held.empty() || r->urb == nullptr) return false;
    USHORT f = r->urb->UrbHeader.Function;
    return f == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE || f == URB_FUNCTION_VENDOR_DEVICE ||
           f == URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT || f == URB_FUNCTION_SELECT_CONFIGURATION ||
           f == URB_FUNCTION_SELECT_INTERFACE;
  }
  bool Runnable() const {
    return std::any_of(work.begin(), work.end(), [this](const Request* r) { return !Blocked(r); });
  }
};

namespace {

void CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
  // The I/O manager calls a cancel routine with the cancel spin lock held. It is released before
  // OnCancel waits for mu, so the two locks are not nested here.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  // ModelContext was stored as an IrpTarget pointer, so the void pointer must go back through that
  // same type before the downcast to Pdo.
  auto* pdo = static_cast<Pdo*>(static_cast<IrpTarget*>(device->ModelContext));
  pdo->host->OnCancel(irp);
}

bool IsUrbIoctl(ULONG code) { return code == IOCTL_INTERNAL_USB_SUBMIT_URB; }
bool IsPortIoctl(ULONG code) {
  return code == IOCTL_INTERNAL_USB_GET_PORT_STATUS || code == IOCTL_INTERNAL_USB_ENABLE_PORT ||
         code == IOCTL_INTERNAL_USB_RESET_PORT;
}

}  // namespace

NTSTATUS Pdo::Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return host->Submit(this, irp);
}

// Returns STATUS_PENDING for an accepted request, which is completed later on the host's thread. A
// refused one has already been completed when this returns, so the caller must not touch its IRP
// then.
NTSTATUS UsbHost::Impl::Submit(Pdo* pdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL || !(IsUrbIoctl(code) || IsPortIoctl(code)))
    return Refuse(irp, nullptr, STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_SUCCESS);
  PURB urb = IsUrbIoctl(code) ? static_cast<PURB>(stack->Parameters.Others.Argument1) : nullptr;
  if (IsUrbIoctl(code) && urb == nullptr)
    return Refuse(irp, nullptr, STATUS_INVALID_PARAMETER, USBD_STATUS_SUCCESS);

  auto* r = new Request;
  r->irp = irp;
  r->urb = urb;
  r->ioctl = code;
  std::unique_lock lock(mu);
  if (live.count(irp) != 0) Fatal("IoCallDriver: the host already holds this IRP (sent twice)");
  // After an unplug and a new plug, the old Pdo may hold generation 1 while the host is at 2; its
  // URBs then fail as DEVICE_GONE although a device is connected.
  bool current = connected && pdo->generation == generation;
  NTSTATUS refuse = STATUS_SUCCESS;
  USBD_STATUS refuseUsbd = USBD_STATUS_SUCCESS;
  if (urb != nullptr && !current) {
    refuse = STATUS_DEVICE_NOT_CONNECTED;
    refuseUsbd = USBD_STATUS_DEVICE_GONE;
  } else if (urb != nullptr && !enabled) {
    refuse = STATUS_UNSUCCESSFUL;
    refuseUsbd = USBD_STATUS_DEV_NOT_RESPONDING;
  } else if (code == IOCTL_INTERNAL_USB_ENABLE_PORT || code == IOCTL_INTERNAL_USB_RESET_PORT) {
    if (!current) refuse = STATUS_DEVICE_NOT_CONNECTED;
  } else if (urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
    refuseUsbd = AcceptIso(r);
    if (!USBD_SUCCESS(refuseUsbd)) refuse = STATUS_INVALID_PARAMETER;
    if (refuseUsbd == USBD_STATUS_BAD_START_FRAME) refuse = STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(refuse)) {
    // Refuse locks mu itself, and a std::mutex cannot be locked twice by one thread.
    lock.unlock();
    delete r;
    return Refuse(irp, urb, refuse, refuseUsbd);
  }
  if (urb != nullptr) urb->UrbHeader.Status = USBD_STATUS_PENDING;
  // Only AcceptIso sets the pipe, so this separates isochronous transfers, which wait for their
  // frames, from requests Run handles on its next pass.
  if (r->pipe == nullptr) {
    r->where = Where::Work;
    work.push_back(r);
  } else {
    r->where = Where::Iso;
    iso.push_back(r);
  }
  live.emplace(irp, r);
  counters.submitted++;
  // Marked pending while mu is held, so the completion thread cannot complete the IRP before the
  // mark is in place.
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelRoutine);
  // A cancellation that came before the routine was installed found nothing to call, so the flag
  // is checked after installing it. If both sides see the cancellation, the swap in Finish picks
  // one owner. r may be deleted from here on.
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE)) Finish(r, STATUS_CANCELLED, USBD_STATUS_CANCELED);
  wake.notify_all();
  return STATUS_PENDING;
}

// Validates an isochronous URB and books its frames, one per packet. The URB and the pipe's
// schedule are written only after the checks pass. Called under mu.
USBD_STATUS UsbHost::Impl::AcceptIso(Request* r) {
  auto& t = r->urb->UrbIsochronousTransfer;
  Pipe* pipe = FindPipe(t.PipeHandle);
  if (pipe == nullptr || pipe->type != UsbdPipeTypeIsochronous) return USBD_STATUS_INVALID_PIPE_HANDLE;
  if (!USB_ENDPOINT_DIRECTION_IN(pipe->endpoint) || pipe->maxPacketSize == 0) return USBD_STATUS_INVALID_PARAMETER;
  ULONG n = t.NumberOfPackets;
  if (n == 0 || n > kMaxIsoPackets || t.Hdr.Length < GET_ISO_URB_SIZE(n) || t.TransferBuffer == nullptr)
    return USBD_STATUS_INVALID_PARAMETER;
  for (ULONG i = 0; i < n; ++i) {
    // A packet reaches to the next packet's offset, the last one to the end of the buffer. Offsets
    // 0, 1024 and 2048 with a length of 3072 give three packets of 1024 bytes. Offsets must not
    // decrease or pass the buffer's end, or the size computed in ProcessFrame would wrap.
    ULONG end = i + 1 < n ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
    if (t.IsoPacket[i].Offset > end || end > t.TransferBufferLength) return USBD_STATUS_INVALID_PARAMETER;
  }
  // With no transfer waiting, `frame` may lag behind the wall clock; it is brought up to date so
  // the start frame is not chosen in the past.
  SyncClock();
  ULONG start;
  if (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
    // Follows on from the last booked transfer if that is still ahead. At frame 100 with
    // nextFreeFrame 108 the start is 108; at frame 500 with the same 108 it is 501.
    start = std::max(pipe->nextFreeFrame, frame + 1);
  } else {
    start = t.StartFrame;
    // An explicit start must lie in the future and not overlap booked frames. This also keeps the
    // transfers of a pipe in start-frame order in `iso`.
    if (start <= frame || start < pipe->nextFreeFrame) return USBD_STATUS_BAD_START_FRAME;
  }
  // Eight packets starting at 108 occupy frames 108 to 115, so 116 is the next free one.
  pipe->nextFreeFrame = start + n;
  t.StartFrame = start;
  t.ErrorCount = 0;
  for (ULONG i = 0; i < n; ++i) {
    t.IsoPacket[i].Length = 0;
    t.IsoPacket[i].Status = USBD_STATUS_PENDING;
  }
  r->pipe = pipe;
  r->startFrame = start;
  r->nextPacket = 0;
  return USBD_STATUS_SUCCESS;
}

// Moves at most one packet per open isochronous pipe. It must be called once for each frame in
// turn: a packet is taken only when its frame equals f exactly, so a skipped frame would leave its
// transfer stuck.
void UsbHost::Impl::ProcessFrame(ULONG f) {
  for (auto& p : pipes) {
    Pipe* pipe = p.get();
    if (!pipe->open || pipe->type != UsbdPipeTypeIsochronous) continue;
    Request* r = nullptr;
    // The first match is the pipe's earliest transfer. Requests that a cancel routine owns are
    // passed over, as they stay queued only until OnCancel removes them.
    for (Request* q : iso)
      if (q->pipe == pipe && !q->cancelRace) {
        r = q;
        break;
      }
    // A transfer starting at 108 with three packets done has its next packet due in frame 111.
    if (r == nullptr || r->startFrame + r->nextPacket != f) continue;
    auto& t = r->urb->UrbIsochronousTransfer;
    ULONG i = r->nextPacket++;
    ULONG end = i + 1 < t.NumberOfPackets ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
    // The device may fill neither more than the packet's slice of the buffer nor more than the
    // endpoint's packet size.
    ULONG room = std::min<ULONG>(end - t.IsoPacket[i].Offset, pipe->maxPacketSize);
    std::span<uint8_t> packet(static_cast<uint8_t*>(t.TransferBuffer) + t.IsoPacket[i].Offset, room);
    IsoPacketReply reply;
    {
      km::IrqlGuard dispatch(DISPATCH_LEVEL);
      reply = device->IsochronousIn(pipe->endpoint, f, packet);
    }
    counters.isoPackets++;
    t.IsoPacket[i].Length = std::min<ULONG>(reply.length, room);
    t.IsoPacket[i].Status = reply.status;
    // An oversized reply is recorded at the length that fits and marked as an overrun, which
    // counts as an error even if the device reported success.
    if (reply.length > room) t.IsoPacket[i].Status = USBD_STATUS_DATA_OVERRUN;
    if (!USBD_SUCCESS(t.IsoPacket[i].Status)) t.ErrorCount++;
    if (reply.failTransfer) {
      // The remaining packets will not be tried. Their lengths are still 0 from AcceptIso.
      for (ULONG k = i + 1; k < t.NumberOfPackets; ++k) t.IsoPacket[k].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
      USBD_STATUS s = USBD_SUCCESS(reply.status) ? USBD_STATUS_ISOCH_REQUEST_FAILED : reply.status;
      Finish(r, STATUS_UNSUCCESSFUL, s);
    } else if (r->nextPacket == t.NumberOfPackets) {
      // Single bad packets do not fail the transfer: with 3 errors in 8 packets it succeeds and
      // ErrorCount is 3. Only 8 out of 8 makes it fail.
      if (t.ErrorCount == t.NumberOfPackets)
        Finish(r, STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED);
      else
        Finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
  }
}

// Runs one control transfer for Process. `length` gives the buffer size and receives the byte
// count. It must not point into the Request, which Finish may delete.
void UsbHost::Impl::ProcessControl(Request* r, const SetupPacket& setup, PVOID buffer, ULONG* length) {
  // wLength has 16 bits, so a longer buffer cannot be expressed in the setup packet.
  if (*length > 0xFFFF || (*length > 0 && buffer == nullptr)) {
    *length = 0;
    Finish(r, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return;
  }
  SetupPacket s = setup;
  s.wLength = static_cast<uint16_t>(*length);
  ControlReply reply = DeviceControl(s, std::span<uint8_t>(static_cast<uint8_t*>(buffer), *length));
  switch (reply.kind) {
    case ControlReply::Kind::Done:
      *length = reply.length;
      Finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
      break;
    case ControlReply::Kind::Stall:
      *length = 0;
      Finish(r, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
      break;
    case ControlReply::Kind::NoReply:
      // The setup packet is kept so the device can later be told which transfer was abandoned. The
      // request keeps its cancel routine and stays until OnCancel or FailAll ends it; meanwhile
      // Blocked holds back other control work.
      r->setup = s;
      r->where = Where::Held;
      held.push_back(r);
      break;
  }
}

// Checks one interface block from the driver against the parsed configuration and changes nothing,
// so callers can reject a request before touching the device or the pipes. `room` is the number of
// bytes left in the URB.
USBD_STATUS UsbHost::Impl::CheckInterfaceBlock(PUSBD_INTERFACE_INFORMATION info, size_t room,
                                               const InterfaceInfo** desc) const {
  // The fixed fields must fit before InterfaceNumber, AlternateSetting and Length may be read.
  if (room < offsetof(USBD_INTERFACE_INFORMATION, Pipes)) return USBD_STATUS_INVALID_PARAMETER;
  const InterfaceInfo* d = configInfo.Find(info->InterfaceNumber, info->AlternateSetting);
  if (d == nullptr) return USBD_STATUS_INVALID_PARAMETER;
  // Guarantees space for one pipe entry per endpoint, which SelectInterfaceBlock fills without
  // further checks. It also makes Length non-zero, so the block loop in ProcessSelectConfiguration
  // moves forward.
  if (info->Length < GET_USBD_INTERFACE_SIZE(d->endpoints.size()) || info->Length > room)
    return USBD_STATUS_INVALID_PARAMETER;
  uint32_t bandwidth = 0;
  // Only the low 11 bits of the packet size are counted: 0x1400 adds 0x400, or 1024 bytes.
  for (const EndpointInfo& e : d->endpoints)
    if ((e.attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS) bandwidth += e.maxPacketSize & 0x7FF;
  if (bandwidth > options.bandwidthPerFrame) return USBD_STATUS_NO_BANDWIDTH;
  *desc = d;
  return USBD_STATUS_SUCCESS;
}

// Replaces the interface's pipes with those of the chosen setting and fills in the driver's block.
// Needs a block that passed CheckInterfaceBlock and `config` already set, since that becomes the
// interface handle.
void UsbHost::Impl::SelectInterfaceBlock(PUSBD_INTERFACE_INFORMATION info, const InterfaceInfo& desc) {
  ClosePipes(desc.number);
  // Selecting interface 2 first grows the list to three entries, leaving 0 and 1 at -1.
  if (alternate.size() <= desc.number) alternate.resize(desc.number + 1u, -1);
  alternate[desc.number] = desc.alternateSetting;
  info->Class = desc.interfaceClass;
  info->SubClass = desc.subClass;
  info->Protocol = desc.protocol;
  info->InterfaceHandle = config;
  info->NumberOfPipes = static_cast<ULONG>(desc.endpoints.size());
  for (size_t i = 0; i < desc.endpoints.size(); ++i) {
    const EndpointInfo& e = desc.endpoints[i];
    auto pipe = std::make_unique<Pipe>();
    pipe->interfaceNumber = desc.number;
    pipe->endpoint = e.address;
    pipe->interval = e.interval;
    pipe->maxPacketSize = e.maxPacketSize & 0x7FF;
    pipe->type = static_cast<USBD_PIPE_TYPE>(e.attributes & USB_ENDPOINT_TYPE_MASK);
    USBD_PIPE_INFORMATION& out = info->Pipes[i];
    out.MaximumPacketSize = pipe->maxPacketSize;
    out.EndpointAddress = e.address;
    out.Interval = e.interval;
    out.PipeType = pipe->type;
    // The Pipe is heap-allocated, so this address stays the same when ownership moves into `pipes`
    // and when that vector grows.
    out.PipeHandle = pipe.get();
    pipes.push_back(std::move(pipe));
  }
}

void UsbHost::Impl::ProcessSelectConfiguration(Request* r) {
  auto& u = r->urb->UrbSelectConfiguration;
  // A null descriptor asks for the unconfigured state: pipes close and no configuration handle is
  // valid afterwards.
  if (u.ConfigurationDescriptor == nullptr) {
    StandardRequest(0x00, kReqSetConfiguration, 0, 0);
    ClosePipes(-1);
    config = nullptr;
    alternate.clear();
    Finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    return;
  }
  if (u.ConfigurationDescriptor->bConfigurationValue != configInfo.configurationValue) {
    Finish(r, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return;
  }
  // The blocks that fit in the URB, at most one per interface.
  size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, const InterfaceInfo*>> blocks;
  // Blocks vary in size and follow one another, so the next offset comes from the Length just
  // checked. They are all validated before the device is addressed, and a bad one leaves the
  // current configuration as it was.
  while (blocks.size() < configInfo.numInterfaces && offset < u.Hdr.Length) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(r->urb) + offset);
    const InterfaceInfo* desc = nullptr;
    USBD_STATUS s = CheckInterfaceBlock(info, u.Hdr.Length - offset, &desc);
    if (!USBD_SUCCESS(s)) {
      Finish(r, s == USBD_STATUS_NO_BANDWIDTH ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_PARAMETER, s);
      return;
    }
    blocks.emplace_back(info, desc);
    offset += info->Length;
  }
  if (blocks.empty()) {
    Finish(r, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return;
  }
  // The device is asked before the old pipes are closed, so a stall leaves the previous selection
  // working.
  if (!StandardRequest(0x00, kReqSetConfiguration, configInfo.configurationValue, 0)) {
    Finish(r, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    return;
  }
  ClosePipes(-1);
  alternate.clear();
  configs.push_back(std::make_unique<Config>());
  config = configs.back().get();
  config->value = configInfo.configurationValue;
  for (auto& [info, desc] : blocks) {
    // A device starts with setting 0 after SET_CONFIGURATION, so only other settings need a
    // request.
    if (desc->alternateSetting != 0) StandardRequest(0x01, kReqSetInterface, desc->alternateSetting, desc->number);
    SelectInterfaceBlock(info, *desc);
  }
  u.ConfigurationHandle = config;
  Finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

void UsbHost::Impl::ProcessSelectInterface(Request* r) {
  auto& u = r->urb->UrbSelectInterface;
  size_t offset = offsetof(struct _URB_SELECT_INTERFACE, Interface);
  // A handle from an earlier selection is refused. The length test keeps the unsigned subtraction
  // below from wrapping.
  if (config == nullptr || u.ConfigurationHandle != config || u.Hdr.Length < offset) {
    Finish(r, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return;
  }
  const InterfaceInfo* desc = nullptr;
  USBD_STATUS s = CheckInterfaceBlock(&u.Interface, u.Hdr.Length - offset, &desc);
  if (!USBD_SUCCESS(s)) {
    Finish(r, s == USBD_STATUS_NO_BANDWIDTH ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_PARAMETER, s);
    return;
  }
  // As with the configuration, the old pipes survive if the device stalls this request.
  if (!StandardRequest(0x01, kReqSetInterface, desc->alternateSetting, desc->number)) {
    Finish(r, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    return;
  }
  SelectInterfaceBlock(&u.Interface, *desc);
  Finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

// Handles one request that Run has popped, under mu. It ends in Finish or, for an unanswered
// control transfer, in the held queue. The branches return at once because r may be gone by then.
void UsbHost::Impl::Process(Request* r) {
  r->where = Where::None;
  if (r->urb == nullptr) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(r->irp);
    bool present = connected;
    if (r->ioctl == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
      auto* word = static_cast<ULONG*>(stack->Parameters.Others.Argument1);
      if (word == nullptr) return Finish(r, STATUS_INVALID_PARAMETER, USBD_STATUS_SUCCESS);
      *word = (present ? USBD_PORT_CONNECTED : 0u) | (present && enabled ? USBD_PORT_ENABLED : 0u);
      return Finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    // The device may have been unplugged since Submit accepted the request.
    if (!present) return Finish(r, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_SUCCESS);
    // A reset loses the configuration, so the driver must select it again. Enabling the port only
    // sets the flag and keeps configuration and pipes.
    if (r->ioctl == IOCTL_INTERNAL_USB_RESET_PORT) {
      ClosePipes(-1);
      config = nullptr;
      alternate.clear();
    }
    enabled = true;
    return Finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
  }
  PURB urb = r->urb;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return ProcessSelectConfiguration(r);
    case URB_FUNCTION_SELECT_INTERFACE:
      return ProcessSelectInterface(r);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      auto& d = urb->UrbControlDescriptorRequest;
      // wValue carries the type in its high byte and the index in its low one: type 3 with index 2
      // gives 0x0302. ProcessControl fills in wLength.
      SetupPacket s{0x80, kReqGetDescriptor, static_cast<uint16_t>(d.DescriptorType << 8 | d.Index), d.LanguageId, 0};
      return ProcessControl(r, s, d.TransferBuffer, &d.TransferBufferLength);
    }
    case URB_FUNCTION_VENDOR_DEVICE: {
      auto& v = urb->UrbControlVendorClassRequest;
      bool in = (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
      // The upper bits give direction and vendor type, the low five bits come from the driver: an
      // IN request with reserved bits 1 becomes 0xC1.
      uint8_t type = static_cast<uint8_t>((in ? 0xC0 : 0x40) | (v.RequestTypeReservedBits & 0x1F));
      return ProcessControl(r, SetupPacket{type, v.Request, v.Value, v.Index, 0}, v.TransferBuffer,
                            &v.TransferBufferLength);
    }
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
      auto& f = urb->UrbControlFeatureRequest;
      ULONG none = 0;
      return ProcessControl(r, SetupPacket{0x02, kReqClearFeature, f.FeatureSelector, f.Index, 0}, nullptr, &none);
    }
    case URB_FUNCTION_ABORT_PIPE: {
      Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
      if (pipe == nullptr) return Finish(r, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      std::vector<Request*> gone;
      for (Request* q : iso)
        if (q->pipe == pipe && !q->cancelRace) gone.push_back(q);
      // The transfers are finished before the abort itself, so they also complete ahead of it.
      for (Request* q : gone) Finish(q, STATUS_CANCELLED, USBD_STATUS_CANCELED);
      return Finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    case URB_FUNCTION_RESET_PIPE: {
      Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
      if (pipe == nullptr) return Finish(r, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      // Counts transfers that a cancel routine owns too, since they still refer to this pipe.
      bool busyPipe = std::any_of(iso.begin(), iso.end(), [&](Request* q) { return q->pipe == pipe; });
      if (busyPipe) return Finish(r, STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_BUSY);
      // With nothing queued the schedule starts afresh: the next ASAP transfer begins one frame
      // after the current one.
      pipe->nextFreeFrame = 0;
      return Finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      SyncClock();
      urb->UrbGetCurrentFrameNumber.FrameNumber = frame;
      return Finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    default:
      return Finish(r, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
  }
}

// Must be called without mu, because completion routines may call back into the host. The URB and
// IRP status are written first: after IoCompleteRequest the driver may have freed or reused both.
void UsbHost::Impl::Deliver(std::deque<Done>& batch) {
  km::IrqlGuard dispatch(DISPATCH_LEVEL);
  for (Done& d : batch) {
    if (d.urb != nullptr) d.urb->UrbHeader.Status = d.usbd;
    d.irp->IoStatus.Status = d.status;
    d.irp->IoStatus.Information = d.information;
    IoCompleteRequest(d.irp, IO_NO_INCREMENT);
  }
}

// The completion thread's loop: sleep until there is something to do, process due frames, then
// queued requests, then deliver the results with the lock released. Waiting threads are notified
// before it sleeps, so Drain and AdvanceFrames can recheck their conditions.
void UsbHost::Impl::Run() {
  km::SetThreadName("USB host");  // completion routines run here; deadlock reports name it
  std::unique_lock lock(mu);
  for (;;) {
    bool frameDue = false;
    if (!options.manualClock && IsoActive()) {
      frameDue = TargetFrame() > frame;
      if (!frameDue && !Runnable() && done.empty() && !stop) {
        // Time left until the next frame boundary. At 0.4 ms into frame 100 it is 6000 units, or
        // 0.0006 s at a time scale of 1. The lower bound of 1 keeps the wait positive if the
        // boundary has just passed.
        LONGLONG next100ns = clockStart + static_cast<LONGLONG>(frame + 1) * kFrame100ns - km::Now();
        double real = static_cast<double>(std::max<std::int64_t>(next100ns, 1)) / 1e7 / km::TimeScale();
        idle.notify_all();
        wake.wait_for(lock, std::chrono::duration<double>(real));
        continue;
      }
    }
    if (!frameDue && !Runnable() && done.empty() && pendingAdvance == 0) {
      // Stops only when nothing is runnable and `done` is empty, so requests failed by the
      // destructor's Unplug are still delivered.
      if (stop) break;
      idle.notify_all();
      wake.wait(lock);
      continue;
    }
    busy = true;
    // Frames first: a transfer whose last packet is due completes before later requests.
    SyncClock();
    // Read before pendingAdvance is cleared, since the manual clock's target depends on it.
    ULONG target = TargetFrame();
    pendingAdvance = 0;
    while (frame < target) ProcessFrame(++frame);
    // The default pipe serves one control transfer at a time: behind one the device leaves
    // unanswered, the others wait until it is cancelled or failed.
    std::deque<Request*> waiting;
    while (!work.empty()) {
      Request* r = work.front();
      work.pop_front();
      if (Blocked(r)) {
        waiting.push_back(r);
        continue;
      }
      Process(r);
    }
    // Blocked requests return in their original order. mu has been held since the first pop, so no
    // new submission can be lost in the swap.
    work.swap(waiting);
    std::deque<Done> batch;
    batch.swap(done);
    // Counted before delivery, so a completion routine that reads the counters finds its own
    // request included.
    counters.completed += batch.size();
    lock.unlock();
    Deliver(batch);
    lock.lock();
    // Cleared only after delivery, so Drain does not return while a completion routine is still
    // running.
    busy = false;
  }
  idle.notify_all();
}

// ---- UsbHost

UsbHost::UsbHost(HostOptions options) : impl_(std::make_unique<Impl>(options)) {
  SetUsbdiVersion(options.usbdiVersion);
  // Set before the thread starts, because Run computes frames from it.
  impl_->clockStart = km::Now();
  impl_->thread = std::thread([this] { impl_->Run(); });
}

// Unplug fails the outstanding URBs while the thread still runs to deliver them; only then is it
// told to stop.
UsbHost::~UsbHost() {
  Unplug();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
    impl_->wake.notify_all();
  }
  impl_->thread.join();
}

// Returns null if a device is already connected or enumeration fails. The returned object belongs
// to the host and remains allocated after Unplug, until the host is destroyed.
PDEVICE_OBJECT UsbHost::Plug(std::shared_ptr<UsbDeviceModel> device) {
  std::lock_guard lock(impl_->mu);
  Impl& h = *impl_;
  if (h.connected || device == nullptr) return nullptr;
  h.device = std::move(device);
  // Enumeration: the device descriptor, then the whole configuration descriptor.
  uint8_t dev[sizeof(USB_DEVICE_DESCRIPTOR)] = {};
  SetupPacket s{0x80, kReqGetDescriptor, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0, sizeof dev};
  ControlReply reply = h.DeviceControl(s, dev);
  uint8_t head[sizeof(USB_CONFIGURATION_DESCRIPTOR)] = {};
  s = {0x80, kReqGetDescriptor, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0, sizeof head};
  bool ok = reply.kind == ControlReply::Kind::Done && reply.length == sizeof dev &&
            h.DeviceControl(s, head).length == sizeof head;
  std::vector<uint8_t> config;
  if (ok) {
    // The total length is little-endian in bytes 2 and 3: 0x20 and 0x01 give 0x0120, or 288 bytes,
    // for the second read.
    config.resize(static_cast<size_t>(head[2] | head[3] << 8));
    s.wLength = static_cast<uint16_t>(config.size());
    ok = config.size() >= sizeof head && h.DeviceControl(s, config).length == config.size() &&
         ParseConfiguration(config.data(), config.size(), &h.configInfo);
  }
  if (!ok) {
    h.device.reset();
    return nullptr;
  }
  h.connected = true;
  h.enabled = true;
  h.config = nullptr;
  h.alternate.clear();
  auto pdo = std::make_unique<Pdo>();
  pdo->host = impl_.get();
  // From here on, URBs sent to an earlier Pdo no longer match the host's generation.
  pdo->generation = ++h.generation;
  pdo->object.Type = 3;
  pdo->object.Size = sizeof(DEVICE_OBJECT);
  pdo->object.StackSize = 1;
  pdo->object.ModelContext = static_cast<IrpTarget*>(pdo.get());
  h.pdos.push_back(std::move(pdo));
  return &h.pdos.back()->object;
}

void UsbHost::Unplug() {
  std::lock_guard lock(impl_->mu);
  Impl& h = *impl_;
  if (!h.connected) return;
  // Done while `device` is still set, so the model hears about abandoned control transfers before
  // it is released.
  h.FailAll(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  h.ClosePipes(-1);
  h.config = nullptr;
  h.alternate.clear();
  h.connected = false;
  h.enabled = false;
  h.device.reset();
}

// The device, its configuration and its open pipes are kept, so after
// IOCTL_INTERNAL_USB_ENABLE_PORT the driver can go on with its old handles. URBs are refused until
// then.
void UsbHost::DisablePort() {
  std::lock_guard lock(impl_->mu);
  Impl& h = *impl_;
  if (!h.connected) return;
  h.FailAll(STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING);
  h.enabled = false;
}

bool UsbHost::Connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connected;
}

ULONG UsbHost::PortStatus() const {
  std::lock_guard lock(impl_->mu);
  return (impl_->connected ? USBD_PORT_CONNECTED : 0u) | (impl_->enabled ? USBD_PORT_ENABLED : 0u);
}

// Returns after the requested frames were processed and the resulting completions delivered. It
// must not be called from a completion routine on the host's thread: `busy` stays true there, so
// the wait would never end.
void UsbHost::AdvanceFrames(uint32_t frames) {
  std::unique_lock lock(impl_->mu);
  Impl& h = *impl_;
  if (!h.options.manualClock) Fatal("AdvanceFrames needs the manual clock");
  h.pendingAdvance += frames;
  h.wake.notify_all();
  h.idle.wait(lock, [&] { return h.pendingAdvance == 0 && !h.busy && !h.Runnable() && h.done.empty(); });
}

// While transfers are waiting on the running clock, this is the last processed frame, which can
// trail the wall clock.
ULONG UsbHost::FrameNumber() const {
  std::lock_guard lock(impl_->mu);
  impl_->SyncClock();
  return impl_->frame;
}

// Reports interface 0 only; -1 means that it is not selected.
int UsbHost::AlternateSetting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->alternate.empty() ? -1 : impl_->alternate[0];
}

// Does not wait for isochronous transfers with frames still to come, nor for held control requests
// and those blocked behind them. Like AdvanceFrames, it must not be called from a completion
// routine on the host's thread.
void UsbHost::Drain() {
  std::unique_lock lock(impl_->mu);
  Impl& h = *impl_;
  h.idle.wait(lock, [&] { return !h.busy && !h.Runnable() && h.done.empty() && h.pendingAdvance == 0; });
}

HostCounters UsbHost::Counters() const {
  std::lock_guard lock(impl_->mu);
  HostCounters c = impl_->counters;
  // Counts accepted requests without a result yet; one whose result already sits in `done` is no
  // longer included.
  c.outstanding = static_cast<uint32_t>(impl_->live.size());
  return c;
}

}  // namespace usbmodel
