// Image information and layout of the pictures of an acquisition, and how a picture is fetched:
// once per picture, again after a failed read when the user asks, never past the selection.
#include <gtest/gtest.h>

#include "transfer_fixture.h"

namespace {

TEST_F(TransferTest, InformationOfTheCameraPicture) {
  Select({4, 9});
  TW_IMAGEINFO info{};
  std::fill(std::begin(info.BitsPerSample), std::end(info.BitsPerSample), TW_INT16{-7});
  ASSERT_EQ(Info(info), TWRC_SUCCESS);
  EXPECT_EQ(Condition(), TWCC_SUCCESS);
  EXPECT_EQ(info.XResolution.Whole, 100);
  EXPECT_EQ(info.XResolution.Frac, 0);
  EXPECT_EQ(info.YResolution.Whole, 100);
  EXPECT_EQ(info.YResolution.Frac, 0);
  EXPECT_EQ(info.ImageWidth, 640);
  EXPECT_EQ(info.ImageLength, 480);
  EXPECT_EQ(info.SamplesPerPixel, 3);
  EXPECT_EQ(info.BitsPerSample[0], 8);
  EXPECT_EQ(info.BitsPerSample[1], 8);
  EXPECT_EQ(info.BitsPerSample[2], 8);
  EXPECT_EQ(info.BitsPerSample[3], -7) << "only three samples are described";
  EXPECT_EQ(info.BitsPerPixel, 24);
  EXPECT_EQ(info.Planar, 0);
  EXPECT_EQ(info.PixelType, TWPT_RGB);
  EXPECT_EQ(info.Compression, TWCP_NONE);
  EXPECT_EQ(reads, std::vector<int>{4});
  EXPECT_EQ(AcquireRecord.count, 2);

  // Asked again about the same picture, the source answers without reading it again.
  ASSERT_EQ(Info(info), TWRC_SUCCESS);
  EXPECT_EQ(reads, std::vector<int>{4});
  EXPECT_EQ(State(), kState6);
  EXPECT_TRUE(messages.empty()) << "the information alone transfers nothing";
}

TEST_F(TransferTest, InformationFollowsThePixelKindAndResolution) {
  struct Case {
    std::int32_t kind;
    TW_INT16 bitsPerPixel;
    TW_INT16 pixelType;
    TW_INT16 samples;
  };
  const Case cases[] = {{0, 1, TWPT_BW, 1}, {1, 8, TWPT_GRAY, 1}, {2, 8, TWPT_PALETTE, 1}, {3, 24, TWPT_RGB, 3}};
  Select({1});
  TW_IMAGEINFO info{};
  ASSERT_EQ(Info(info), TWRC_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    AcquireRecord.pixelKind = c.kind;
    std::fill(std::begin(info.BitsPerSample), std::end(info.BitsPerSample), TW_INT16{-7});
    ASSERT_EQ(Info(info), TWRC_SUCCESS);
    EXPECT_EQ(info.BitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(info.PixelType, c.pixelType);
    EXPECT_EQ(info.SamplesPerPixel, c.samples);
    EXPECT_EQ(info.BitsPerSample[0], c.samples == 1 ? c.bitsPerPixel : 8);
    EXPECT_EQ(info.BitsPerSample[1], c.samples == 1 ? -7 : 8);
  }
  // Width and length are the pixel counts scaled by the resolution in percent.
  AcquireRecord.xResolution = 300;
  AcquireRecord.yResolution = 50;
  ASSERT_EQ(Info(info), TWRC_SUCCESS);
  EXPECT_EQ(info.XResolution.Whole, 300);
  EXPECT_EQ(info.YResolution.Whole, 50);
  EXPECT_EQ(info.ImageWidth, 1920);
  EXPECT_EQ(info.ImageLength, 240);
}

TEST_F(TransferTest, LayoutInInchesAtOneHundredPixels) {
  struct Case {
    std::int32_t width, height;
    TW_INT16 rightWhole;
    TW_UINT16 rightFrac;
    TW_INT16 bottomWhole;
    TW_UINT16 bottomFrac;
  };
  const Case cases[] = {
      {640, 480, 6, 26214, 4, 52428},
      {1000, 100, 10, 0, 1, 0},
      {3, 1, 0, 1966, 0, 655},
      {800, 592, 8, 0, 5, 60293},
  };
  Enter(kState4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    AcquireRecord.width = c.width;
    AcquireRecord.height = c.height;
    TW_IMAGELAYOUT layout{};
    ASSERT_EQ(Image(DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_SUCCESS);
    EXPECT_EQ(layout.Frame.Left.Whole, 0);
    EXPECT_EQ(layout.Frame.Left.Frac, 0);
    EXPECT_EQ(layout.Frame.Top.Whole, 0);
    EXPECT_EQ(layout.Frame.Top.Frac, 0);
    EXPECT_EQ(layout.Frame.Right.Whole, c.rightWhole);
    EXPECT_EQ(layout.Frame.Right.Frac, c.rightFrac);
    EXPECT_EQ(layout.Frame.Bottom.Whole, c.bottomWhole);
    EXPECT_EQ(layout.Frame.Bottom.Frac, c.bottomFrac);
    EXPECT_EQ(layout.DocumentNumber, 1u);
    EXPECT_EQ(layout.PageNumber, 1u);
    EXPECT_EQ(layout.FrameNumber, 1u);

    // The default frame is the camera's picture, whatever the current one.
    ASSERT_EQ(Image(DAT_IMAGELAYOUT, MSG_GETDEFAULT, &layout), TWRC_SUCCESS);
    EXPECT_EQ(layout.Frame.Right.Whole, 6);
    EXPECT_EQ(layout.Frame.Right.Frac, 26214);
    EXPECT_EQ(layout.Frame.Bottom.Whole, 4);
    EXPECT_EQ(layout.Frame.Bottom.Frac, 52428);
  }
}

TEST_F(TransferTest, SettingTheLayoutChangesNothing) {
  Enter(kState4);
  for (const TW_UINT16 msg : {MSG_SET, MSG_RESET}) {
    TW_IMAGELAYOUT wanted{};
    wanted.Frame.Right = TW_FIX32{2, 0};
    wanted.Frame.Bottom = TW_FIX32{1, 0};
    ASSERT_EQ(Image(DAT_IMAGELAYOUT, msg, &wanted), TWRC_SUCCESS);
    EXPECT_EQ(Condition(), TWCC_SUCCESS);
    TW_IMAGELAYOUT layout{};
    ASSERT_EQ(Image(DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_SUCCESS);
    EXPECT_EQ(layout.Frame.Right.Whole, 6);
    EXPECT_EQ(layout.Frame.Bottom.Whole, 4);
  }
}

TEST_F(TransferTest, RetryReadsTheSamePictureAgain) {
  Select({5});
  readResults = {kLinkTransmission, kLinkReadFailed};
  boxAnswers = {IDRETRY, IDRETRY};
  TW_IMAGEINFO info{};
  ASSERT_EQ(Info(info), TWRC_SUCCESS);
  EXPECT_EQ(reads, (std::vector<int>{5, 5, 5}));
  EXPECT_EQ(boxes, (std::vector<UINT>{MB_RETRYCANCEL | MB_ICONHAND, MB_RETRYCANCEL | MB_ICONHAND}));
  EXPECT_TRUE(Sent(WM_CAM_ACQUIRE_END).empty());
  EXPECT_EQ(NoPicture, 0);
}

TEST_F(TransferTest, CancelAfterAFailedReadEndsTheAcquisition) {
  for (const Mech mech : kMechs) {
    SCOPED_TRACE(MechName(mech));
    Restart();
    Select({5, 6});
    readResults = {kLinkTransmission};
    boxAnswers = {IDCANCEL};
    TW_IMAGEINFO info{};
    EXPECT_EQ(Info(info), TWRC_FAILURE);
    EXPECT_EQ(Condition(), TWCC_SEQERROR);
    ASSERT_EQ(Sent(WM_CAM_ACQUIRE_END).size(), 1u);
    EXPECT_EQ(Sent(WM_CAM_ACQUIRE_END)[0].wParam, 1u);

    // The transfer neither reads nor asks again: there is nothing to send.
    EXPECT_EQ(TransferOnce(mech), TWRC_CANCEL);
    EXPECT_EQ(Pictora().core.PendingXfers, 0);
    EXPECT_EQ(reads, std::vector<int>{5});
    EXPECT_EQ(boxes.size(), 1u);
    TW_INT16 count = -2;
    ASSERT_EQ(EndXfer(&count), TWRC_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(State(), kState5);
    EXPECT_EQ(Sent(WM_CAM_ACQUIRE_END).size(), 1u);
    EXPECT_TRUE(Sent(WM_CAM_TRANSFER).empty());
  }
}

// An application may skip the picture it could not describe instead of trying to transfer it:
// the user's Cancel ends the acquisition all the same, with no further read or box.
TEST_F(TransferTest, CancelEndsTheAcquisitionAlsoWhenTheApplicationSkipsThePicture) {
  Select({5, 6, 7});
  readResults = {kLinkTransmission};
  boxAnswers = {IDCANCEL};
  TW_IMAGEINFO info{};
  EXPECT_EQ(Info(info), TWRC_FAILURE);
  TW_INT16 count = -2;
  ASSERT_EQ(EndXfer(&count), TWRC_SUCCESS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(State(), kState5);
  EXPECT_EQ(Info(info), TWRC_FAILURE);
  EXPECT_EQ(reads, std::vector<int>{5});
  EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(TransferTest, NothingSelectedGivesNothingWithoutAMessage) {
  for (const Mech mech : kMechs) {
    SCOPED_TRACE(MechName(mech));
    Restart();
    Enter(kState6, 2);
    TW_IMAGEINFO info{};
    EXPECT_EQ(Info(info), TWRC_FAILURE);
    EXPECT_EQ(Condition(), TWCC_SEQERROR);
    EXPECT_EQ(TransferOnce(mech), TWRC_CANCEL);
    EXPECT_EQ(Condition(), TWCC_SUCCESS);
    EXPECT_EQ(Pictora().core.PendingXfers, 0);
    ASSERT_EQ(EndXfer(), TWRC_SUCCESS);
    EXPECT_EQ(State(), kState5);
  }
  EXPECT_TRUE(reads.empty());
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(messages.empty());
}

// An application that negotiated more transfers than pictures were selected runs out of them
// instead of reading past the selection.
TEST_F(TransferTest, CountBeyondTheSelectionRunsOut) {
  Select({4}, 3);
  TW_HANDLE dib = nullptr;
  ASSERT_EQ(Native(dib), TWRC_XFERDONE);
  GlobalFree(dib);
  TW_INT16 count = 0;
  ASSERT_EQ(EndXfer(&count), TWRC_SUCCESS);
  EXPECT_EQ(count, 2);
  TW_IMAGEINFO info{};
  EXPECT_EQ(Info(info), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_SEQERROR);
  EXPECT_EQ(Native(dib), TWRC_CANCEL);
  ASSERT_EQ(EndXfer(&count), TWRC_SUCCESS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(State(), kState5);
  EXPECT_EQ(reads, std::vector<int>{4});
}

}  // namespace

namespace {

LinkResult counterResult = kLinkOk;
int counterPictures = 0;
int counterCalls = 0;

LinkResult CountingCounter(int* count) {
  ++counterCalls;
  *count = counterResult == kLinkOk ? counterPictures : 0;
  return counterResult;
}

}  // namespace

// Enabled without the user interface and with nothing selected in this process, the source takes
// every picture there is; a count the application announced stays as it is, and so does an
// earlier selection.
TEST_F(TransferTest, EnableWithoutInterfaceSelectsEveryPictureWhenNoneIs) {
  struct Case {
    const char* name;
    LinkResult result;
    int pictures;
    TW_INT16 announced;
    bool earlierSelection;
    std::int32_t selected;
    TW_INT16 pending;
  };
  const Case cases[] = {
      {"no count announced", kLinkOk, 3, -1, false, 3, 3},
      {"count announced", kLinkOk, 3, 2, false, 3, 2},
      {"no camera", kLinkNotFound, 3, -1, false, 0, -1},
      {"no pictures", kLinkOk, 0, -1, false, 0, -1},
      {"more than the list holds", kLinkOk, 2000, -1, false, kMaxSelectedPictures, kMaxSelectedPictures},
      {"earlier selection", kLinkOk, 3, -1, true, 1, -1},
  };
  SetPictureCounter(CountingCounter);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Enter(kState4, c.announced);
    if (c.earlierSelection) {
      SelectedPictures[0] = 7;
      SelectedCount = 1;
    }
    PictureCursor = 5;  // left over from an earlier acquisition
    counterResult = c.result;
    counterPictures = c.pictures;
    counterCalls = 0;
    TW_USERINTERFACE ui{0, 0, nullptr};
    ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(State(), kState6);
    EXPECT_EQ(counterCalls, c.earlierSelection ? 0 : 1);
    ASSERT_EQ(SelectedCount, c.selected);
    EXPECT_EQ(Pictora().core.PendingXfers, c.pending);
    EXPECT_EQ(PictureCursor, 0) << "a new acquisition starts at its first picture";
    if (c.earlierSelection) {
      EXPECT_EQ(SelectedPictures[0], 7);
    } else if (c.selected > 0) {
      for (std::int32_t i = 0; i < c.selected; ++i) ASSERT_EQ(SelectedPictures[i], i);
    }
  }

  // The whole session: every picture once, in order, and the count ends it.
  Restart();
  Enter(kState4, -1);
  counterResult = kLinkOk;
  counterPictures = 3;
  TW_USERINTERFACE ui{0, 0, nullptr};
  ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  for (TW_INT16 left = 2; left >= 0; --left) {
    EXPECT_EQ(TransferWhole(Mech::Native), TWRC_XFERDONE);
    TW_INT16 count = -2;
    ASSERT_EQ(EndXfer(&count), TWRC_SUCCESS);
    EXPECT_EQ(count, left);
  }
  EXPECT_EQ(State(), kState5);
  EXPECT_EQ(reads, (std::vector<int>{0, 1, 2}));
}

// However the acquisition before ended, a session enabled again without the user interface takes
// every picture once and its count ends it.
TEST_F(TransferTest, EveryEndLeavesTheNextSessionWithoutInterfaceItsOwnPictures) {
  enum class End { LastPicture, Reset, Disable, Close };
  struct Case {
    const char* name;
    bool byWindow;  // the first list came from the window's Acquire, not from the enable
    End end;
  };
  const Case cases[] = {
      {"without interface, every picture", false, End::LastPicture},
      {"the window's list, every picture", true, End::LastPicture},
      {"without interface, reset after one", false, End::Reset},
      {"the window's list, reset after one", true, End::Reset},
      {"without interface, disabled after one", false, End::Disable},
      {"the window's list, closed after one", true, End::Close},
  };
  SetPictureCounter(CountingCounter);
  counterResult = kLinkOk;
  counterPictures = 3;
  TW_USERINTERFACE noUi{0, 0, nullptr};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    if (c.byWindow) {
      Select({2, 1});
    } else {
      Enter(kState4, -1);
      ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_ENABLEDS, &noUi), TWRC_SUCCESS);
    }
    const int first = c.end == End::LastPicture ? (c.byWindow ? 2 : 3) : 1;
    for (int i = 0; i < first; ++i) {
      ASSERT_EQ(TransferWhole(Mech::Native), TWRC_XFERDONE);
      ASSERT_EQ(EndXfer(), TWRC_SUCCESS);
    }
    switch (c.end) {
      case End::LastPicture: ASSERT_EQ(State(), kState5); break;
      case End::Reset: ASSERT_EQ(Control(DAT_PENDINGXFERS, MSG_RESET, nullptr), TWRC_SUCCESS); break;
      case End::Disable: break;
      case End::Close: {
        Pictora().core.window = nullptr;  // closing would destroy the fixture's window
        ASSERT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_SUCCESS);
        Pictora().core.window = cameraWindow;
        Open();
        // The count survives closing: the next application sets its own.
        TW_CAPABILITY reset{CAP_XFERCOUNT, 0, nullptr};
        ASSERT_EQ(Control(DAT_CAPABILITY, MSG_RESET, &reset), TWRC_SUCCESS);
        if (reset.hContainer) GlobalFree(reset.hContainer);
        break;
      }
    }
    ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_DISABLEDS, &noUi), TWRC_SUCCESS);
    reads.clear();
    ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_ENABLEDS, &noUi), TWRC_SUCCESS);
    TW_INT16 count = -2;
    for (int transfer = 0; transfer < 10 && count != 0; ++transfer) {
      ASSERT_EQ(TransferWhole(Mech::Native), TWRC_XFERDONE);
      ASSERT_EQ(EndXfer(&count), TWRC_SUCCESS);
    }
    EXPECT_EQ(count, 0);
    EXPECT_EQ(State(), kState5);
    EXPECT_EQ(reads, (std::vector<int>{0, 1, 2}));
  }
}
