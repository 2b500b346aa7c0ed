// The still-image driver's requests as the bridge carries them: each control code and vendor
// request, the faults the control channel arms, the pipe, and requests that must be refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "bridge_handler.h"
#include "camera_fixture.h"
#include "connections.h"
#include "tcp_server.h"

namespace camsim::camera {
namespace {

using Bytes = std::vector<std::uint8_t>;
using stillbridge::Op;

// The lengths are set apart from any data, so a test can announce a length that disagrees with the
// bytes it passes.
stillbridge::RequestHeader Header(Op op, std::uint32_t code, std::uint32_t inLength, std::uint32_t outLength) {
  stillbridge::RequestHeader h{};
  std::memcpy(h.magic, stillbridge::kMagic, 4);
  h.op = static_cast<std::uint8_t>(op);
  h.code = code;
  h.inLength = inLength;
  h.outLength = outLength;
  return h;
}

// The vendor request header: request, value, index, length, in the 8-byte form.
Bytes Vendor(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint16_t length = 6) {
  // The 16-bit fields go low byte first: a value of 0x0102 is sent as 02 01 in bytes 1 and 2.
  return {request, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8), 0};
}

// Each test starts with three pictures in a camera that has room for five, and with one session
// opened as the device. Requests go straight to HandleBridgeRequest, without a socket. Sessions of
// a test share the one model, which is how a transfer started through the device session can be
// read through a pipe session.
class BridgeTest : public ::testing::Test {
 protected:
  // The open has to come first, as a control request on an unopened session is answered by closing
  // the connection. A failed ASSERT here also keeps the test body from running.
  void SetUp() override { ASSERT_EQ(Open(device_, Op::OpenDevice).error, 0U); }

  BridgeReply Open(BridgeSession& session, Op op) {
    return HandleBridgeRequest(*model_, session, Header(op, 0, 0, 0), {});
  }
  // The announced input length is taken from the data itself, so the two agree; tests of a
  // mismatch build their own header.
  BridgeReply Control(std::uint32_t code, const Bytes& in, std::uint32_t out) {
    return HandleBridgeRequest(*model_, device_, Header(Op::Control, code, static_cast<std::uint32_t>(in.size()), out), in);
  }
  // Byte 0 of a status reply, or -1 when the request itself failed.
  int Status(std::uint32_t code, const Bytes& in, std::uint32_t out) {
    const BridgeReply r = Control(code, in, out);
    // A status byte is 0 to 255, so -1 cannot be mistaken for one.
    return r.error == 0 && !r.data.empty() ? r.data[0] : -1;
  }
  // The picture number travels in the value field; the index field stays 0.
  BridgeReply Info(int index) { return Control(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorPictureInfo, static_cast<std::uint16_t>(index), 0), 8); }
  BridgeReply PipeRead(BridgeSession& pipe, std::uint32_t size) {
    return HandleBridgeRequest(*model_, pipe, Header(Op::PipeRead, 0, 0, size), {});
  }

  std::unique_ptr<CameraModel> model_ = test::MakeCamera(3, 5);
  BridgeSession device_;
};

TEST_F(BridgeTest, CountIsLittleEndianAndFillsTheBuffer) {
  const BridgeReply r = Control(stillbridge::kIoctlPictureCount, {0, 0}, 2);
  EXPECT_EQ(r.error, 0U);
  EXPECT_EQ(r.data, (Bytes{3, 0}));
  // The reply fills the six bytes asked for, with zeros after the two of the count. The empty
  // input shows that the count does not depend on the input bytes.
  EXPECT_EQ(Control(stillbridge::kIoctlPictureCount, {}, 6).data, (Bytes{3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Control(stillbridge::kIoctlPictureCount, {}, 1).error, stillbridge::kErrorGenFailure);  // no room for it
}

TEST_F(BridgeTest, PictureInformationOfEachPicture) {
  model_ = test::MakeCamera(3, 5, true);
  for (int index = 0; index < 3; ++index) {
    const auto picture = model_->Picture(index);
    ASSERT_TRUE(picture);
    const BridgeReply r = Info(index);
    ASSERT_EQ(r.error, 0U);
    ASSERT_EQ(r.data.size(), 8U);
    EXPECT_EQ(r.data[0], 0);
    // Bytes 1 to 4 hold the size, low byte first: 40 1F 00 00 is 0x1F40, or 8000. The top byte is
    // made unsigned before its shift, so it cannot run into the sign bit of an int.
    const std::uint32_t size = r.data[1] | r.data[2] << 8 | r.data[3] << 16 | static_cast<std::uint32_t>(r.data[4]) << 24;
    EXPECT_EQ(size, picture->transport.size());
    // The shutter alternates VGA (size code 0) and QVGA (3), quality 2, 4:2:0.
    EXPECT_EQ(r.data[5], index % 2 == 0 ? 0x08 : 0x68) << index;
    EXPECT_EQ(picture->transport.size() % 8, 0U);
  }
  // The index is little-endian: 02 00 is picture 2, 00 02 is picture 512.
  EXPECT_EQ(Status(stillbridge::kIoctlVendorRequest, {1, 2, 0, 0, 0, 6, 0, 0}, 8), 0);
  EXPECT_EQ(Status(stillbridge::kIoctlVendorRequest, {1, 0, 2, 0, 0, 6, 0, 0}, 8), kStatusFailed);
  // The three pictures are numbered 0 to 2, so 3 is the first to fail. That failure is a status
  // inside a successful reply, whereas the five-byte buffer below makes the request itself fail.
  EXPECT_EQ(Info(3).data[0], kStatusFailed);
  EXPECT_EQ(Control(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorPictureInfo, 0, 0), 5).error, stillbridge::kErrorGenFailure);
}

TEST_F(BridgeTest, InformationOverridesApplyOnce) {
  model_->SetSizeField(0xFFFFFFFFu);
  model_->SetInfoByte(0xA0);
  Bytes r = Info(0).data;
  // The forced size fills bytes 1 to 4 and the forced information byte is byte 5; the status and
  // the last two bytes stay 0.
  EXPECT_EQ(r, (Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xA0, 0, 0}));
  r = Info(0).data;
  EXPECT_EQ(r[5], model_->Picture(0)->information);
  // Byte 4 is left out of the sum, which is enough for pictures below 16 MiB.
  EXPECT_EQ(r[1] | r[2] << 8 | r[3] << 16, static_cast<int>(model_->Picture(0)->transport.size()));
}

TEST_F(BridgeTest, TakePictureUntilTheMemoryIsFull) {
  // Byte 0 has to be 1 for a picture to be taken. Starting from three pictures with room for five,
  // two requests succeed and the third finds the memory full.
  const Bytes take = {1, 0, 0, 0, 0, 0};
  EXPECT_EQ(Control(stillbridge::kIoctlTakePicture, take, 6).data, (Bytes{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Control(stillbridge::kIoctlTakePicture, take, 6).data, (Bytes{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(model_->Count(), 5);
  const Bytes full = Control(stillbridge::kIoctlTakePicture, take, 6).data;
  // Byte 0 says that the request failed and byte 1 says why: 1 means a full memory.
  EXPECT_EQ(full[0], kStatusFailed);
  EXPECT_EQ(full[1], 1);
  EXPECT_EQ(model_->Count(), 5);
  // The fault reports full with room to spare.
  model_->EraseAll();
  model_->SetFullFault(true);
  EXPECT_EQ(Control(stillbridge::kIoctlTakePicture, take, 6).data[1], 1);
  EXPECT_EQ(model_->Count(), 0);
  // Cleared first, so that the failure below comes from the wrong byte 0 and not from the fault.
  model_->SetFullFault(false);
  EXPECT_EQ(Control(stillbridge::kIoctlTakePicture, {0, 0, 0, 0, 0, 0}, 6).error, stillbridge::kErrorGenFailure);  // byte 0 not 1
  EXPECT_EQ(model_->Count(), 0);
}

TEST_F(BridgeTest, BusyAndForcedStatusesHoldTheRequestBack) {
  // Two requests are answered with 1, whatever their kind: the ready check uses up the first and
  // the shot the second. The third request finds the camera ready and gets 0.
  model_->SetBusy(2);
  EXPECT_EQ(Status(stillbridge::kIoctlReadyCheck, Bytes(6), 6), 1);
  EXPECT_EQ(Status(stillbridge::kIoctlTakePicture, {1, 0, 0, 0, 0, 0}, 6), 1);
  EXPECT_EQ(model_->Count(), 3);  // a busy camera did not take it
  EXPECT_EQ(Status(stillbridge::kIoctlReadyCheck, Bytes(6), 6), 0);

  struct Case {
    const char* what;
    std::uint32_t code;
    Bytes input;
  };
  const Case cases[] = {
      {"ready", stillbridge::kIoctlReadyCheck, Bytes(6)},
      {"take", stillbridge::kIoctlTakePicture, {1, 0, 0, 0, 0, 0}},
      {"erase last", stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorErase, 0xFFFF, 1)},
      {"erase all", stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorErase, 0, 0xFFFF)},
      {"information", stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorPictureInfo, 0, 0)},
      {"start", stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorStartTransfer, 0, 0)},
  };
  // Every case arms status 7 for one reply. The count has to stay at 3 throughout, which shows
  // that the shot and both erasures were held back and not merely answered with another status.
  for (const Case& c : cases) {
    model_->SetStatusOverride(7, 1);
    EXPECT_EQ(Status(c.code, c.input, 8), 7) << c.what;
    EXPECT_EQ(model_->Count(), 3) << c.what;
  }
  // The mirror flag's reply is not a status: an armed status stays for the next one.
  model_->SetStatusOverride(9, 1);
  EXPECT_EQ(Status(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorMirrorFlag, 1, 0, 2), 7), 0);
  EXPECT_EQ(Status(stillbridge::kIoctlReadyCheck, Bytes(6), 6), 9);
  // A forced status 0 lets the request through.
  model_->SetStatusOverride(0, 1);
  EXPECT_EQ(Status(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorErase, 0xFFFF, 1), 7), 0);
  EXPECT_EQ(model_->Count(), 2);
}

TEST_F(BridgeTest, EraseAndMirrorFlag) {
  // Value 0xFFFF with index 1 erases the last picture, and value 0 with index 0xFFFF erases all of
  // them. Other pairs, such as 1 and 1 below, get a failed status and erase nothing.
  EXPECT_EQ(Status(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorErase, 0xFFFF, 1), 7), 0);
  EXPECT_EQ(model_->Count(), 2);
  EXPECT_EQ(Status(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorErase, 1, 1), 7), kStatusFailed);  // neither form
  EXPECT_EQ(Status(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorErase, 0, 0xFFFF), 7), 0);
  EXPECT_EQ(model_->Count(), 0);
  EXPECT_EQ(Status(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorErase, 0xFFFF, 1), 7), 0);  // nothing left is no failure
  EXPECT_EQ(model_->Count(), 0);

  model_ = test::MakeCamera(1);
  // The session is reset before it is opened on the new camera, since a second open on an open
  // session asks for the connection to be closed.
  ASSERT_EQ(Open(device_ = {}, Op::OpenDevice).error, 0U);
  // A copy from before the flag changes, to compare with the stored picture afterwards.
  const Bytes plain = model_->Picture(0)->transport;
  EXPECT_EQ(Control(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorMirrorFlag, 1, 0, 2), 7).data, (Bytes{0, 0, 0, 0, 0, 0, 0}));
  model_->SetMirror(true);
  EXPECT_EQ(Control(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorMirrorFlag, 1, 0, 2), 7).data[0], 1);
  // Stored pictures follow the flag, so a decoder told about it shows them upright.
  EXPECT_TRUE(model_->Picture(0)->mirror);
  EXPECT_NE(model_->Picture(0)->transport, plain);
}

TEST_F(BridgeTest, FailuresCountersAndLastInput) {
  model_->ResetCounters();
  // The next two control requests fail whatever their code, here a ready check and a picture
  // count; the repeated count then succeeds.
  model_->SetFailIoctl(2);
  EXPECT_EQ(Control(stillbridge::kIoctlReadyCheck, Bytes(6), 6).error, stillbridge::kErrorGenFailure);
  EXPECT_EQ(Control(stillbridge::kIoctlPictureCount, Bytes(2), 2).error, stillbridge::kErrorGenFailure);
  EXPECT_EQ(Control(stillbridge::kIoctlPictureCount, Bytes(2), 2).error, 0U);
  // An unknown control code is an invalid function, while an unknown vendor request under a known
  // code, as in the next check, is a general failure.
  EXPECT_EQ(Control(0x220014, Bytes(2), 2).error, stillbridge::kErrorInvalidFunction);
  EXPECT_EQ(Control(stillbridge::kIoctlVendorRequest, Vendor(9, 0, 0), 8).error, stillbridge::kErrorGenFailure);
  EXPECT_EQ(Control(stillbridge::kIoctlVendorRequest, {1, 0, 0}, 8).error, stillbridge::kErrorGenFailure);  // header cut short
  // Refused requests count too: two injected failures, one success, an unknown code, an unknown
  // vendor request and a short header make six.
  EXPECT_EQ(model_->ControlRequests(), 6U);
  Info(300);
  // Picture 300 is 0x012C, so its request is 01, then 2C 01 for the value, 00 00 for the index, 06
  // 00 for the length and a final 00. The input is kept even though no such picture exists.
  EXPECT_EQ(HexBytes(model_->LastControlInput()), "012c010000060000");
  model_->ResetCounters();
  EXPECT_EQ(model_->ControlRequests(), 0U);
}

TEST_F(BridgeTest, PipeReadsThePictureStarted) {
  BridgeSession pipe;
  ASSERT_EQ(Open(pipe, Op::OpenPipe).error, 0U);
  EXPECT_EQ(PipeRead(pipe, 64).error, stillbridge::kErrorGenFailure);  // nothing started
  for (int index : {2, 1}) {
    const Bytes transport = model_->Picture(index)->transport;
    // Rounds up to a multiple of 64: 1000 bytes give 1063 / 64 = 16 blocks, or 1024.
    const auto rounded = static_cast<std::uint32_t>((transport.size() + 63) / 64 * 64);
    // The transfer is started through the device session and read through the pipe session; the
    // model carries it from one to the other.
    ASSERT_EQ(Status(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorStartTransfer, static_cast<std::uint16_t>(index), 0), 8), 0);
    // Asks for 1000 bytes more than the rounded size, and the reply still has the full length
    // asked for, with zeros after the picture.
    const BridgeReply r = PipeRead(pipe, rounded + 1000);
    ASSERT_EQ(r.error, 0U);
    ASSERT_EQ(r.data.size(), rounded + 1000);
    EXPECT_TRUE(std::equal(transport.begin(), transport.end(), r.data.begin()));
    EXPECT_TRUE(std::all_of(r.data.begin() + static_cast<std::ptrdiff_t>(transport.size()), r.data.end(),
                            [](std::uint8_t b) { return b == 0; }));
    // SIZE_MAX sets no limit on sending, so the whole reply goes out.
    EXPECT_EQ(r.sendBytes, SIZE_MAX);
    EXPECT_EQ(PipeRead(pipe, 64).error, stillbridge::kErrorGenFailure);  // the transfer is over
  }
  EXPECT_EQ(Status(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorStartTransfer, 3, 0), 8), kStatusFailed);
  // A read in parts goes on where the last one ended.
  const Bytes transport = model_->Picture(0)->transport;
  Status(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorStartTransfer, 0, 0), 8);
  Bytes joined = PipeRead(pipe, 1000).data;
  // The two reads together ask for exactly the transport's length, so no padding gets into the
  // joined bytes. The subtraction relies on a picture of more than 1000 bytes.
  const Bytes rest = PipeRead(pipe, static_cast<std::uint32_t>(transport.size() - 1000)).data;
  joined.insert(joined.end(), rest.begin(), rest.end());
  EXPECT_EQ(joined, transport);
  // Each handle does its own job only.
  EXPECT_EQ(HandleBridgeRequest(*model_, pipe, Header(Op::Control, stillbridge::kIoctlReadyCheck, 0, 6), {}).error,
            stillbridge::kErrorInvalidFunction);
  EXPECT_EQ(PipeRead(device_, 64).error, stillbridge::kErrorInvalidFunction);
}

TEST_F(BridgeTest, PipeFaults) {
  BridgeSession pipe;
  ASSERT_EQ(Open(pipe, Op::OpenPipe).error, 0U);
  const Bytes transport = model_->Picture(0)->transport;
  const auto size = static_cast<std::uint32_t>((transport.size() + 63) / 64 * 64);
  // Every read gets a transfer of its own, because a finished one leaves the pipe with nothing to
  // read.
  auto read = [&](PipeFault fault) {
    Status(stillbridge::kIoctlVendorRequest, Vendor(stillbridge::kVendorStartTransfer, 0, 0), 8);
    model_->SetPipeFault(fault);
    return PipeRead(pipe, size);
  };
  // A truncated reply is really shorter: 100 bytes come back without the zero padding of a normal
  // read.
  EXPECT_EQ(read({PipeFault::Kind::Truncate, 100}).data, Bytes(transport.begin(), transport.begin() + 100));
  EXPECT_EQ(read({PipeFault::Kind::Truncate, size + 64}).data.size(), size);  // never more than asked
  const BridgeReply corrupt = read({PipeFault::Kind::Corrupt, 0});
  EXPECT_EQ(corrupt.data.size(), size);
  // Corruption keeps the length, so only a comparison of the contents reveals it.
  EXPECT_FALSE(std::equal(transport.begin(), transport.end(), corrupt.data.begin()));
  const BridgeReply cut = read({PipeFault::Kind::Disconnect, 0});
  // The reply still holds all its data for a disconnect; sendBytes alone tells the socket side to
  // stop early.
  EXPECT_EQ(cut.data.size(), size);
  EXPECT_LT(cut.sendBytes, size);
  EXPECT_GT(cut.sendBytes, 0U);
  // Each fault is used once.
  const BridgeReply plain = read({});
  EXPECT_TRUE(std::equal(transport.begin(), transport.end(), plain.data.begin()));
  EXPECT_EQ(plain.sendBytes, SIZE_MAX);
}

TEST_F(BridgeTest, UnpluggedHandlesStayDead) {
  std::vector<std::pair<bool, CameraMode>> changes;
  // The callback writes to a local vector, so it has to be removed before the test ends: the model
  // belongs to the fixture and outlives the vector.
  const int listener = model_->AddConnectionListener([&](bool plugged, CameraMode mode) { changes.emplace_back(plugged, mode); });
  model_->SetPlugged(false);
  BridgeSession fresh;
  EXPECT_EQ(Open(fresh, Op::OpenDevice).error, stillbridge::kErrorFileNotFound);
  EXPECT_EQ(Open(fresh, Op::OpenPipe).error, stillbridge::kErrorFileNotFound);
  // A session opened before the unplugging reports a device no longer connected, while a new open
  // finds no device at all. Plugging the camera back in does not revive the old session.
  EXPECT_EQ(Control(stillbridge::kIoctlReadyCheck, Bytes(6), 6).error, stillbridge::kErrorDeviceNotConnected);
  model_->SetPlugged(true);
  EXPECT_EQ(Control(stillbridge::kIoctlReadyCheck, Bytes(6), 6).error, stillbridge::kErrorDeviceNotConnected);
  EXPECT_EQ(Open(fresh, Op::OpenDevice).error, 0U);
  // In video mode the still interface is gone as well.
  model_->SetMode(CameraMode::Video);
  BridgeSession other;
  EXPECT_EQ(Open(other, Op::OpenDevice).error, stillbridge::kErrorFileNotFound);
  EXPECT_EQ(HandleBridgeRequest(*model_, fresh, Header(Op::Control, stillbridge::kIoctlReadyCheck, 0, 6), {}).error,
            stillbridge::kErrorDeviceNotConnected);
  // Whoever shares the camera hears of each change once.
  model_->SetMode(CameraMode::Video);
  model_->RemoveConnectionListener(listener);
  model_->SetMode(CameraMode::Still);
  // Five changes of state are requested but three are reported: the repeated video mode changes
  // nothing, and the return to still mode comes after the listener was removed.
  EXPECT_EQ(changes, (std::vector<std::pair<bool, CameraMode>>{
                         {false, CameraMode::Still}, {true, CameraMode::Still}, {true, CameraMode::Video}}));
}

TEST_F(BridgeTest, MalformedRequestsCloseTheConnection) {
  BridgeSession none;
  EXPECT_TRUE(HandleBridgeRequest(*model_, none, Header(Op::Control, stillbridge::kIoctlReadyCheck, 0, 6), {}).close);
  EXPECT_TRUE(Open(device_, Op::OpenDevice).close);  // a second open on one connection
  auto bad = Header(Op::Control, stillbridge::kIoctlReadyCheck, 0, 6);
  bad.magic[0] = 'X';
  EXPECT_TRUE(HandleBridgeRequest(*model_, device_, bad, {}).close);
  // Two bytes of input against an announced three: the handler compares the header with the data
  // it was given.
  const Bytes in(2);
  EXPECT_TRUE(HandleBridgeRequest(*model_, device_, Header(Op::Control, stillbridge::kIoctlReadyCheck, 3, 6), in).close);
}

// The socket side: a header with lengths beyond the limits ends the connection before any
// input is read; nothing is answered.
TEST(BridgeConnection, InvalidHeadersAreRefusedUnread) {
  auto model = test::MakeCamera(1);
  // Every header breaks one rule: control input or output one byte over the limit, a huge pipe
  // read, a pipe read with input, an open that expects output, and an unknown operation.
  const auto cases = {
      Header(Op::Control, stillbridge::kIoctlReadyCheck, stillbridge::kMaxControlBytes + 1, 6),
      Header(Op::Control, stillbridge::kIoctlReadyCheck, 0, stillbridge::kMaxControlBytes + 1),
      Header(Op::PipeRead, 0, 0, 0xFFFFFFFFu),
      Header(Op::PipeRead, 0, 1, 64),
      Header(Op::OpenDevice, 0, 0, 1),
      Header(static_cast<Op>(9), 0, 0, 0),
  };
  for (const auto& header : cases) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread server([&] { ServeBridgeConnection(*model, fds[1]); });
    // A valid open goes first, so that the refusal is due to the header under test and not to an
    // unopened connection.
    const auto open = Header(Op::OpenDevice, 0, 0, 0);
    stillbridge::ReplyHeader reply{};
    ASSERT_TRUE(WriteFully(fds[0], &open, sizeof open));
    ASSERT_TRUE(ReadFully(fds[0], &reply, sizeof reply));
    EXPECT_EQ(reply.error, 0U);
    ASSERT_TRUE(WriteFully(fds[0], &header, sizeof header));
    server.join();  // returns without waiting for the input the header announced
    std::uint8_t byte;
    // After the join any reply would already be waiting, so a non-blocking read is conclusive. The
    // server's end must still be open here, as closing it would make recv return 0 instead of -1.
    EXPECT_EQ(recv(fds[0], &byte, 1, MSG_DONTWAIT), -1);  // no reply was sent
    close(fds[0]);
    close(fds[1]);
  }
}

TEST(BridgeConnection, InjectedDisconnectSendsPartOfTheData) {
  auto model = test::MakeCamera(1);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread server([&] { ServeBridgeConnection(*model, fds[1]); });
  // Transfer and fault are set on the model directly, without a device session. Both must be in
  // place before the read request is sent; the server thread is still waiting for its first
  // request.
  ASSERT_TRUE(model->ArmTransfer(0));
  model->SetPipeFault({PipeFault::Kind::Disconnect, 0});
  const auto open = Header(Op::OpenPipe, 0, 0, 0), read = Header(Op::PipeRead, 0, 0, 4096);
  stillbridge::ReplyHeader reply{};
  ASSERT_TRUE(WriteFully(fds[0], &open, sizeof open));
  ASSERT_TRUE(ReadFully(fds[0], &reply, sizeof reply));
  ASSERT_TRUE(WriteFully(fds[0], &read, sizeof read));
  ASSERT_TRUE(ReadFully(fds[0], &reply, sizeof reply));
  // The header announces the full length even though only part of the data follows, so a client
  // sees the loss only when the stream ends.
  EXPECT_EQ(reply.length, 4096U);
  server.join();
  // Closing the server's end lets the loop below finish: recv returns the bytes already sent and
  // then 0, where it would otherwise wait for more.
  close(fds[1]);
  std::vector<std::uint8_t> data(4096);
  ssize_t got = 0, n;
  while ((n = recv(fds[0], data.data() + got, data.size() - static_cast<std::size_t>(got), 0)) > 0) got += n;
  // Half of the 4096 bytes announced.
  EXPECT_EQ(got, 2048);
  close(fds[0]);
}

}  // namespace
}  // namespace camsim::camera
