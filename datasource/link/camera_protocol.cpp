/*
 * Sends serial commands to the camera and reads its answers. The command functions build a one- or
 * two-byte request and pass it to CameraExchange, which opens the configured port, repeats
 * ComTransact and JudgeAttempt until a verdict ends the loop, and closes the port. Detection uses
 * the same path: it writes candidate ports and speeds into the shared TheLinkSettings() record and
 * asks for the picture count. That record is therefore working state during a search. Replies land
 * in the shared LinkReceiveBuffer, so a live frame has to be copied out before another exchange.
 */
#include "camera_protocol.h"

#include <windows.h>

#include <cstring>

#include "link_settings.h"
#include "picture_holder.h"
#include "serial_port.h"
#include "still_channel.h"

namespace {

// SearchPorts relies on missing and busy being told apart from other errors: for those two it
// skips the second speed.
LinkResult OpenFailure(DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND) return kLinkPortMissing;
  // Windows says access denied for a port another program holds. Wine never refuses a second
  // handle to a serial device; it reports a tty held exclusively on the Unix side as a lock
  // violation. A sharing violation means the same. All of them: the port is in use.
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    return kLinkPortBusy;
  }
  return kLinkPortError;
}

constexpr int kProbeAttempts = 2;
constexpr int kDetectPasses = 6;
constexpr std::int32_t kFastestSpeed = 38400;

// Replaces the port and speed in the shared settings and leaves them replaced. The callers rely on
// this to keep a port that answered, and must restore whatever should not change.
LinkResult Probe(std::uint16_t port, std::int32_t speed) {
  LinkSettings& s = TheLinkSettings();
  s.port = port;
  s.speed = speed;
  return QueryPictureCount(nullptr, kProbeAttempts);
}

// Tries the user's port and falls back to 38400 when the configured speed gets no answer. With
// 9600 configured and a silent camera, 9600 is tried once and 38400 in each later probe. `found`
// is 0 on failure.
LinkResult DetectOnUserPort(std::int32_t configured, std::int32_t& found) {
  LinkSettings& s = TheLinkSettings();
  const std::uint16_t port = s.userPort;
  std::int32_t speed = configured;
  LinkResult result = kLinkNotFound;
  for (int pass = 0; pass < kDetectPasses; ++pass) {
    result = Probe(port, speed);
    if (result == kLinkNotFound && configured != kFastestSpeed) {
      speed = kFastestSpeed;  // kept for the later passes
      result = Probe(port, speed);
    }
    if (result == kLinkOk) {
      found = speed;
      break;
    }
    // Another pass can help when the camera was silent, but a port that is missing, busy or
    // failing ends the detection with its own error code.
    if (result == kLinkPortError || result == kLinkPortMissing || result == kLinkPortBusy) {
      break;
    }
  }
  if (result != kLinkOk) found = 0;
  s.port = port;
  return result;
}

// Each pass starts with the remembered port at both speeds, then walks ports 1 to 255. On success
// the answering port stays in the settings, because Probe put it there; on failure the remembered
// one is put back.
LinkResult SearchPorts(std::uint16_t remembered, std::int32_t configured, std::int32_t& found) {
  for (int pass = 0; pass < kDetectPasses; ++pass) {
    if (Probe(remembered, configured) == kLinkOk) {
      found = configured;
      return kLinkOk;
    }
    if (configured != kFastestSpeed && Probe(remembered, kFastestSpeed) == kLinkOk) {
      found = kFastestSpeed;
      return kLinkOk;
    }
    for (int port = 1; port <= 255; ++port) {
      const LinkResult r = Probe(static_cast<std::uint16_t>(port), configured);
      if (r == kLinkOk) {
        found = configured;
        return kLinkOk;
      }
      // A missing or busy port would fail to open at the other speed too, so the second probe is
      // spared.
      if (r != kLinkPortMissing && r != kLinkPortBusy && configured != kFastestSpeed &&
          Probe(static_cast<std::uint16_t>(port), kFastestSpeed) == kLinkOk) {
        found = kFastestSpeed;
        return kLinkOk;
      }
    }
  }
  TheLinkSettings().port = remembered;
  found = 0;
  return kLinkNotFound;
}

}  // namespace

LinkResult CameraExchange(const std::uint8_t* request, std::uint32_t requestBytes, ReplyKind kind, int attempts,
                          std::uint32_t* value) {
  const LinkSettings& s = TheLinkSettings();
  DWORD error = 0;
  HANDLE port = OpenComPort(s.port, static_cast<std::uint32_t>(s.speed), error);
  if (port == INVALID_HANDLE_VALUE) {
    return OpenFailure(error);
  }
  // This is the result when no attempt is made, and Keep verdicts leave it alone. A port failure
  // followed by incomplete attempts therefore still ends as kLinkPortError, while a later wrong
  // reply turns it into kLinkNotFound.
  LinkResult result = kLinkNotFound;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Clears the leading bytes left by an earlier exchange. The payload of a live frame behind its
    // 6-byte header is not cleared.
    std::memset(LinkReceiveBuffer, 0, ReplyClearBytes(kind));
    const TransactResult t = ComTransact(port, request, requestBytes, kind, s.rxTimeout);
    const Judgement j = JudgeAttempt(kind, request, LinkReceiveBuffer, t.received, t.outcome);
    if (j.verdict == Verdict::Pass) {
      if (value != nullptr) *value = j.value;
      result = kLinkOk;
      break;
    }
    if (j.verdict == Verdict::WriteFailed) {
      result = kLinkPortError;
      break;
    }
    // A refusal is a valid answer from the camera, so it ends the command instead of using up the
    // remaining attempts.
    if (j.verdict == Verdict::Refused) {
      result = kLinkMemoryFull;
      break;
    }
    if (j.verdict == Verdict::PortFailed) result = kLinkPortError;
    if (j.verdict == Verdict::Fail) result = kLinkNotFound;
    PumpMessages(CameraWindowHandle());
  }
  if (result == kLinkOk && kind == ReplyKind::FirstByteEcho) {
    WaitPumping(500);  // the camera needs this long before it answers at its new speed
  }
  CloseComPort(port);
  return result;
}

// The count is zeroed first, so a caller sees 0 after a failure. Detection and WaitCameraReady
// pass null because they need just the fact that the camera answered.
LinkResult QueryPictureCount(std::uint32_t* count, int attempts) {
  if (count != nullptr) *count = 0;
  if (LinkIsUsb()) {
    int usbCount = 0;
    if (UsbPictureCount(&usbCount) < 0) return kLinkTransmission;
    if (count != nullptr) *count = static_cast<std::uint32_t>(usbCount < 0 ? 0 : usbCount);
    return kLinkOk;
  }
  static constexpr std::uint8_t kRequest[] = {0xFA};
  return CameraExchange(kRequest, 1, ReplyKind::Count, attempts > 0 ? attempts : TheLinkSettings().retry,
                        count);
}

// The request goes out at the speed now in the settings, which this function does not change. The
// caller has to store the new speed once the call succeeds.
LinkResult SetCameraSpeed(std::int32_t speed) {
  if (LinkIsUsb()) return kLinkOk;
  const std::uint8_t request[] = {0xFC, SpeedCode(speed)};
  return CameraExchange(request, 2, ReplyKind::FirstByteEcho, TheLinkSettings().retry, nullptr);
}

LinkResult ErasePictures(int which) {
  if (LinkIsUsb()) return UsbErasePictures(which == -1);
  // Shares the first byte 0xFC with SetCameraSpeed; the second byte separates them, as speed codes
  // run from 0x00 to 0x03.
  const std::uint8_t request[] = {0xFC, static_cast<std::uint8_t>(which == -1 ? 0x11 : 0x10)};
  return CameraExchange(request, 2, ReplyKind::Echo, TheLinkSettings().retry, nullptr);
}

LinkResult TakePicture() {
  static constexpr std::uint8_t kRequest[] = {0xFD};
  return CameraExchange(kRequest, 1, ReplyKind::TakePicture, TheLinkSettings().retry, nullptr);
}

LinkResult SetLiveMode(int on) {
  // The flag is inverted on the wire: 0x00 switches on and 0x01 switches off.
  const std::uint8_t request[] = {0xFE, static_cast<std::uint8_t>(on != 0 ? 0x00 : 0x01)};
  return CameraExchange(request, 2, ReplyKind::Echo, TheLinkSettings().retry, nullptr);
}

LinkResult CaptureLiveFrame() {
  static constexpr std::uint8_t kRequest[] = {0xFE, 0x03};
  return CameraExchange(kRequest, 2, ReplyKind::Echo, TheLinkSettings().retry, nullptr);
}

LinkResult ReadLiveFrame(PictureHolder& viewfinder) {
  static constexpr std::uint8_t kRequest[] = {0xFE, 0x02};
  std::uint32_t length = 0;
  const LinkResult result = CameraExchange(kRequest, 2, ReplyKind::LiveFrame, TheLinkSettings().retry, &length);
  if (result != kLinkOk) return result;
  if (viewfinder.Empty() && !viewfinder.Create(kViewfinderWidth, kViewfinderHeight, 24, 0)) {
    return kLinkNoMemory;
  }
  // 80 x 60 x 3 is 14,400 bytes. A row of 240 bytes is already a multiple of 4, so the bitmap has
  // no padding and the whole frame can be copied at once.
  constexpr std::uint32_t kFrameBytes = kViewfinderWidth * kViewfinderHeight * 3;
  // The holder may have come in with another size or depth, so both the received length and the
  // destination are checked before the copy.
  if (length == kFrameBytes && viewfinder.Width() == kViewfinderWidth &&
      viewfinder.Height() == kViewfinderHeight && viewfinder.BitsPerPixel() == 24 &&
      viewfinder.ImageBytes() == kFrameBytes) {
    std::memcpy(viewfinder.Bits(), LinkReceiveBuffer + kLiveFrameHeaderBytes, kFrameBytes);
  }
  return kLinkOk;
}

LinkResult WaitCameraReady(std::uint32_t limitMs) {
  if (LinkIsUsb()) return kLinkOk;
  if (limitMs == 0) limitMs = 60000;
  // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x00000010
  // is 32 ms. The limit is tested between queries, so at least one query runs and the last may
  // overrun it.
  const DWORD start = GetTickCount();
  LinkResult result;
  do {
    result = QueryPictureCount(nullptr, 3);
  } while (result != kLinkOk && static_cast<DWORD>(GetTickCount() - start) < limitMs);
  return result;
}

LinkResult DetectCamera(std::int32_t& speed) {
  LinkSettings& s = TheLinkSettings();
  if (LinkIsUsb()) {
    speed = s.speed;
    return kLinkOk;
  }
  const std::int32_t configured = s.speed;
  const std::uint16_t remembered = s.port;
  const LinkResult result =
      s.userPort != 0 ? DetectOnUserPort(configured, speed) : SearchPorts(remembered, configured, speed);
  // The search overwrote the speed. It is put back here and the detected one goes to the caller,
  // while a newly found port stays in the settings.
  s.speed = configured;
  return result;
}

LinkResult GetLinkSpeed(std::int32_t& speed) {
  if (!LinkIsUsb()) speed = TheLinkSettings().speed;
  return kLinkOk;
}

// Finds the camera and moves it to the configured speed. With 19200 configured and an answer at
// 38400, the change request is sent at 38400 and the setting then returns to 19200. If the camera
// does not accept it, the setting stays at 38400 and the connection still counts as made.
LinkResult ConnectCamera() {
  if (LinkIsUsb()) return kLinkOk;
  std::int32_t found = 0;
  const LinkResult result = DetectCamera(found);
  if (result != kLinkOk) return result;
  LinkSettings& s = TheLinkSettings();
  if (found != s.speed) {
    const std::int32_t remembered = s.speed;
    s.speed = found;  // talk to the camera at the speed it has now
    if (SetCameraSpeed(remembered) == kLinkOk) s.speed = remembered;
  }
  return kLinkOk;
}
