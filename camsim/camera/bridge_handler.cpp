/*
 * Turns one bridge request into one reply. HandleBridgeRequest checks the header and the session,
 * then sends control codes to Control, which passes vendor requests on to Vendor, and pipe reads
 * to PipeRead. Fetching a picture takes two handles: a vendor request on a Device session arms the
 * transfer in the shared CameraModel, and reads on a Pipe session drain it. Injected faults are
 * used up on the way, so the order of the Take calls decides which request a fault hits.
 */
#include "bridge_handler.h"

#include <algorithm>
#include <random>

namespace camsim::camera {
namespace {

using stillbridge::Op;

// Makes no bounds check; the 7-byte minimum in Vendor covers both uses.
std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

void PutLe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

BridgeReply Failure(std::uint32_t error) {
  BridgeReply reply;
  reply.error = error;
  return reply;
}

// The status a request's reply carries: a pending override, or the request done (`perform`
// runs only then and gives the real status).
template <typename Perform>
std::uint8_t StatusOf(CameraModel& model, Perform perform) {
  // An override is used up even when it is 0, and then the request still runs. A non-zero one
  // returns before `perform`, so nothing is shot, armed or erased.
  if (const auto forced = model.TakeStatusOverride(); forced && *forced != 0) return *forced;
  return perform();
}

BridgeReply Vendor(CameraModel& model, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  if (in.size() < 7) return Failure(stillbridge::kErrorGenFailure);
  const std::uint8_t request = in[0];
  const std::uint16_t value = Le16(in, 1);
  const std::uint16_t index = Le16(in, 3);
  BridgeReply reply;
  switch (request) {
    case stillbridge::kVendorPictureInfo: {
      if (out.size() < 6) return Failure(stillbridge::kErrorGenFailure);
      std::optional<StoredPicture> picture;
      out[0] = StatusOf(model, [&] {
        picture = model.Picture(value);
        return picture ? std::uint8_t{0} : kStatusFailed;
      });
      // Still empty after an override or a bad index; the injected size and information byte then
      // stay pending for the next request that finds a picture.
      if (picture) {
        const auto size = model.TakeSizeField().value_or(static_cast<std::uint32_t>(picture->transport.size()));
        PutLe32(out, 1, size);
        out[5] = model.TakeInfoByte().value_or(picture->information);
      }
      break;
    }
    case stillbridge::kVendorStartTransfer:
      out[0] = StatusOf(model, [&] { return model.ArmTransfer(value) ? std::uint8_t{0} : kStatusFailed; });
      break;
    case stillbridge::kVendorMirrorFlag:
      // Not a status reply: byte 0 bit 0 is the flag.
      out[0] = model.Mirror() ? 1 : 0;
      break;
    case stillbridge::kVendorErase:
      out[0] = StatusOf(model, [&] {
        // Two exact pairs erase: 0 with 0xFFFF for all pictures, 0xFFFF with 1 for the last. Other
        // pairs report failure and change nothing.
        if (value == 0 && index == 0xFFFF) {
          model.EraseAll();
          return std::uint8_t{0};
        }
        if (value == 0xFFFF && index == 1) {
          model.EraseLast();  // nothing to erase is done, as on the serial side
          return std::uint8_t{0};
        }
        return kStatusFailed;
      });
      break;
    default: return Failure(stillbridge::kErrorGenFailure);
  }
  reply.data = std::move(out);
  return reply;
}

BridgeReply Control(CameraModel& model, const stillbridge::RequestHeader& header, std::span<const std::uint8_t> in) {
  // Noted before the injected failure is taken, so a request made to fail still counts.
  model.NoteControlRequest(in);
  if (model.TakeIoctlFailure()) return Failure(stillbridge::kErrorGenFailure);
  // Buffered requests: the reply fills the caller's output buffer, zeros past what it means.
  std::vector<std::uint8_t> out(header.outLength, 0);
  std::size_t needed = 0;
  switch (header.code) {
    case stillbridge::kIoctlPictureCount: needed = 2; break;
    case stillbridge::kIoctlTakePicture: needed = 2; break;
    case stillbridge::kIoctlReadyCheck: needed = 1; break;
    case stillbridge::kIoctlVendorRequest: needed = 1; break;
    default: return Failure(stillbridge::kErrorInvalidFunction);
  }
  // Checked before the request is carried out, so a short buffer takes no picture, and the writes
  // to out[0] and out[1] below stay in range.
  if (out.size() < needed) return Failure(stillbridge::kErrorGenFailure);

  BridgeReply reply;
  switch (header.code) {
    case stillbridge::kIoctlPictureCount: {
      // The cap keeps the top bit of the two-byte count clear; 300 goes out as 2C 01.
      const int count = std::min(model.Count(), 0x7FFF);
      out[0] = static_cast<std::uint8_t>(count);
      out[1] = static_cast<std::uint8_t>(count >> 8);
      break;
    }
    case stillbridge::kIoctlTakePicture:
      if (in.empty() || in[0] != 1) return Failure(stillbridge::kErrorGenFailure);
      out[0] = StatusOf(model, [&] {
        if (model.FullFault() || model.Full()) {
          out[1] = 1;
          return kStatusFailed;
        }
        switch (model.Shoot()) {
          case CameraModel::StoreResult::Stored: return std::uint8_t{0};
          // Shoot can find the store full although the check above passed, because the two take
          // the model's lock separately.
          case CameraModel::StoreResult::Full: out[1] = 1; return kStatusFailed;
          case CameraModel::StoreResult::Failed: break;
        }
        return kStatusFailed;
      });
      break;
    case stillbridge::kIoctlReadyCheck: out[0] = StatusOf(model, [] { return std::uint8_t{0}; }); break;
    case stillbridge::kIoctlVendorRequest: return Vendor(model, in, out);
    default: break;
  }
  reply.data = std::move(out);
  return reply;
}

BridgeReply PipeRead(CameraModel& model, const stillbridge::RequestHeader& header) {
  auto data = model.ReadTransfer(header.outLength);
  // A read with no transfer started would wait for data that never comes; fail it instead.
  if (!data) return Failure(stillbridge::kErrorGenFailure);
  BridgeReply reply;
  reply.data = std::move(*data);
  // With 10 bytes left and 64 asked for, the reply is 10 data bytes and 54 zeros. Padding comes
  // first so that a fault acts on the full-length reply.
  reply.data.resize(header.outLength, 0);
  const PipeFault fault = model.TakePipeFault();
  switch (fault.kind) {
    case PipeFault::Kind::Truncate: reply.data.resize(std::min<std::size_t>(fault.bytes, reply.data.size())); break;
    case PipeFault::Kind::Corrupt: {
      // Seeded with the length, so reads of equal length get the same wrong bytes.
      std::mt19937 rng(header.outLength);
      for (auto& b : reply.data) b = static_cast<std::uint8_t>(rng());
      break;
    }
    case PipeFault::Kind::Disconnect: reply.sendBytes = reply.data.size() / 2; break;
    case PipeFault::Kind::None: break;
  }
  return reply;
}

}  // namespace

// There are two kinds of refusal: `drop` closes the connection when a request breaks the protocol,
// while Failure answers with an error code and leaves the session as it was.
BridgeReply HandleBridgeRequest(CameraModel& model, BridgeSession& session, const stillbridge::RequestHeader& header,
                                std::span<const std::uint8_t> input) {
  BridgeReply drop;
  drop.close = true;
  if (!stillbridge::RequestValid(header) || input.size() != header.inLength) return drop;
  const auto op = static_cast<Op>(header.op);
  if (op == Op::OpenDevice || op == Op::OpenPipe) {
    if (session.handle != BridgeSession::Handle::None) return drop;  // one handle per connection
    if (!model.StillInterfacePresent()) return Failure(stillbridge::kErrorFileNotFound);
    session.handle = op == Op::OpenDevice ? BridgeSession::Handle::Device : BridgeSession::Handle::Pipe;
    session.generation = model.PlugGeneration();
    return {};
  }
  if (session.handle == BridgeSession::Handle::None) return drop;
  // A handle opened at generation 4 stays refused after an unplug and replug, because the model is
  // then at 5. The session can't be opened again either, so the client needs a new connection.
  if (!model.StillInterfacePresent() || model.PlugGeneration() != session.generation)
    return Failure(stillbridge::kErrorDeviceNotConnected);
  if (op == Op::Control) {
    if (session.handle != BridgeSession::Handle::Device) return Failure(stillbridge::kErrorInvalidFunction);
    return Control(model, header, input);
  }
  if (session.handle != BridgeSession::Handle::Pipe) return Failure(stillbridge::kErrorInvalidFunction);
  return PipeRead(model, header);
}

}  // namespace camsim::camera
