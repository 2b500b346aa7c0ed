/*
 * Builds the simulated machine around the driver and takes it through its life: a USB host with a
 * camera plugged in, the stream class host with the driver loaded, then device start, stream open,
 * property requests and shutdown. Plug creates the objects that the other helpers use, so it comes
 * first, followed by Initialize and then Open. The flag initialised_ records whether the device
 * still has to be uninitialised, which TearDown relies on. The remaining helpers turn the camera's
 * log, the registry and property requests into values a test can compare.
 */
#include "driver_fixture.h"

namespace drvtest {

// The range must be a video range, because the cast is unchecked. Its FormatSize covers the whole
// range with its capabilities, so it is replaced by the size of the shorter format structure.
KS_DATAFORMAT_VIDEOINFOHEADER FormatFromRange(const KSDATAFORMAT* range) {
  const auto* video = reinterpret_cast<const KS_DATARANGE_VIDEO*>(range);
  KS_DATAFORMAT_VIDEOINFOHEADER format{};
  format.DataFormat = video->DataRange;
  format.DataFormat.FormatSize = sizeof(format);
  format.VideoInfoHeader = video->VideoInfoHeader;
  return format;
}

FormatFlipper::FormatFlipper(sc::Host& host) {
  KS_DATAFORMAT_VIDEOINFOHEADER formats[2] = {FormatFromRange(host.StreamInfo(0)->StreamFormatsArray[0]),
                                              FormatFromRange(host.StreamInfo(0)->StreamFormatsArray[0])};
  formats[1].VideoInfoHeader.AvgTimePerFrame = 666666;
  // The array is captured by value because the constructor's copy is gone once it returns. The
  // host is captured by reference and must outlive this object. Even rounds send the original
  // duration, odd rounds 666666.
  thread_ = std::thread([this, &host, formats] {
    for (int i = 0; !done_.load(); ++i) {
      EXPECT_EQ(host.SetFormat(0, &formats[i % 2], sizeof(formats[0]))->Status(), STATUS_SUCCESS);
    }
  });
}

FormatFlipper::~FormatFlipper() {
  // The flag has to be set before the join, or the loop would never end.
  done_ = true;
  thread_.join();
}

void DriverTest::SetUp() {
  // Time scale, registry, trace and armed failures belong to the process and not to the fixture,
  // so each test resets what an earlier one left.
  km::SetTimeScale(kTimeScale);
  km::RegClear();
  km::ClearTrace();
  km::FailNthAllocation(0);
}

void DriverTest::TearDown() {
  // A failure still armed would otherwise strike during the shutdown below.
  km::FailNthAllocation(0);
  // The host is null when nothing was plugged or when a test has already called TearDown itself,
  // as the allocation failure loops do, so a second call must do no harm.
  if (host_) {
    // A device uninitialised with its stream open took the stream with it.
    if (initialised_ && host_->StreamOpen(0)) Close();
    if (initialised_) Uninitialize();
    // Deferred work is run to its end before the fault report is read and the host goes away.
    km::FlushWorkItems();
    km::FlushDpcs();
    EXPECT_EQ(host_->FaultReport(), "");
    host_.reset();
  }
  usb_.reset();
  camera_.reset();
  // Counted last, when everything that could still hold a driver block has been destroyed.
  EXPECT_EQ(km::Pool(ZRCAP_POOL_TAG).liveBlocks, 0u) << km::PoolLeakReport(ZRCAP_POOL_TAG);
}

void DriverTest::Plug(const Rig& setup) {
  usbmodel::HostOptions options;
  options.usbdiVersion = setup.usbdiVersion;
  options.bandwidthPerFrame = setup.bandwidthPerFrame;
  options.manualClock = setup.manualClock;
  usb_ = std::make_unique<usbmodel::UsbHost>(options);
  camera_ = std::make_shared<UsbCamera>(setup.camera);
  PDEVICE_OBJECT pdo = usb_->Plug(camera_);
  ASSERT_NE(pdo, nullptr);
  // Kept so that StartAgain can plug the same device object again after an uninitialise.
  pdo_ = pdo;
  host_ = std::make_unique<sc::Host>();
  ASSERT_EQ(host_->LoadDriver(DriverEntry), STATUS_SUCCESS);
  host_->PlugDevice(pdo);
}

NTSTATUS DriverTest::Initialize() {
  auto request = host_->InitializeDevice();
  // Set even when the start failed, so TearDown uninitialises a half-started device too.
  initialised_ = true;
  // As the system starts a device: the stream information (and with it the property tables
  // the host checks requests against) follows a successful initialisation.
  if (NT_SUCCESS(request->Status())) {
    EXPECT_EQ(host_->GetStreamInfo()->Status(), STATUS_SUCCESS);
    EXPECT_EQ(host_->InitializationComplete()->Status(), STATUS_SUCCESS);
  }
  return request->Status();
}

void DriverTest::Ready(const Rig& setup) {
  Plug(setup);
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  // Drops the traffic of the start, so a test sees only the requests it causes itself.
  camera_->ClearLog();
  km::ClearTrace();
}

NTSTATUS DriverTest::Uninitialize() {
  // Cleared before the request, so TearDown does not uninitialise a second time.
  initialised_ = false;
  return host_->UninitializeDevice()->Status();
}

NTSTATUS DriverTest::Open() {
  // Asked for again at each open, so the format comes from the list now in force.
  auto info = host_->GetStreamInfo();
  if (!NT_SUCCESS(info->Status())) return info->Status();
  const HW_STREAM_INFORMATION* stream = host_->StreamInfo(0);
  KS_DATAFORMAT_VIDEOINFOHEADER format = FormatFromRange(stream->StreamFormatsArray[0]);
  return host_->OpenStream(0, &format, sizeof(format))->Status();
}

NTSTATUS DriverTest::Close() { return host_->CloseStream(0)->Status(); }

std::vector<LoggedRequest> DriverTest::Requests(int request) const {
  std::vector<LoggedRequest> out;
  for (const auto& entry : camera_->Log()) {
    if (request < 0 || entry.setup.bRequest == request) out.push_back(entry);
  }
  return out;
}

std::vector<std::vector<uint8_t>> DriverTest::RegisterWrites(uint8_t reg) const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& entry : Requests(VND_REGISTER_WRITE)) {
    // The register number travels in wValue; writes whose wIndex is not REG_INDEX are left out.
    if (entry.setup.wValue == reg && entry.setup.wIndex == REG_INDEX) out.push_back(entry.data);
  }
  return out;
}

std::optional<ULONG> DriverTest::Registry(const wchar_t* name) const {
  ULONG value = 0;
  // A missing value gives nullopt, which keeps it apart from a stored 0.
  if (!km::RegGetDword(kParameters, name, &value)) return std::nullopt;
  return value;
}

NTSTATUS DriverTest::SetProcAmp(ULONG id, LONG value, ULONG flags, KSPROPERTY_VIDEOPROCAMP_S* answer) {
  KSPROPERTY_VIDEOPROCAMP_S s{};
  s.Value = value;
  s.Flags = flags;
  // Index -1 addresses the device and not a stream. The answer is filled in whatever the status,
  // so callers look at the status first.
  NTSTATUS status = host_->SetProperty(-1, PROPSETID_VIDCAP_VIDEOPROCAMP, id, s)->Status();
  if (answer != nullptr) *answer = s;
  return status;
}

NTSTATUS DriverTest::GetProcAmp(ULONG id, KSPROPERTY_VIDEOPROCAMP_S* answer) {
  *answer = KSPROPERTY_VIDEOPROCAMP_S{};
  return host_->GetProperty(-1, PROPSETID_VIDCAP_VIDEOPROCAMP, id, *answer)->Status();
}

NTSTATUS DriverTest::SetExposure(LONG value, ULONG flags) {
  KSPROPERTY_CAMERACONTROL_S s{};
  s.Value = value;
  s.Flags = flags;
  return host_->SetProperty(-1, PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_EXPOSURE, s)
      ->Status();
}

NTSTATUS DriverTest::GetExposure(KSPROPERTY_CAMERACONTROL_S* answer) {
  *answer = KSPROPERTY_CAMERACONTROL_S{};
  return host_->GetProperty(-1, PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_EXPOSURE, *answer)
      ->Status();
}

}  // namespace drvtest
