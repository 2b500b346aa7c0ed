/*
 * Runs the loops that serve one connected socket each, until the peer goes or a check fails.
 * Bridge traffic is binary: a header and its input go to HandleBridgeRequest, and the reply is
 * written before the next request is read. Control traffic is text, cut at newlines and handed to
 * RunControlCommand. The next shot is prepared only after a reply is out, so the peer does not
 * wait for it.
 */
#include "connections.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bridge_handler.h"
#include "control_commands.h"
#include "tcp_server.h"

namespace camsim::camera {
namespace {

// Longer command lines are not commands: the connection is dropped.
constexpr std::size_t kMaxLine = 4096;

}  // namespace

void ServeBridgeConnection(CameraModel& model, int fd) {
  BridgeSession session;
  for (;;) {
    stillbridge::RequestHeader header{};
    if (!ReadFully(fd, &header, sizeof header)) return;
    // Lengths are checked before a byte of input is read or anything is allocated.
    if (!stillbridge::RequestValid(header)) return;
    std::uint8_t input[stillbridge::kMaxControlBytes];
    if (header.inLength > 0 && !ReadFully(fd, input, header.inLength)) return;
    const BridgeReply reply = HandleBridgeRequest(model, session, header, std::span(input, header.inLength));
    if (reply.close) return;
    stillbridge::ReplyHeader out{};
    std::memcpy(out.magic, stillbridge::kMagic, 4);
    out.error = reply.error;
    out.length = static_cast<std::uint32_t>(reply.data.size());
    // The header announces the full length even when less is sent: 64 bytes of data with sendBytes
    // 10 gives length 64, ten bytes, then the end of the connection.
    const std::size_t send = std::min(reply.sendBytes, reply.data.size());
    if (!WriteFully(fd, &out, sizeof out) || !WriteFully(fd, reply.data.data(), send)) return;
    if (send < reply.data.size()) return;  // the injected disconnect
    if (header.op == static_cast<std::uint8_t>(stillbridge::Op::Control) && header.code == stillbridge::kIoctlTakePicture)
      model.PrepareShotSoon();
  }
}

void ServeControlConnection(CameraModel& model, int fd, const std::function<void()>& quit) {
  std::string pending;
  char buffer[1024];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    // One recv may hold several commands or part of one: "count\nadd 2\npl" runs two and keeps
    // "pl" for the next read.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      const ControlOutcome outcome = RunControlCommand(model, line);
      const std::string reply = outcome.reply + "\n";
      if (!WriteFully(fd, reply.data(), reply.size())) return;
      if (outcome.quit) {
        quit();
        return;
      }
      model.PrepareShotSoon();  // after an add, the next shot is ready again
    }
    // Measures just the unfinished tail, as whole lines are already taken out.
    if (pending.size() > kMaxLine) return;
  }
}

}  // namespace camsim::camera
