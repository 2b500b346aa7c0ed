// Reply judging, still-channel records and bridge framing checks, fed exactly the bytes a
// device sent (heap copies of that size, so the sanitizers see any read past them).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "link_protocol.h"

namespace {

using O = TransactOutcome;
using V = Verdict;

// One row of the table below: the bytes sent, the bytes received, how the transfer ended, and the
// judgement expected from those three. The value is compared for passing rows and for live frame
// rows; in the others it is only filler.
struct AttemptCase {
  const char* name;
  ReplyKind kind;
  std::vector<std::uint8_t> request;
  std::vector<std::uint8_t> reply;
  O outcome;
  V verdict;
  std::uint32_t value;
};

// The same bytes can be judged differently depending on the outcome. A count has two accepted
// shapes: five bytes with the number high byte first, and two bytes when the read ended early, so
// 0xFA 0xC8 gives 200 on Incomplete. The short form is also tried before a port failure is
// reported, which is why 0xFA 0x07 still passes there.
TEST(JudgeAttempt, EveryReplyKind) {
  // Bad bytes in a Complete reply give Fail, while an Incomplete one gives Keep unless it is a
  // valid short count. For a live frame, bytes 2 to 5 hold the length, high byte first, and the
  // reply must hold 6 + length bytes: length 2 needs 8 and passes, length 9 needs 15 and fails
  // with only 7. For 0xFFFFFFFF that sum would wrap to 5 in 32 bits, and the row must still fail.
  const AttemptCase cases[] = {
      {"count 5 bytes", ReplyKind::Count, {0xFA}, {0xFA, 0x00, 0x01, 0x02, 0x03}, O::Complete, V::Pass, 0x010203},
      {"count 5 bytes max", ReplyKind::Count, {0xFA}, {0xFA, 0xFF, 0xFF, 0xFF, 0xFF}, O::Complete, V::Pass, 0xFFFFFFFF},
      {"count short form after timeout", ReplyKind::Count, {0xFA}, {0xFA, 0xC8}, O::Incomplete, V::Pass, 200},
      {"count short form after port failure", ReplyKind::Count, {0xFA}, {0xFA, 0x07}, O::PortFailure, V::Pass, 7},
      {"count wrong first byte", ReplyKind::Count, {0xFA}, {0xFB, 0, 0, 0, 9}, O::Complete, V::Fail, 0},
      {"count short form wrong byte", ReplyKind::Count, {0xFA}, {0x00, 0x07}, O::Incomplete, V::Keep, 0},
      {"count one byte only", ReplyKind::Count, {0xFA}, {0xFA}, O::Incomplete, V::Keep, 0},
      {"count three bytes", ReplyKind::Count, {0xFA}, {0xFA, 1, 2}, O::Incomplete, V::Keep, 0},
      {"count nothing", ReplyKind::Count, {0xFA}, {}, O::Incomplete, V::Keep, 0},
      {"count port failure", ReplyKind::Count, {0xFA}, {0xFA}, O::PortFailure, V::PortFailed, 0},
      {"count write failure", ReplyKind::Count, {0xFA}, {}, O::WriteFailed, V::WriteFailed, 0},
      {"speed any second byte", ReplyKind::FirstByteEcho, {0xFC, 0x01}, {0xFC, 0x77}, O::Complete, V::Pass, 0},
      {"speed wrong first byte", ReplyKind::FirstByteEcho, {0xFC, 0x01}, {0xFD, 0x01}, O::Complete, V::Fail, 0},
      {"erase all echoed", ReplyKind::Echo, {0xFC, 0x11}, {0xFC, 0x11}, O::Complete, V::Pass, 0},
      {"erase all answered as last", ReplyKind::Echo, {0xFC, 0x11}, {0xFC, 0x10}, O::Complete, V::Fail, 0},
      {"echo incomplete", ReplyKind::Echo, {0xFE, 0x00}, {0xFE}, O::Incomplete, V::Keep, 0},
      {"echo port failure", ReplyKind::Echo, {0xFE, 0x00}, {0xFE}, O::PortFailure, V::PortFailed, 0},
      {"take picture done", ReplyKind::TakePicture, {0xFD}, {0xFD, 0xFF}, O::Complete, V::Pass, 0},
      {"take picture full", ReplyKind::TakePicture, {0xFD}, {0xFD, 0x00}, O::Complete, V::Refused, 0},
      {"take picture garbage", ReplyKind::TakePicture, {0xFD}, {0x13, 0xFF}, O::Complete, V::Fail, 0},
      {"live frame", ReplyKind::LiveFrame, {0xFE, 0x02}, {0xFE, 0x02, 0, 0, 0, 2, 0xAA, 0xBB}, O::Complete, V::Pass, 2},
      {"live frame empty", ReplyKind::LiveFrame, {0xFE, 0x02}, {0xFE, 0x02, 0, 0, 0, 0}, O::Complete, V::Pass, 0},
      {"live frame short of its length", ReplyKind::LiveFrame, {0xFE, 0x02}, {0xFE, 0x02, 0, 0, 0, 9, 1}, O::Complete, V::Fail, 9},
      {"live frame huge length", ReplyKind::LiveFrame, {0xFE, 0x02}, {0xFE, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}, O::Complete, V::Fail, 0xFFFFFFFF},
      {"live frame wrong echo", ReplyKind::LiveFrame, {0xFE, 0x02}, {0xFE, 0x03, 0, 0, 0, 0}, O::Complete, V::Fail, 0},
      {"live frame two bytes", ReplyKind::LiveFrame, {0xFE, 0x02}, {0xFE, 0x02}, O::Complete, V::Fail, 0},
      {"live frame too long, stopped", ReplyKind::LiveFrame, {0xFE, 0x02}, {0xFE, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}, O::Incomplete, V::Keep, 0},
  };
  for (const AttemptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the received bytes on the heap: a read past them is an error under ASan.
    auto* reply = new std::uint8_t[c.reply.size() + (c.reply.empty() ? 1 : 0)];
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes. The one byte allocated in that case stays unset, and the size passed below is still
    // 0.
    if (!c.reply.empty()) std::memcpy(reply, c.reply.data(), c.reply.size());
    // The request goes in without a length, so the kind alone tells how many request bytes may be
    // compared. Each row must therefore supply as many as its kind needs: one for a count, two for
    // an echo.
    const Judgement j = JudgeAttempt(c.kind, c.request.data(), reply, static_cast<std::uint32_t>(c.reply.size()), c.outcome);
    // The buffer can go before the checks, because they read only the verdict and the value out of
    // j.
    delete[] reply;
    EXPECT_EQ(j.verdict, c.verdict);
    // A live frame that fails still reports the length it declared, such as 9 for the short one,
    // so its value is checked whatever the verdict.
    if (c.verdict == V::Pass || c.kind == ReplyKind::LiveFrame) {
      EXPECT_EQ(j.value, c.value);
    }
  }
}

// The completion size is where a read starts out, not always where it ends. Six bytes for a live
// frame are the two echoed bytes plus the four of the length; LiveFrameCompletion then raises the
// target once those are in.
TEST(ReplySizes, ClearedAndCompletionBytesPerCommand) {
  EXPECT_EQ(ReplyClearBytes(ReplyKind::Echo), 2u);
  EXPECT_EQ(ReplyClearBytes(ReplyKind::TakePicture), 2u);
  EXPECT_EQ(ReplyClearBytes(ReplyKind::Count), 5u);
  EXPECT_EQ(ReplyClearBytes(ReplyKind::LiveFrame), 6u);
  EXPECT_EQ(InitialCompletionSize(ReplyKind::FirstByteEcho), 2u);
  EXPECT_EQ(InitialCompletionSize(ReplyKind::Count), 5u);
  EXPECT_EQ(InitialCompletionSize(ReplyKind::LiveFrame), 6u);
}

// With a matching echo the target becomes 6 + length: 0x3840 is 14400, so the read runs to 14406
// bytes. With a wrong echo the target stays 6 however large the length looks, so the read can end
// there and JudgeAttempt can fail the reply instead of waiting for bytes that may not come.
TEST(LiveFrameCompletion, LengthIsTakenOnceSixBytesAreInAndMustFit) {
  // The rows sit on both sides of the limit: 0x07FFFA + 6 fills the buffer exactly, and one more
  // is TooLong. With 0xFFFFFFFB the sum would wrap to 1, so even the largest capacity must refuse
  // it. Capacity 3 cannot hold the six leading bytes, so a zero length is refused too.
  struct Case {
    std::vector<std::uint8_t> reply;
    std::uint32_t capacity;
    LiveLength expected;
    std::uint32_t completion;
  } cases[] = {
      {{0xFE, 0x02, 0, 0}, kLinkReceiveBufferBytes, LiveLength::NotYet, 0},
      {{0xFE, 0x03, 0xFF, 0xFF, 0xFF, 0xFF}, kLinkReceiveBufferBytes, LiveLength::Known, 6},
      {{0x13, 0x02, 0, 0, 0, 1}, kLinkReceiveBufferBytes, LiveLength::Known, 6},
      {{0xFE, 0x02, 0, 0, 0x38, 0x40}, kLinkReceiveBufferBytes, LiveLength::Known, 6 + 14400},
      {{0xFE, 0x02, 0, 0x07, 0xFF, 0xFA}, kLinkReceiveBufferBytes, LiveLength::Known, kLinkReceiveBufferBytes},
      {{0xFE, 0x02, 0, 0x07, 0xFF, 0xFB}, kLinkReceiveBufferBytes, LiveLength::TooLong, 0},
      {{0xFE, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}, kLinkReceiveBufferBytes, LiveLength::TooLong, 0},
      {{0xFE, 0x02, 0xFF, 0xFF, 0xFF, 0xFB}, 0xFFFFFFFF, LiveLength::TooLong, 0},
      {{0xFE, 0x02, 0, 0, 0, 0}, 3, LiveLength::TooLong, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> reply(c.reply);
    std::uint32_t completion = 0;
    EXPECT_EQ(LiveFrameCompletion(reply.data(), static_cast<std::uint32_t>(reply.size()), c.capacity, completion),
              c.expected);
    // A completion size means something only when the length is Known, so the other results leave
    // it unchecked.
    if (c.expected == LiveLength::Known) {
      EXPECT_EQ(completion, c.completion);
    }
  }
  // This is 0x07FFFA, the largest length accepted above: the receive buffer less the six bytes in
  // front of the frame.
  EXPECT_EQ(kMaxLiveFrameBytes, 524282u);
}

// 115200 has no code of its own and gets the same one as 38400, so the code cannot be turned back
// into a speed.
TEST(SpeedCode, FourSpeedsAndTheRest) {
  EXPECT_EQ(SpeedCode(4800), 0x00);
  EXPECT_EQ(SpeedCode(9600), 0x01);
  EXPECT_EQ(SpeedCode(19200), 0x02);
  EXPECT_EQ(SpeedCode(38400), 0x03);
  EXPECT_EQ(SpeedCode(115200), 0x03);
}

// The layout is the request byte, then value, index and length as 16-bit fields with the low byte
// first; 300 is 0x012C and goes out as 0x2C 0x01. The last argument picks the form: true also
// writes a zero into byte 7, false stops after seven bytes.
TEST(VendorRequest, LittleEndianFieldsInBothForms) {
  std::uint8_t b[8];
  // The filler differs from the bytes expected in the fields, so a position the encoder skips
  // shows up in the comparison.
  std::memset(b, 0xEE, sizeof b);
  EncodeVendorRequest(b, kVendorPictureInfo, 300, 0, 6, true);
  const std::uint8_t info300[8] = {1, 0x2C, 0x01, 0, 0, 6, 0, 0};
  EXPECT_EQ(std::memcmp(b, info300, 8), 0);

  std::memset(b, 0xEE, sizeof b);
  EncodeVendorRequest(b, kVendorErase, 0xFFFF, 1, 6, false);
  const std::uint8_t eraseLast[8] = {6, 0xFF, 0xFF, 1, 0, 6, 0, 0xEE};  // 7-byte form leaves byte 7
  EXPECT_EQ(std::memcmp(b, eraseLast, 8), 0);

  // Here value is 0 and index 0xFFFF, where the request before had value 0xFFFF and index 1.
  // Swapping the two fields would turn one kind of erase into something else. The buffer is not
  // refilled, so only the seven bytes just written are compared.
  EncodeVendorRequest(b, kVendorErase, 0, 0xFFFF, 6, false);
  const std::uint8_t eraseAll[7] = {6, 0, 0, 0xFF, 0xFF, 6, 0};
  EXPECT_EQ(std::memcmp(b, eraseAll, 7), 0);

  EncodeVendorRequest(b, kVendorMirrorFlag, 1, 0, 2, false);
  const std::uint8_t mirror[7] = {5, 1, 0, 0, 0, 2, 0};
  EXPECT_EQ(std::memcmp(b, mirror, 7), 0);
}

TEST(StillStatus, DoneBusyAndEverythingElseFails) {
  EXPECT_EQ(StatusOf(0), StillStatus::Done);
  EXPECT_EQ(StatusOf(1), StillStatus::Busy);
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would never
  // end.
  for (int s = 2; s < 256; ++s) EXPECT_EQ(StatusOf(static_cast<std::uint8_t>(s)), StillStatus::Failed);
}

// Byte 0 is the status, bytes 1 to 4 the size and byte 5 the information byte. Here 0xE8 + 0x03 *
// 256 = 232 + 768 = 1000.
TEST(PictureInformation, SizeIsLittleEndian) {
  const std::uint8_t reply[6] = {0, 0xE8, 0x03, 0, 0, 0x20};
  const PictureInformation info = ParsePictureInformation(reply);
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.size, 1000u);
  EXPECT_EQ(info.info, 0x20);
  // A top byte of 0xFF must not turn the size negative or cut it short. The parser passes it on
  // unjudged; PictureReadSize is what refuses such a size.
  const std::uint8_t huge[6] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  EXPECT_EQ(ParsePictureInformation(huge).size, 0xFFFFFFFFu);
}

// The top three bits are the size code, the next three the quality and the low two the layout
// code. Size codes 0 to 4 map to kinds 1, 0, 3, 4 and 2; layout codes 0, 2 and 3 map to layouts 2,
// 1 and 0. So 0x80 | 0x1C | 3 reads as code 4, quality 7 and layout code 3, giving kind 2, quality
// 7, layout 0.
TEST(InformationByte, SizeCodesQualityAndLayouts) {
  struct Case {
    std::uint8_t info;
    bool ok;
    int kind, quality, layout;
  } cases[] = {
      {0x20, true, 0, 0, 2},         // 352 x 288 from 320 x 240, 6 blocks
      {0x00, true, 1, 0, 2},         // 640 x 480
      {0x40, true, 3, 0, 2},         // 176 x 144
      {0x60, true, 4, 0, 2},         // 320 x 240
      {0x80, true, 2, 0, 2},         // 800 x 592
      {0x80 | 0x1C | 3, true, 2, 7, 0},
      {0x60 | 0x08 | 2, true, 4, 2, 1},
      {0xA0, false, 0, 0, 0},        // size code 5
      {0xC0, false, 0, 0, 0},
      {0xE0, false, 0, 0, 0},
      {0x21, false, 0, 0, 0},        // layout code 1 has no layout
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.info));
    // Zero is a valid result for each field, so they start at -1 and one left unwritten fails the
    // comparison.
    PictureFormat f{-1, -1, -1};
    ASSERT_EQ(DecodeInformationByte(c.info, f), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.quality, c.quality);
    EXPECT_EQ(f.layout, c.layout);
  }
}

// Sizes go up to the next multiple of 64, so 1025 becomes 1088. The largest picture is itself such
// a multiple, so rounding an accepted size cannot pass it. Adding 63 to 0xFFFFFFC1 wraps to 0, so
// a bound tested only after rounding would let that size through.
TEST(PictureReadSize, RoundedToSixtyFourAndBoundedByTheLargestPicture) {
  struct Case {
    std::uint32_t size;
    bool ok;
    std::uint32_t rounded;
  } cases[] = {
      {1000, true, 1024}, {1024, true, 1024}, {1, true, 64}, {1025, true, 1088},
      {kMaxPictureBytes, true, kMaxPictureBytes}, {kMaxPictureBytes - 63, true, kMaxPictureBytes},
      {0, false, 0}, {kMaxPictureBytes + 1, false, 0}, {0xFFFFFFC1u, false, 0}, {0xFFFFFFFFu, false, 0},
  };
  for (const Case& c : cases) {
    // 7 is not a multiple of 64, so an accepted size that leaves the output unwritten is noticed.
    std::uint32_t rounded = 7;
    EXPECT_EQ(PictureReadSize(c.size, rounded), c.ok) << c.size;
    if (c.ok) {
      EXPECT_EQ(rounded, c.rounded) << c.size;
    }
  }
}

// The port must be plain digits from 1 to 65535 right to the end of the text, so a sign, a
// trailing letter, an empty port or a number too long for an integer is refused, as is an empty
// host.
TEST(BridgeAddress, HostAndPortOrNothing) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:5000", true, "127.0.0.1", 5000},
      {"localhost:65535", true, "localhost", 65535},
      {"127.0.0.1:1", true, "127.0.0.1", 1},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:99999999999999999999", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":5000", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:50a", false, "", 0},
      {"127.0.0.1:-5", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char host[16] = "unchanged";
    std::uint16_t port = 0;
    ASSERT_EQ(ParseBridgeAddress(c.text, host, sizeof host, port), c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  char small[9];
  std::uint16_t port = 0;
  EXPECT_FALSE(ParseBridgeAddress("localhost:1", small, sizeof small, port));  // 9 + NUL does not fit
  // Eight characters and the terminator fill the nine bytes exactly, the largest host this buffer
  // can take.
  EXPECT_TRUE(ParseBridgeAddress("localhos:1", small, sizeof small, port));
  EXPECT_FALSE(ParseBridgeAddress(nullptr, small, sizeof small, port));
}

// The address is a plain number with its first part in the top byte, and a top byte of 0x7F
// decides. Passing it in network byte order on a little-endian machine would put that part at the
// wrong end.
TEST(BridgeAddress, OnlyLoopback) {
  EXPECT_TRUE(IsLoopbackIPv4(0x7F000001));
  EXPECT_TRUE(IsLoopbackIPv4(0x7FFFFFFE));
  EXPECT_FALSE(IsLoopbackIPv4(0x0A000001));
  EXPECT_FALSE(IsLoopbackIPv4(0x80000001));
  EXPECT_FALSE(IsLoopbackIPv4(0));
  EXPECT_FALSE(IsLoopbackIPv4(0xC0A80001));
}

TEST(BridgeFraming, RequestsPassTheSharedCheckAndRepliesAreBounded) {
  using stillbridge::Op;
  EXPECT_TRUE(stillbridge::RequestValid(MakeBridgeRequest(Op::OpenDevice, 0, 0, 0)));
  EXPECT_TRUE(stillbridge::RequestValid(MakeBridgeRequest(Op::Control, kIoctlVendorRequest, 8, 8)));
  // The largest size PictureReadSize can return must also pass as a single pipe read, or the
  // biggest pictures could not be fetched.
  EXPECT_TRUE(stillbridge::RequestValid(MakeBridgeRequest(Op::PipeRead, 0, 0, kMaxPictureBytes)));

  stillbridge::ReplyHeader r{};
  std::memcpy(r.magic, stillbridge::kMagic, 4);
  r.length = 8;
  // A length equal to the room is accepted and one byte more is not. This has to be checked before
  // the payload is read, since the length comes from the other side.
  EXPECT_TRUE(BridgeReplyAcceptable(r, 8));
  EXPECT_FALSE(BridgeReplyAcceptable(r, 7));
  r.length = 0xFFFFFFFF;
  EXPECT_FALSE(BridgeReplyAcceptable(r, stillbridge::kMaxPipeReadBytes));
  r.length = 0;
  EXPECT_TRUE(BridgeReplyAcceptable(r, 0));
  // The length is still 0 and fits, so the altered last byte of the magic is the only reason for
  // refusal here.
  r.magic[3] = '2';
  EXPECT_FALSE(BridgeReplyAcceptable(r, 8));
}

}  // namespace
