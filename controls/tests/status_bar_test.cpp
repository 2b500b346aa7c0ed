// The status bar class: creation values, text atoms, the drawn string and the inverted
// progress part read back from a memory context, the sunken border and the real window.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "hbui.h"
#include "hbui_internal.h"
#include "ui_fixture.h"

namespace {

using hbuitest::Canvas;
using hbuitest::Window;

// Three colours that share no value with each other, so a pixel read back tells whether it came
// from the text colour, the background colour or the canvas's own fill.
constexpr COLORREF kText = RGB(200, 10, 20);
constexpr COLORREF kBack = RGB(30, 220, 40);
constexpr COLORREF kUntouched = RGB(1, 2, 3);

// Gives each test a fresh hidden bar with no border, 101 by 40 pixels. Shrunk by one pixel on each
// side, its field is columns 1 to 99.
class StatusBar : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is ignored because an earlier test may have left the class registered, and then
    // this returns 0. The call is still needed after a test that unregistered it.
    hbStatusBarRegisterClass(nullptr);
    bar_ = CreateWindowExA(0, "HB_STATUS_BAR", "", WS_POPUP, 10, 10, 101, 40, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(bar_, nullptr) << GetLastError();
  }
  void TearDown() override {
    // Some tests destroy the bar themselves, and creation may have failed, so the handle is
    // checked first.
    if (IsWindow(bar_)) DestroyWindow(bar_);
  }
  LONG Slot(int offset) const { return GetWindowLongA(bar_, offset); }
  // Atoms are 16-bit, so they are read as window words, while the other slots are read as longs.
  ATOM Atom(int offset) const { return static_cast<ATOM>(GetWindowWord(bar_, offset)); }
  // Atom 0 has no name and leaves the text empty. The 300 characters are more than the 255 an atom
  // name can hold.
  std::string AtomText(int offset) const {
    char text[300] = "";
    GetAtomNameA(Atom(offset), text, sizeof text);
    return text;
  }
  HWND bar_ = nullptr;
};

TEST_F(StatusBar, CreationValues) {
  // A COLORREF holds blue in its high byte, so this is pure blue, not red.
  EXPECT_EQ(static_cast<COLORREF>(Slot(hbui::kSlotTextColour)), 0xFF0000u);
  EXPECT_EQ(static_cast<COLORREF>(Slot(hbui::kSlotBkColour)), GetSysColor(COLOR_BTNFACE));
  EXPECT_EQ(Slot(hbui::kSlotAlign), 6);
  EXPECT_EQ(Atom(hbui::kSlotTextAtom), 0);
  EXPECT_EQ(Atom(hbui::kSlotSuffixAtom), 0);
  // -1 stands for no progress, which differs from 0: at 0 a percentage is still composed.
  EXPECT_EQ(Slot(hbui::kSlotLength), -1);
  // SetUp has already made sure of the registration, so a second one has to be turned down.
  EXPECT_EQ(hbStatusBarRegisterClass(nullptr), 0) << "already registered for the instance";
}

// The last argument is passed as both TRUE and FALSE, and the value has to reach its slot either
// way.
TEST_F(StatusBar, SettersStoreTheirSlotsAndRefuseAZeroWindow) {
  EXPECT_EQ(hbStatusBarSetTextColor(bar_, kText, FALSE), 1);
  EXPECT_EQ(hbStatusBarSetBkColor(bar_, kBack, TRUE), 1);
  EXPECT_EQ(hbStatusBarSetTextAlign(bar_, TA_LEFT, FALSE), 1);
  EXPECT_EQ(hbStatusBarSetProgress(bar_, 42, TRUE), 1);
  EXPECT_EQ(static_cast<COLORREF>(Slot(hbui::kSlotTextColour)), kText);
  EXPECT_EQ(static_cast<COLORREF>(Slot(hbui::kSlotBkColour)), kBack);
  EXPECT_EQ(Slot(hbui::kSlotAlign), TA_LEFT);
  EXPECT_EQ(Slot(hbui::kSlotLength), 42);
  EXPECT_EQ(hbStatusBarUpdate(bar_), 1);

  EXPECT_EQ(hbStatusBarSetTextColor(nullptr, kText, TRUE), 0);
  EXPECT_EQ(hbStatusBarSetBkColor(nullptr, kText, TRUE), 0);
  EXPECT_EQ(hbStatusBarSetTextAlign(nullptr, 0, TRUE), 0);
  EXPECT_EQ(hbStatusBarSetProgress(nullptr, 1, TRUE), 0);
  EXPECT_EQ(hbStatusBarSetText(nullptr, "x", "y", TRUE), 0);
  EXPECT_EQ(hbStatusBarUpdate(nullptr), 0);
  EXPECT_EQ(hbStatusBarReset(nullptr), 0);
  EXPECT_EQ(hbStatusBarDestroy(nullptr), 0);
  EXPECT_EQ(hbStatusBarCreate(1, 2, 3), 0);
}

// Local atoms are counted: adding a name again raises its count, and it vanishes only when the
// count drops to zero. A setter that added the new text without releasing the old one would leave
// a count behind.
TEST_F(StatusBar, TextsAreLocalAtomsReleasedWhenReplacedCleared) {
  ASSERT_EQ(hbStatusBarSetText(bar_, "Reading picture", " of 12", FALSE), 1);
  EXPECT_EQ(AtomText(hbui::kSlotTextAtom), "Reading picture");
  EXPECT_EQ(AtomText(hbui::kSlotSuffixAtom), " of 12");
  // Twice the same text: still one reference, so clearing it frees the atom.
  ASSERT_EQ(hbStatusBarSetText(bar_, "Reading picture", " of 12", FALSE), 1);
  ASSERT_EQ(hbStatusBarSetText(bar_, nullptr, nullptr, FALSE), 1);
  EXPECT_EQ(Atom(hbui::kSlotTextAtom), 0);
  EXPECT_EQ(Atom(hbui::kSlotSuffixAtom), 0);
  // Slots of 0 alone don't prove a release, so the names are looked up in the atom table as well.
  EXPECT_EQ(FindAtomA("Reading picture"), 0);
  EXPECT_EQ(FindAtomA(" of 12"), 0);

  hbStatusBarSetText(bar_, "Ready", nullptr, FALSE);
  EXPECT_EQ(AtomText(hbui::kSlotTextAtom), "Ready");
  EXPECT_EQ(Atom(hbui::kSlotSuffixAtom), 0);
  DestroyWindow(bar_);
  EXPECT_EQ(FindAtomA("Ready"), 0) << "the window's atoms go with it";
}

// AddAtomA fails for a name over 255 characters, so the setter has to shorten these 400 before
// adding them, rather than end up with no text.
TEST_F(StatusBar, TextBeyondTheAtomLimitIsCutToIt) {
  const std::string longText(400, 'w');
  ASSERT_EQ(hbStatusBarSetText(bar_, longText.c_str(), nullptr, TRUE), 1);
  EXPECT_EQ(AtomText(hbui::kSlotTextAtom), longText.substr(0, hbui::kAtomChars));
}

// Every slot is moved off its creation value first, so that reset has something to undo. The atoms
// have to be released too, not just zeroed in their slots.
TEST_F(StatusBar, ResetBringsBackTheCreationValues) {
  hbStatusBarSetTextColor(bar_, kText, FALSE);
  hbStatusBarSetBkColor(bar_, kBack, FALSE);
  hbStatusBarSetTextAlign(bar_, TA_RIGHT, FALSE);
  hbStatusBarSetProgress(bar_, 70, FALSE);
  hbStatusBarSetText(bar_, "Acquiring", "...", FALSE);
  ASSERT_EQ(hbStatusBarReset(bar_), 1);
  EXPECT_EQ(static_cast<COLORREF>(Slot(hbui::kSlotTextColour)), 0xFF0000u);
  EXPECT_EQ(static_cast<COLORREF>(Slot(hbui::kSlotBkColour)), GetSysColor(COLOR_BTNFACE));
  EXPECT_EQ(Slot(hbui::kSlotAlign), 6);
  EXPECT_EQ(Slot(hbui::kSlotLength), -1);
  EXPECT_EQ(Atom(hbui::kSlotTextAtom), 0);
  EXPECT_EQ(FindAtomA("Acquiring"), 0);
  EXPECT_EQ(FindAtomA("..."), 0);
}

TEST(StatusBarText, ComposesTextPercentageAndSuffix) {
  struct Case {
    const char* text;
    LONG percent;
    const char* suffix;
    const char* drawn;
  };
  // The number is padded to three places and no other space is added: "Saving" with 5 becomes
  // "Saving", "  5", "%". With -1 number and sign are both left out, and text and suffix join
  // directly. Null and empty texts count the same.
  const Case cases[] = {
      {"Saving", 5, nullptr, "Saving  5%"},
      {"Saving", 5, " left", "Saving  5% left"},
      {nullptr, 100, nullptr, "100%"},
      {"", 0, "", "  0%"},
      {"Ready", -1, " now", "Ready now"},
      {nullptr, -1, nullptr, ""},
  };
  for (const Case& c : cases) {
    char out[hbui::kDrawnChars];
    hbui::ComposeStatusText(out, sizeof out, c.text, c.percent, c.suffix);
    EXPECT_STREQ(out, c.drawn) << c.percent;
  }
}

TEST(StatusBarText, LongCombinationsAreCutToTheBuffer) {
  const std::string text(hbui::kTextChars, 'a');
  const std::string suffix(hbui::kTextChars, 'b');
  // Eight bytes more than the function is told about, filled with 'z', so that a write past the
  // given size would show.
  char out[hbui::kDrawnChars + 8];
  std::memset(out, 'z', sizeof out);
  hbui::ComposeStatusText(out, hbui::kDrawnChars, text.c_str(), 50, suffix.c_str());
  // Text and percentage take kTextChars + 4 characters, and nothing of the suffix remains.
  EXPECT_EQ(std::string(out), text + " 50" + "%");
  EXPECT_EQ(out[hbui::kDrawnChars], 'z') << "nothing past the buffer";
}

// Paints the bar into a canvas as WM_PAINT does, in the client rectangle shrunk by 1.
class StatusBarPaint : public StatusBar {
 protected:
  void Paint(Canvas& c) {
    // For a canvas of 101 by 40 this becomes {1, 1, 100, 39}. Right and bottom are exclusive, so a
    // ring of one pixel stays outside the field.
    RECT inner{0, 0, c.width(), c.height()};
    InflateRect(&inner, -1, -1);
    hbui::PaintStatusBar(bar_, c.dc(), inner);
  }
};

TEST_F(StatusBarPaint, ProgressInvertsFromTheLeftEdge) {
  struct Case {
    LONG percent;
    int edge;  // first column not inverted; the inner rectangle is [1, 100)
  };
  // At 50 columns 1 to 49 are inverted and 50 is the first plain one. Values out of range stop at
  // the nearer end: -7 inverts nothing, like 0, and 250 fills the field, like 100.
  const Case cases[] = {{0, 1}, {50, 50}, {100, 100}, {-7, 1}, {250, 100}};
  hbStatusBarSetTextColor(bar_, kText, FALSE);
  hbStatusBarSetBkColor(bar_, kBack, FALSE);
  hbStatusBarSetText(bar_, "WWW", nullptr, FALSE);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.percent);
    hbStatusBarSetProgress(bar_, k.percent, FALSE);
    // A new canvas for each case, so nothing drawn by the previous one can be mistaken for this
    // one's.
    Canvas c(101, 40, kUntouched);
    ASSERT_TRUE(c.ok());
    Paint(c);
    // Row 2 lies above the text: only the fills show there.
    for (int x = 1; x < 100; ++x) ASSERT_EQ(c.At(x, 2), x < k.edge ? kText : kBack) << "x=" << x;
    EXPECT_EQ(c.At(0, 2), kUntouched) << "nothing left of the field";
    EXPECT_EQ(c.At(100, 2), kUntouched) << "nothing right of the field";
    EXPECT_EQ(c.At(50, 0), kUntouched);
    EXPECT_EQ(c.At(50, 39), kUntouched);
    // The text shows in inverted colours over the filled part.
    if (k.edge > 1) {
      // The fill here is kText, so a kBack pixel can only belong to a letter. With the edge at 1
      // the range would be empty and the check would fail, hence the condition.
      EXPECT_TRUE(c.AnyIn(1, k.edge, kBack));
    }
    if (k.edge < 100) {
      EXPECT_TRUE(c.AnyIn(k.edge, 100, kText));
    }
  }
}

TEST_F(StatusBarPaint, LongTextIsDrawnCutAt143Characters) {
  hbStatusBarSetTextColor(bar_, kText, FALSE);
  hbStatusBarSetBkColor(bar_, kBack, FALSE);
  auto paint = [&](const std::string& text) {
    hbStatusBarSetText(bar_, text.c_str(), nullptr, FALSE);
    // A canvas can be neither copied nor moved, so it is handed back by pointer.
    auto c = std::make_unique<Canvas>(101, 40, kUntouched);
    Paint(*c);
    return c;
  };
  // The text is centred, so one character too many would shift all the visible letters. The
  // irregular mix of wide and narrow ones makes such a shift show up.
  const std::string letters = "WiWiiWWiWWWiiiWiWWiWi";
  // The loop stops at 210 characters, ten times the 21 letters. That is below the atom limit, so
  // the cut checked here is made when drawing, not when storing.
  std::string text;
  while (text.size() < 200) text += letters;
  const auto cut = paint(text.substr(0, hbui::kTextChars));
  const auto whole = paint(text);
  // One character over the limit catches a cut that is off by one.
  const auto longer = paint(text.substr(0, hbui::kTextChars + 1));
  int differences = 0;
  int cutAgainstLonger = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 101; ++x) {
      differences += whole->At(x, y) != cut->At(x, y);
      cutAgainstLonger += longer->At(x, y) != cut->At(x, y);
    }
  }
  EXPECT_EQ(differences, 0);
  EXPECT_EQ(cutAgainstLonger, 0);
  // Three blank canvases would be equal too, so this makes sure that something was drawn.
  EXPECT_TRUE(whole->AnyIn(1, 100, kText)) << "the cut text is drawn";
}

// The progress is still -1 from creation, so nothing may be inverted.
TEST_F(StatusBarPaint, WithoutProgressTheWholeFieldIsBackground) {
  hbStatusBarSetTextColor(bar_, kText, FALSE);
  hbStatusBarSetBkColor(bar_, kBack, FALSE);
  Canvas empty(101, 40, kUntouched);
  ASSERT_TRUE(empty.ok());
  Paint(empty);
  EXPECT_FALSE(empty.AnyIn(1, 100, kText)) << "a missing text draws nothing";
  EXPECT_EQ(empty.At(50, 20), kBack);

  hbStatusBarSetText(bar_, "WWW", nullptr, FALSE);
  Canvas text(101, 40, kUntouched);
  Paint(text);
  EXPECT_EQ(text.At(1, 2), kBack);
  EXPECT_EQ(text.At(99, 37), kBack);
  EXPECT_TRUE(text.AnyIn(30, 70, kText)) << "centred text";
  EXPECT_FALSE(text.AnyIn(1, 30, kText));
}

TEST(StatusBarFrame, BorderIsSunken) {
  const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW);
  Canvas c(20, 10, kUntouched);
  ASSERT_TRUE(c.ok());
  hbui::DrawSunkenBorder(c.dc(), RECT{0, 0, 20, 10}, 1, 1);
  // The loops leave out the corners (0, 9) and (19, 0), where a dark side meets a light one.
  for (int y = 0; y < 9; ++y) EXPECT_EQ(c.At(0, y), shadow) << y;
  for (int x = 0; x < 19; ++x) EXPECT_EQ(c.At(x, 0), shadow) << x;
  for (int y = 1; y < 10; ++y) EXPECT_EQ(c.At(19, y), RGB(255, 255, 255)) << y;
  for (int x = 1; x < 20; ++x) EXPECT_EQ(c.At(x, 9), RGB(255, 255, 255)) << x;
  // Only the border is drawn; the inside keeps the canvas's colour.
  EXPECT_EQ(c.At(10, 5), kUntouched);
}

TEST(StatusBarClass, RegistersOncePerInstanceAndUnregisters) {
  HINSTANCE self = GetModuleHandleA(nullptr);
  // Clears away a registration left by an earlier test, which would make the next line return 0.
  hbStatusBarUnregisterClass(nullptr);
  EXPECT_NE(hbStatusBarRegisterClass(self), 0);
  EXPECT_EQ(hbStatusBarRegisterClass(nullptr), 0) << "0 means the module holding the library";
  WNDCLASSA wc{};
  ASSERT_TRUE(GetClassInfoA(self, "HB_STATUS_BAR", &wc));
  // Four 32-bit slots for the two colours, alignment and progress, and two 16-bit atoms: 4 * 4 + 2
  // * 2 = 20.
  EXPECT_EQ(wc.cbWndExtra, 20);
  EXPECT_EQ(wc.style, static_cast<UINT>(CS_OWNDC | CS_HREDRAW | CS_VREDRAW));
  EXPECT_TRUE(hbStatusBarUnregisterClass(self));
  EXPECT_FALSE(GetClassInfoA(self, "HB_STATUS_BAR", &wc));
}

TEST_F(StatusBar, DestroyEndsTheWindow) {
  EXPECT_TRUE(hbStatusBarDestroy(bar_));
  EXPECT_FALSE(IsWindow(bar_));
}

// The window paints itself: what WM_PAINT left on screen, read back from its own context.
TEST_F(StatusBar, WindowPaintsTheProgressOnScreen) {
  // The fixture's window is hidden and would not be painted. The zeros for position and size are
  // ignored because of the flags.
  SetWindowPos(bar_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  hbStatusBarSetTextColor(bar_, kText, FALSE);
  hbStatusBarSetBkColor(bar_, kBack, FALSE);
  hbStatusBarSetText(bar_, "WWW", nullptr, FALSE);
  // The pixels are read with no message loop in between, so this TRUE has to get the window
  // painted before the call returns.
  ASSERT_EQ(hbStatusBarSetProgress(bar_, 50, TRUE), 1);
  HDC dc = GetDC(bar_);
  ASSERT_NE(dc, nullptr);
  const COLORREF probe = GetPixel(dc, 10, 2);
  if (probe == CLR_INVALID) {
    // GTEST_SKIP leaves the function, so the context is released first.
    ReleaseDC(bar_, dc);
    GTEST_SKIP() << "this display keeps no pixels of windows";
  }
  RECT client;
  GetClientRect(bar_, &client);
  // For a client width of 101 this is 100 * 50 / 100 = 50, the same edge as in the canvas test.
  const int edge = static_cast<int>((client.right - 1) * 50 / 100);
  EXPECT_EQ(GetPixel(dc, 1, 2), kText);
  EXPECT_EQ(GetPixel(dc, edge - 1, 2), kText);
  EXPECT_EQ(GetPixel(dc, edge, 2), kBack);
  EXPECT_EQ(GetPixel(dc, client.right - 2, 2), kBack);
  ReleaseDC(bar_, dc);
}


TEST_F(StatusBar, WindowFrameIsSunkenOnScreen) {
  // The fixture's bar has no border, so this test makes its own window with WS_BORDER, which is
  // destroyed even when the test is skipped.
  Window framed("HB_STATUS_BAR", WS_POPUP | WS_BORDER | WS_VISIBLE, 60, 20);
  ASSERT_NE(framed.get(), nullptr);
  SetWindowPos(framed.get(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_FRAMECHANGED);
  // RDW_FRAME has the frame outside the client area painted as well, and RDW_UPDATENOW does it
  // before the pixels are read.
  RedrawWindow(framed.get(), nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
  // A window context starts at the window's outer corner, so columns 0 and 59 and rows 0 and 19
  // are the frame itself. GetDC would reach only the client area.
  HDC dc = GetWindowDC(framed.get());
  ASSERT_NE(dc, nullptr);
  if (GetPixel(dc, 0, 0) == CLR_INVALID) {
    ReleaseDC(framed.get(), dc);
    GTEST_SKIP() << "this display keeps no pixels of windows";
  }
  EXPECT_EQ(GetPixel(dc, 0, 10), GetSysColor(COLOR_BTNSHADOW));
  EXPECT_EQ(GetPixel(dc, 30, 0), GetSysColor(COLOR_BTNSHADOW));
  EXPECT_EQ(GetPixel(dc, 59, 10), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dc, 30, 19), RGB(255, 255, 255));
  ReleaseDC(framed.get(), dc);
}

}  // namespace
