// The camera's USB video device: descriptors, vendor commands, registers and faults.
#include "usb_camera.h"

#include "video_stream.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace camsim::usbcam {

using usbmodel::ControlReply;
using usbmodel::IsoPacketReply;
using usbmodel::SetupPacket;

namespace {

constexpr uint16_t kTopPacketSize = 1008;  // 32 packets fill a 32256-byte transfer exactly

// Write form of each register: its width and the camera's power-on contents.
const std::map<uint8_t, std::vector<uint8_t>>& PowerOnRegisters() {
  // The length of each entry fixes the width of its register, and RegisterWrite refuses any other
  // length. State starts from a copy, so later writes leave this table as it is.
  static const std::map<uint8_t, std::vector<uint8_t>> regs = {
      {kRegBrightness, {0x00, 0x00}},
      {kRegContrast, {0x00, 64}},
      {kRegSaturation, {0x00}},  // 0 stands for 128
      {kRegWhiteBalance, {16, 16}},
      {kRegGamma, {8}},
      {kRegBacklight, {0}},
      {kRegExposure, {0x00, 0x05, 0x78, 0x00}},  // 32 x 11200
      {kRegAutoControls, {0x03}},
      {kRegSharpness, {16}},
  };
  return regs;
}

// Names the requests whose reply opens with a status byte, which Control may overwrite for a Busy
// or Fail fault. On a request outside this set such a fault is used up without effect, except Busy
// on kCheckReady.
bool HasStatusByte(uint8_t request) {
  return request == kRegisterRead || request == kSetImageSize || request == kSetCmprssAttr ||
         request == kVideoStreaming || (request >= kOldBrightness && request <= kSetStillMode);
}

// Appends the most significant byte first: 0x00057800 becomes 00 05 78 00.
void PutBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Byte 0 is the status. The other five hold the same value until OldProperty overwrites some of
// them.
std::vector<uint8_t> StatusReply() { return std::vector<uint8_t>(6, kStatusDone); }

}  // namespace

// Lays the fields end to end from bit 0 to bit 41, so a change of one width moves the fields after
// it. Bits 42 to 63 stay zero.
std::array<uint8_t, 8> Capabilities::Pack() const {
  uint64_t bits = 0;
  auto put = [&bits](uint64_t value, int first, int width) {
    // The mask keeps an oversized value out of its neighbour's bits: a sensor of 0x41 in six bits
    // packs as 1.
    bits |= (value & ((uint64_t{1} << width) - 1)) << first;
  };
  put(pcb, 0, 6);
  put(lcd, 6, 3);
  put(subsample, 9, 1);
  put(sensor, 10, 6);
  put(switchless, 16, 1);
  put(contiShot, 17, 1);
  put(flag18, 18, 1);
  put(usbChap9, 19, 1);
  put(numSdram, 20, 1);
  put(dramType, 21, 1);
  put(sdramCap, 22, 4);
  put(numFlash, 26, 2);
  put(flashCap, 28, 5);
  put(eepromCap, 33, 5);
  put(debugLib, 38, 4);
  std::array<uint8_t, 8> out{};
  // Lowest bits go out first. A sensor of 5 at bit 10 adds 5 << 2 = 0x14 to byte 1.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
  return out;
}

// The mutable members are guarded by mu. The methods here do not lock, so UsbCamera takes mu
// before it calls those that touch members. The mutex is not recursive, so code that holds it must
// not call a UsbCamera method that locks.
struct UsbCamera::State {
  mutable std::mutex mu;
  CameraOptions options;
  std::vector<uint16_t> packetSizes;  // by alternate setting; setting 0 carries none
  uint8_t configuration = 0;
  int alternateSetting = 0;
  bool videoMode = false;
  bool streaming = false;
  uint16_t width = 0, height = 0;
  uint8_t qGain = 0;
  uint32_t streamStarts = 0;
  // Set by SetKey and by the built-in stream's callback; the last writer wins.
  uint8_t key = 0;
  uint16_t sensorExposure = 0;
  std::map<uint8_t, std::vector<uint8_t>> registers = PowerOnRegisters();
  std::array<uint8_t, 8> oldFlags{};  // requests 0x16..0x1D
  // Kept in the order of arming, which decides the fault that TakeFault picks when several match.
  std::vector<Fault> faults;
  std::vector<LoggedRequest> log;
  std::shared_ptr<VideoStream> stream;
  // What IsochronousIn draws from: the built-in stream at first, or whatever SetPacketSource
  // installs. It may be null.
  std::shared_ptr<PacketSource> source;

  std::optional<Fault> TakeFault(uint8_t request, bool standard);
  std::optional<std::vector<uint8_t>> Vendor(const SetupPacket& s, std::span<const uint8_t> out,
                                             bool execute);
  std::optional<std::vector<uint8_t>> RegisterRead(const SetupPacket& s) const;
  bool RegisterWrite(uint8_t reg, std::span<const uint8_t> bytes);
  std::vector<uint8_t> OldProperty(const SetupPacket& s, bool execute);
  ControlReply Standard(const SetupPacket& s, std::span<uint8_t> data);
  static std::vector<uint8_t> DeviceDescriptor();
  std::vector<uint8_t> ConfigurationDescriptor() const;
};

UsbCamera::UsbCamera(CameraOptions options) : s_(std::make_unique<State>()) {
  // The count includes setting 0. The upper bound lets every setting number fit the single
  // descriptor byte.
  int n = std::clamp(options.alternateSettings, 1, 255);
  options.alternateSettings = n;
  s_->packetSizes.assign(static_cast<size_t>(n), 0);
  // With one setting the loop does not run, which also avoids dividing by n - 1 = 0 below.
  for (int k = 1; k < n; ++k) {
    size_t i = static_cast<size_t>(k - 1);
    // Spreads the sizes evenly up to kTopPacketSize in multiples of 8. With n = 8, setting 1 gets
    // 144, setting 4 gets 576 and setting 7 gets 1008. The floor of 1 matters for many settings:
    // with n = 255, setting 1 would round to 0 but gets 8.
    uint16_t even = static_cast<uint16_t>(
        8 * std::max(1L, std::lround(kTopPacketSize / 8.0 * k / (n - 1))));
    // Entry 0 of the caller's list belongs to setting 1. Sizes are capped at 1023, the full-speed
    // isochronous limit, and settings past the end of the list take the even size.
    s_->packetSizes[static_cast<size_t>(k)] =
        i < options.packetSizes.size() ? std::min<uint16_t>(options.packetSizes[i], 1023) : even;
  }
  // Moved only now because the loop above still reads options.packetSizes.
  s_->options = std::move(options);
  State* state = s_.get();
  // The callback takes mu, so the stream must not call it while this thread holds that lock.
  // IsochronousIn releases mu before Fill for this reason.
  s_->stream = std::make_shared<VideoStream>(s_->options.framesPerSecond, [state](uint8_t key) {
    std::lock_guard lock(state->mu);
    state->key = key;
  });
  s_->source = s_->stream;
}

UsbCamera::~UsbCamera() = default;

std::vector<uint8_t> UsbCamera::DeviceDescriptor() const { return State::DeviceDescriptor(); }

std::vector<uint8_t> UsbCamera::ConfigurationDescriptor() const {
  std::lock_guard lock(s_->mu);
  return s_->ConfigurationDescriptor();
}

std::vector<uint8_t> UsbCamera::State::DeviceDescriptor() {
  // USB 1.1, with an 8-byte endpoint 0 and one configuration. Class 0 leaves the class to the
  // interfaces, and the zero string indexes mean that there are no strings.
  return {18, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 8,
          static_cast<uint8_t>(kVendorId & 0xFF), static_cast<uint8_t>(kVendorId >> 8),
          static_cast<uint8_t>(kProductId & 0xFF), static_cast<uint8_t>(kProductId >> 8),
          0x00, 0x01, 0, 0, 0, 1};
}

std::vector<uint8_t> UsbCamera::State::ConfigurationDescriptor() const {
  const int n = options.alternateSettings;
  const bool second = options.secondInterface;
  // Nine bytes of configuration header, then 9 + 7 for each setting's interface and endpoint.
  // Eight settings plus the second interface give 9 + 128 + 16 = 153. Any descriptor added below
  // must be counted here.
  size_t total = 9 + 16 * static_cast<size_t>(n) + (second ? 16 : 0);
  // 0x80 marks a bus-powered device, and 0xFA is 250 units of 2 mA, or 500 mA.
  std::vector<uint8_t> d = {9, 0x02, static_cast<uint8_t>(total & 0xFF), static_cast<uint8_t>(total >> 8),
                            static_cast<uint8_t>(second ? 2 : 1), 1, 0, 0x80, 0xFA};
  for (int k = 0; k < n; ++k) {
    uint16_t size = packetSizes[static_cast<size_t>(k)];
    d.insert(d.end(), {9, 0x04, 0, static_cast<uint8_t>(k), 1, 0xFF, 0xFF, 0xFF, 0});
    // An isochronous endpoint polled every frame. Setting 0 lists it too, with size 0, so it
    // reserves no bandwidth.
    d.insert(d.end(), {7, 0x05, kVideoEndpoint, 0x01, static_cast<uint8_t>(size & 0xFF),
                       static_cast<uint8_t>(size >> 8), 1});
  }
  if (second) {
    d.insert(d.end(), {9, 0x04, 1, 0, 1, 0xFF, 0xFF, 0xFF, 0});
    // An interrupt IN endpoint with 8-byte packets and a 10 ms interval.
    d.insert(d.end(), {7, 0x05, 0x82, 0x03, 8, 0, 10});
  }
  return d;
}

uint16_t UsbCamera::PacketSize(int alternateSetting) const {
  std::lock_guard lock(s_->mu);
  // A setting that does not exist gives 0, the same answer as setting 0.
  if (alternateSetting < 0 || static_cast<size_t>(alternateSetting) >= s_->packetSizes.size()) return 0;
  return s_->packetSizes[static_cast<size_t>(alternateSetting)];
}

// ---- test controls

void UsbCamera::SetSensor(uint8_t sensor) {
  std::lock_guard lock(s_->mu);
  s_->options.capabilities.sensor = sensor;
}
void UsbCamera::SetFirmware(std::optional<FirmwareDate> date) {
  std::lock_guard lock(s_->mu);
  s_->options.firmware = date;
}
void UsbCamera::SetCapabilities(const Capabilities& caps) {
  std::lock_guard lock(s_->mu);
  s_->options.capabilities = caps;
}
void UsbCamera::SetVideoControlMode(uint8_t mode) {
  std::lock_guard lock(s_->mu);
  // Settings reports the whole value, while the kReadDeviceCap reply carries just bit 0.
  s_->options.videoControlMode = mode;
}
void UsbCamera::SetExposureStep(uint32_t step) {
  std::lock_guard lock(s_->mu);
  s_->options.exposureStep = step;
}
void UsbCamera::SetSensorExposure(uint16_t level) {
  std::lock_guard lock(s_->mu);
  // The level has ten bits, which RegisterRead returns as two high bits and a low byte.
  s_->sensorExposure = level & 0x3FF;
}
void UsbCamera::SetKey(uint8_t state) {
  std::lock_guard lock(s_->mu);
  s_->key = state;
}
std::vector<uint8_t> UsbCamera::RegisterBytes(uint8_t reg) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->registers.find(reg);
  // Gives the stored write form, so brightness keeps its 0xFF sign byte here, unlike in
  // RegisterRead. An unknown register gives an empty vector.
  return it == s_->registers.end() ? std::vector<uint8_t>{} : it->second;
}
bool UsbCamera::SetRegisterBytes(uint8_t reg, std::span<const uint8_t> bytes) {
  std::lock_guard lock(s_->mu);
  return s_->RegisterWrite(reg, bytes);
}
void UsbCamera::ArmFault(const Fault& fault) {
  std::lock_guard lock(s_->mu);
  s_->faults.push_back(fault);
}
void UsbCamera::ClearFaults() {
  std::lock_guard lock(s_->mu);
  s_->faults.clear();
}
std::vector<LoggedRequest> UsbCamera::Log() const {
  std::lock_guard lock(s_->mu);
  return s_->log;
}
void UsbCamera::ClearLog() {
  std::lock_guard lock(s_->mu);
  s_->log.clear();
}
StreamSettings UsbCamera::Settings() const {
  std::lock_guard lock(s_->mu);
  // One lock covers all the values, so they belong to the same moment. They are matched to
  // StreamSettings by position, so the order counts.
  return {s_->streaming, s_->videoMode, s_->options.capabilities.sensor, s_->width, s_->height,
          s_->qGain, s_->alternateSetting, s_->options.videoControlMode, s_->streamStarts};
}
void UsbCamera::SetPacketSource(std::shared_ptr<PacketSource> source) {
  std::lock_guard lock(s_->mu);
  // A null source is accepted; IsochronousIn then sends zero-filled packets while video is
  // streaming.
  s_->source = std::move(source);
}
void UsbCamera::UseVideoStream() {
  std::lock_guard lock(s_->mu);
  s_->source = s_->stream;
}
// Needs no lock because the pointer is set once, in the constructor. It gives the built-in stream
// even while another source is in use.
VideoStream& UsbCamera::Stream() { return *s_->stream; }

// ---- the device side

std::optional<Fault> UsbCamera::State::TakeFault(uint8_t request, bool standard) {
  // Takes the first match in arming order, so one request uses at most one fault. kAnyRequest
  // matches vendor requests only.
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    bool match = it->standard == standard &&
                 (it->request == request || (!standard && it->request == kAnyRequest));
    if (!match || it->times == 0) continue;
    // Copied first, because the erase below destroys the element.
    Fault f = *it;
    // A positive count runs down and the fault goes at zero; a negative count lasts until
    // ClearFaults.
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

bool UsbCamera::State::RegisterWrite(uint8_t reg, std::span<const uint8_t> bytes) {
  auto it = registers.find(reg);
  // Registers are replaced whole. A wrong length or an unknown register changes nothing.
  if (it == registers.end() || it->second.size() != bytes.size()) return false;
  it->second.assign(bytes.begin(), bytes.end());
  return true;
}

std::optional<std::vector<uint8_t>> UsbCamera::State::RegisterRead(const SetupPacket& s) const {
  std::vector<uint8_t> reply = {kStatusDone};
  if (s.wIndex == kRegisterIndex) {
    auto it = registers.find(static_cast<uint8_t>(s.wValue));
    // The range check is needed because the cast drops the high byte: 0x0105 would otherwise find
    // register 5.
    if (s.wValue > 0xFF || it == registers.end()) return std::nullopt;
    reply.insert(reply.end(), it->second.begin(), it->second.end());
    // Index 1 is the register's first byte, since the status comes before it. A brightness of
    // -128, stored as FF 80, reads back as 01 80.
    if (it->first == kRegBrightness) reply[1] = reply[1] == 0xFF ? 1 : 0;  // the sign as bit 0
  } else if (s.wIndex == kExposureStepIndex && s.wValue == 0) {
    PutBigEndian32(reply, options.exposureStep);
  } else if (s.wIndex == kSensorExposureIndex && s.wValue == 8) {
    // A level of 0x2A5 goes out as 02 A5.
    reply.push_back(static_cast<uint8_t>(sensorExposure >> 8 & 0x03));
    reply.push_back(static_cast<uint8_t>(sensorExposure & 0xFF));
  } else {
    return std::nullopt;
  }
  return reply;
}

std::vector<uint8_t> UsbCamera::State::OldProperty(const SetupPacket& s, bool execute) {
  // Indexed by the distance from kOldBrightness, so the order must follow the request numbers.
  // 0xFF marks the slot that has no register.
  static constexpr uint8_t kRegisterOf[8] = {kRegBrightness, kRegContrast, kRegSaturation, kRegSharpness,
                                             kRegWhiteBalance, kRegGamma, kRegBacklight, 0xFF};
  const size_t slot = static_cast<size_t>(s.bRequest - kOldBrightness);
  const uint8_t reg = kRegisterOf[slot];
  const uint16_t index = s.wIndex;
  std::vector<uint8_t> reply = StatusReply();
  // wValue picks the action: 1 stores a value, 3 stores a flag, 2 reads the flag, and others read
  // the value. Without execute nothing is stored, but a reply is still built so that Control can
  // put a fault status in it.
  if (execute && s.wValue == 1 && reg != 0xFF) {
    if (reg == kRegBrightness) {
      // The index is read as signed. 0xFFF6 is -10 and is stored as FF F6; 300 is clamped to 127
      // and stored as 00 7F. Each branch here must keep the register's power-on width.
      int v = std::clamp(static_cast<int>(static_cast<int16_t>(index)), -128, 127);
      registers[reg] = {static_cast<uint8_t>(v < 0 ? 0xFF : 0x00), static_cast<uint8_t>(v & 0xFF)};
    } else if (reg == kRegWhiteBalance) {
      registers[reg] = {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index & 0xFF)};
    } else if (reg == kRegContrast) {
      registers[reg] = {0x00, static_cast<uint8_t>(index & 0xFF)};
    } else {
      registers[reg] = {static_cast<uint8_t>(index & 0xFF)};
    }
  } else if (execute && s.wValue == 3) {
    oldFlags[slot] = static_cast<uint8_t>(index & 0xFF);
    // Automatic white balance and exposure are the camera's automatic-control bits.
    uint8_t bit = s.bRequest == kOldWhiteBalance ? 0x02 : s.bRequest == kOldExposureFlags ? 0x01 : 0;
    if (bit != 0) {
      uint8_t& autos = registers[kRegAutoControls][0];
      // Only a flag of exactly 1 sets the bit; any other value clears it. From 0x03, a white
      // balance flag of 0 leaves 0x01.
      autos = static_cast<uint8_t>(oldFlags[slot] == 1 ? autos | bit : autos & ~bit);
    }
  }
  // The reply is built after the store, so a set request answers with what was kept, such as 127
  // for a brightness of 300.
  if (s.wValue == 2 || s.wValue == 3) {
    reply[1] = oldFlags[slot];
  } else if (reg != 0xFF) {
    const std::vector<uint8_t>& r = registers[reg];
    if (reg == kRegBrightness) {
      reply[1] = r[1];
      reply[2] = r[0] == 0xFF ? 1 : 0;
    } else if (reg == kRegWhiteBalance) {
      // The old reply puts the low byte first, the reverse of the register: 10 20 answers as 20
      // 10.
      reply[1] = r[1];
      reply[2] = r[0];
    } else {
      reply[1] = r.back();
    }
  } else {
    reply[1] = static_cast<uint8_t>(index & 0xFF);
  }
  return reply;
}

// The reply of a vendor request (IN: the bytes; OUT: empty), or nullopt for a stall.
std::optional<std::vector<uint8_t>> UsbCamera::State::Vendor(const SetupPacket& s,
                                                             std::span<const uint8_t> out, bool execute) {
  // An empty optional makes Control stall, while an empty vector means success with no reply
  // bytes. With execute false the state must stay unchanged.
  switch (s.bRequest) {
    case kReadDeviceVersion: {
      if (!options.firmware) return std::nullopt;
      const FirmwareDate& f = *options.firmware;
      // The year goes low byte first: 2001 is sent as D1 07.
      return std::vector<uint8_t>{static_cast<uint8_t>(f.year & 0xFF), static_cast<uint8_t>(f.year >> 8),
                                  f.month, f.day, f.build, 0, 0, 0};
    }
    case kReadDeviceCap: {
      if (s.wValue == 0) {
        auto packed = options.capabilities.Pack();
        return std::vector<uint8_t>(packed.begin(), packed.end());
      }
      if (s.wValue == 1) return std::vector<uint8_t>{static_cast<uint8_t>(options.videoControlMode & 1), 0};
      return std::nullopt;
    }
    case kRegisterRead:
      return RegisterRead(s);
    case kRegisterWrite:
      if (s.wIndex != kRegisterIndex || s.wValue > 0xFF) return std::nullopt;
      if (execute) {
        auto it = registers.find(static_cast<uint8_t>(s.wValue));
        if (it == registers.end() || it->second.size() != out.size()) return std::nullopt;
        RegisterWrite(static_cast<uint8_t>(s.wValue), out);
      }
      return std::vector<uint8_t>{};
    case kSetImageSize:
      if (execute) {
        width = s.wValue;
        height = s.wIndex;
      }
      return StatusReply();
    case kSetCmprssAttr:
      // Values above 7 are held at 7 rather than refused.
      if (execute) qGain = static_cast<uint8_t>(std::min<uint16_t>(s.wValue, 7));
      return StatusReply();
    case kGetCmprssAttr:
      return std::vector<uint8_t>{qGain};
    case kVideoStreaming:
      if (execute) {
        streaming = s.wValue != 0;
        // Counts a start even when streaming is already on, so a repeated start shows in
        // streamStarts.
        if (streaming) ++streamStarts;  // the camera begins a new stream
      }
      return StatusReply();
    case kGetKey:
      return std::vector<uint8_t>{key};
    case kSetVideoMode:
      if (execute) videoMode = true;
      return StatusReply();
    case kSetStillMode:
      if (execute) {
        // Still mode also ends streaming, so returning to video needs both kSetVideoMode and a new
        // kVideoStreaming.
        videoMode = false;
        streaming = false;
      }
      return StatusReply();
    case kCheckReady:
      return std::vector<uint8_t>{0};
    default:
      if (s.bRequest >= kOldBrightness && s.bRequest <= kOldExposureFlags) return OldProperty(s, execute);
      return std::nullopt;
  }
}

ControlReply UsbCamera::State::Standard(const SetupPacket& s, std::span<uint8_t> data) {
  // For standard requests Timeout gives no reply, Short trims a descriptor, and any other kind
  // stalls. These requests are not logged.
  std::optional<Fault> fault = TakeFault(s.bRequest, true);
  if (fault && fault->kind == Fault::Kind::Timeout) return ControlReply::NoReply();
  if (fault && fault->kind != Fault::Kind::Short) return ControlReply::Stall();
  switch (s.bRequest) {
    case usbmodel::kReqGetDescriptor: {
      std::vector<uint8_t> d;
      uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
      if (type == USB_DEVICE_DESCRIPTOR_TYPE)
        d = DeviceDescriptor();
      else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE)
        d = ConfigurationDescriptor();
      else
        return ControlReply::Stall();
      // A shorter buffer gets the start of the descriptor, so a host can read the 9-byte header
      // first to learn the total length.
      size_t n = std::min(d.size(), data.size());
      if (fault) n = std::min<size_t>(n, fault->length);
      std::copy_n(d.begin(), n, data.begin());
      return ControlReply::Done(static_cast<uint32_t>(n));
    }
    case usbmodel::kReqSetConfiguration:
      if (s.wValue > 1) return ControlReply::Stall();
      configuration = static_cast<uint8_t>(s.wValue);
      // Choosing a configuration puts the interface back to setting 0, as USB requires, so video
      // needs a new kReqSetInterface.
      alternateSetting = 0;
      return ControlReply::Done(0);
    case usbmodel::kReqSetInterface:
      if (s.wIndex != 0) return ControlReply::Done(0);  // the second interface has one setting
      if (s.wValue >= packetSizes.size()) return ControlReply::Stall();
      alternateSetting = s.wValue;
      return ControlReply::Done(0);
    case usbmodel::kReqClearFeature:
      return ControlReply::Done(0);
    default:
      return ControlReply::Stall();
  }
}

ControlReply UsbCamera::Control(const SetupPacket& setup, std::span<uint8_t> data) {
  std::lock_guard lock(s_->mu);
  State& s = *s_;
  // Bits 5 and 6 hold the request type: 0x00 is standard and 0x40 is vendor. Class and reserved
  // types stall without a log entry.
  if ((setup.bmRequestType & 0x60) == 0x00) return s.Standard(setup, data);
  if ((setup.bmRequestType & 0x60) != 0x40) return ControlReply::Stall();

  std::optional<Fault> fault = s.TakeFault(setup.bRequest, false);
  using Kind = Fault::Kind;
  // Short stands in when there is no fault, so tests for Short must also check fault.
  Kind kind = fault ? fault->kind : Kind::Short;
  bool statusFault = fault && (kind == Kind::Busy || kind == Kind::Fail) &&
                     (HasStatusByte(setup.bRequest) || (setup.bRequest == kCheckReady && kind == Kind::Busy));
  bool refused = fault && (kind == Kind::Stall || kind == Kind::Timeout);
  // Stall, Timeout and an applicable Busy or Fail leave the camera's state alone. Short and Echo
  // still carry the request out and alter just what the host sees.
  bool execute = !statusFault && !refused;

  LoggedRequest entry;
  entry.setup = setup;
  if (!setup.In()) entry.data.assign(data.begin(), data.end());
  std::optional<std::vector<uint8_t>> reply = s.Vendor(setup, data, execute);
  if (refused || !reply) {
    entry.outcome = fault && kind == Kind::Timeout ? LoggedRequest::Outcome::Unanswered
                                                   : LoggedRequest::Outcome::Stalled;
    s.log.push_back(std::move(entry));
    return fault && kind == Kind::Timeout ? ControlReply::NoReply() : ControlReply::Stall();
  }
  if (statusFault && !reply->empty()) (*reply)[0] = kind == Kind::Busy ? kStatusBusy : kStatusFail;
  // Changes the reply alone; the register keeps the value that was really stored.
  if (fault && kind == Kind::Echo && reply->size() > 1 && setup.bRequest >= kOldBrightness &&
      setup.bRequest <= kOldExposureFlags)
    (*reply)[1] = fault->value;

  uint32_t moved;
  if (setup.In()) {
    size_t n = std::min(reply->size(), data.size());
    if (fault && kind == Kind::Short) n = std::min<size_t>(n, fault->length);
    std::copy_n(reply->begin(), n, data.begin());
    // Logs the bytes the host receives, after the limits of its buffer and of a Short fault.
    entry.data.assign(reply->begin(), reply->begin() + static_cast<std::ptrdiff_t>(n));
    moved = static_cast<uint32_t>(n);
  } else {
    moved = static_cast<uint32_t>(data.size());
    // Lowers the reported count only. With four bytes sent and a fault length of 2, the host is
    // told 2 although Vendor was given all four.
    if (fault && kind == Kind::Short) moved = std::min<uint32_t>(moved, fault->length);
  }
  s.log.push_back(std::move(entry));
  return ControlReply::Done(moved);
}

IsoPacketReply UsbCamera::IsochronousIn(uint8_t endpoint, uint32_t frame, std::span<uint8_t> packet) {
  // Settings takes mu itself, so it must be called before the block below locks it.
  StreamSettings settings = Settings();
  std::shared_ptr<PacketSource> source;
  {
    std::lock_guard lock(s_->mu);
    // The copied pointer keeps the source alive during Fill even if SetPacketSource replaces it
    // meanwhile.
    source = s_->source;
  }
  if (endpoint != kVideoEndpoint || settings.alternateSetting == 0) return {};
  // The source is asked even when streaming is off; it gets the settings and decides what to send.
  if (source) return source->Fill(settings, frame, packet);
  if (!settings.streaming || !settings.videoMode) return {};
  std::fill(packet.begin(), packet.end(), uint8_t{0});
  return {static_cast<uint32_t>(packet.size())};
}

}  // namespace camsim::usbcam
