/*
 * Interprets and builds the byte layouts of the camera link without keeping any state. For a
 * serial attempt, ReplyClearBytes and InitialCompletionSize give the starting sizes,
 * LiveFrameCompletion raises the target once a frame's header is in, and JudgeAttempt turns the
 * bytes and the outcome into a verdict. For the still channel, one group encodes vendor requests
 * and decodes status, size and format. The last group checks the bridge's address and framing.
 * Serial numbers are big-endian, while those of the still channel are little-endian.
 */
#include "link_protocol.h"

#include <cstring>

namespace {

std::uint32_t BigEndian32(const std::uint8_t* p) {
  // Each byte is widened before its shift; a plain uint8_t would become a signed int, and a top
  // byte of 0x80 or more would reach the sign bit. 00 00 01 02 gives 258.
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// A 5-byte count, or the short form: FA and one byte when the attempt stopped at 2 bytes.
Judgement JudgeCount(const std::uint8_t* reply, std::uint32_t received, TransactOutcome outcome) {
  // Five bytes starting with FA pass whatever the outcome says, even when the port failed after
  // they arrived.
  if (received >= 5 && reply[0] == 0xFA) {
    return {Verdict::Pass, BigEndian32(reply + 1)};
  }
  const bool stopped = outcome == TransactOutcome::Incomplete || outcome == TransactOutcome::PortFailure;
  // Exactly 2 bytes are required, because 3 or 4 are a long reply cut short. FA 07 followed by
  // silence means 7 pictures.
  if (stopped && received == 2 && reply[0] == 0xFA) {
    return {Verdict::Pass, reply[1]};
  }
  switch (outcome) {
    case TransactOutcome::Complete: return {Verdict::Fail, 0};
    case TransactOutcome::PortFailure: return {Verdict::PortFailed, 0};
    default: return {Verdict::Keep, 0};
  }
}

}  // namespace

std::uint32_t ReplyClearBytes(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::Count: return 5;
    case ReplyKind::LiveFrame: return kLiveFrameHeaderBytes;
    default: return 2;
  }
}

// For a live frame this is just the first target; LiveFrameCompletion replaces it when the length
// is known.
std::uint32_t InitialCompletionSize(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::Count: return 5;
    case ReplyKind::LiveFrame: return kLiveFrameHeaderBytes;
    default: return 2;
  }
}

LiveLength LiveFrameCompletion(const std::uint8_t* reply, std::uint32_t received, std::uint32_t capacity,
                               std::uint32_t& completion) {
  if (received < kLiveFrameHeaderBytes) {
    // `completion` is left untouched here and for TooLong, so the caller should read it as updated
    // just for Known.
    return LiveLength::NotYet;
  }
  if (reply[0] != 0xFE || reply[1] != 0x02) {
    completion = kLiveFrameHeaderBytes;  // not a frame: complete at 6 and judged wrong
    return LiveLength::Known;
  }
  const std::uint32_t length = BigEndian32(reply + 2);
  // Testing the capacity first keeps the subtraction from wrapping, and comparing against the
  // remaining room avoids adding 6 to a length near 2^32. A capacity of 524,288 admits lengths up
  // to 524,282.
  if (capacity < kLiveFrameHeaderBytes || length > capacity - kLiveFrameHeaderBytes) {
    return LiveLength::TooLong;
  }
  completion = kLiveFrameHeaderBytes + length;
  return LiveLength::Known;
}

Judgement JudgeAttempt(ReplyKind kind, const std::uint8_t* request, const std::uint8_t* reply,
                       std::uint32_t received, TransactOutcome outcome) {
  // The order of these checks matters: a failed write leaves no reply to judge, and a count may
  // pass although the attempt was incomplete, so it is handled before the tests that require
  // completion.
  if (outcome == TransactOutcome::WriteFailed) {
    return {Verdict::WriteFailed, 0};
  }
  if (kind == ReplyKind::Count) {
    return JudgeCount(reply, received, outcome);
  }
  if (outcome == TransactOutcome::PortFailure) {
    return {Verdict::PortFailed, 0};
  }
  if (outcome != TransactOutcome::Complete) {
    return {Verdict::Keep, 0};
  }
  switch (kind) {
    case ReplyKind::FirstByteEcho:
      return {received >= 2 && reply[0] == request[0] ? Verdict::Pass : Verdict::Fail, 0};
    case ReplyKind::Echo:
      return {received >= 2 && reply[0] == request[0] && reply[1] == request[1] ? Verdict::Pass : Verdict::Fail, 0};
    case ReplyKind::TakePicture:
      if (received < 2 || reply[0] != 0xFD) return {Verdict::Fail, 0};
      // Once the first byte is right, any status other than FF is a refusal, which ends the
      // command. A wrong first byte is a mere failure and is tried again.
      return {reply[1] == 0xFF ? Verdict::Pass : Verdict::Refused, 0};
    case ReplyKind::LiveFrame: {
      if (received < kLiveFrameHeaderBytes || reply[0] != 0xFE || reply[1] != 0x02) return {Verdict::Fail, 0};
      // At least 6 bytes are known to be present here, so the subtraction below cannot wrap.
      const std::uint32_t length = BigEndian32(reply + 2);
      // Complete means 6 + L bytes arrived; anything shorter cannot pass.
      const bool whole = length <= received - kLiveFrameHeaderBytes;
      return {whole ? Verdict::Pass : Verdict::Fail, length};
    }
    case ReplyKind::Count: break;
  }
  return {Verdict::Fail, 0};
}

// Any speed outside the three listed, 38400 among them, gets code 0x03.
std::uint8_t SpeedCode(std::int32_t speed) {
  switch (speed) {
    case 4800: return 0x00;
    case 9600: return 0x01;
    case 19200: return 0x02;
    default: return 0x03;
  }
}

void EncodeVendorRequest(std::uint8_t* buffer, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                         std::uint16_t length, bool eightBytes) {
  // The 16-bit fields go low byte first, so 0x1234 is written as 34 12. The buffer must have room
  // for 7 bytes, or 8 with `eightBytes`.
  buffer[0] = request;
  buffer[1] = static_cast<std::uint8_t>(value & 0xFF);
  buffer[2] = static_cast<std::uint8_t>(value >> 8);
  buffer[3] = static_cast<std::uint8_t>(index & 0xFF);
  buffer[4] = static_cast<std::uint8_t>(index >> 8);
  buffer[5] = static_cast<std::uint8_t>(length & 0xFF);
  buffer[6] = static_cast<std::uint8_t>(length >> 8);
  if (eightBytes) buffer[7] = 0;
}

StillStatus StatusOf(std::uint8_t status) {
  if (status == 0) return StillStatus::Done;
  return status == 1 ? StillStatus::Busy : StillStatus::Failed;
}

PictureInformation ParsePictureInformation(const std::uint8_t reply[6]) {
  PictureInformation info{};
  info.status = reply[0];
  // The size is little-endian, unlike the serial replies: 40 9C 00 00 is 40,000.
  info.size = static_cast<std::uint32_t>(reply[1]) | (static_cast<std::uint32_t>(reply[2]) << 8) |
              (static_cast<std::uint32_t>(reply[3]) << 16) | (static_cast<std::uint32_t>(reply[4]) << 24);
  info.info = reply[5];
  return info;
}

// Bits 7-5 hold the size code, bits 4-2 the quality and bits 1-0 the layout code. 0x56 splits into
// size code 2, quality 5 and layout code 2, giving kind 3, quality 5, layout 1. `format` is
// untouched on failure.
bool DecodeInformationByte(std::uint8_t info, PictureFormat& format) {
  static constexpr int kKindOfSizeCode[5] = {1, 0, 3, 4, 2};
  static constexpr int kLayoutOfCode[4] = {2, -1, 1, 0};
  const int sizeCode = info >> 5;
  const int layout = kLayoutOfCode[info & 0x03];
  // The size code can reach 7 but its table has 5 entries, so it is checked before the lookup.
  if (sizeCode > 4 || layout < 0) {
    return false;
  }
  format.kind = kKindOfSizeCode[sizeCode];
  format.quality = (info >> 2) & 0x07;
  format.layout = layout;
  return true;
}

bool PictureReadSize(std::uint32_t size, std::uint32_t& rounded) {
  if (size == 0 || size > kMaxPictureBytes) {
    return false;
  }
  // 100 becomes 128 and 64 stays 64. The upper limit is itself a multiple of 64, so rounding
  // cannot exceed it.
  rounded = (size + 63) / 64 * 64;  // no overflow: size is far below 2^32 here
  return true;
}

// Splits at the last colon, so earlier colons stay in the host part. `host` and `port` are written
// after all checks have passed and keep their contents on failure.
bool ParseBridgeAddress(const char* text, char* host, std::size_t hostBytes, std::uint16_t& port) {
  if (text == nullptr || hostBytes == 0) return false;
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr || colon == text) return false;
  const std::size_t hostLength = static_cast<std::size_t>(colon - text);
  // Equality is refused too, since the terminating NUL needs one byte.
  if (hostLength >= hostBytes) return false;
  std::uint32_t value = 0;
  const char* p = colon + 1;
  if (*p == '\0') return false;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(*p - '0');
    // Checking after each digit keeps the value below 655,360, so a long run of digits cannot wrap
    // round to a valid port.
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  std::memcpy(host, text, hostLength);
  host[hostLength] = '\0';
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool IsLoopbackIPv4(std::uint32_t address) { return (address >> 24) == 127; }

stillbridge::RequestHeader MakeBridgeRequest(stillbridge::Op op, std::uint32_t code, std::uint32_t inLength,
                                             std::uint32_t outLength) {
  stillbridge::RequestHeader h{};
  std::memcpy(h.magic, stillbridge::kMagic, sizeof h.magic);
  h.op = static_cast<std::uint8_t>(op);
  h.code = code;
  h.inLength = inLength;
  h.outLength = outLength;
  return h;
}

// A reply may be shorter than asked but not longer, so its stated length cannot exceed what the
// caller requested.
bool BridgeReplyAcceptable(const stillbridge::ReplyHeader& reply, std::uint32_t asked) {
  return stillbridge::MagicMatches(reply.magic) && reply.length <= asked;
}
