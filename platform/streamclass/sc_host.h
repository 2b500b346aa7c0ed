// The host side of the stream class model: it plays the operating system and a capture
// client for one stream minidriver. It loads the driver (DriverEntry, which registers with
// StreamClassRegisterAdapter), plugs a device, sends adapter and stream SRBs, counts down the
// SRB time-outs once per second (model time) and calls the minidriver's time-out handler, and
// checks every completion: an SRB completed twice, never completed (still pending when the host
// ends, when a synchronous call gives up waiting, or when its stream has been closed), completed
// with more bytes than its buffer holds, or through the wrong notification is recorded as a fault.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "km.h"
#include "strmini.h"

namespace sc {

struct Fault {
  enum Kind {
    CompletedTwice,
    NeverCompleted,
    WrongSize,          // bytes returned past the buffer, or DataUsed past FrameExtent
    WrongNotification,  // stream SRB completed as a device SRB or the other way round
    UnknownSrb,         // completion of an SRB the host never sent (or already released)
  };
  Kind kind;
  SRB_COMMAND command;
  std::string text;
};
const char* FaultKindName(Fault::Kind kind);

class Host;
struct StreamSlot;

// What a freed extension is filled with before it goes back to the heap.
constexpr uint8_t kFreedExtensionByte = 0xDB;

// A minidriver extension (device or stream): a zero-filled heap block of its own, so that once
// it is freed (poisoned first) any touch is a heap-use-after-free the address sanitiser reports.
class Extension {
 public:
  Extension() = default;
  ~Extension() { Free(); }
  Extension(Extension&& other) noexcept;
  Extension& operator=(Extension&& other) noexcept;
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;

  void Allocate(size_t size);  // a fresh block of `size` bytes (at least one), the old one freed
  void Free();                 // poisons and frees the block; null afterwards
  uint8_t* Data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// One SRB the host sent, with its buffers and its outcome. Kept alive by the host until the
// host ends, so a late or second completion is seen rather than touching freed memory.
class Request {
 public:
  PHW_STREAM_REQUEST_BLOCK Srb() { return &srb_; }
  SRB_COMMAND Command() const { return command_; }
  int StreamNumber() const { return stream_; }  // -1 for device SRBs
  // False when the host answered the SRB itself (e.g. an unknown property set).
  bool Dispatched() const;
  bool Completed() const;
  int CompletionCount() const;
  // Waits for the first completion; `seconds` of real time guard against a hang (0 = forever).
  // A request still pending after the guard is recorded as NeverCompleted.
  bool Wait(double seconds = 30.0);
  NTSTATUS Status() const;      // as completed
  ULONG BytesReturned() const;  // ActualBytesTransferred as completed
  // Read requests: the stream header and its media-specific extension, the data buffer.
  PKSSTREAM_HEADER StreamHeader() { return header_.empty() ? nullptr : reinterpret_cast<PKSSTREAM_HEADER>(header_.data()); }
  const KS_FRAME_INFO* FrameInfo() const;  // null when the extension is too short
  ULONG DataUsed() const;
  // The output buffer: stream descriptor, property data, intersection result, read data.
  std::vector<uint8_t>& Buffer() { return *buffer_; }
  int TimeoutCalls() const;

 private:
  friend class Host;
  Request() = default;
  HW_STREAM_REQUEST_BLOCK srb_{};
  SRB_COMMAND command_ = SRB_UNKNOWN_DEVICE_COMMAND;
  int stream_ = -1;
  bool streamRequest_ = false;  // sent to a stream object (completed by stream notification)
  bool checkBytes_ = false;     // bytes returned must fit bufferSize_
  ULONG bufferSize_ = 0;
  StreamSlot* slot_ = nullptr;  // open and close: the stream instance concerned
  std::unique_ptr<std::vector<uint8_t>> buffer_ = std::make_unique<std::vector<uint8_t>>();
  std::vector<uint8_t> extension_;  // SRBExtension
  std::vector<uint8_t> property_;   // property request, data-intersection range, format
  std::vector<uint8_t> header_;     // KSSTREAM_HEADER + media-specific extension
  STREAM_PROPERTY_DESCRIPTOR propertyInfo_{};
  STREAM_DATA_INTERSECT_INFO intersectInfo_{};
  PORT_CONFIGURATION_INFORMATION configInfo_{};
  // Guarded by the host's lock.
  bool dispatched_ = false;
  bool returned_ = false;  // the minidriver's entry returned (time-out countdown starts)
  int completions_ = 0;
  NTSTATUS status_ = STATUS_PENDING;
  ULONG bytes_ = 0;
  ULONG dataUsed_ = 0;
  int timeoutCalls_ = 0;
  Host* host_ = nullptr;
};
using RequestPtr = std::shared_ptr<Request>;

struct Completion {
  RequestPtr request;
  SRB_COMMAND command;
  int stream;  // -1 for device SRBs
  NTSTATUS status;
  ULONG bytes;     // ActualBytesTransferred
  ULONG dataUsed;  // read requests
};

// A property's range and default as its basic-support answer announces them.
struct PropertyRange {
  bool hasRange = false;  // the first stepping range of the members lists
  LONG minimum = 0;
  LONG maximum = 0;
  ULONG step = 0;
  bool hasDefault = false;  // a single LONG flagged as the default
  LONG defaultValue = 0;
};

struct HostOptions {
  // Service name: DriverEntry gets "\Registry\Machine\System\CurrentControlSet\Services\<name>",
  // and that key with its Parameters subkey is created, as installing the driver would.
  std::wstring serviceName = L"ZRCAP2";
  // Time-out in seconds given to every SRB (TimeoutOriginal and TimeoutCounter) when sent.
  ULONG defaultTimeoutSeconds = 15;
  // Check property requests against the minidriver's tables before sending them, as the
  // kernel-streaming property handler does (unknown set or id: STATUS_NOT_FOUND; request or
  // buffer below the item's minimum: STATUS_BUFFER_TOO_SMALL).
  bool validateProperties = true;
  // Real seconds a synchronous call waits for its completion before recording NeverCompleted.
  double hangGuardSeconds = 30.0;
};

class Host {
 public:
  explicit Host(HostOptions options = {});
  ~Host();  // records pending SRBs as NeverCompleted (printed on stderr) and releases everything
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- Driver and device.
  using DriverEntryFn = NTSTATUS (*)(PVOID DriverObject, PVOID RegistryPath);
  // Calls DriverEntry at PASSIVE_LEVEL; answers its status. STATUS_UNSUCCESSFUL when it
  // returned success without registering.
  NTSTATUS LoadDriver(DriverEntryFn driverEntry);
  bool Registered() const;
  const HW_INITIALIZATION_DATA& InitData() const { return initData_; }
  PDRIVER_OBJECT DriverObject() { return &driverObject_; }
  // The device's physical device object (from the USB model). Creates the class device object
  // and a fresh zero-filled device extension (one left from an earlier plug is freed).
  void PlugDevice(PDEVICE_OBJECT physicalDeviceObject);
  // Null before PlugDevice and once SRB_UNINITIALIZE_DEVICE completed successfully, which frees
  // the extension as the system does.
  PVOID DeviceExtension() const;
  PDEVICE_OBJECT ClassDeviceObject() { return &classDevice_; }

  // As the system starts a device: SRB_INITIALIZE_DEVICE, then on success SRB_GET_STREAM_INFO
  // with the descriptor size the minidriver set, then SRB_INITIALIZATION_COMPLETE. Answers
  // the first failing status.
  NTSTATUS StartDevice();

  // ---- Device SRBs. Each waits for its completion (see HostOptions::hangGuardSeconds)
  // unless `wait` is false; several threads may send at once.
  RequestPtr InitializeDevice(ULONG accessRanges = 0, bool wait = true);
  // bufferSize 0: the StreamDescriptorSize the minidriver set at initialisation.
  RequestPtr GetStreamInfo(ULONG bufferSize = 0, bool wait = true);
  RequestPtr InitializationComplete(bool wait = true);
  RequestPtr UninitializeDevice(bool wait = true);
  RequestPtr ChangePowerState(DEVICE_POWER_STATE state, bool wait = true);
  // Any device command that carries no data (e.g. SRB_PAGING_OUT_DRIVER, SRB_OPEN_DEVICE_INSTANCE).
  RequestPtr DeviceCommand(SRB_COMMAND command, bool wait = true);
  // SRB_GET_DATA_INTERSECTION with `range` (a KSDATARANGE and what follows it) and a buffer.
  RequestPtr DataIntersection(ULONG streamNumber, const void* range, ULONG rangeSize, ULONG bufferSize,
                              bool wait = true);

  // Stream information from the last successful SRB_GET_STREAM_INFO (null before).
  const HW_STREAM_HEADER* StreamHeaderInfo() const;
  const HW_STREAM_INFORMATION* StreamInfo(ULONG streamNumber) const;

  // ---- Streams (one open instance per stream number).
  // A failed open is not closed: its stream object and extension stay allocated until the host
  // ends, since a minidriver may have kept pointers to them. A successful close frees both.
  RequestPtr OpenStream(ULONG streamNumber, const void* format, ULONG formatSize, bool wait = true);
  RequestPtr CloseStream(ULONG streamNumber, bool wait = true);
  bool StreamOpen(ULONG streamNumber) const;
  PHW_STREAM_OBJECT StreamObject(ULONG streamNumber);

  RequestPtr SetState(ULONG streamNumber, KSSTATE state, bool wait = true);
  RequestPtr GetState(ULONG streamNumber, bool wait = true);  // state in Srb()->CommandData.StreamState
  RequestPtr ProposeFormat(ULONG streamNumber, const void* format, ULONG formatSize, bool wait = true);
  RequestPtr SetFormat(ULONG streamNumber, const void* format, ULONG formatSize, bool wait = true);
  // Gives the stream the host's master clock (or takes it away).
  RequestPtr IndicateMasterClock(ULONG streamNumber, bool present, bool wait = true);
  // Any stream command that carries no data.
  RequestPtr StreamCommand(ULONG streamNumber, SRB_COMMAND command, bool wait = true);

  // A read request with a data buffer of `bufferSize` bytes; returns once the minidriver's data
  // entry returned (Wait() for the frame).
  RequestPtr Read(ULONG streamNumber, ULONG bufferSize);

  // ---- Properties. streamNumber -1: device property. `property` is the whole request (a
  // KSPROPERTY followed by its fields; Set, Id and Flags are filled in here), `data` the
  // initial content of the data buffer of `dataSize` bytes.
  RequestPtr Property(int streamNumber, const GUID& set, ULONG id, ULONG flags, const void* property,
                      ULONG propertySize, const void* data, ULONG dataSize, bool wait = true);
  // Typed helpers for records that start with a KSPROPERTY: the request and the data buffer
  // are both `value`; on completion the data buffer is copied back into `value`.
  template <class T>
  RequestPtr GetProperty(int streamNumber, const GUID& set, ULONG id, T& value) {
    return TypedProperty(streamNumber, set, id, KSPROPERTY_TYPE_GET, &value, sizeof(T));
  }
  template <class T>
  RequestPtr SetProperty(int streamNumber, const GUID& set, ULONG id, T& value) {
    return TypedProperty(streamNumber, set, id, KSPROPERTY_TYPE_SET, &value, sizeof(T));
  }

  // Asks for basic support and reads the range and default from the members lists, each list
  // checked against the bytes returned. False when the property has no such answer.
  bool ReadPropertyRange(int streamNumber, const GUID& set, ULONG id, PropertyRange* range);

  // ---- Cancel: calls the minidriver's cancel routine at DISPATCH_LEVEL.
  void Cancel(const RequestPtr& request);

  // ---- Master clock (100 ns units). It runs with model time from the value last set.
  void SetMasterClockTime(LONGLONG time);
  LONGLONG MasterClockTime() const;
  HANDLE MasterClockHandle() { return &clockTag_; }

  // ---- Time-out countdown (on by default), once per second of model time at DISPATCH_LEVEL.
  void SetTimeoutCountdown(bool on);

  // ---- Outcomes.
  std::vector<Completion> Completions() const;
  void ClearCompletions();
  // Called on the completing thread, at its IRQL, after the completion is recorded.
  void OnCompletion(std::function<void(const Completion&)> callback);
  std::vector<Fault> Faults() const;
  std::string FaultReport() const;  // one line per fault, empty when none
  void ClearFaults();
  // Records every sent request not yet completed as NeverCompleted; answers how many.
  size_t CheckOutstanding();
  // Requests sent and not yet completed.
  size_t Outstanding() const;
  // Lets go of every request completed and of the completion records, for a client that
  // streams for hours (the host keeps requests until it ends otherwise); answers how many went.
  // A later completion of a forgotten request is recorded as UnknownSrb.
  size_t ForgetCompleted();

 private:
  friend class Request;
  friend void CompleteFromMinidriver(PHW_STREAM_REQUEST_BLOCK srb, bool asStream);
  friend Host* HostOfClock(HANDLE clock);
  friend NTSTATUS(::StreamClassRegisterAdapter)(PVOID, PVOID, PHW_INITIALIZATION_DATA);
  NTSTATUS Register(PHW_INITIALIZATION_DATA data);
  RequestPtr NewRequest(SRB_COMMAND command, int stream, ULONG bufferSize);
  RequestPtr SendDevice(const RequestPtr& request, bool wait);
  RequestPtr SendStream(const RequestPtr& request, bool data, bool wait);
  RequestPtr StreamFormatRequest(SRB_COMMAND command, ULONG streamNumber, const void* format, ULONG formatSize,
                                 bool wait);
  RequestPtr TypedProperty(int streamNumber, const GUID& set, ULONG id, ULONG flags, void* value, ULONG size);
  bool ValidateProperty(const RequestPtr& request, const GUID& set, ULONG id, ULONG flags);
  void Dispatch(const RequestPtr& request, void(STREAMAPI* entry)(PHW_STREAM_REQUEST_BLOCK));
  RequestPtr Answer(const RequestPtr& request, NTSTATUS status, ULONG bytes = 0);
  void Complete(PHW_STREAM_REQUEST_BLOCK srb, bool asStream);
  StreamSlot* OpenSlot(ULONG streamNumber) const;
  bool BasicSupport(const RequestPtr& request, const KSPROPERTY_ITEM& item);
  void AddFault(Fault::Kind kind, SRB_COMMAND command, std::string text);
  void Tick();
  bool Wait(Request* request, double seconds);
  static void TickDpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2);

  HostOptions options_;
  mutable std::mutex mutex_;
  std::recursive_mutex driverLock_;  // serialises entries unless the minidriver turned it off
  HW_INITIALIZATION_DATA initData_{};
  bool registered_ = false;
  DRIVER_OBJECT driverObject_{};
  std::wstring registryPath_;
  UNICODE_STRING registryPathString_{};
  DEVICE_OBJECT classDevice_{};
  PDEVICE_OBJECT physicalDevice_ = nullptr;
  Extension deviceExtension_;  // guarded by mutex_
  ULONG descriptorSize_ = 0;
  std::vector<uint8_t> descriptor_;
  // Every stream instance opened; those of failed opens stay allocated (see OpenStream).
  std::vector<std::unique_ptr<StreamSlot>> streams_;
  std::vector<RequestPtr> requests_;
  std::condition_variable completed_;  // also: a time-out call returned
  int timeoutCallsInFlight_ = 0;        // the minidriver's time-out handler running
  std::mutex tickLock_;                 // one time-out count at a time
  std::vector<Completion> completions_;
  std::vector<Fault> faults_;
  std::function<void(const Completion&)> onCompletion_;
  KTIMER tickTimer_{};
  KDPC tickDpc_{};
  bool countdown_ = true;
  int clockTag_ = 0;
  LONGLONG clockBase_ = 0;      // clock value at clockModelBase_
  LONGLONG clockModelBase_ = 0;  // model time when the clock was last set
};

}  // namespace sc
