// Format checks of the capture pin: data intersection, proposed and set formats, and the
// stream requests that need no streaming engine.
#include <cstring>

#include "driver_fixture.h"

namespace drvtest {
namespace {

class FormatTest : public DriverTest {
 protected:
  // Refers into the host's stream information, so it needs a started device; tests copy the range
  // before changing it.
  const KS_DATARANGE_VIDEO& Range(int index) {
    return *reinterpret_cast<const KS_DATARANGE_VIDEO*>(Host().StreamInfo(0)->StreamFormatsArray[index]);
  }
};

TEST_F(FormatTest, IntersectionAnswersTheClientsOwnFormat) {
  Ready();
  // Everything but the picture size stays as the driver offers it, so the answer must combine the
  // client's size with the driver's range.
  KS_DATARANGE_VIDEO asked = Range(0);
  asked.VideoInfoHeader.bmiHeader.biWidth = 176;
  // A negative height means a top-down picture; the sizes expected below use its magnitude, 144.
  asked.VideoInfoHeader.bmiHeader.biHeight = -144;

  // A buffer of just one ULONG asks for the size of the answer and not for the format itself.
  auto size = Host().DataIntersection(0, &asked, sizeof(asked), sizeof(ULONG));
  ASSERT_EQ(size->Status(), STATUS_SUCCESS);
  ASSERT_EQ(size->BytesReturned(), sizeof(ULONG));
  ULONG needed = 0;
  std::memcpy(&needed, size->Buffer().data(), sizeof(needed));
  // 64 bytes of KSDATAFORMAT and 88 of video info header.
  EXPECT_EQ(needed, 152u);

  // 100 bytes is more than the size query but less than the 152 needed, so it is neither of the
  // two valid requests.
  EXPECT_EQ(Host().DataIntersection(0, &asked, sizeof(asked), 100)->Status(), STATUS_BUFFER_TOO_SMALL);

  auto full = Host().DataIntersection(0, &asked, sizeof(asked), 200);
  ASSERT_EQ(full->Status(), STATUS_SUCCESS);
  // The 200-byte buffer is larger than needed; only the bytes really written are reported.
  ASSERT_EQ(full->BytesReturned(), 152u);
  KS_DATAFORMAT_VIDEOINFOHEADER format{};
  std::memcpy(&format, full->Buffer().data(), sizeof(format));
  EXPECT_EQ(format.DataFormat.FormatSize, 152u);
  EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biWidth, 176);
  // 176 x 3 = 528 bytes a line, already a multiple of 4 and so without padding, times 144 lines
  // gives 76032.
  EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biSizeImage, 176u * 3 * 144);
  EXPECT_EQ(format.DataFormat.SampleSize, 176u * 3 * 144);

  KS_DATARANGE_VIDEO other = asked;
  // A single changed bit is enough for no match, so the capabilities are compared as a whole. Each
  // case starts again from the good range and alters one thing.
  reinterpret_cast<uint8_t*>(&other.ConfigCaps)[40] ^= 1;  // one byte of the capabilities
  EXPECT_EQ(Host().DataIntersection(0, &other, sizeof(other), 200)->Status(), STATUS_NO_MATCH);
  other = asked;
  other.DataRange.SubFormat = KSDATAFORMAT_SPECIFIER_NONE;
  EXPECT_EQ(Host().DataIntersection(0, &other, sizeof(other), 200)->Status(), STATUS_NO_MATCH);
  other = asked;
  other.VideoInfoHeader.bmiHeader.biSize = 1000;  // a header longer than the range holds
  // The 2000-byte buffer rules out a refusal for lack of room; the header length alone must cause
  // it.
  EXPECT_EQ(Host().DataIntersection(0, &other, sizeof(other), 2000)->Status(), STATUS_NO_MATCH);
}

// Reads queued in pause were sized for the picture in force: a new picture cancels them, so no
// read gets a picture of another size; the same picture at another frame rate keeps them.
TEST_F(FormatTest, ANewPictureCancelsTheReadsQueuedForTheOldOne) {
  Ready();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
  KS_DATAFORMAT_VIDEOINFOHEADER same = FormatFromRange(Host().StreamInfo(0)->StreamFormatsArray[0]);
  same.VideoInfoHeader.AvgTimePerFrame = 666666;
  KS_DATAFORMAT_VIDEOINFOHEADER smaller = same;
  smaller.VideoInfoHeader.bmiHeader.biWidth /= 2;
  smaller.VideoInfoHeader.bmiHeader.biHeight /= 2;
  // Half the width and half the height leave a quarter of the bytes.
  smaller.VideoInfoHeader.bmiHeader.biSizeImage /= 4;
  auto queued = Host().Read(0, same.VideoInfoHeader.bmiHeader.biSizeImage);
  ASSERT_EQ(Host().SetFormat(0, &same, sizeof(same))->Status(), STATUS_SUCCESS);
  // Only the frame duration changed, so the read's buffer still fits and the read stays queued.
  EXPECT_FALSE(queued->Completed());
  ASSERT_EQ(Host().SetFormat(0, &smaller, sizeof(smaller))->Status(), STATUS_SUCCESS);
  // No Wait here: the cancellation has to be over by the time the format request returns, or a
  // frame of the new size could still meet the old read.
  ASSERT_TRUE(queued->Completed());
  EXPECT_EQ(queued->Status(), STATUS_CANCELLED);
  EXPECT_EQ(queued->DataUsed(), 0u);
  EXPECT_EQ(Dev()->StreamSrbCount[0], 0);
}

TEST_F(FormatTest, ProposedAndSetFormatsAndStreamState) {
  Rig setup;
  setup.camera.capabilities.sensor = 13;  // CIF list in force
  Ready(setup);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  // 640 x 480 RGB24 with the right identifiers passes the check whatever the list.
  auto vga = FormatFromRange(Stream0Formats[0]);
  vga.VideoInfoHeader.bmiHeader.biWidth = 640;
  vga.VideoInfoHeader.bmiHeader.biHeight = 480;
  vga.VideoInfoHeader.bmiHeader.biSizeImage = 640 * 480 * 3;
  EXPECT_EQ(Host().ProposeFormat(0, &vga, sizeof(vga))->Status(), STATUS_SUCCESS);
  auto bad = vga;
  // One wrong identifier is refused by both the proposal and the set request, so the two share the
  // same rule.
  bad.DataFormat.MajorFormat = KSDATAFORMAT_SPECIFIER_NONE;
  EXPECT_EQ(Host().ProposeFormat(0, &bad, sizeof(bad))->Status(), STATUS_NO_MATCH);
  EXPECT_EQ(Host().SetFormat(0, &bad, sizeof(bad))->Status(), STATUS_NO_MATCH);
  // Unlike a proposal, this puts the format in force; the framing query below shows it by
  // answering 640 x 480 x 3 = 921600 bytes.
  ASSERT_EQ(Host().SetFormat(0, &vga, sizeof(vga))->Status(), STATUS_SUCCESS);

  KSPROPERTY property{};
  KSALLOCATOR_FRAMING framing{};
  auto framingRequest = Host().Property(0, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
                                        KSPROPERTY_TYPE_GET, &property, sizeof(property), &framing,
                                        sizeof(framing));
  ASSERT_EQ(framingRequest->Status(), STATUS_SUCCESS);
  // The answer lies in the request's own buffer and has to be copied out.
  std::memcpy(&framing, framingRequest->Buffer().data(), sizeof(framing));
  EXPECT_EQ(framing.FrameSize, 640u * 480 * 3);
  EXPECT_EQ(framing.Frames, 1u);

  ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
  auto state = Host().GetState(0);
  // In pause a capture pin has no data to offer, which this status tells the client; the state is
  // still filled in, so the status is no failure. After the stop the same query gives plain
  // success.
  EXPECT_EQ(state->Status(), STATUS_NO_DATA_DETECTED);
  EXPECT_EQ(state->Srb()->CommandData.StreamState, KSSTATE_PAUSE);
  ASSERT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
  EXPECT_EQ(Host().GetState(0)->Status(), STATUS_SUCCESS);
}


// The old format is not kept when the copy of the new one cannot be allocated: the stream then has
// none, and framing is refused until a later set request succeeds.
TEST_F(FormatTest, AFormatThatCannotBeStoredLeavesNoneUntilTheNextOne) {
  Ready();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  KS_DATAFORMAT_VIDEOINFOHEADER format = FormatFromRange(Host().StreamInfo(0)->StreamFormatsArray[0]);
  // The buffer is copied even when the request failed, so the returned status must be checked
  // before the framing is used.
  auto framing = [&](KSALLOCATOR_FRAMING* out) {
    KSPROPERTY property{};
    auto request = Host().Property(0, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
                                   KSPROPERTY_TYPE_GET, &property, sizeof(property), out, sizeof(*out));
    std::memcpy(out, request->Buffer().data(), sizeof(*out));
    return request->Status();
  };
  KSALLOCATOR_FRAMING answer{};

  // Counted from here, the first allocation with the driver's tag is the copy of the format.
  km::FailNthAllocation(1, ZRCAP_POOL_TAG);
  EXPECT_EQ(Host().SetFormat(0, &format, sizeof(format))->Status(), STATUS_INSUFFICIENT_RESOURCES);
  km::FailNthAllocation(0);
  EXPECT_TRUE(km::TraceContains("TestCap: ExAllocatePool failed"));
  EXPECT_EQ(framing(&answer), STATUS_INVALID_PARAMETER);

  // A size different from the first format's, so the framing of 160 x 120 x 3 = 57600 bytes can
  // only come from this request and not from a remembered older format.
  format.VideoInfoHeader.bmiHeader.biWidth = 160;
  format.VideoInfoHeader.bmiHeader.biHeight = 120;
  format.VideoInfoHeader.bmiHeader.biSizeImage = 160 * 120 * 3;
  ASSERT_EQ(Host().SetFormat(0, &format, sizeof(format))->Status(), STATUS_SUCCESS);
  ASSERT_EQ(framing(&answer), STATUS_SUCCESS);
  EXPECT_EQ(answer.FrameSize, 160u * 120 * 3);
}

}  // namespace
}  // namespace drvtest
