// The portable half of the camera link: how a serial reply is judged, how the still channel's
// requests are laid out and its replies read, and the checks on the bridge's framing. No
// platform calls, so the native tests can drive it with hostile input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link_result.h"
#include "still_bridge_wire.h"

// ---------------------------------------------------------------------------------------------
// Serial protocol.

inline constexpr std::uint32_t kLinkReceiveBufferBytes = 524288;
inline constexpr std::uint32_t kLiveFrameHeaderBytes = 6;  // FE 02 and the 4-byte length
inline constexpr std::uint32_t kMaxLiveFrameBytes = kLinkReceiveBufferBytes - kLiveFrameHeaderBytes;

enum class TransactOutcome { Complete, PortFailure, Incomplete, WriteFailed };

// What an exchange expects back.
enum class ReplyKind {
  FirstByteEcho,  // FC <any>: only the first byte is checked
  Echo,           // both request bytes echoed
  Count,          // FA + 4-byte count, or the short FA + 1-byte count
  TakePicture,    // FD + status
  LiveFrame,      // FE 02 + length L + L bytes
};

// Bytes the command clears and the completion size it starts with.
std::uint32_t ReplyClearBytes(ReplyKind kind);
std::uint32_t InitialCompletionSize(ReplyKind kind);

enum class LiveLength { NotYet, Known, TooLong };
// Once 6 bytes of a live frame are in, its length is known: `completion` becomes 6 + L, unless
// that would not fit in `capacity` bytes. A reply that does not begin FE 02 stays at 6.
LiveLength LiveFrameCompletion(const std::uint8_t* reply, std::uint32_t received, std::uint32_t capacity,
                               std::uint32_t& completion);

enum class Verdict {
  Pass,        // the command succeeds
  Fail,        // complete but wrong: the result becomes -5
  Keep,        // incomplete: the result stays as it was
  PortFailed,  // the result becomes -13, attempts go on
  WriteFailed, // the command ends with -13
  Refused,     // TakePicture's status: the command ends with -6
};

struct Judgement {
  Verdict verdict;
  std::uint32_t value;  // the picture count, or L of a live frame
};

// One attempt: the request sent, the reply bytes and how the attempt ended.
Judgement JudgeAttempt(ReplyKind kind, const std::uint8_t* request, const std::uint8_t* reply,
                       std::uint32_t received, TransactOutcome outcome);

// Speed code of SetCameraSpeed.
std::uint8_t SpeedCode(std::int32_t speed);

// ---------------------------------------------------------------------------------------------
// Still channel.

using stillbridge::kIoctlPictureCount;
using stillbridge::kIoctlReadyCheck;
using stillbridge::kIoctlTakePicture;
using stillbridge::kIoctlVendorRequest;
using stillbridge::kVendorErase;
using stillbridge::kVendorMirrorFlag;
using stillbridge::kVendorPictureInfo;
using stillbridge::kVendorStartTransfer;

// Writes the vendor request header: 7 bytes, or 8 with the trailing 0.
void EncodeVendorRequest(std::uint8_t* buffer, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                         std::uint16_t length, bool eightBytes);

enum class StillStatus { Done, Busy, Failed };
StillStatus StatusOf(std::uint8_t status);

struct PictureInformation {
  std::uint8_t status;
  std::uint32_t size;  // compressed bytes as the camera says
  std::uint8_t info;
};
PictureInformation ParsePictureInformation(const std::uint8_t reply[6]);

struct PictureFormat {
  int kind;     // decoder's picture kind
  int quality;  // 0-7
  int layout;   // decoder's block layout: 2 (6 blocks), 1 (8), 0 (12)
};
// False for size codes 5-7 and for layout code 1, which no picture uses.
bool DecodeInformationByte(std::uint8_t info, PictureFormat& format);

// The most a picture can need on the pipe: 800 x 592 in 12-block macroblocks, every block at its
// longest (header, 64 two-byte tokens, end byte), the frame header, in 8-byte units with the
// closing unit, rounded to the 64-byte read size.
inline constexpr std::uint32_t kMaxBlockBytes = 1 + 64 * 2 + 1;
inline constexpr std::uint32_t kMaxStreamBytes = 6 + (800 / 16) * (592 / 16) * (3 + 12 * kMaxBlockBytes);
inline constexpr std::uint32_t kMaxPictureBytes = (((kMaxStreamBytes + 7) / 8 + 1) * 8 + 63) / 64 * 64;
static_assert(kMaxPictureBytes == 2891584);
static_assert(kMaxPictureBytes <= stillbridge::kMaxPipeReadBytes);

// The size to read: rounded up to a multiple of 64. False for 0 and for anything above what a
// picture can need.
bool PictureReadSize(std::uint32_t size, std::uint32_t& rounded);

// ---------------------------------------------------------------------------------------------
// Still bridge.

// "host:port" with a port of 1 to 65535; host copied into `host` (NUL-terminated).
bool ParseBridgeAddress(const char* text, char* host, std::size_t hostBytes, std::uint16_t& port);
// 127.0.0.0/8; the address in host byte order.
bool IsLoopbackIPv4(std::uint32_t address);

stillbridge::RequestHeader MakeBridgeRequest(stillbridge::Op op, std::uint32_t code, std::uint32_t inLength,
                                             std::uint32_t outLength);
// A reply header this side accepts for a request that asked for `asked` bytes.
bool BridgeReplyAcceptable(const stillbridge::ReplyHeader& reply, std::uint32_t asked);
