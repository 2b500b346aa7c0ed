// Winsock before windows.h, or the old winsock.h comes in with it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "still_bridge.h"

#include <cstring>

#include "link_protocol.h"

namespace {

// This variable both selects the bridge and holds its address.
constexpr char kVariable[] = "PICTORA_STILL_BRIDGE";

bool StartWinsock() {
  // Runs once per process and keeps its result, so a failed start is not tried again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

bool SendAll(SOCKET s, const void* bytes, std::uint32_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    // send may accept fewer bytes than offered, so the pointer and count advance by what was
    // taken. A count of 0 succeeds without a call.
    const int n = send(s, p, static_cast<int>(count), 0);
    if (n <= 0) return false;
    p += n;
    count -= static_cast<std::uint32_t>(n);
  }
  return true;
}

// Short reads are normal on a stream; a closed or failed connection is not.
bool ReceiveAll(SOCKET s, void* bytes, std::uint32_t count) {
  char* p = static_cast<char*>(bytes);
  while (count > 0) {
    const int n = recv(s, p, static_cast<int>(count), 0);
    if (n <= 0) return false;
    p += n;
    count -= static_cast<std::uint32_t>(n);
  }
  return true;
}

// One request and its reply. The payload lands in `out` (at most `asked` bytes); a reply that
// claims more than was asked, or carries the wrong magic, is a broken device.
bool Exchange(SOCKET s, const stillbridge::RequestHeader& request, const std::uint8_t* in, std::uint8_t* out,
              std::uint32_t asked, std::uint32_t& got, DWORD& error) {
  got = 0;
  // The header goes out as its raw bytes, so the struct's layout is the wire format. `in` may be
  // null when inLength is 0.
  if (!SendAll(s, &request, sizeof request) || (request.inLength > 0 && !SendAll(s, in, request.inLength))) {
    error = ERROR_GEN_FAILURE;
    return false;
  }
  stillbridge::ReplyHeader reply{};
  // The length is checked before any payload is read, since `out` has room for no more than
  // `asked` bytes.
  if (!ReceiveAll(s, &reply, sizeof reply) || !BridgeReplyAcceptable(reply, asked)) {
    error = ERROR_GEN_FAILURE;
    return false;
  }
  // The payload is read even when the reply carries an error code; left in the stream, it would be
  // taken for the next reply's header.
  if (reply.length > 0 && !ReceiveAll(s, out, reply.length)) {
    error = ERROR_GEN_FAILURE;
    return false;
  }
  got = reply.length;
  // From here on the error is the device's own code; the failures above report ERROR_GEN_FAILURE
  // for the connection. `got` is valid in both cases.
  error = reply.error;
  return reply.error == 0;
}

SOCKET ConnectBridge(DWORD& error) {
  // Every early return below reports this code, as if the device were absent. It also remains set
  // after a successful connect, until BridgeOpen's exchange overwrites it.
  error = ERROR_FILE_NOT_FOUND;
  char text[256];
  const DWORD n = GetEnvironmentVariableA(kVariable, text, sizeof text);
  // 0 means unset or empty. For a value that does not fit, the call returns the size needed, which
  // the second test catches.
  if (n == 0 || n >= sizeof text) return INVALID_SOCKET;
  char host[200];
  std::uint16_t port = 0;
  // Winsock must be running before getaddrinfo, and is not started for an address that does not
  // parse.
  if (!ParseBridgeAddress(text, host, sizeof host, port) || !StartWinsock()) return INVALID_SOCKET;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return INVALID_SOCKET;
  sockaddr_in address{};
  bool loopback = false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof address) continue;
    std::memcpy(&address, a->ai_addr, sizeof address);
    if (IsLoopbackIPv4(ntohl(address.sin_addr.s_addr))) {
      loopback = true;
      break;
    }
  }
  freeaddrinfo(found);
  if (!loopback) return INVALID_SOCKET;  // a test bridge: never leaves this machine
  // Set after the loop because the memcpy there overwrites the whole address, port included.
  address.sin_port = htons(port);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  // A request's header and payload are separate small sends; without this the second could be held
  // back until the first is acknowledged.
  BOOL noDelay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  // A peer that stops answering fails the request instead of freezing the caller's window.
  DWORD timeoutMs = 10000;
  // The limit applies to each recv or send call, so a long payload arriving in pieces may take
  // more than 10 s in total.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
  return s;
}

}  // namespace

bool StillBridgeSelected() {
  char text[8];
  // Eight bytes are enough to test for presence: a longer value returns the size it needs, which
  // is also above 0. An empty value counts as not selected.
  return GetEnvironmentVariableA(kVariable, text, sizeof text) > 0;
}

// Each open makes its own connection, and its first request tells the bridge which operation it is
// for. Nothing is sent or asked beyond the headers, hence the null buffers. The caller ends it
// with BridgeClose.
BridgeSocket BridgeOpen(stillbridge::Op op, DWORD& error) {
  const SOCKET s = ConnectBridge(error);
  if (s == INVALID_SOCKET) return kNoBridgeSocket;
  std::uint32_t got = 0;
  if (!Exchange(s, MakeBridgeRequest(op, 0, 0, 0), nullptr, nullptr, 0, got, error)) {
    closesocket(s);
    return kNoBridgeSocket;
  }
  return static_cast<BridgeSocket>(s);
}

void BridgeClose(BridgeSocket socket) {
  if (socket != kNoBridgeSocket) closesocket(static_cast<SOCKET>(socket));
}

bool BridgeControl(BridgeSocket socket, std::uint32_t code, std::uint8_t* buffer, std::uint32_t size,
                   std::uint32_t& got, DWORD& error) {
  got = 0;
  if (size > stillbridge::kMaxControlBytes) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  // The reply is gathered apart from `buffer`, which holds the request's input. On failure the
  // caller's bytes are therefore unchanged.
  std::uint8_t reply[stillbridge::kMaxControlBytes];
  if (!Exchange(static_cast<SOCKET>(socket), MakeBridgeRequest(stillbridge::Op::Control, code, size, size), buffer,
                reply, size, got, error)) {
    return false;
  }
  // `got` is at most `size`; bytes of `buffer` after it keep what the caller sent.
  std::memcpy(buffer, reply, got);
  return true;
}

bool BridgePipeRead(BridgeSocket socket, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& got, DWORD& error) {
  // Refused before anything is sent, so the connection stays in step and can take another request.
  if (size > stillbridge::kMaxPipeReadBytes) {
    error = ERROR_INVALID_PARAMETER;
    got = 0;
    return false;
  }
  // Unlike BridgeControl this receives straight into `buffer`, so a connection lost midway can
  // leave part of the data there with `got` at 0.
  return Exchange(static_cast<SOCKET>(socket), MakeBridgeRequest(stillbridge::Op::PipeRead, 0, 0, size), nullptr,
                  buffer, size, got, error);
}
