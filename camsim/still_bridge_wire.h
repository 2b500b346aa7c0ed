// Wire format of the still-picture bridge: the control requests and pipe reads the data source
// would send to the camera's still-image USB driver, carried over a loopback TCP connection to
// the camera simulator instead. Shared by both ends; header only, no platform headers.
//
// One TCP connection stands for one open handle: the client connects, sends an Open request
// (for the device interface or for its pipe) and, when that succeeds, any number of Control or
// PipeRead requests, then closes the connection. Each request gets exactly one reply.
// All numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace stillbridge {

inline constexpr std::uint8_t kMagic[4] = {'P', 'S', 'B', '1'};

enum class Op : std::uint8_t {
  OpenDevice = 1,  // open the device interface; fails while no camera is plugged in
  OpenPipe = 2,    // open the bulk pipe "PIPE00"
  Control = 3,     // DeviceIoControl: `code`, input bytes, `outLength` bytes asked for
  PipeRead = 4,    // ReadFile on the pipe: `outLength` bytes asked for, no input
};

// Limits both ends enforce before they allocate or read anything.
inline constexpr std::uint32_t kMaxControlBytes = 64;
inline constexpr std::uint32_t kMaxPipeReadBytes = 4u * 1024u * 1024u;

// Request header, followed by `inLength` input bytes.
struct RequestHeader {
  std::uint8_t magic[4];
  std::uint8_t op;
  std::uint8_t reserved[3];
  std::uint32_t code;       // control code (Control only)
  std::uint32_t inLength;   // at most kMaxControlBytes
  std::uint32_t outLength;  // at most kMaxControlBytes (Control) or kMaxPipeReadBytes (PipeRead)
};
static_assert(sizeof(RequestHeader) == 20);

// Reply header, followed by `length` bytes. `error` is the Win32 error code the call would have
// failed with (0 for success); `length` never exceeds the request's `outLength`.
struct ReplyHeader {
  std::uint8_t magic[4];
  std::uint32_t error;
  std::uint32_t length;
};
static_assert(sizeof(ReplyHeader) == 12);

// Error codes the simulator sends (Win32 values, so the client can hand them on unchanged).
inline constexpr std::uint32_t kErrorFileNotFound = 2;          // no camera: open fails
inline constexpr std::uint32_t kErrorInvalidFunction = 1;       // unknown control code
inline constexpr std::uint32_t kErrorGenFailure = 31;           // the request failed in the device
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167; // unplugged while open

// Control codes of the camera's still-image driver (buffered, any access, device type 0x22).
inline constexpr std::uint32_t kIoctlPictureCount = 0x220010;
inline constexpr std::uint32_t kIoctlTakePicture = 0x22001C;
inline constexpr std::uint32_t kIoctlVendorRequest = 0x220024;
inline constexpr std::uint32_t kIoctlReadyCheck = 0x22002C;

// Vendor request numbers carried by kIoctlVendorRequest.
inline constexpr std::uint8_t kVendorPictureInfo = 1;
inline constexpr std::uint8_t kVendorStartTransfer = 2;
inline constexpr std::uint8_t kVendorMirrorFlag = 5;
inline constexpr std::uint8_t kVendorErase = 6;

inline bool MagicMatches(const std::uint8_t magic[4]) { return std::memcmp(magic, kMagic, 4) == 0; }

// Largest reply payload a request may receive; 0 for an unknown op.
inline std::uint32_t MaxOutLength(Op op) {
  switch (op) {
    case Op::OpenDevice:
    case Op::OpenPipe: return 0;
    case Op::Control: return kMaxControlBytes;
    case Op::PipeRead: return kMaxPipeReadBytes;
  }
  return 0;
}

// A request header both ends accept: known op, lengths within the op's limits.
inline bool RequestValid(const RequestHeader& h) {
  if (!MagicMatches(h.magic)) return false;
  const auto op = static_cast<Op>(h.op);
  if (op != Op::OpenDevice && op != Op::OpenPipe && op != Op::Control && op != Op::PipeRead) return false;
  const std::uint32_t maxIn = op == Op::Control ? kMaxControlBytes : 0;
  return h.inLength <= maxIn && h.outLength <= MaxOutLength(op);
}

}  // namespace stillbridge
