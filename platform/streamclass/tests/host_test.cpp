/*
 * Drives sc::Host against a small fake minidriver and checks what the host reports about requests,
 * streams, properties, time-outs, cancellation and the master clock. The fixture publishes a Fake
 * through gFake, and the minidriver callbacks read their instructions from it and record what they
 * saw. Device SRBs enter at FakeReceive and are answered in the call or from a work item, while
 * control SRBs are answered at once. Reads are parked on a list in the device extension until a
 * test delivers them or the host cancels them. Most tests begin with Started() or Opened(), then
 * compare statuses, completions and the recorded faults.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "km_host.h"
#include "sc_host.h"

namespace {

// ---- A fake minidriver whose misbehaviour each test chooses.

enum class Misbehave { None, CompleteTwice, Never, TooManyBytes, AsStream };

// The fake's device extension. The list is touched only under readLock, while brightness uses
// interlocked access instead. Both the lock and the list head are set up when
// SRB_INITIALIZE_DEVICE arrives, so no read may be queued before that.
struct FakeExtension {
  LONG brightness;
  HANDLE clock;
  KSPIN_LOCK readLock;
  LIST_ENTRY reads;
};

// Per-request storage inside the SRB's own extension, so queuing a read allocates nothing. The
// back pointer leads from a list entry to its SRB.
struct FakeSrbExtension {
  LIST_ENTRY link;
  PHW_STREAM_REQUEST_BLOCK srb;
};

// Settings a test writes and observations the callbacks record. The atomic members are shared with
// callbacks that can run on other threads while a test is reading or changing them.
struct Fake {
  SRB_COMMAND target = SRB_UNKNOWN_DEVICE_COMMAND;  // the command that misbehaves
  Misbehave how = Misbehave::None;
  bool asynchronous = false;  // adapter SRBs completed later from a work item
  std::atomic<bool> rearm{true};  // the time-out handler re-arms instead of giving up
  std::atomic<bool> gaveUp{false};  // a time-out call did not re-arm
  ULONG readTimeout = 0;      // seconds given to reads (0: keep the host's)
  std::atomic<int> timeouts{0};
  std::atomic<int> timeoutIrql{-1};
  std::atomic<int> cancelIrql{-1};
  std::atomic<int> initializations{0};
  KEVENT timedOut;  // set at every time-out call
  PDEVICE_OBJECT seenPdo = nullptr;
  bool registerBadSize = false;
  bool skipRegister = false;
  bool refuseUninitialize = false;
};
// Minidriver entry points are plain functions with no test context, so they reach the current Fake
// through this pointer. It must stay set until the last callback has run.
Fake* gFake = nullptr;

// Step 25 over 0 to 255. The property test expects exactly these numbers back from
// ReadPropertyRange.
const KSPROPERTY_STEPPING_LONG kBrightnessRange = {25, 0, {{0, 255}}};
const LONG kBrightnessDefault = 128;
// Each header's size describes the payload its pointer leads to: one stepping range, then one LONG
// marked as the default.
const KSPROPERTY_MEMBERSLIST kBrightnessMembers[] = {
    {{KSPROPERTY_MEMBER_RANGES, sizeof(kBrightnessRange), 1, 0}, &kBrightnessRange},
    {{KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, &kBrightnessDefault},
};
const KSPROPERTY_VALUES kBrightnessValues = {{KSPROPTYPESETID_General, VT_I4, 0}, 2, kBrightnessMembers};

// One size serves as the minimum for both the request and the data. With 40, a 24-byte request or
// a 39-byte data buffer is too small.
KSPROPERTY_ITEM Item(ULONG id, bool get, bool set, ULONG size, const KSPROPERTY_VALUES* values) {
  KSPROPERTY_ITEM item{};
  item.PropertyId = id;
  item.GetSupported = get;
  item.SetSupported = set;
  item.MinProperty = item.MinData = size;
  item.Values = values;
  return item;
}
// Brightness can be read and written and has values. Gamma is read-only without values, which
// gives the tests a refused set and an item with no range. Hue is left out to serve as an unknown
// id.
const KSPROPERTY_ITEM kProcAmp[] = {
    Item(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, true, true, sizeof(KSPROPERTY_VIDEOPROCAMP_S), &kBrightnessValues),
    Item(KSPROPERTY_VIDEOPROCAMP_GAMMA, true, false, sizeof(KSPROPERTY_VIDEOPROCAMP_S), nullptr)};
KSPROPERTY_SET kDeviceSets[] = {{&PROPSETID_VIDCAP_VIDEOPROCAMP, 2, kProcAmp, 0, nullptr}};
const KSPROPERTY_ITEM kConnection[] = {
    Item(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, true, false, sizeof(KSALLOCATOR_FRAMING), nullptr)};
KSPROPERTY_SET kStreamSets[] = {{&KSPROPSETID_Connection, 1, kConnection, 0, nullptr}};

void STREAMAPI FakeData(PHW_STREAM_REQUEST_BLOCK srb);
void STREAMAPI FakeControl(PHW_STREAM_REQUEST_BLOCK srb);

// Sends the completion for an SRB that HandleDevice has already filled in, bending it when the
// command is the chosen target. TooManyBytes needs no case here, since HandleDevice has already
// falsified the count.
void CompleteDevice(PHW_STREAM_REQUEST_BLOCK srb) {
  Fake& f = *gFake;
  if (srb->Command == f.target) {
    switch (f.how) {
      case Misbehave::Never:
        return;
      case Misbehave::CompleteTwice:
        // The first of two notifications: the break leads on to the normal one at the end of the
        // function.
        StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
        break;
      case Misbehave::AsStream:
        StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
        return;
      default:
        break;
    }
  }
  StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// Fills in the answer to a device SRB but does not complete it, so FakeReceive can run it in the
// call or on a worker thread.
void HandleDevice(PHW_STREAM_REQUEST_BLOCK srb) {
  Fake& f = *gFake;
  auto* ext = static_cast<FakeExtension*>(srb->HwDeviceExtension);
  srb->Status = STATUS_SUCCESS;
  switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE: {
      PPORT_CONFIGURATION_INFORMATION config = srb->CommandData.ConfigInfo;
      ++f.initializations;
      f.seenPdo = config->PhysicalDeviceObject;
      // Gives the start test a failing initialisation: InitializeDevice(1) ends in
      // STATUS_NO_SUCH_DEVICE through this branch, before the extension is set up.
      if (config->NumberOfAccessRanges != 0) {
        srb->Status = STATUS_NO_SUCH_DEVICE;
        break;
      }
      ext->brightness = kBrightnessDefault;
      KeInitializeSpinLock(&ext->readLock);
      InitializeListHead(&ext->reads);
      // Announces the buffer the later SRB_GET_STREAM_INFO will fill: one header and one stream
      // block, 72 + 136 = 208 bytes on x86-64.
      config->StreamDescriptorSize = sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION);
      break;
    }
    case SRB_GET_STREAM_INFO: {
      PHW_STREAM_DESCRIPTOR d = srb->CommandData.StreamBuffer;
      // Clears the counts and pointers not assigned below, so the tables the fake lacks read as
      // empty.
      memset(d, 0, sizeof(*d));
      d->StreamHeader.NumberOfStreams = 1;
      d->StreamHeader.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
      d->StreamHeader.NumDevPropArrayEntries = 1;
      d->StreamHeader.DevicePropertiesArray = kDeviceSets;
      d->StreamInfo.NumberOfPossibleInstances = 1;
      d->StreamInfo.DataFlow = KSPIN_DATAFLOW_OUT;
      d->StreamInfo.NumStreamPropArrayEntries = 1;
      d->StreamInfo.StreamPropertiesArray = kStreamSets;
      d->StreamInfo.Category = &PINNAME_VIDEO_CAPTURE;
      break;
    }
    case SRB_OPEN_STREAM: {
      PHW_STREAM_OBJECT object = srb->StreamObject;
      // Points at PerStreamExtensionSize bytes, which FakeDriverEntry sets to a single LONG.
      // Writing it touches the whole extension.
      auto* open = static_cast<LONG*>(object->HwStreamExtension);
      *open = 1;
      // From here on reads go to FakeData and stream control requests to FakeControl; the stream
      // has no handlers before a successful open.
      object->ReceiveDataPacket = FakeData;
      object->ReceiveControlPacket = FakeControl;
      // Asks for room for a KS_FRAME_INFO after each stream header. The stream life test checks
      // that the header's Size includes it.
      object->StreamHeaderMediaSpecific = sizeof(KS_FRAME_INFO);
      object->Pio = TRUE;
      break;
    }
    case SRB_CLOSE_STREAM:
      break;
    case SRB_UNINITIALIZE_DEVICE:
      if (f.refuseUninitialize) srb->Status = STATUS_DEVICE_BUSY;
      break;
    case SRB_GET_DEVICE_PROPERTY:
    case SRB_SET_DEVICE_PROPERTY: {
      PSTREAM_PROPERTY_DESCRIPTOR info = srb->CommandData.PropertyInfo;
      // The request and the data buffer both have the full property layout. A set takes its value
      // from the data buffer, while a get starts from a copy of the request and overwrites value
      // and flags.
      auto* in = reinterpret_cast<PKSPROPERTY_VIDEOPROCAMP_S>(info->Property);
      auto* out = static_cast<PKSPROPERTY_VIDEOPROCAMP_S>(info->PropertyInfo);
      // Concurrent adapter SRBs: the fake keeps no lock, so the value is interlocked.
      if (srb->Command == SRB_SET_DEVICE_PROPERTY) {
        InterlockedExchange(&ext->brightness, out->Value);
        srb->ActualBytesTransferred = 0;
      } else {
        *out = *in;
        // Serves as an atomic read: it would store 0 only if the value were 0x7FFFFFFF, which none
        // of these tests sets.
        out->Value = InterlockedCompareExchange(&ext->brightness, 0, 0x7FFFFFFF);
        out->Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        srb->ActualBytesTransferred = sizeof(*out);
      }
      break;
    }
    case SRB_GET_DATA_INTERSECTION: {
      PSTREAM_DATA_INTERSECT_INFO info = srb->CommandData.IntersectInfo;
      // Copies a bare KSDATAFORMAT, so the range and the output buffer must each hold at least
      // that much. The test passes exactly that size for both.
      memcpy(info->DataFormatBuffer, info->DataRange, sizeof(KSDATAFORMAT));
      srb->ActualBytesTransferred = sizeof(KSDATAFORMAT);
      break;
    }
    default:
      srb->Status = STATUS_NOT_IMPLEMENTED;
      break;
  }
  // Claims one byte more than the buffer holds, for example 41 for a 40-byte property, without
  // writing past it. CommandData is a union, so the target must be a data intersection or a
  // property request for the member read here to be the valid one.
  if (srb->Command == f.target && f.how == Misbehave::TooManyBytes) {
    srb->ActualBytesTransferred = (srb->Command == SRB_GET_DATA_INTERSECTION
                                       ? srb->CommandData.IntersectInfo->SizeOfDataFormatBuffer
                                       : srb->CommandData.PropertyInfo->PropertyOutputSize) +
                                  1;
  }
}

// In asynchronous mode this returns before the SRB is even handled, so the sender has to wait for
// the notification. The heap record carries the SRB to the worker and is freed after completion.
void STREAMAPI FakeReceive(PHW_STREAM_REQUEST_BLOCK srb) {
  if (gFake->asynchronous) {
    struct Later {
      WORK_QUEUE_ITEM item;
      PHW_STREAM_REQUEST_BLOCK srb;
    };
    auto* later = new Later{{}, srb};
    ExInitializeWorkItem(
        &later->item,
        [](PVOID p) {
          auto* l = static_cast<Later*>(p);
          HandleDevice(l->srb);
          CompleteDevice(l->srb);
          delete l;
        },
        later);
    ExQueueWorkItem(&later->item, DelayedWorkQueue);
    return;
  }
  HandleDevice(srb);
  CompleteDevice(srb);
}

// Parks the read and returns without completing it. It stays pending until DeliverFrame or
// FakeCancel takes it off the list.
void STREAMAPI FakeData(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* ext = static_cast<FakeExtension*>(srb->HwDeviceExtension);
  // The time-out is set before the read is queued, because once it is on the list another thread
  // may complete it. Setting both fields lets FakeTimeout re-arm from TimeoutOriginal.
  if (gFake->readTimeout) srb->TimeoutCounter = srb->TimeoutOriginal = gFake->readTimeout;
  auto* record = static_cast<FakeSrbExtension*>(srb->SRBExtension);
  record->srb = srb;
  KIRQL old;
  KeAcquireSpinLock(&ext->readLock, &old);
  InsertTailList(&ext->reads, &record->link);
  KeReleaseSpinLock(&ext->readLock, old);
}

// Completes the oldest queued read with `used` bytes.
bool DeliverFrame(PVOID deviceExtension, ULONG used) {
  auto* ext = static_cast<FakeExtension*>(deviceExtension);
  KIRQL old;
  KeAcquireSpinLock(&ext->readLock, &old);
  PLIST_ENTRY entry = IsListEmpty(&ext->reads) ? nullptr : RemoveHeadList(&ext->reads);
  // The lock is dropped before the notification, so nothing the host does on completion runs under
  // readLock.
  KeReleaseSpinLock(&ext->readLock, old);
  // With nothing queued the function returns false and sends no notification.
  if (entry == nullptr) return false;
  PHW_STREAM_REQUEST_BLOCK srb = CONTAINING_RECORD(entry, FakeSrbExtension, link)->srb;
  srb->CommandData.DataBufferArray->DataUsed = used;
  // Writes no more than the buffer holds even when `used` claims more. For 1001 bytes into a
  // 1000-byte read, 1000 are filled and only DataUsed is wrong, which is what the host must
  // notice.
  memset(srb->CommandData.DataBufferArray->Data, 0x5A, std::min(used, srb->CommandData.DataBufferArray->FrameExtent));
  srb->Status = STATUS_SUCCESS;
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
  return true;
}

// Answers every control SRB inside the call, including unsupported ones, which complete with
// STATUS_NOT_IMPLEMENTED.
void STREAMAPI FakeControl(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* ext = static_cast<FakeExtension*>(srb->HwDeviceExtension);
  srb->Status = STATUS_SUCCESS;
  switch (srb->Command) {
    case SRB_SET_STREAM_STATE:
      break;
    case SRB_GET_STREAM_STATE:
      // Answers PAUSE with an unusual success status whatever state was set, so a test that set
      // RUN can tell that both values come from the minidriver.
      srb->CommandData.StreamState = KSSTATE_PAUSE;
      srb->ActualBytesTransferred = sizeof(KSSTATE);
      srb->Status = STATUS_NO_DATA_DETECTED;
      break;
    case SRB_INDICATE_MASTER_CLOCK:
      // Holds the handle while the clock is indicated; withdrawing the clock stores null here.
      ext->clock = srb->CommandData.MasterClockHandle;
      break;
    case SRB_GET_STREAM_PROPERTY: {
      auto* framing = static_cast<PKSALLOCATOR_FRAMING>(srb->CommandData.PropertyInfo->PropertyInfo);
      // 320 * 240 * 3 = 230400 bytes, one frame of the format VideoFormat() describes.
      framing->FrameSize = 230400;
      srb->ActualBytesTransferred = sizeof(*framing);
      break;
    }
    default:
      srb->Status = STATUS_NOT_IMPLEMENTED;
  }
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// Completes a cancelled read only if it is still queued. DeliverFrame may have taken it already,
// and whoever removes the entry under readLock is the one that completes it.
void STREAMAPI FakeCancel(PHW_STREAM_REQUEST_BLOCK srb) {
  gFake->cancelIrql = KeGetCurrentIrql();
  auto* ext = static_cast<FakeExtension*>(srb->HwDeviceExtension);
  auto* record = static_cast<FakeSrbExtension*>(srb->SRBExtension);
  bool found = false;
  KIRQL old;
  KeAcquireSpinLock(&ext->readLock, &old);
  // Searches for the entry instead of unlinking it directly, since removing an entry that has
  // already left the list would corrupt its former neighbours.
  for (PLIST_ENTRY e = ext->reads.Flink; e != &ext->reads; e = e->Flink) {
    if (e == &record->link) {
      RemoveEntryList(e);
      found = true;
      break;
    }
  }
  KeReleaseSpinLock(&ext->readLock, old);
  if (!found) return;
  srb->Status = STATUS_CANCELLED;
  srb->CommandData.DataBufferArray->DataUsed = 0;
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

void STREAMAPI FakeTimeout(PHW_STREAM_REQUEST_BLOCK srb) {
  gFake->timeoutIrql = KeGetCurrentIrql();
  ++gFake->timeouts;
  if (gFake->rearm) {
    // Restarts the countdown. Without this the counter stays at zero and the handler is not called
    // for this SRB again.
    srb->TimeoutCounter = srb->TimeoutOriginal;
  } else {
    gFake->gaveUp = true;
  }
  // Signalled last, so a test woken by the event already sees the new count and the gaveUp flag.
  KeSetEvent(&gFake->timedOut, IO_NO_INCREMENT, FALSE);
}

// Registers the fake, or takes one of two failure paths: success without registering, or a
// structure size 4 bytes short. The host answers these with STATUS_UNSUCCESSFUL and
// STATUS_REVISION_MISMATCH.
NTSTATUS FakeDriverEntry(PVOID driverObject, PVOID registryPath) {
  if (gFake->skipRegister) return STATUS_SUCCESS;
  HW_INITIALIZATION_DATA data;
  memset(&data, 0, sizeof(data));
  data.HwInitializationDataSize = gFake->registerBadSize ? sizeof(data) - 4 : sizeof(data);
  data.HwReceivePacket = FakeReceive;
  data.HwCancelPacket = FakeCancel;
  data.HwRequestTimeoutHandler = FakeTimeout;
  data.DeviceExtensionSize = sizeof(FakeExtension);
  data.PerRequestExtensionSize = sizeof(FakeSrbExtension);
  data.PerStreamExtensionSize = sizeof(LONG);
  // Turns off the class's serialisation of calls, so several SRBs can be inside the fake at once.
  // That is why brightness is interlocked and the read list has its own lock.
  data.TurnOffSynchronization = TRUE;
  return StreamClassRegisterAdapter(driverObject, registryPath, &data);
}

KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat() {
  KS_DATAFORMAT_VIDEOINFOHEADER format{};
  format.DataFormat.FormatSize = sizeof(format);
  format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  format.DataFormat.SubFormat = MEDIASUBTYPE_RGB24;
  format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  format.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  format.VideoInfoHeader.bmiHeader.biWidth = 320;
  format.VideoInfoHeader.bmiHeader.biHeight = 240;
  format.VideoInfoHeader.bmiHeader.biBitCount = 24;
  return format;
}

// Owns one Fake and one Host per test. The host must go before the Fake and the physical device
// object it uses, which TearDown ensures by resetting it explicitly.
class StreamClassHost : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<Fake>();
    // A synchronization event resets itself when a wait succeeds, so each wait consumes one
    // signal. Signals sent before anyone waits merge into one.
    KeInitializeEvent(&fake_->timedOut, SynchronizationEvent, FALSE);
    gFake = fake_.get();
    // The start test expects the class device's stack to be one deeper than this, 3.
    pdo_.StackSize = 2;
  }
  // The order matters: the host goes first, then queued work items and DPCs are drained, and only
  // then is gFake cleared, because those callbacks still dereference it.
  void TearDown() override {
    km::SetTimeScale(1.0);
    host_.reset();
    km::FlushWorkItems();
    km::FlushDpcs();
    gFake = nullptr;
  }
  // Loads the fake, plugs the device and starts it.
  sc::Host& Started(sc::HostOptions options = {}) {
    // Replaces the host of an earlier call, so references to that one dangle afterwards; the loops
    // below fetch a new reference in each round. The Fake is not reset, so settings left from the
    // previous round still apply.
    host_ = std::make_unique<sc::Host>(options);
    EXPECT_EQ(host_->LoadDriver(FakeDriverEntry), STATUS_SUCCESS);
    host_->PlugDevice(&pdo_);
    EXPECT_EQ(host_->StartDevice(), STATUS_SUCCESS);
    return *host_;
  }
  // Continues from Started() by opening stream 0 with the 320 x 240 RGB24 format. No stream state
  // is set, so tests that need RUN ask for it.
  sc::Host& Opened(sc::HostOptions options = {}) {
    sc::Host& host = Started(options);
    KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat();
    EXPECT_EQ(host.OpenStream(0, &format, sizeof(format))->Status(), STATUS_SUCCESS);
    return host;
  }
  // Keeps the order and repeats of the faults, so comparing with a one-element vector also proves
  // that nothing else was reported.
  static std::vector<sc::Fault::Kind> Kinds(const sc::Host& host) {
    std::vector<sc::Fault::Kind> kinds;
    for (const sc::Fault& f : host.Faults()) kinds.push_back(f.kind);
    return kinds;
  }

  std::unique_ptr<Fake> fake_;
  std::unique_ptr<sc::Host> host_;
  DEVICE_OBJECT pdo_{};
};

TEST_F(StreamClassHost, RegistrationInstallsTheServiceKeyAndKeepsTheInitialisationData) {
  sc::HostOptions options;
  options.serviceName = L"FAKECAP";
  host_ = std::make_unique<sc::Host>(options);
  EXPECT_EQ(host_->LoadDriver(FakeDriverEntry), STATUS_SUCCESS);
  EXPECT_TRUE(host_->Registered());
  EXPECT_EQ(host_->InitData().DeviceExtensionSize, sizeof(FakeExtension));
  EXPECT_EQ(host_->InitData().HwReceivePacket, FakeReceive);
  EXPECT_TRUE(km::RegKeyExists(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\FAKECAP\\Parameters"));

  struct Case {
    bool badSize, skip;
    NTSTATUS status;
  } cases[] = {{true, false, STATUS_REVISION_MISMATCH}, {false, true, STATUS_UNSUCCESSFUL}};
  // Each case loads into a separate host while the registered one is still alive, so a failed load
  // must leave the new host unregistered on its own account.
  for (const Case& c : cases) {
    fake_->registerBadSize = c.badSize;
    fake_->skipRegister = c.skip;
    sc::Host other;
    EXPECT_EQ(other.LoadDriver(FakeDriverEntry), c.status);
    EXPECT_FALSE(other.Registered());
  }
}

TEST_F(StreamClassHost, StartingADeviceInitialisesReadsStreamInfoAndCompletes) {
  sc::Host& host = Started();
  EXPECT_EQ(fake_->seenPdo, &pdo_);
  EXPECT_EQ(host.ClassDeviceObject()->StackSize, 3);
  std::vector<SRB_COMMAND> order;
  for (const sc::Completion& c : host.Completions()) order.push_back(c.command);
  EXPECT_EQ(order, (std::vector<SRB_COMMAND>{SRB_INITIALIZE_DEVICE, SRB_GET_STREAM_INFO, SRB_INITIALIZATION_COMPLETE}));
  ASSERT_NE(host.StreamHeaderInfo(), nullptr);
  EXPECT_EQ(host.StreamHeaderInfo()->NumberOfStreams, 1u);
  ASSERT_NE(host.StreamInfo(0), nullptr);
  EXPECT_EQ(host.StreamInfo(0)->DataFlow, KSPIN_DATAFLOW_OUT);
  // The fake announces one stream, so index 1 is the first one out of range.
  EXPECT_EQ(host.StreamInfo(1), nullptr);
  EXPECT_TRUE(host.Faults().empty());

  // A failing initialisation stops the start.
  sc::Host second;
  second.LoadDriver(FakeDriverEntry);
  second.PlugDevice(&pdo_);
  EXPECT_EQ(second.InitializeDevice(1)->Status(), STATUS_NO_SUCH_DEVICE);
}

TEST_F(StreamClassHost, MisbehavingCompletionsAreReported) {
  struct Case {
    const char* name;
    SRB_COMMAND command;
    Misbehave how;
    sc::Fault::Kind fault;
  } cases[] = {
      {"twice", SRB_GET_DEVICE_PROPERTY, Misbehave::CompleteTwice, sc::Fault::CompletedTwice},
      {"never", SRB_GET_DEVICE_PROPERTY, Misbehave::Never, sc::Fault::NeverCompleted},
      {"too many bytes", SRB_GET_DEVICE_PROPERTY, Misbehave::TooManyBytes, sc::Fault::WrongSize},
      {"intersection too long", SRB_GET_DATA_INTERSECTION, Misbehave::TooManyBytes, sc::Fault::WrongSize},
      {"device SRB as stream", SRB_GET_DEVICE_PROPERTY, Misbehave::AsStream, sc::Fault::WrongNotification},
  };
  sc::HostOptions options;
  options.hangGuardSeconds = 0.2;  // only bounds the wait for the request that never completes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sc::Host& host = Started(options);
    // Set only after the start has finished, so the misbehaviour hits the request under test and
    // not the SRBs that brought the device up.
    fake_->target = c.command;
    fake_->how = c.how;
    sc::RequestPtr request;
    if (c.command == SRB_GET_DATA_INTERSECTION) {
      // Takes just the KSDATAFORMAT part of the video format, matching the size the fake copies.
      KSDATARANGE range = VideoFormat().DataFormat;
      request = host.DataIntersection(0, &range, sizeof(range), sizeof(KSDATAFORMAT));
    } else {
      KSPROPERTY_VIDEOPROCAMP_S value{};
      request = host.GetProperty(-1, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, value);
    }
    EXPECT_EQ(Kinds(host), std::vector<sc::Fault::Kind>{c.fault});
    // The second notification is counted as well as reported, so the double completion gives 2,
    // the request that never finishes 0 and the others 1.
    EXPECT_EQ(request->CompletionCount(), c.how == Misbehave::CompleteTwice ? 2 : c.how == Misbehave::Never ? 0 : 1);
    host.ClearFaults();
    fake_->how = Misbehave::None;
    if (c.how == Misbehave::Never) {
      // Still pending when the host ends: reported once more, by the final check.
      EXPECT_EQ(host.CheckOutstanding(), 1u);
      host.ClearFaults();
      // Completes the held request by calling the class directly, so nothing is pending when the
      // next round replaces the host. The check below confirms that this late completion is not a
      // fault.
      StreamClassDeviceNotification(DeviceRequestComplete, host.DeviceExtension(), request->Srb());
    }
    EXPECT_TRUE(host.Faults().empty()) << host.FaultReport();
  }
}

TEST_F(StreamClassHost, ReadsCompletedPastTheirBufferAndStrangeSrbsAreReported) {
  sc::Host& host = Opened();
  sc::RequestPtr read = host.Read(0, 1000);
  EXPECT_FALSE(read->Completed());
  // One byte more than the 1000 requested. The read does complete, but the host records WrongSize.
  EXPECT_TRUE(DeliverFrame(host.DeviceExtension(), 1001));
  EXPECT_EQ(Kinds(host), std::vector<sc::Fault::Kind>{sc::Fault::WrongSize});
  host.ClearFaults();
  // An SRB the host never sent. It has to be recognised by its address, since its fields are all
  // zero.
  HW_STREAM_REQUEST_BLOCK stranger{};
  StreamClassStreamNotification(StreamRequestComplete, host.StreamObject(0), &stranger);
  EXPECT_EQ(Kinds(host), std::vector<sc::Fault::Kind>{sc::Fault::UnknownSrb});
  host.ClearFaults();
}

TEST_F(StreamClassHost, AdapterSrbsFromConcurrentSendersCompleteOnceEach) {
  for (bool asynchronous : {false, true}) {
    SCOPED_TRACE(asynchronous ? "completed from work items" : "completed in the call");
    sc::Host& host = Started();
    // Switched on after the start, so only the requests from the sender threads go through work
    // items.
    fake_->asynchronous = asynchronous;
    // Drops the records of the start sequence, so the total below counts only what the senders
    // cause.
    host.ClearCompletions();
    std::vector<std::thread> senders;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
      // `t` is captured by value because the loop changes it while earlier threads are still
      // running.
      senders.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          KSPROPERTY_VIDEOPROCAMP_S value{};
          value.Value = t * 100 + i;
          if (i % 2) {
            host.SetProperty(-1, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, value);
          } else if (host.GetProperty(-1, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, value)
                         ->BytesReturned() == sizeof(value)) {
            ++good;
          }
        }
      });
    }
    for (auto& s : senders) s.join();
    // A request can be answered before its work item has finished, so the workers are drained
    // before the totals are checked.
    km::FlushWorkItems();
    // Even values of i from 0 to 24 are gets, 13 per thread, and the 12 odd ones are sets. Four
    // threads make 52 good gets and 100 completions in all.
    EXPECT_EQ(good.load(), 4 * 13);
    EXPECT_EQ(host.Completions().size(), 100u);
    EXPECT_EQ(host.Outstanding(), 0u);
    EXPECT_TRUE(host.Faults().empty()) << host.FaultReport();
    fake_->asynchronous = false;
  }
}

TEST_F(StreamClassHost, PropertiesAreCheckedAgainstTheTablesFirst) {
  sc::Host& host = Started();
  KSPROPERTY_VIDEOPROCAMP_S value{};
  value.Value = 77;
  // Index -1 addresses the device's own property tables; a stream's tables are addressed by its
  // number, as the stream life test does with 0.
  EXPECT_EQ(host.SetProperty(-1, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, value)->Status(),
            STATUS_SUCCESS);
  value.Value = 0;
  sc::RequestPtr get = host.GetProperty(-1, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, value);
  EXPECT_EQ(get->Status(), STATUS_SUCCESS);
  EXPECT_EQ(value.Value, 77);
  EXPECT_EQ(get->BytesReturned(), sizeof(value));

  // Each row breaks one rule against a table that otherwise accepts 40 bytes of request and 40 of
  // data. A set on a get-only item is answered like an unknown id.
  struct Case {
    const char* name;
    GUID set;
    ULONG id, flags, propertySize, dataSize;
    NTSTATUS status;
  } cases[] = {
      {"unknown set", PROPSETID_VIDCAP_CAMERACONTROL, 0, KSPROPERTY_TYPE_GET, 40, 40, STATUS_NOT_FOUND},
      {"unknown id", PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_HUE, KSPROPERTY_TYPE_GET, 40, 40,
       STATUS_NOT_FOUND},
      {"set of a get-only item", PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_GAMMA, KSPROPERTY_TYPE_SET,
       40, 40, STATUS_NOT_FOUND},
      {"short data", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_GET, 40, 39, STATUS_BUFFER_TOO_SMALL},
      {"short request", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_GET, 24, 40, STATUS_BUFFER_TOO_SMALL},
  };
  // Remembered so that the count after the loop shows that no refused request reached the
  // minidriver.
  size_t sent = host.Completions().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sc::RequestPtr r = host.Property(-1, c.set, c.id, c.flags, nullptr, c.propertySize, nullptr, c.dataSize);
    EXPECT_EQ(r->Status(), c.status);
    EXPECT_FALSE(r->Dispatched());
  }
  EXPECT_EQ(host.Completions().size(), sent);

  // Basic support comes from the item's values: access, then the range and the default.
  sc::RequestPtr basic = host.Property(-1, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
                                       KSPROPERTY_TYPE_BASICSUPPORT, nullptr, 40, nullptr, 256);
  ASSERT_EQ(basic->Status(), STATUS_SUCCESS);
  // The description, then each member's header followed by its payload: 40 + 16 + 16 + 16 + 4 = 92
  // bytes, well inside the 256 offered. The range therefore starts at offset 56 and the default at
  // 88.
  size_t expected = sizeof(KSPROPERTY_DESCRIPTION) + 2 * sizeof(KSPROPERTY_MEMBERSHEADER) +
                    sizeof(KSPROPERTY_STEPPING_LONG) + sizeof(LONG);
  EXPECT_EQ(basic->BytesReturned(), expected);
  const uint8_t* out = basic->Buffer().data();
  KSPROPERTY_DESCRIPTION description;
  // The reply is a plain byte buffer, so structures are copied out of it instead of being read
  // through cast pointers.
  memcpy(&description, out, sizeof(description));
  EXPECT_EQ(description.AccessFlags, static_cast<ULONG>(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET |
                                                        KSPROPERTY_TYPE_SET));
  EXPECT_EQ(description.MembersListCount, 2u);
  KSPROPERTY_STEPPING_LONG range;
  memcpy(&range, out + sizeof(description) + sizeof(KSPROPERTY_MEMBERSHEADER), sizeof(range));
  EXPECT_EQ(range.Bounds.SignedMaximum, 255);
  LONG defaultValue;
  memcpy(&defaultValue, out + expected - sizeof(LONG), sizeof(LONG));
  EXPECT_EQ(defaultValue, 128);

  // The same read by a client: range and default; nothing for an item without values.
  sc::PropertyRange read;
  ASSERT_TRUE(host.ReadPropertyRange(-1, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &read));
  EXPECT_TRUE(read.hasRange && read.hasDefault);
  EXPECT_EQ(read.minimum, 0);
  EXPECT_EQ(read.maximum, 255);
  EXPECT_EQ(read.step, 25u);
  EXPECT_EQ(read.defaultValue, 128);
  EXPECT_FALSE(host.ReadPropertyRange(-1, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_GAMMA, &read));
  // `read` still held the brightness result, so this also checks that a failed lookup clears the
  // earlier flags.
  EXPECT_FALSE(read.hasRange || read.hasDefault);
  EXPECT_FALSE(host.ReadPropertyRange(-1, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_HUE, &read));
  EXPECT_TRUE(host.Faults().empty()) << host.FaultReport();
}

TEST_F(StreamClassHost, StreamLifeReadsCancelAndClose) {
  sc::Host& host = Opened();
  PHW_STREAM_OBJECT object = host.StreamObject(0);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->ReceiveDataPacket, FakeData);
  EXPECT_EQ(host.SetState(0, KSSTATE_RUN)->Status(), STATUS_SUCCESS);
  sc::RequestPtr state = host.GetState(0);
  // The host must pass on the minidriver's status and state unchanged. A host that answered from
  // its own record would report RUN, which was set just above.
  EXPECT_EQ(state->Status(), STATUS_NO_DATA_DETECTED);
  EXPECT_EQ(state->Srb()->CommandData.StreamState, KSSTATE_PAUSE);
  KSALLOCATOR_FRAMING framing{};
  EXPECT_EQ(host.GetProperty(0, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, framing)->Status(),
            STATUS_SUCCESS);
  EXPECT_EQ(framing.FrameSize, 230400u);

  sc::RequestPtr first = host.Read(0, 4096);
  sc::RequestPtr second = host.Read(0, 4096);
  ASSERT_NE(first->StreamHeader(), nullptr);
  EXPECT_EQ(first->StreamHeader()->Size, sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO));
  EXPECT_NE(first->FrameInfo(), nullptr);
  // Delivery takes the oldest read, so this completes `first` and leaves `second` queued for the
  // cancellation below.
  EXPECT_TRUE(DeliverFrame(host.DeviceExtension(), 3000));
  EXPECT_TRUE(first->Wait());
  EXPECT_EQ(first->Status(), STATUS_SUCCESS);
  EXPECT_EQ(first->DataUsed(), 3000u);
  // The last of the 3000 delivered bytes, at index 2999, carries the fill pattern.
  EXPECT_EQ(first->Buffer()[2999], 0x5A);

  host.Cancel(second);
  EXPECT_EQ(fake_->cancelIrql.load(), DISPATCH_LEVEL);
  EXPECT_EQ(second->Status(), STATUS_CANCELLED);
  // The cancel routine ran at DISPATCH_LEVEL, so the caller's level must have been restored
  // afterwards.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  EXPECT_EQ(host.CloseStream(0)->Status(), STATUS_SUCCESS);
  EXPECT_FALSE(host.StreamOpen(0));
  // A closed stream has no handler to call, so both this request and a second close are refused
  // with STATUS_INVALID_DEVICE_STATE.
  EXPECT_EQ(host.SetState(0, KSSTATE_STOP)->Status(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(host.CloseStream(0)->Status(), STATUS_INVALID_DEVICE_STATE);
  std::vector<SRB_COMMAND> reads;
  for (const sc::Completion& c : host.Completions()) {
    if (c.command == SRB_READ_DATA) reads.push_back(c.command);
  }
  // The delivered read and the cancelled one each count as a completion.
  EXPECT_EQ(reads.size(), 2u);
  EXPECT_TRUE(host.Faults().empty()) << host.FaultReport();
}

// A client that streams for hours lets completed requests go; pending ones stay watched.
TEST_F(StreamClassHost, ForgettingCompletedRequestsKeepsThePendingOnes) {
  sc::Host& host = Opened();
  EXPECT_EQ(host.SetState(0, KSSTATE_RUN)->Status(), STATUS_SUCCESS);
  // `done` is held to the end of the test: its SRB must remain valid memory for the late
  // notification after the host has forgotten the request.
  sc::RequestPtr done = host.Read(0, 4096);
  sc::RequestPtr pending = host.Read(0, 4096);
  EXPECT_TRUE(DeliverFrame(host.DeviceExtension(), 100));
  ASSERT_TRUE(done->Wait());
  EXPECT_GT(host.ForgetCompleted(), 1u);  // the read and the requests that set the stream up
  EXPECT_TRUE(host.Completions().empty());
  EXPECT_EQ(host.Outstanding(), 1u);
  // Only the pending read is left, and it is not eligible, so a second call forgets nothing.
  EXPECT_EQ(host.ForgetCompleted(), 0u);
  EXPECT_TRUE(DeliverFrame(host.DeviceExtension(), 200));
  ASSERT_TRUE(pending->Wait());
  EXPECT_EQ(pending->DataUsed(), 200u);
  EXPECT_TRUE(host.Faults().empty()) << host.FaultReport();
  // A late completion of a forgotten request is still seen.
  StreamClassStreamNotification(StreamRequestComplete, host.StreamObject(0), done->Srb());
  // To the host a forgotten SRB is the same as one it never sent, hence UnknownSrb and not
  // CompletedTwice.
  EXPECT_EQ(Kinds(host), std::vector<sc::Fault::Kind>{sc::Fault::UnknownSrb});
  host.ClearFaults();
}

TEST_F(StreamClassHost, TimeoutCountdownCallsTheHandlerEverySecondAtDispatch) {
  km::SetTimeScale(20);
  sc::Host& host = Opened();
  fake_->readTimeout = 1;
  // Taken before the read: a slow test thread must not shorten the countdown it measures.
  LONGLONG start = km::Now();
  sc::RequestPtr read = host.Read(0, 100);
  for (int i = 0; i < 3; ++i) KeWaitForSingleObject(&fake_->timedOut, Executive, KernelMode, FALSE, nullptr);
  // Re-armed to one second each time: three calls take at least three seconds.
  EXPECT_GE(km::Now() - start, 3LL * 10000000 - 10000000);
  EXPECT_GE(fake_->timeouts.load(), 3);
  EXPECT_EQ(fake_->timeoutIrql.load(), DISPATCH_LEVEL);
  EXPECT_FALSE(read->Completed());
  EXPECT_EQ(read->TimeoutCalls(), fake_->timeouts.load());

  // Not re-armed: called once and never again.
  // Calls already under way may still re-arm; wait for the one that gives up.
  fake_->rearm = false;
  // A wait may be satisfied by a call that re-armed before the flag changed, so it repeats until
  // gaveUp is seen. The limit of 10 keeps a broken countdown from looping without end.
  for (int i = 0; i < 10 && !fake_->gaveUp; ++i) {
    KeWaitForSingleObject(&fake_->timedOut, Executive, KernelMode, FALSE, nullptr);
  }
  ASSERT_TRUE(fake_->gaveUp);
  int calls = fake_->timeouts.load();
  LARGE_INTEGER threeSeconds;
  // A negative value is a relative delay: 30,000,000 units of 100 ns are three seconds, long
  // enough for further calls to show up if the countdown were still running.
  threeSeconds.QuadPart = -30000000;
  KeDelayExecutionThread(KernelMode, FALSE, &threeSeconds);
  km::FlushDpcs();
  EXPECT_EQ(fake_->timeouts.load(), calls);
  EXPECT_EQ(read->Srb()->TimeoutCounter, 0u);

  // Completes the read that timed out. A time-out call alone does not finish a request, so without
  // this it would still be pending when the host goes.
  DeliverFrame(host.DeviceExtension(), 10);
  EXPECT_TRUE(host.Faults().empty()) << host.FaultReport();
}

TEST_F(StreamClassHost, AReadLeftPendingAtCloseIsReported) {
  sc::Host& host = Opened();
  sc::RequestPtr read = host.Read(0, 64);
  EXPECT_EQ(host.CloseStream(0)->Status(), STATUS_SUCCESS);  // the fake forgets its queue
  EXPECT_EQ(Kinds(host), std::vector<sc::Fault::Kind>{sc::Fault::NeverCompleted});
  host.ClearFaults();
  // The fake does nothing to its list on SRB_CLOSE_STREAM, so the read is still queued and can be
  // completed after the fault was reported.
  DeliverFrame(host.DeviceExtension(), 64);
  EXPECT_TRUE(read->Completed());
}

TEST_F(StreamClassHost, MasterClockRunsWithModelTime) {
  km::SetTimeScale(50);
  sc::Host& host = Opened();
  // Starts the clock at 50,000,000 units, five seconds, so a reading that ignored the setting and
  // began at zero would stand out.
  host.SetMasterClockTime(50000000);
  EXPECT_EQ(host.IndicateMasterClock(0, true)->Status(), STATUS_SUCCESS);
  auto* ext = static_cast<FakeExtension*>(host.DeviceExtension());
  ASSERT_EQ(ext->clock, host.MasterClockHandle());
  HW_TIME_CONTEXT t0{};
  t0.Function = TIME_GET_STREAM_TIME;
  EXPECT_EQ(StreamClassQueryMasterClockSync(ext->clock, &t0), STATUS_SUCCESS);
  EXPECT_GE(t0.Time, 50000000u);
  LARGE_INTEGER second;
  second.QuadPart = -10000000;
  KeDelayExecutionThread(KernelMode, FALSE, &second);
  HW_TIME_CONTEXT t1{};
  t1.Function = TIME_GET_STREAM_TIME;
  StreamClassQueryMasterClockSync(ext->clock, &t1);
  EXPECT_GE(t1.Time - t0.Time, 10000000u);
  // Each system time is rounded down when ticks are converted, so the difference may fall a few
  // units short of one full second; 3 units are allowed.
  EXPECT_GE(t1.SystemTime - t0.SystemTime, 10000000u - 3);

  // The asynchronous query answers at DISPATCH_LEVEL.
  static std::atomic<int> irql{-1};
  // Static because the callback is a plain function pointer: the lambda cannot capture, and can
  // only reach variables with static storage.
  static std::atomic<std::uint64_t> time{0};
  static KEVENT answered;
  // Initialised before the query is sent, as the callback may signal it at once. A notification
  // event stays set, so a signal that comes before the wait is not lost.
  KeInitializeEvent(&answered, NotificationEvent, FALSE);
  StreamClassQueryMasterClock(host.StreamObject(0), ext->clock, TIME_GET_STREAM_TIME, [](PHW_TIME_CONTEXT c) {
    irql = KeGetCurrentIrql();
    time = c->Time;
    KeSetEvent(&answered, IO_NO_INCREMENT, FALSE);
  });
  KeWaitForSingleObject(&answered, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(irql.load(), DISPATCH_LEVEL);
  EXPECT_GE(time.load(), t1.Time);

  EXPECT_EQ(host.IndicateMasterClock(0, false)->Status(), STATUS_SUCCESS);
  EXPECT_EQ(ext->clock, nullptr);
  HW_TIME_CONTEXT none{};
  // The address of a local is no host's clock handle, so the lookup fails and the query must not
  // succeed.
  EXPECT_NE(StreamClassQueryMasterClockSync(reinterpret_cast<HANDLE>(&none), &none), STATUS_SUCCESS);
}

TEST_F(StreamClassHost, UninitialisingFreesTheDeviceExtensionAndAPlugMakesAFreshOne) {
  const struct {
    const char* name;
    bool refuse;
  } cases[] = {{"refused", true}, {"done", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sc::Host& host = Started();
    PVOID before = host.DeviceExtension();
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(static_cast<FakeExtension*>(before)->brightness, kBrightnessDefault);
    fake_->refuseUninitialize = c.refuse;
    EXPECT_EQ(NT_SUCCESS(host.UninitializeDevice()->Status()), !c.refuse);
    // A refused uninitialisation leaves the device as it was.
    EXPECT_EQ(host.DeviceExtension(), c.refuse ? before : nullptr);
    // The class device object has to follow the host's pointer in both cases, or the minidriver
    // could be left with an extension that no longer exists.
    EXPECT_EQ(host.ClassDeviceObject()->DeviceExtension, host.DeviceExtension());
    // Plugged again, as for a new start, the device has a fresh extension either way.
    host.PlugDevice(&pdo_);
    auto* fresh = static_cast<const uint8_t*>(host.DeviceExtension());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(host.ClassDeviceObject()->DeviceExtension, fresh);
    // Counts zero bytes over the whole extension. The previous start left a brightness of 128, so
    // an extension carried over uncleared would fail here.
    EXPECT_EQ(std::count(fresh, fresh + sizeof(FakeExtension), 0), static_cast<std::ptrdiff_t>(sizeof(FakeExtension)));
    EXPECT_EQ(host.StartDevice(), STATUS_SUCCESS);
    EXPECT_TRUE(host.Faults().empty()) << host.FaultReport();
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define SC_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested #if because a preprocessor without __has_feature could not
// parse it in the same condition as defined().
#define SC_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(SC_ADDRESS_SANITIZER)
// Shows that the extensions are really freed rather than kept for reuse, by reading one afterwards
// and expecting AddressSanitizer to stop the process. Without the sanitizer such a read has no
// dependable result, so the test is compiled only with it.
TEST_F(StreamClassHost, ExtensionsTouchedOnceFreedAreUsesAfterFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the model's threads make fork unsafe
  const struct {
    const char* name;
    std::function<PVOID(sc::Host&)> freeIt;  // answers the extension it frees
  } cases[] = {
      {"stream extension after close",
       [](sc::Host& host) {
         // The pointer is saved before the close, since the stream object may not be consulted
         // once the stream is gone.
         PVOID extension = host.StreamObject(0)->HwStreamExtension;
         EXPECT_EQ(host.CloseStream(0)->Status(), STATUS_SUCCESS);
         return extension;
       }},
      {"device extension after uninitialise",
       [](sc::Host& host) {
         PVOID extension = host.DeviceExtension();
         EXPECT_EQ(host.UninitializeDevice()->Status(), STATUS_SUCCESS);
         return extension;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          auto* touched = static_cast<volatile uint8_t*>(c.freeIt(Opened()));
          (void)*touched;
        },
        "heap-use-after-free");
  }
}
#endif

TEST_F(StreamClassHost, PriorityCallsRunAtTheirLevel) {
  // Both start at -1, which is no valid level, so a routine that never ran cannot pass. They are
  // static because the routines are lambdas without captures.
  static std::atomic<int> low{-1}, dispatch{-1};
  StreamClassCallAtNewPriority(nullptr, nullptr, Low, [](PVOID) { low = KeGetCurrentIrql(); }, nullptr);
  StreamClassCallAtNewPriority(nullptr, nullptr, Dispatch, [](PVOID) { dispatch = KeGetCurrentIrql(); }, nullptr);
  // Only the Low call is deferred to a worker and needs this wait; the Dispatch one has already
  // run before its call returned.
  km::FlushWorkItems();
  EXPECT_EQ(low.load(), PASSIVE_LEVEL);
  EXPECT_EQ(dispatch.load(), DISPATCH_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
