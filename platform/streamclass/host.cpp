// The host: plays the operating system and a capture client for one stream minidriver.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <unordered_map>

#include "km_host.h"
#include "km_internal.h"
#include "sc_internal.h"

namespace sc {

namespace {

// Commands not listed come out as plain "SRB", so the fault texts built from this have a name to
// show.
const char* CommandName(SRB_COMMAND command) {
  switch (command) {
    case SRB_READ_DATA: return "SRB_READ_DATA";
    case SRB_WRITE_DATA: return "SRB_WRITE_DATA";
    case SRB_GET_STREAM_STATE: return "SRB_GET_STREAM_STATE";
    case SRB_SET_STREAM_STATE: return "SRB_SET_STREAM_STATE";
    case SRB_SET_STREAM_PROPERTY: return "SRB_SET_STREAM_PROPERTY";
    case SRB_GET_STREAM_PROPERTY: return "SRB_GET_STREAM_PROPERTY";
    case SRB_INDICATE_MASTER_CLOCK: return "SRB_INDICATE_MASTER_CLOCK";
    case SRB_PROPOSE_DATA_FORMAT: return "SRB_PROPOSE_DATA_FORMAT";
    case SRB_SET_DATA_FORMAT: return "SRB_SET_DATA_FORMAT";
    case SRB_GET_DATA_FORMAT: return "SRB_GET_DATA_FORMAT";
    case SRB_GET_STREAM_INFO: return "SRB_GET_STREAM_INFO";
    case SRB_OPEN_STREAM: return "SRB_OPEN_STREAM";
    case SRB_CLOSE_STREAM: return "SRB_CLOSE_STREAM";
    case SRB_GET_DEVICE_PROPERTY: return "SRB_GET_DEVICE_PROPERTY";
    case SRB_SET_DEVICE_PROPERTY: return "SRB_SET_DEVICE_PROPERTY";
    case SRB_INITIALIZE_DEVICE: return "SRB_INITIALIZE_DEVICE";
    case SRB_CHANGE_POWER_STATE: return "SRB_CHANGE_POWER_STATE";
    case SRB_UNINITIALIZE_DEVICE: return "SRB_UNINITIALIZE_DEVICE";
    case SRB_GET_DATA_INTERSECTION: return "SRB_GET_DATA_INTERSECTION";
    case SRB_INITIALIZATION_COMPLETE: return "SRB_INITIALIZATION_COMPLETE";
    default: return "SRB";
  }
}

std::string Format(const char* format, ...) KM_PRINTF(1, 2);
std::string Format(const char* format, ...) {
  // Longer texts are cut to 511 characters.
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// Which host sent an SRB: filled when sent, emptied when the host ends.
std::unordered_map<PHW_STREAM_REQUEST_BLOCK, Host*>& SrbOwners() {
  // Guarded by HostsLock(), not by a host's own mutex. NewRequest adds the entry, and
  // ForgetCompleted also removes those of the requests it drops.
  static auto* owners = new std::unordered_map<PHW_STREAM_REQUEST_BLOCK, Host*>;
  return *owners;
}

}  // namespace

const char* FaultKindName(Fault::Kind kind) {
  switch (kind) {
    case Fault::CompletedTwice: return "completed twice";
    case Fault::NeverCompleted: return "never completed";
    case Fault::WrongSize: return "wrong size";
    case Fault::WrongNotification: return "wrong notification";
    case Fault::UnknownSrb: return "unknown SRB";
  }
  return "fault";
}

// ---- Extension.

Extension::Extension(Extension&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

Extension& Extension::operator=(Extension&& other) noexcept {
  if (this != &other) {
    // Frees the old block first, leaving null and 0 here, which the swaps then hand to the source.
    Free();
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }
  return *this;
}

// Gives a zeroed block and replaces an earlier one. A size of 0 still allocates one byte, so
// Data() is not null for an extension that exists; Complete relies on that to tell whether it has
// something to free.
void Extension::Allocate(size_t size) {
  Free();
  size_ = size == 0 ? 1 : size;
  data_ = new uint8_t[size_]();
}

void Extension::Free() {
  if (data_ == nullptr) return;
  // Needs size_ as it was, so the fields are reset last. An empty extension has already returned,
  // which lets Allocate and the move assignment call this without a check.
  memset(data_, kFreedExtensionByte, size_);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

// ---- Request.

bool Request::Dispatched() const {
  std::lock_guard<std::mutex> guard(host_->mutex_);
  return dispatched_;
}

bool Request::Completed() const {
  std::lock_guard<std::mutex> guard(host_->mutex_);
  return completions_ > 0;
}

int Request::CompletionCount() const {
  std::lock_guard<std::mutex> guard(host_->mutex_);
  // Goes above 1 when the minidriver completes the same SRB again; the results below stay those of
  // the first completion.
  return completions_;
}

bool Request::Wait(double seconds) { return host_->Wait(this, seconds); }

NTSTATUS Request::Status() const {
  std::lock_guard<std::mutex> guard(host_->mutex_);
  return status_;
}

ULONG Request::BytesReturned() const {
  std::lock_guard<std::mutex> guard(host_->mutex_);
  return bytes_;
}

ULONG Request::DataUsed() const {
  std::lock_guard<std::mutex> guard(host_->mutex_);
  return dataUsed_;
}

int Request::TimeoutCalls() const {
  std::lock_guard<std::mutex> guard(host_->mutex_);
  return timeoutCalls_;
}

const KS_FRAME_INFO* Request::FrameInfo() const {
  // There is room for the frame information only on a data request whose stream declared at least
  // that many media-specific header bytes when Read built the header.
  if (header_.size() < sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) return nullptr;
  return reinterpret_cast<const KS_FRAME_INFO*>(header_.data() + sizeof(KSSTREAM_HEADER));
}

}  // namespace sc

namespace sc {

// ---- Host: life.

Host::Host(HostOptions options) : options_(std::move(options)) {
  {
    std::lock_guard<std::mutex> guard(HostsLock());
    // From here on a completion of an unknown SRB is recorded with this host too.
    Hosts().push_back(this);
  }
  clockModelBase_ = km::Now();
  KeInitializeTimerEx(&tickTimer_, NotificationTimer);
  KeInitializeDpc(&tickDpc_, TickDpc, this);
  LARGE_INTEGER second;
  // The first tick comes one second from now (negative means relative, in 100 ns units), then one
  // every 1000 ms. Ticks before a driver has registered a time-out handler return without
  // counting.
  second.QuadPart = -10000000;
  KeSetTimerEx(&tickTimer_, second, 1000, &tickDpc_);
}

Host::~Host() {
  // The order matters: with the timer cancelled no new tick is queued, and the flush lets a queued
  // one finish before the members it uses go away.
  KeCancelTimer(&tickTimer_);
  KeFlushQueuedDpcs();
  // Adds a fault for each request still pending, so it has to run before the report is built.
  CheckOutstanding();
  std::string report = FaultReport();
  if (!report.empty()) fprintf(stderr, "stream class host faults:\n%s", report.c_str());
  std::lock_guard<std::mutex> guard(HostsLock());
  auto& hosts = Hosts();
  hosts.erase(std::remove(hosts.begin(), hosts.end(), this), hosts.end());
  // Erasing returns the next element, so the iterator stays usable while the map shrinks.
  for (auto it = SrbOwners().begin(); it != SrbOwners().end();) {
    it = it->second == this ? SrbOwners().erase(it) : std::next(it);
  }
}

// Prepares the registry key and driver object, then runs the driver's entry. A driver that reports
// success without having gone through Register counts as failed.
NTSTATUS Host::LoadDriver(DriverEntryFn driverEntry) {
  registryPath_ = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + options_.serviceName;
  km::RegCreateKey(registryPath_ + L"\\Parameters");
  memset(&driverObject_, 0, sizeof(driverObject_));
  driverObject_.Type = 4;
  driverObject_.Size = sizeof(DRIVER_OBJECT);
  driverObject_.ModelContext = this;
  // Points into registryPath_ without copying it, so that member must stay unchanged while the
  // driver may use the path.
  RtlInitUnicodeString(&registryPathString_, registryPath_.c_str());
  NTSTATUS status = driverEntry(&driverObject_, &registryPathString_);
  km::detail::RequireIrqlAfter(PASSIVE_LEVEL, "DriverEntry");
  if (NT_SUCCESS(status) && !Registered()) return STATUS_UNSUCCESSFUL;
  return status;
}

// Takes a copy, so the driver's structure may go away afterwards. The size must match exactly, and
// a packet entry is required; the cancel and time-out entries may be null and are tested where
// they are used.
NTSTATUS Host::Register(PHW_INITIALIZATION_DATA data) {
  if (data == nullptr || data->HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA)) {
    return STATUS_REVISION_MISMATCH;
  }
  if (data->HwReceivePacket == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(mutex_);
  initData_ = *data;
  registered_ = true;
  return STATUS_SUCCESS;
}

bool Host::Registered() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return registered_;
}

// Has to follow a successful Register, since the extension size comes from the registration data.
void Host::PlugDevice(PDEVICE_OBJECT physicalDeviceObject) {
  physicalDevice_ = physicalDeviceObject;
  std::lock_guard<std::mutex> guard(mutex_);
  deviceExtension_.Allocate(initData_.DeviceExtensionSize);
  memset(&classDevice_, 0, sizeof(classDevice_));
  classDevice_.Type = 3;
  classDevice_.Size = sizeof(DEVICE_OBJECT);
  classDevice_.DriverObject = &driverObject_;
  classDevice_.DeviceExtension = deviceExtension_.Data();
  // One stack location more than the device below: 2 there gives 3 here, and with no device below
  // it is 1.
  classDevice_.StackSize = static_cast<CCHAR>(physicalDeviceObject ? physicalDeviceObject->StackSize + 1 : 1);
  driverObject_.DeviceObject = &classDevice_;
}

PVOID Host::DeviceExtension() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return deviceExtension_.Data();
}

// ---- Sending.

RequestPtr Host::NewRequest(SRB_COMMAND command, int stream, ULONG bufferSize) {
  RequestPtr request(new Request);
  request->host_ = this;
  request->command_ = command;
  request->stream_ = stream;
  request->bufferSize_ = bufferSize;
  request->extension_.assign(initData_.PerRequestExtensionSize, 0);
  HW_STREAM_REQUEST_BLOCK& srb = request->srb_;
  srb.SizeOfThisPacket = sizeof(HW_STREAM_REQUEST_BLOCK);
  srb.Command = command;
  srb.Status = STATUS_PENDING;
  // DeviceExtension() takes mutex_ itself, so it is called while that is free.
  srb.HwDeviceExtension = DeviceExtension();
  // Points into the request's own storage, which must not be resized while the minidriver holds
  // the SRB.
  srb.SRBExtension = request->extension_.empty() ? nullptr : request->extension_.data();
  // The counter is what Tick takes down; a default of 0 means the request does not time out.
  srb.TimeoutOriginal = srb.TimeoutCounter = options_.defaultTimeoutSeconds;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(request);
  }
  std::lock_guard<std::mutex> guard(HostsLock());
  SrbOwners()[&request->srb_] = this;
  return request;
}

// The host answers a request itself, as the system does for what never reaches the minidriver.
RequestPtr Host::Answer(const RequestPtr& request, NTSTATUS status, ULONG bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  request->completions_ = 1;
  request->status_ = status;
  request->bytes_ = bytes;
  return request;
}

// Runs the minidriver's entry on the calling thread at PASSIVE_LEVEL. The entry may complete the
// request before returning, or keep it and complete it later from elsewhere.
void Host::Dispatch(const RequestPtr& request, void(STREAMAPI* entry)(PHW_STREAM_REQUEST_BLOCK)) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, "sending an SRB");
  {
    std::lock_guard<std::mutex> guard(mutex_);
    request->dispatched_ = true;
  }
  {
    std::unique_lock<std::recursive_mutex> serial(driverLock_, std::defer_lock);
    // One call into the minidriver at a time, unless it turned that off. The lock is recursive
    // because a completion inside the entry runs the client's callback, which may send another SRB
    // on the same thread.
    if (!initData_.TurnOffSynchronization) serial.lock();
    // Called without mutex_, which Complete needs if the minidriver completes right here.
    entry(&request->srb_);
  }
  km::detail::RequireIrqlAfter(PASSIVE_LEVEL, "minidriver SRB entry");
  std::lock_guard<std::mutex> guard(mutex_);
  // Tick counts down only requests whose entry has returned.
  request->returned_ = true;
}

// Returns false and records a fault when the time runs out; the request stays pending and may
// still complete. With zero or negative seconds it waits without limit.
bool Host::Wait(Request* request, double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto done = [&] { return request->completions_ > 0; };
  if (seconds <= 0) {
    completed_.wait(lock, done);
    return true;
  }
  if (completed_.wait_for(lock, std::chrono::duration<double>(seconds), done)) return true;
  // AddFault locks the same mutex.
  lock.unlock();
  AddFault(Fault::NeverCompleted, request->command_,
           Format("%s not completed within %.1f s", CommandName(request->command_), seconds));
  return false;
}

RequestPtr Host::SendDevice(const RequestPtr& request, bool wait) {
  Dispatch(request, initData_.HwReceivePacket);
  if (wait) Wait(request.get(), options_.hangGuardSeconds);
  return request;
}

// Slots whose open is pending or failed, or which were closed, are passed over. The pointer
// outlives the lock because a close empties the slot but leaves it in streams_, and growing that
// vector moves only the owning pointers.
StreamSlot* Host::OpenSlot(ULONG streamNumber) const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& slot : streams_) {
    if (slot->open && slot->number == streamNumber) return slot.get();
  }
  return nullptr;
}

// Sends to the entries the minidriver put into the stream object when it opened the stream, data
// and control requests to different ones. Without an open stream or an entry the host answers, and
// the minidriver sees nothing.
RequestPtr Host::SendStream(const RequestPtr& request, bool data, bool wait) {
  StreamSlot* slot = OpenSlot(static_cast<ULONG>(request->stream_));
  if (slot == nullptr) return Answer(request, STATUS_INVALID_DEVICE_STATE);
  // Complete compares this with the kind of notification used, and looks for such requests when
  // their stream closes. Opens and closes go through SendDevice and leave it unset.
  request->streamRequest_ = true;
  request->srb_.StreamObject = slot->object.get();
  request->srb_.Flags |= SRB_HW_FLAGS_STREAM_REQUEST | (data ? SRB_HW_FLAGS_DATA_TRANSFER : 0);
  PHW_RECEIVE_STREAM_DATA_SRB entry = data ? slot->object->ReceiveDataPacket : slot->object->ReceiveControlPacket;
  if (entry == nullptr) return Answer(request, STATUS_NOT_IMPLEMENTED);
  Dispatch(request, entry);
  if (wait) Wait(request.get(), options_.hangGuardSeconds);
  return request;
}

// ---- Device SRBs.

NTSTATUS Host::StartDevice() {
  RequestPtr init = InitializeDevice();
  if (!init->Completed() || !NT_SUCCESS(init->Status())) return init->Completed() ? init->Status() : STATUS_IO_TIMEOUT;
  RequestPtr info = GetStreamInfo();
  if (!info->Completed() || !NT_SUCCESS(info->Status())) return info->Completed() ? info->Status() : STATUS_IO_TIMEOUT;
  InitializationComplete();  // minidrivers may answer it as not implemented
  return STATUS_SUCCESS;
}

RequestPtr Host::InitializeDevice(ULONG accessRanges, bool wait) {
  // Stream -1 marks a request to the device as a whole.
  RequestPtr request = NewRequest(SRB_INITIALIZE_DEVICE, -1, 0);
  PORT_CONFIGURATION_INFORMATION& config = request->configInfo_;
  config.SizeOfThisPacket = sizeof(PORT_CONFIGURATION_INFORMATION);
  config.HwDeviceExtension = DeviceExtension();
  config.ClassDeviceObject = &classDevice_;
  config.PhysicalDeviceObject = physicalDevice_;
  config.RealPhysicalDeviceObject = physicalDevice_;
  config.AdapterInterfaceType = PNPBus;
  config.NumberOfAccessRanges = accessRanges;
  if (accessRanges > 0) {
    // The property storage doubles as the access range array, zeroed, and lives as long as the
    // request.
    request->property_.assign(accessRanges * sizeof(ACCESS_RANGE), 0);
    config.AccessRanges = reinterpret_cast<PACCESS_RANGE>(request->property_.data());
  }
  request->srb_.CommandData.ConfigInfo = &config;
  return SendDevice(request, wait);
}

// With a size of 0 the one reported by the last successful initialisation is used. On success
// Complete keeps a copy of the buffer, from which StreamHeaderInfo and StreamInfo answer.
RequestPtr Host::GetStreamInfo(ULONG bufferSize, bool wait) {
  ULONG size;
  {
    // Let go before NewRequest, which locks it again.
    std::lock_guard<std::mutex> guard(mutex_);
    size = bufferSize != 0 ? bufferSize : descriptorSize_;
  }
  RequestPtr request = NewRequest(SRB_GET_STREAM_INFO, -1, size);
  request->checkBytes_ = true;
  request->buffer_->assign(size, 0);
  request->srb_.CommandData.StreamBuffer =
      size == 0 ? nullptr : reinterpret_cast<PHW_STREAM_DESCRIPTOR>(request->buffer_->data());
  request->srb_.NumberOfBytesToTransfer = size;
  return SendDevice(request, wait);
}

RequestPtr Host::InitializationComplete(bool wait) { return DeviceCommand(SRB_INITIALIZATION_COMPLETE, wait); }
RequestPtr Host::UninitializeDevice(bool wait) { return DeviceCommand(SRB_UNINITIALIZE_DEVICE, wait); }

RequestPtr Host::ChangePowerState(DEVICE_POWER_STATE state, bool wait) {
  RequestPtr request = NewRequest(SRB_CHANGE_POWER_STATE, -1, 0);
  request->srb_.CommandData.DeviceState = state;
  return SendDevice(request, wait);
}

RequestPtr Host::DeviceCommand(SRB_COMMAND command, bool wait) { return SendDevice(NewRequest(command, -1, 0), wait); }

RequestPtr Host::DataIntersection(ULONG streamNumber, const void* range, ULONG rangeSize, ULONG bufferSize, bool wait) {
  // Sent to the device, so the stream number travels in the intersection data and not in the
  // request.
  RequestPtr request = NewRequest(SRB_GET_DATA_INTERSECTION, -1, bufferSize);
  request->checkBytes_ = true;
  auto* bytes = static_cast<const uint8_t*>(range);
  // Copied, so the caller's range may go away while the request is pending.
  request->property_.assign(bytes, bytes + rangeSize);
  request->buffer_->assign(bufferSize, 0);
  request->intersectInfo_.StreamNumber = streamNumber;
  request->intersectInfo_.DataRange = reinterpret_cast<PKSDATARANGE>(request->property_.data());
  request->intersectInfo_.DataFormatBuffer = bufferSize ? request->buffer_->data() : nullptr;
  request->intersectInfo_.SizeOfDataFormatBuffer = bufferSize;
  request->srb_.CommandData.IntersectInfo = &request->intersectInfo_;
  return SendDevice(request, wait);
}

// Returns a pointer into the stored descriptor. It holds until the next successful GetStreamInfo
// replaces the contents, and is null before the first.
const HW_STREAM_HEADER* Host::StreamHeaderInfo() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (descriptor_.size() < sizeof(HW_STREAM_HEADER)) return nullptr;
  return reinterpret_cast<const HW_STREAM_HEADER*>(descriptor_.data());
}

const HW_STREAM_INFORMATION* Host::StreamInfo(ULONG streamNumber) const {
  // Called ahead of the lock because it takes the same mutex.
  const HW_STREAM_HEADER* header = StreamHeaderInfo();
  if (header == nullptr || streamNumber >= header->NumberOfStreams) return nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  // The entries follow the header without a gap: stream 2 starts after the header and two entries.
  // The check below covers a buffer shorter than the number of streams in the header implies.
  size_t offset = sizeof(HW_STREAM_HEADER) + static_cast<size_t>(streamNumber) * sizeof(HW_STREAM_INFORMATION);
  if (offset + sizeof(HW_STREAM_INFORMATION) > descriptor_.size()) return nullptr;
  return reinterpret_cast<const HW_STREAM_INFORMATION*>(descriptor_.data() + offset);
}

// ---- Streams.

RequestPtr Host::OpenStream(ULONG streamNumber, const void* format, ULONG formatSize, bool wait) {
  auto slot = std::make_unique<StreamSlot>();
  slot->number = streamNumber;
  slot->object = std::make_unique<HW_STREAM_OBJECT>();
  slot->extension.Allocate(initData_.PerStreamExtensionSize);
  HW_STREAM_OBJECT& object = *slot->object;
  object.SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
  object.StreamNumber = streamNumber;
  object.HwStreamExtension = slot->extension.Data();
  object.HwDeviceExtension = DeviceExtension();
  RequestPtr request = NewRequest(SRB_OPEN_STREAM, static_cast<int>(streamNumber), 0);
  // Stays valid when the owning pointer moves into streams_ below, as the slot itself does not
  // move.
  request->slot_ = slot.get();
  auto* bytes = static_cast<const uint8_t*>(format);
  request->property_.assign(bytes, bytes + formatSize);
  request->srb_.StreamObject = &object;
  request->srb_.CommandData.OpenFormat =
      formatSize ? reinterpret_cast<PKSDATAFORMAT>(request->property_.data()) : nullptr;
  {
    // Stored before sending, because the open may complete inside the entry and the slot must
    // outlive this call.
    std::lock_guard<std::mutex> guard(mutex_);
    streams_.push_back(std::move(slot));
  }
  return SendDevice(request, wait);
}

// Sent to the device entry like the open. The slot is noted in the request so that Complete can
// free the stream object and extension once the minidriver reports success; after a failure the
// stream stays open.
RequestPtr Host::CloseStream(ULONG streamNumber, bool wait) {
  RequestPtr request = NewRequest(SRB_CLOSE_STREAM, static_cast<int>(streamNumber), 0);
  StreamSlot* slot = OpenSlot(streamNumber);
  if (slot == nullptr) return Answer(request, STATUS_INVALID_DEVICE_STATE);
  request->slot_ = slot;
  request->srb_.StreamObject = slot->object.get();
  return SendDevice(request, wait);
}

bool Host::StreamOpen(ULONG streamNumber) const { return OpenSlot(streamNumber) != nullptr; }

PHW_STREAM_OBJECT Host::StreamObject(ULONG streamNumber) {
  StreamSlot* slot = OpenSlot(streamNumber);
  return slot ? slot->object.get() : nullptr;
}

RequestPtr Host::SetState(ULONG streamNumber, KSSTATE state, bool wait) {
  RequestPtr request = NewRequest(SRB_SET_STREAM_STATE, static_cast<int>(streamNumber), 0);
  request->srb_.CommandData.StreamState = state;
  return SendStream(request, false, wait);
}

RequestPtr Host::GetState(ULONG streamNumber, bool wait) {
  // The size serves as the limit for the returned byte count; the state itself comes back in the
  // SRB's command data, not in a buffer.
  RequestPtr request = NewRequest(SRB_GET_STREAM_STATE, static_cast<int>(streamNumber), sizeof(KSSTATE));
  request->checkBytes_ = true;
  request->srb_.CommandData.StreamState = KSSTATE_STOP;
  return SendStream(request, false, wait);
}

// Shared by proposing and setting a format. The format is copied into the request, and a size of 0
// passes a null pointer to the minidriver.
RequestPtr Host::StreamFormatRequest(SRB_COMMAND command, ULONG streamNumber, const void* format, ULONG formatSize,
                                     bool wait) {
  RequestPtr request = NewRequest(command, static_cast<int>(streamNumber), 0);
  auto* bytes = static_cast<const uint8_t*>(format);
  request->property_.assign(bytes, bytes + formatSize);
  request->srb_.CommandData.OpenFormat =
      formatSize ? reinterpret_cast<PKSDATAFORMAT>(request->property_.data()) : nullptr;
  return SendStream(request, false, wait);
}

RequestPtr Host::ProposeFormat(ULONG streamNumber, const void* format, ULONG formatSize, bool wait) {
  return StreamFormatRequest(SRB_PROPOSE_DATA_FORMAT, streamNumber, format, formatSize, wait);
}

RequestPtr Host::SetFormat(ULONG streamNumber, const void* format, ULONG formatSize, bool wait) {
  return StreamFormatRequest(SRB_SET_DATA_FORMAT, streamNumber, format, formatSize, wait);
}

RequestPtr Host::IndicateMasterClock(ULONG streamNumber, bool present, bool wait) {
  RequestPtr request = NewRequest(SRB_INDICATE_MASTER_CLOCK, static_cast<int>(streamNumber), 0);
  // A null handle tells the stream that it has no master clock any more.
  request->srb_.CommandData.MasterClockHandle = present ? MasterClockHandle() : nullptr;
  return SendStream(request, false, wait);
}

RequestPtr Host::StreamCommand(ULONG streamNumber, SRB_COMMAND command, bool wait) {
  return SendStream(NewRequest(command, static_cast<int>(streamNumber), 0), false, wait);
}

// Queues one buffer and returns without waiting, so several reads can be pending at once; the
// caller waits on each request or uses the completion callback.
RequestPtr Host::Read(ULONG streamNumber, ULONG bufferSize) {
  RequestPtr request = NewRequest(SRB_READ_DATA, static_cast<int>(streamNumber), bufferSize);
  StreamSlot* slot = OpenSlot(streamNumber);
  // The minidriver set this when the stream opened. For a stream that is not open SendStream
  // answers the request, so 0 will do.
  ULONG extra = slot ? slot->object->StreamHeaderMediaSpecific : 0;
  request->header_.assign(sizeof(KSSTREAM_HEADER) + extra, 0);
  request->buffer_->assign(bufferSize, 0);
  PKSSTREAM_HEADER header = request->StreamHeader();
  // Covers the media-specific bytes as well, which lie directly behind the header.
  header->Size = static_cast<ULONG>(request->header_.size());
  header->FrameExtent = bufferSize;
  header->Data = bufferSize ? request->buffer_->data() : nullptr;
  request->srb_.CommandData.DataBufferArray = header;
  request->srb_.NumberOfBuffers = 1;
  return SendStream(request, true, false);
}

// ---- Properties.

bool Host::ReadPropertyRange(int streamNumber, const GUID& set, ULONG id, PropertyRange* range) {
  *range = PropertyRange{};
  // Left empty, since Property fills in set, id and flags itself.
  KSPROPERTY request{};
  // Room for four member lists with one stepped range each. When the host answers and the lists
  // need more, it returns the description alone, and no range is found.
  const ULONG room = sizeof(KSPROPERTY_DESCRIPTION) + 4 * sizeof(KSPROPERTY_MEMBERSHEADER) +
                     4 * sizeof(KSPROPERTY_STEPPING_LONG);
  RequestPtr r = Property(streamNumber, set, id, KSPROPERTY_TYPE_BASICSUPPORT, &request, sizeof(request), nullptr, room);
  if (!r->Completed() || !NT_SUCCESS(r->Status())) return false;
  const std::vector<uint8_t>& out = r->Buffer();
  // The reported count may exceed the buffer, so what is parsed is limited to the smaller of the
  // two.
  const size_t got = std::min<size_t>(r->BytesReturned(), out.size());
  KSPROPERTY_DESCRIPTION description{};
  if (got < sizeof(description)) return false;
  memcpy(&description, out.data(), sizeof(description));
  size_t at = sizeof(description);
  // Each round reads one header and skips its members, whether understood or not. The condition
  // keeps a whole header within the data, so the subtraction in the size check cannot go below
  // zero.
  for (ULONG i = 0; i < description.MembersListCount && at + sizeof(KSPROPERTY_MEMBERSHEADER) <= got; ++i) {
    KSPROPERTY_MEMBERSHEADER header{};
    memcpy(&header, out.data() + at, sizeof(header));
    at += sizeof(header);
    const size_t bytes = static_cast<size_t>(header.MembersSize) * header.MembersCount;
    if (bytes > got - at) break;
    const bool ranges = header.MembersFlags == KSPROPERTY_MEMBER_RANGES ||
                        header.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES;
    // The first range list wins, and of its members just the first is read. The size test rejects
    // lists of other types, whose bytes would be misread as a LONG range.
    if (ranges && !range->hasRange && header.MembersSize == sizeof(KSPROPERTY_STEPPING_LONG) && header.MembersCount >= 1) {
      KSPROPERTY_STEPPING_LONG step{};
      memcpy(&step, out.data() + at, sizeof(step));
      range->hasRange = true;
      range->minimum = step.Bounds.SignedMinimum;
      range->maximum = step.Bounds.SignedMaximum;
      range->step = step.SteppingDelta;
    } else if (header.MembersFlags == KSPROPERTY_MEMBER_VALUES && (header.Flags & KSPROPERTY_MEMBER_FLAG_DEFAULT) &&
               header.MembersSize == sizeof(LONG) && header.MembersCount >= 1) {
      memcpy(&range->defaultValue, out.data() + at, sizeof(LONG));
      range->hasDefault = true;
    }
    at += bytes;
  }
  // Either part is enough, so callers must look at hasRange and hasDefault before using the
  // values.
  return range->hasRange || range->hasDefault;
}

// Answers from the minidriver's property table, giving as much as the buffer holds: under four
// bytes an error, under a description the access flags, under the full size the description,
// otherwise the member lists too. The result true means the request has been answered.
bool Host::BasicSupport(const RequestPtr& request, const KSPROPERTY_ITEM& item) {
  ULONG access = KSPROPERTY_TYPE_BASICSUPPORT | (item.GetPropertyHandler ? KSPROPERTY_TYPE_GET : 0) |
                 (item.SetPropertyHandler ? KSPROPERTY_TYPE_SET : 0);
  std::vector<uint8_t>& out = *request->buffer_;
  if (out.size() < sizeof(ULONG)) {
    Answer(request, STATUS_BUFFER_TOO_SMALL);
    return true;
  }
  const KSPROPERTY_VALUES* values = item.Values;
  size_t total = sizeof(KSPROPERTY_DESCRIPTION);
  if (values) {
    for (ULONG i = 0; i < values->MembersListCount; ++i) {
      const KSPROPERTY_MEMBERSHEADER& h = values->MembersList[i].MembersHeader;
      // One stepped LONG range makes, in the usual KS layout, 40 + 16 + 16 = 72 bytes.
      total += sizeof(KSPROPERTY_MEMBERSHEADER) + static_cast<size_t>(h.MembersSize) * h.MembersCount;
    }
  }
  if (out.size() < sizeof(KSPROPERTY_DESCRIPTION)) {
    memcpy(out.data(), &access, sizeof(access));
    Answer(request, STATUS_SUCCESS, sizeof(ULONG));
    return true;
  }
  KSPROPERTY_DESCRIPTION description{};
  description.AccessFlags = access;
  // The full size even when less is returned, so a caller can come back with a buffer large
  // enough.
  description.DescriptionSize = static_cast<ULONG>(total);
  if (values) {
    description.PropTypeSet = values->PropTypeSet;
    description.MembersListCount = values->MembersListCount;
  }
  memcpy(out.data(), &description, sizeof(description));
  if (out.size() < total || values == nullptr) {
    Answer(request, STATUS_SUCCESS, sizeof(description));
    return true;
  }
  size_t at = sizeof(description);
  for (ULONG i = 0; i < values->MembersListCount; ++i) {
    const KSPROPERTY_MEMBERSLIST& list = values->MembersList[i];
    memcpy(out.data() + at, &list.MembersHeader, sizeof(list.MembersHeader));
    at += sizeof(list.MembersHeader);
    size_t bytes = static_cast<size_t>(list.MembersHeader.MembersSize) * list.MembersHeader.MembersCount;
    memcpy(out.data() + at, list.Members, bytes);
    at += bytes;
  }
  Answer(request, STATUS_SUCCESS, static_cast<ULONG>(total));
  return true;
}

// Looks the property up in the tables from the stream descriptor, device or stream ones by the
// sign of the stream number. True means the request may go to the minidriver; false means it has
// already been answered here.
bool Host::ValidateProperty(const RequestPtr& request, const GUID& set, ULONG id, ULONG flags) {
  ULONG count = 0;
  const KSPROPERTY_SET* sets = nullptr;
  if (request->stream_ < 0) {
    if (const HW_STREAM_HEADER* header = StreamHeaderInfo()) {
      count = header->NumDevPropArrayEntries;
      sets = header->DevicePropertiesArray;
    }
  } else if (const HW_STREAM_INFORMATION* info = StreamInfo(static_cast<ULONG>(request->stream_))) {
    count = info->NumStreamPropArrayEntries;
    sets = info->StreamPropertiesArray;
  }
  for (ULONG i = 0; i < count; ++i) {
    if (sets[i].Set == nullptr || !IsEqualGUID(*sets[i].Set, set)) continue;
    // The minidriver gets the position of the set in its own array, so a match at the third entry
    // gives 2.
    request->propertyInfo_.PropertySetID = i;
    for (ULONG k = 0; k < sets[i].PropertiesCount; ++k) {
      const KSPROPERTY_ITEM& item = sets[i].PropertyItem[k];
      if (item.PropertyId != id) continue;
      // Comes before the handler and size checks, which do not apply to a support query.
      // BasicSupport returns true, so this yields false and nothing is sent.
      if (flags & KSPROPERTY_TYPE_BASICSUPPORT) return !BasicSupport(request, item);
      bool supported = (flags & KSPROPERTY_TYPE_SET) ? item.SetPropertyHandler != nullptr
                                                     : item.GetPropertyHandler != nullptr;
      if (!supported) {
        Answer(request, STATUS_NOT_FOUND);
        return false;
      }
      // Compares sizes that Property must have filled in before calling.
      if (request->propertyInfo_.PropertyInputSize < item.MinProperty ||
          request->propertyInfo_.PropertyOutputSize < item.MinData) {
        Answer(request, STATUS_BUFFER_TOO_SMALL);
        return false;
      }
      return true;
    }
  }
  // Reached when no set matches or no matching set holds the id; a second set with the same GUID
  // is searched as well.
  Answer(request, STATUS_NOT_FOUND);
  return false;
}

// Picks one of four commands from the sign of the stream number and the SET flag. Both property
// and data are copied into the request, so the caller's memory may go away while it is pending.
RequestPtr Host::Property(int streamNumber, const GUID& set, ULONG id, ULONG flags, const void* property,
                          ULONG propertySize, const void* data, ULONG dataSize, bool wait) {
  bool isSet = (flags & KSPROPERTY_TYPE_SET) != 0;
  SRB_COMMAND command = streamNumber < 0 ? (isSet ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY)
                                         : (isSet ? SRB_SET_STREAM_PROPERTY : SRB_GET_STREAM_PROPERTY);
  RequestPtr request = NewRequest(command, streamNumber, dataSize);
  request->checkBytes_ = true;
  // At least a whole KSPROPERTY, as the head is written whatever size the caller gave. The
  // minidriver is still told the caller's size.
  request->property_.assign(std::max<size_t>(propertySize, sizeof(KSPROPERTY)), 0);
  if (property) memcpy(request->property_.data(), property, propertySize);
  auto* head = reinterpret_cast<PKSPROPERTY>(request->property_.data());
  // Replaces whatever the caller's structure held in these fields.
  head->Set = set;
  head->Id = id;
  head->Flags = flags;
  request->buffer_->assign(dataSize, 0);
  // Copied for reads as well, so the minidriver finds the caller's bytes in its output buffer.
  if (data) memcpy(request->buffer_->data(), data, dataSize);
  STREAM_PROPERTY_DESCRIPTOR& info = request->propertyInfo_;
  info.Property = head;
  info.PropertyInfo = dataSize ? request->buffer_->data() : nullptr;
  info.PropertyInputSize = propertySize;
  info.PropertyOutputSize = dataSize;
  request->srb_.CommandData.PropertyInfo = &info;
  if (options_.validateProperties && !ValidateProperty(request, set, id, flags)) return request;
  if (streamNumber < 0) return SendDevice(request, wait);
  return SendStream(request, false, wait);
}

// For structures that start with the property head and also carry the value: the same bytes serve
// as property and as data.
RequestPtr Host::TypedProperty(int streamNumber, const GUID& set, ULONG id, ULONG flags, void* value, ULONG size) {
  RequestPtr request = Property(streamNumber, set, id, flags, value, size, value, size, true);
  // The buffer began as a copy of the value, so where the minidriver wrote nothing the caller's
  // bytes come back unchanged.
  if (request->Completed()) memcpy(value, request->buffer_->data(), size);
  return request;
}

// ---- Cancel, clock, countdown.

void Host::Cancel(const RequestPtr& request) {
  // A completed request is not cancelled, and a minidriver without a cancel routine keeps its
  // requests. The call does not wait: the cancelled SRB is finished by a normal completion.
  if (request->Completed() || initData_.HwCancelPacket == nullptr) return;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  {
    std::unique_lock<std::recursive_mutex> serial(driverLock_, std::defer_lock);
    if (!initData_.TurnOffSynchronization) serial.lock();
    initData_.HwCancelPacket(&request->srb_);
  }
  // The routine must leave at the level it was entered with; the old level comes back after that.
  km::detail::RequireIrqlAfter(DISPATCH_LEVEL, "minidriver cancel routine");
  KeLowerIrql(old);
}

void Host::SetMasterClockTime(LONGLONG time) {
  std::lock_guard<std::mutex> guard(mutex_);
  clockBase_ = time;
  clockModelBase_ = km::Now();
}

LONGLONG Host::MasterClockTime() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // The set time plus the model time passed since: set to 5,000,000 and read one model second
  // later, it gives 15,000,000. It therefore follows the time scale.
  return clockBase_ + (km::Now() - clockModelBase_);
}

void Host::SetTimeoutCountdown(bool on) {
  // Shares the lock with Tick, so a change takes effect between two rounds of counting and leaves
  // the counters as they are.
  std::lock_guard<std::mutex> guard(mutex_);
  countdown_ = on;
}

void Host::TickDpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<Host*>(context)->Tick(); }

// Once per second: the SRBs the minidriver holds lose a second; those reaching 0 go to its
// time-out handler, which re-arms them or completes them.
void Host::Tick() {
  // The system counts SRB time-outs on one timer: a tick that finds the previous one still
  // running (its DPC queued again onto the other processor) waits for it.
  std::lock_guard<std::mutex> tick(tickLock_);
  // Collected under the lock and handled after it, because the handler may complete the request
  // and Complete takes the same mutex. The references keep the requests alive meanwhile.
  std::vector<RequestPtr> due;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!countdown_ || initData_.HwRequestTimeoutHandler == nullptr) return;
    for (const RequestPtr& request : requests_) {
      HW_STREAM_REQUEST_BLOCK& srb = request->srb_;
      // Skips requests whose entry is still running, completed ones, and those without a
      // countdown.
      if (!request->returned_ || request->completions_ > 0 || srb.TimeoutCounter == 0) continue;
      // A counter of 3 reaches 0 on the third tick. It then stays 0 and is skipped, unless the
      // handler sets it again.
      if (--srb.TimeoutCounter == 0) {
        ++request->timeoutCalls_;
        due.push_back(request);
      }
    }
  }
  for (const RequestPtr& request : due) {
    // As the system does, only a request still outstanding goes to the handler; a close or an
    // uninitialisation completing meanwhile frees nothing before the handler has returned.
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (request->completions_ > 0) continue;
      // Raised under the same lock as the check above; otherwise a completion could slip in
      // between and free memory the handler is about to use.
      ++timeoutCallsInFlight_;
    }
    {
      std::unique_lock<std::recursive_mutex> serial(driverLock_, std::defer_lock);
      if (!initData_.TurnOffSynchronization) serial.lock();
      initData_.HwRequestTimeoutHandler(&request->srb_);
      km::detail::RequireIrqlAfter(DISPATCH_LEVEL, "minidriver time-out handler");
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      --timeoutCallsInFlight_;
    }
    // Wakes a Complete that waits for the number of running handlers to reach zero.
    completed_.notify_all();
  }
}

// ---- Completions.

void CompleteFromMinidriver(PHW_STREAM_REQUEST_BLOCK srb, bool asStream) {
  Host* owner = nullptr;
  std::vector<Host*> everyone;
  {
    // Let go before Complete is called. ForgetCompleted takes a host's mutex first and this lock
    // second, so holding this one while Complete takes the mutex could deadlock.
    std::lock_guard<std::mutex> guard(HostsLock());
    auto it = SrbOwners().find(srb);
    if (it != SrbOwners().end()) owner = it->second;
    everyone = Hosts();
  }
  if (owner != nullptr) {
    owner->Complete(srb, asStream);
    return;
  }
  // With no owner to blame, each living host records the fault.
  for (Host* host : everyone) {
    host->AddFault(Fault::UnknownSrb, SRB_UNKNOWN_DEVICE_COMMAND,
                   Format("completion of an SRB never sent (%p)", static_cast<void*>(srb)));
  }
}

// Takes a completion in three stages: results and stream state change under the lock, then memory
// waits for running time-out handlers, then faults and the callback go out with the lock free.
// Faults are gathered first because AddFault locks the same mutex.
void Host::Complete(PHW_STREAM_REQUEST_BLOCK srb, bool asStream) {
  Completion completion{};
  std::vector<std::pair<Fault::Kind, std::string>> faults;
  std::function<void(const Completion&)> callback;
  // What a successful close or uninitialisation frees, once the lock is let go.
  std::unique_ptr<HW_STREAM_OBJECT> closedObject;
  Extension freedExtension;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    RequestPtr request;
    for (const RequestPtr& r : requests_) {
      if (&r->srb_ == srb) request = r;
    }
    if (!request) return;
    const char* name = CommandName(request->command_);
    // A repeated completion is recorded as a fault and changes nothing else: status, byte counts
    // and stream state stay as the first one left them.
    if (++request->completions_ > 1) {
      faults.emplace_back(Fault::CompletedTwice, Format("%s completed %d times", name, request->completions_));
    } else {
      if (asStream != request->streamRequest_) {
        faults.emplace_back(Fault::WrongNotification,
                            Format("%s completed as a %s request", name, asStream ? "stream" : "device"));
      }
      request->status_ = srb->Status;
      request->bytes_ = srb->ActualBytesTransferred;
      // Checked just for requests that set an output limit; with a 16-byte buffer, 16 returned
      // bytes pass and 17 are a fault.
      if (request->checkBytes_ && request->bytes_ > request->bufferSize_) {
        faults.emplace_back(Fault::WrongSize,
                            Format("%s returned %u bytes for a buffer of %u", name, request->bytes_, request->bufferSize_));
      }
      if (PKSSTREAM_HEADER header = request->StreamHeader()) {
        request->dataUsed_ = header->DataUsed;
        if (header->DataUsed > request->bufferSize_) {
          faults.emplace_back(Fault::WrongSize, Format("%s used %u bytes of a %u-byte buffer", name, header->DataUsed,
                                                       request->bufferSize_));
        }
      }
      bool ok = NT_SUCCESS(request->status_);
      switch (request->command_) {
        case SRB_INITIALIZE_DEVICE:
          // GetStreamInfo uses this size when its caller names none.
          if (ok) descriptorSize_ = request->configInfo_.StreamDescriptorSize;
          break;
        case SRB_GET_STREAM_INFO:
          if (ok) descriptor_ = *request->buffer_;
          break;
        case SRB_OPEN_STREAM:
          if (ok && request->slot_) request->slot_->open = true;
          break;
        case SRB_CLOSE_STREAM:
          // Closed: the stream object and its extension go away, as the system frees them.
          if (ok && request->slot_) {
            request->slot_->open = false;
            // Moved into locals, so the memory keeps its address and lives until this function
            // returns, after the wait below.
            closedObject = std::move(request->slot_->object);
            freedExtension = std::move(request->slot_->extension);
            // Nothing of a closed stream may stay with the minidriver.
            for (const RequestPtr& r : requests_) {
              // Compared with the moved pointer, since the slot no longer holds one. The close
              // itself is not a stream request and has been counted as completed, so it does not
              // match.
              if (r->streamRequest_ && r->completions_ == 0 && r->srb_.StreamObject == closedObject.get()) {
                faults.emplace_back(Fault::NeverCompleted,
                                    Format("%s still pending when its stream closed", CommandName(r->command_)));
              }
            }
          }
          break;
        case SRB_UNINITIALIZE_DEVICE:
          if (ok) {
            // The device extension goes the same way; clearing the pointer keeps the device object
            // from referring to freed memory.
            freedExtension = std::move(deviceExtension_);
            classDevice_.DeviceExtension = nullptr;
          }
          break;
        default:
          break;
      }
      completion = Completion{request, request->command_, request->stream_, request->status_, request->bytes_,
                              request->dataUsed_};
      completions_.push_back(completion);
      // Copied under the lock, so a change by OnCompletion cannot disturb the call made later
      // without it.
      callback = onCompletion_;
    }
  }
  completed_.notify_all();
  if (closedObject || freedExtension.Data() != nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The check in Tick refuses requests already completed, so the count covers the handlers that
    // got in before this completion.
    completed_.wait(lock, [&] { return timeoutCallsInFlight_ == 0; });
  }
  for (auto& [kind, text] : faults) AddFault(kind, srb->Command, text);
  // The request is null after a repeated completion, so the callback runs at most once for each
  // request.
  if (callback && completion.request) callback(completion);
}

// Prints at once, so the fault shows even if the test hangs later, and then stores it. The caller
// must not hold mutex_.
void Host::AddFault(Fault::Kind kind, SRB_COMMAND command, std::string text) {
  fprintf(stderr, "stream class host: %s: %s\n", FaultKindName(kind), text.c_str());
  std::lock_guard<std::mutex> guard(mutex_);
  faults_.push_back(Fault{kind, command, std::move(text)});
}

std::vector<Completion> Host::Completions() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return completions_;
}

void Host::ClearCompletions() {
  std::lock_guard<std::mutex> guard(mutex_);
  completions_.clear();
}

// Replaces the earlier callback; an empty one turns it off. It runs on the completing thread with
// mutex_ free, so it may call back into the host, but possibly while that thread is still inside
// the minidriver.
void Host::OnCompletion(std::function<void(const Completion&)> callback) {
  std::lock_guard<std::mutex> guard(mutex_);
  onCompletion_ = std::move(callback);
}

std::vector<Fault> Host::Faults() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return faults_;
}

// One line per fault, in the order recorded; an empty string means none, which the destructor uses
// to decide whether to print.
std::string Host::FaultReport() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::string report;
  for (const Fault& fault : faults_) report += std::string(FaultKindName(fault.kind)) + ": " + fault.text + "\n";
  return report;
}

void Host::ClearFaults() {
  std::lock_guard<std::mutex> guard(mutex_);
  faults_.clear();
}

// Records a fault for each request not yet completed and returns how many there were. Calling it
// again while they are still pending records them again.
size_t Host::CheckOutstanding() {
  std::vector<SRB_COMMAND> pending;
  {
    // The commands are copied first and reported after the lock is released, since AddFault takes
    // it.
    std::lock_guard<std::mutex> guard(mutex_);
    for (const RequestPtr& request : requests_) {
      if (request->completions_ == 0) pending.push_back(request->command_);
    }
  }
  for (SRB_COMMAND command : pending) {
    AddFault(Fault::NeverCompleted, command, Format("%s still pending", CommandName(command)));
  }
  return pending.size();
}

size_t Host::ForgetCompleted() {
  std::vector<RequestPtr> gone;  // released after the locks
  std::lock_guard<std::mutex> guard(mutex_);
  std::lock_guard<std::mutex> owners(HostsLock());
  // Pending requests move to the front in their old order and are kept, with their owner entries,
  // so a later completion still finds them. Of five requests with two pending, the last three go
  // and 3 is returned.
  auto done = std::stable_partition(requests_.begin(), requests_.end(),
                                    [](const RequestPtr& r) { return r->completions_ == 0; });
  for (auto it = done; it != requests_.end(); ++it) {
    // After this a further completion of the same SRB is reported as one never sent, no longer as
    // completed twice.
    SrbOwners().erase(&(*it)->srb_);
    gone.push_back(std::move(*it));
  }
  requests_.erase(done, requests_.end());
  completions_.clear();
  return gone.size();
}

size_t Host::Outstanding() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Requests the host answered itself count as completed and are left out.
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [](const RequestPtr& r) { return r->completions_ == 0; }));
}

}  // namespace sc
