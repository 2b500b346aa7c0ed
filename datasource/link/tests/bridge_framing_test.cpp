// The bridge client against a scripted loopback server that breaks the framing in every way a
// broken or hostile peer could: replies longer than asked, wrong magic, replies in tiny pieces,
// connections dropped inside a header. Nothing may land past the caller's buffer.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "link_protocol.h"
#include "link_settings.h"
#include "picture_holder.h"
#include "still_bridge.h"
#include "still_channel.h"

namespace {

using stillbridge::Op;
using stillbridge::ReplyHeader;
using stillbridge::RequestHeader;

// What the server sends for one request: a header with any fields, a payload, how it is cut
// into sends, and whether the connection drops after `dropAfter` bytes.
struct Answer {
  // The cases below fill this struct by position, so the order of the fields must not change.
  std::uint32_t error = 0;
  std::uint32_t length = 0xFFFFFFFF;  // default: the payload's size
  std::vector<std::uint8_t> payload;
  bool badMagic = false;
  std::size_t piece = 0;              // 0: one send
  // Counted from the first byte of the header. With 5 here and pieces of 3, the server sends 3
  // bytes, then 2, then closes.
  std::size_t dropAfter = SIZE_MAX;
};

using Script = std::function<Answer(const RequestHeader&, const std::vector<std::uint8_t>& input)>;

// TCP may deliver a message in parts, so this loops until `n` bytes are in. A closed connection
// (0) and an error (negative) both give false, which makes Serve go on to the next client.
bool ReceiveAll(SOCKET s, void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const int r = recv(s, b, static_cast<int>(n), 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Serves one connection at a time on its own thread, accepting again after each close because the
// channel connects anew for every request. The environment variable it sets is process-wide, so
// only one instance may live at a time. A client socket must be closed before the destructor runs,
// or Serve stays in recv and the join never returns.
class FakeBridge {
 public:
  explicit FakeBridge(Script script) : script_(std::move(script)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname then reports. The socket already
    // listens before the variable is set, so a client can connect even if the thread has not
    // reached accept yet.
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    int size = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", address.c_str());
  }
  ~FakeBridge() {
    SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", nullptr);
    closesocket(listener_);  // ends accept()
    // The thread uses the members, and the script may refer to the test's locals; both must
    // outlive it.
    thread_.join();
  }
  // Every request seen, in order.
  std::vector<RequestHeader> Requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      for (;;) {
        RequestHeader h{};
        if (!ReceiveAll(c, &h, sizeof h)) break;
        // Keeps a length taken from the wire from sizing the allocation; the control requests of
        // these tests carry at most 8 bytes.
        std::vector<std::uint8_t> input(h.inLength <= 64 ? h.inLength : 0);
        if (!input.empty() && !ReceiveAll(c, input.data(), input.size())) break;
        {
          std::lock_guard guard(lock_);
          // Recorded before the answer goes out, so a client that has its reply finds the request
          // in the list.
          requests_.push_back(h);
        }
        if (!Send(c, script_(h, input))) break;
      }
      closesocket(c);
    }
  }
  static bool Send(SOCKET c, const Answer& a) {
    ReplyHeader r{};
    std::memcpy(r.magic, stillbridge::kMagic, 4);
    if (a.badMagic) r.magic[0] = 'X';
    r.error = a.error;
    // 0xFFFFFFFF is the marker for "use the payload's size" and cannot be sent itself, which is
    // why the huge length below is one less.
    r.length = a.length != 0xFFFFFFFF ? a.length : static_cast<std::uint32_t>(a.payload.size());
    std::vector<std::uint8_t> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);
    bytes.insert(bytes.end(), a.payload.begin(), a.payload.end());
    const std::size_t total = std::min(bytes.size(), a.dropAfter);
    const std::size_t piece = a.piece ? a.piece : total;
    for (std::size_t at = 0; at < total; at += piece) {
      const int n = static_cast<int>(std::min(piece, total - at));
      if (send(c, reinterpret_cast<const char*>(bytes.data() + at), n, 0) != n) return false;
    }
    // A reply cut by dropAfter counts as failed even though its sends succeeded; that false is
    // what makes Serve close the connection.
    return total == bytes.size();
  }

  Script script_;
  std::mutex lock_;
  std::vector<RequestHeader> requests_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

// Opens succeed; Control requests get `control`.
Script Controls(std::function<Answer(const RequestHeader&)> control) {
  return [control](const RequestHeader& h, const std::vector<std::uint8_t>&) {
    // A default Answer has error 0 and no payload, so the open succeeds with clean framing and
    // only the later reply is broken.
    if (h.op == static_cast<std::uint8_t>(Op::OpenDevice) || h.op == static_cast<std::uint8_t>(Op::OpenPipe)) {
      return Answer{};
    }
    return control(h);
  };
}

// A reply buffer with guard bytes on both sides.
struct Guarded {
  std::uint8_t bytes[32];
  Guarded() { std::memset(bytes, 0xA5, sizeof bytes); }
  std::uint8_t* Buffer() { return bytes + 8; }
  // `size` is what the client was allowed to write. For 6, bytes 0 to 7 and 14 to 31 must still
  // hold 0xA5.
  bool GuardsIntact(std::uint32_t size) const {
    for (std::uint32_t i = 0; i < sizeof bytes; ++i) {
      if ((i < 8 || i >= 8 + size) && bytes[i] != 0xA5) return false;
    }
    return true;
  }
};

TEST(BridgeClient, ControlRepliesThatBreakTheFramingAreRefused) {
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
  } cases[] = {
      {"exact", {0, 0xFFFFFFFF, {0, 1, 2, 3, 4, 5}}, true},
      {"byte by byte", {0, 0xFFFFFFFF, {0, 1, 2, 3, 4, 5}, false, 1}, true},
      {"shorter than asked", {0, 0xFFFFFFFF, {0, 1}}, true},
      {"longer than asked", {0, 0xFFFFFFFF, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, false},
      {"length field huge", {0, 0xFFFFFFFF - 1, {0, 1, 2, 3, 4, 5}}, false},
      {"wrong magic", {0, 0xFFFFFFFF, {0, 1, 2, 3, 4, 5}, true}, false},
      {"dropped inside the header", {0, 0xFFFFFFFF, {0, 1, 2, 3, 4, 5}, false, 3, 5}, false},
      {"dropped inside the payload", {0, 0xFFFFFFFF, {0, 1, 2, 3, 4, 5}, false, 0, 14}, false},
      {"device error", {stillbridge::kErrorGenFailure, 0xFFFFFFFF, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so a connection broken by one case cannot disturb the next.
    FakeBridge bridge(Controls([&](const RequestHeader&) { return c.answer; }));
    DWORD error = 0;
    const BridgeSocket s = BridgeOpen(Op::OpenDevice, error);
    ASSERT_NE(s, kNoBridgeSocket);
    Guarded g;
    // Starts at a value no case returns, so an accepted reply that leaves the count unset is
    // noticed.
    std::uint32_t got = 99;
    EXPECT_EQ(BridgeControl(s, kIoctlReadyCheck, g.Buffer(), 6, got, error), c.ok);
    BridgeClose(s);
    EXPECT_TRUE(g.GuardsIntact(6));
    if (c.ok) {
      // A short reply is accepted with its own length: two bytes for six asked give 2. The count
      // after a refusal is left open.
      EXPECT_EQ(got, c.answer.payload.size());
    }
  }
}

TEST(BridgeClient, PipeReplyLongerThanAskedIsRefusedUnwritten) {
  FakeBridge bridge([](const RequestHeader& h, const std::vector<std::uint8_t>&) {
    if (h.op != static_cast<std::uint8_t>(Op::PipeRead)) return Answer{};
    // Here the length field is honest and only the amount is wrong: 24 bytes for the 16 asked.
    return Answer{0, 0xFFFFFFFF, std::vector<std::uint8_t>(h.outLength + 8, 0x77)};
  });
  DWORD error = 0;
  const BridgeSocket s = BridgeOpen(Op::OpenPipe, error);
  ASSERT_NE(s, kNoBridgeSocket);
  Guarded g;
  std::uint32_t got = 0;
  EXPECT_FALSE(BridgePipeRead(s, g.Buffer(), 16, got, error));
  BridgeClose(s);
  EXPECT_TRUE(g.GuardsIntact(16));
  // The guards alone would miss a client that fills the 16 bytes and then refuses, so the buffer
  // itself must be free of the payload's 0x77 too.
  for (int i = 0; i < 16; ++i) EXPECT_NE(g.Buffer()[i], 0x77);
}

// The picture's size from the information reply, rounded; a short status reply is no status.
TEST(BridgeClient, PictureReadsAskForTheRoundedSize) {
  struct Case {
    std::uint32_t size;
    std::uint32_t asked;
  } cases[] = {{1000, 1024}, {1024, 1024}, {65, 128}};
  // Default settings, so that nothing set by another test in this process changes how the picture
  // is read.
  TheLinkSettings() = LinkSettings{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FakeBridge bridge([&](const RequestHeader& h, const std::vector<std::uint8_t>& in) {
      if (h.op == static_cast<std::uint8_t>(Op::PipeRead)) return Answer{0, 0xFFFFFFFF, std::vector<std::uint8_t>(h.outLength, 0)};
      if (h.op != static_cast<std::uint8_t>(Op::Control)) return Answer{};
      // Zeros put the "done" status in byte 0, which lets the start of transfer pass.
      if (in.empty() || in[0] != kVendorPictureInfo) return Answer{0, 0xFFFFFFFF, std::vector<std::uint8_t>(h.outLength, 0)};
      const std::uint32_t s = c.size;
      // Status, then the size with its low byte first, then the format byte: 1000 goes out as 0xE8
      // 0x03 0 0. The format byte must be one the channel accepts, or it would stop before the
      // pipe read.
      return Answer{0, 0xFFFFFFFF, {0, std::uint8_t(s), std::uint8_t(s >> 8), std::uint8_t(s >> 16), std::uint8_t(s >> 24), 0x60}};
    });
    // Zero data decodes to nothing: the decoder's rejection, after a full read.
    EXPECT_EQ(UsbReadPicture(4), kLinkTransmission);
    const std::vector<RequestHeader> requests = bridge.Requests();
    ASSERT_FALSE(requests.empty());
    // The pipe read has to be the last request, and its length shows the rounding: 65 announced
    // bytes ask for 128.
    EXPECT_EQ(requests.back().op, static_cast<std::uint8_t>(Op::PipeRead));
    EXPECT_EQ(requests.back().outLength, c.asked);
  }
}

TEST(BridgeClient, StatusRepliesTooShortToCarryAStatusFail) {
  struct Case {
    const char* name;
    std::function<LinkResult()> call;
    // One byte less than each call needs, such as 5 of the 6 for the picture information. The
    // bytes are zeros, which would pass as "done" if the length were ignored.
    std::size_t replyBytes;
  } cases[] = {
      {"ready check", [] { return UsbReadyCheck(); }, 0},
      {"take picture", [] { return UsbTakePicture(); }, 1},
      {"count", [] { int n = 0; return UsbPictureCount(&n); }, 1},
      {"mirror", [] { return UsbReadMirrorFlag(); }, 0},
      {"picture information", [] { return UsbReadPicture(0); }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge(Controls([&](const RequestHeader&) { return Answer{0, 0xFFFFFFFF, std::vector<std::uint8_t>(c.replyBytes, 0)}; }));
    EXPECT_EQ(c.call(), kLinkTransmission);
  }
}

// A status request longer than the channel's requests is refused before anything is copied or
// sent, though the device would answer it in full with "done".
TEST(BridgeClient, StatusRequestsLongerThanTheChannelsAreRefusedUnsent) {
  struct Case {
    // Sizes on both sides of the limit, 8 accepted and 9 refused, plus 16; all fit the 24 bytes
    // from Buffer() to the end of the guarded array.
    std::uint32_t size;
    LinkResult result;
  } cases[] = {{kStillStatusRequestBytes, kLinkOk}, {kStillStatusRequestBytes + 1, kLinkTransmission}, {16, kLinkTransmission}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FakeBridge bridge(Controls([](const RequestHeader& h) { return Answer{0, 0xFFFFFFFF, std::vector<std::uint8_t>(h.outLength, 0)}; }));
    Guarded g;
    // Differs from the guard value, so the request's bytes cannot be mistaken for intact guards.
    std::memset(g.Buffer(), 0x11, c.size);
    EXPECT_EQ(StatusRequest(kIoctlVendorRequest, g.Buffer(), c.size, 1), c.result);
    EXPECT_TRUE(g.GuardsIntact(c.size));
    const std::vector<RequestHeader> requests = bridge.Requests();
    const bool asked = std::any_of(requests.begin(), requests.end(),
                                   [](const RequestHeader& h) { return h.op == static_cast<std::uint8_t>(Op::Control); });
    // The result alone could also come from a bad reply; the server's list shows whether a control
    // request was sent at all.
    EXPECT_EQ(asked, c.result == kLinkOk);
  }
}

}  // namespace
