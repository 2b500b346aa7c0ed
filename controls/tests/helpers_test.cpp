// The dialog item, scroll bar and window helpers on real controls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hbui.h"
#include "ui_fixture.h"

namespace {

using hbuitest::Window;

// Runs the number formatter and the dialog item, scroll bar and window helpers against real system
// controls. The dialog tests share a fixture with a parent and two children; helpers mostly find
// an item by parent and id, and the tests read the effect back through plain Windows calls or a
// matching getter. Id 999 belongs to no item and shows what a helper returns when the lookup
// fails. The window tests build their own windows and give them chosen positions, so the expected
// coordinates can be worked out by hand.
TEST(Ftoa, FixedPointWithoutSign) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  // The sign is dropped, the point stays even with 0 decimals, and rounding can carry into a new
  // digit: 9.996 with 2 decimals becomes "10.00".
  const Case cases[] = {
      {1.0, 2, "1.00"},   {0.1, 2, "0.10"},  {0.05, 2, "0.05"},     {10.0, 2, "10.00"},
      {-1.5, 2, "1.50"},  {0.0, 3, "0.000"}, {123.456, 1, "123.5"}, {0.004, 2, "0.00"},
      {2.5e-3, 4, "0.0025"}, {12.0, 0, "12."}, {9.996, 2, "10.00"},
  };
  for (const Case& c : cases) {
    char text[64];
    // Filled with a letter so that a missing terminator shows up in the comparison.
    std::memset(text, 'z', sizeof text);
    EXPECT_EQ(_ftoa(c.value, text, c.decimals), text);
    EXPECT_STREQ(text, c.text) << c.value << " with " << c.decimals;
  }
  EXPECT_EQ(_ftoa(1.0, nullptr, 2), nullptr);
}

// A parent window holding a horizontal scroll bar (id 100) and an edit field (id 101).
class DialogItems : public ::testing::Test {
 protected:
  static constexpr int kBar = 100;
  static constexpr int kEdit = 101;
  // A fatal failure here keeps the test body from running with a null handle.
  void SetUp() override {
    ASSERT_NE(parent_.get(), nullptr);
    ASSERT_NE(bar_.get(), nullptr);
    ASSERT_NE(edit_.get(), nullptr);
  }
  std::string EditText() const {
    char text[64] = "";
    GetWindowTextA(edit_.get(), text, sizeof text);
    return text;
  }
  // The parent must stay declared first: members are built in this order, and both children take
  // its handle.
  Window parent_{"STATIC", WS_POPUP, 300, 200};
  Window bar_{"SCROLLBAR", WS_CHILD | SBS_HORZ, 200, 16, parent_.get(), kBar};
  Window edit_{"EDIT", WS_CHILD, 100, 20, parent_.get(), kEdit};
};

TEST_F(DialogItems, ScrollBarInitSetAndGet) {
  EXPECT_EQ(hbScrollBarInit(parent_.get(), kBar, 10, 0, 50), 0) << "the previous position";
  // Start values outside the expected range, so the 0 below must come from the control.
  int low = -1, high = -1;
  GetScrollRange(bar_.get(), SB_CTL, &low, &high);
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 50);
  EXPECT_EQ(hbScrollBarGetPos(parent_.get(), kBar), 10);
  EXPECT_EQ(hbScrollBarSetPos(parent_.get(), kBar, 20), 10);
  EXPECT_EQ(hbScrollBarGetPos(parent_.get(), kBar), 20);
  // Returns the 20 left by the set above, not the position of the first init.
  EXPECT_EQ(hbScrollBarInit(parent_.get(), kBar, 5, 0, 50), 20);

  // A missing item gives 0, which is also a valid position, so the result alone does not tell the
  // two apart.
  EXPECT_EQ(hbScrollBarInit(parent_.get(), 999, 5, 0, 50), 0);
  EXPECT_EQ(hbScrollBarSetPos(parent_.get(), 999, 5), 0);
  EXPECT_EQ(hbScrollBarGetPos(parent_.get(), 999), 0);
}

// Steps stop at the ends of the range: 1 - 3 gives 0 and 49 + 3 gives 50. The thumb value counts
// only for SB_THUMBTRACK, where 99 is cut to 50; SB_THUMBPOSITION with 33 and SB_ENDSCROLL with 40
// both leave the bar at 25.
TEST_F(DialogItems, ScrollBarUpdateByCode) {
  struct Case {
    int start;
    int code;
    int thumb;
    int expected;
  };
  // Range 0..50, line step 3, page step 10.
  const Case cases[] = {
      {10, SB_LINEUP, 0, 7},        {1, SB_LINEUP, 0, 0},          {10, SB_LINEDOWN, 0, 13},
      {49, SB_LINEDOWN, 0, 50},     {10, SB_PAGEUP, 0, 0},         {25, SB_PAGEUP, 0, 15},
      {25, SB_PAGEDOWN, 0, 35},     {45, SB_PAGEDOWN, 0, 50},      {25, SB_THUMBTRACK, 33, 33},
      {25, SB_THUMBPOSITION, 33, 25}, {25, SB_TOP, 0, 0},          {25, SB_BOTTOM, 0, 50},
      {25, SB_ENDSCROLL, 40, 25},   {25, SB_THUMBTRACK, 99, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " from " << c.start);
    // Puts the bar back to the case's start, so no case depends on the one before.
    hbScrollBarInit(parent_.get(), kBar, c.start, 0, 50);
    EXPECT_EQ(hbScrollBarUpdate(bar_.get(), c.code, c.thumb, 3, 10), c.expected);
    EXPECT_EQ(GetScrollPos(bar_.get(), SB_CTL), c.expected);
  }
}

// The range runs below zero, so a thumb position of -40 has to keep its sign. The release and the
// end of scrolling then leave the 17 set by the last track message.
TEST_F(DialogItems, ThumbReleaseKeepsWhereTheTrackLeftIt) {
  hbScrollBarInit(parent_.get(), kBar, 0, -100, 100);
  EXPECT_EQ(hbScrollBarUpdate(bar_.get(), SB_THUMBTRACK, -40, 1, 10), -40);
  EXPECT_EQ(hbScrollBarUpdate(bar_.get(), SB_THUMBTRACK, 17, 1, 10), 17);
  EXPECT_EQ(hbScrollBarUpdate(bar_.get(), SB_THUMBPOSITION, 17, 1, 10), 17);
  EXPECT_EQ(hbScrollBarUpdate(bar_.get(), SB_ENDSCROLL, 0, 1, 10), 17);
  EXPECT_EQ(GetScrollPos(bar_.get(), SB_CTL), 17);
}

TEST_F(DialogItems, FloatFieldWritesAndReads) {
  EXPECT_TRUE(hbDlgItemSetFloat(parent_.get(), kEdit, -1.5, 2));
  EXPECT_EQ(EditText(), "1.50");
  // Reads 1.5, not -1.5, because the field was written without the sign.
  EXPECT_DOUBLE_EQ(hbDlgItemGetFloat(parent_.get(), kEdit), 1.5);
  SetWindowTextA(edit_.get(), "2.25");
  EXPECT_DOUBLE_EQ(hbDlgItemGetFloat(parent_.get(), kEdit), 2.25);
  SetWindowTextA(edit_.get(), "12345678901234567890");
  EXPECT_DOUBLE_EQ(hbDlgItemGetFloat(parent_.get(), kEdit), 123456789012345.0) << "15 characters are read";
  // Text that is no number reads as 0.0, the same result as for a missing item.
  SetWindowTextA(edit_.get(), "gamma");
  EXPECT_EQ(hbDlgItemGetFloat(parent_.get(), kEdit), 0.0);
  // A value too wide for the field is cut, never written past it.
  EXPECT_TRUE(hbDlgItemSetFloat(parent_.get(), kEdit, 1e30, 2));
  // 1e30 with 2 decimals needs 31 digits, the point and 2 more, 34 characters in all; 15 of them
  // arrive.
  EXPECT_EQ(EditText().size(), 15u);
  EXPECT_FALSE(hbDlgItemSetFloat(parent_.get(), 999, 1.0, 2));
  EXPECT_EQ(hbDlgItemGetFloat(parent_.get(), 999), 0.0);
}

TEST_F(DialogItems, EnableMoveAndSize) {
  EXPECT_EQ(hbDlgItemEnable(parent_.get(), kEdit, FALSE), 1);
  EXPECT_FALSE(IsWindowEnabled(edit_.get()));
  EXPECT_EQ(hbDlgItemEnable(parent_.get(), kEdit, TRUE), 1);
  EXPECT_TRUE(IsWindowEnabled(edit_.get()));

  EXPECT_TRUE(hbDlgItemMove(parent_.get(), kEdit, 30, 40));
  RECT r;
  // Gives the rectangle in the parent's client coordinates, the same ones the move takes, so 30
  // and 40 come back unchanged.
  ASSERT_TRUE(hbGetRelativeWindowRect(parent_.get(), edit_.get(), &r));
  EXPECT_EQ(r.left, 30);
  EXPECT_EQ(r.top, 40);
  EXPECT_EQ(r.right - r.left, 100) << "moving keeps the size";
  EXPECT_TRUE(hbDlgItemSize(parent_.get(), kEdit, 60, 25));
  ASSERT_TRUE(hbGetRelativeWindowRect(parent_.get(), edit_.get(), &r));
  EXPECT_EQ(r.left, 30) << "sizing keeps the place";
  // 30 + 60 across, and 40 + 25 down for the bottom edge.
  EXPECT_EQ(r.right, 90);
  EXPECT_EQ(r.bottom, 65);

  EXPECT_EQ(hbDlgItemEnable(parent_.get(), 999, FALSE), 0);
  EXPECT_FALSE(hbDlgItemMove(parent_.get(), 999, 1, 1));
  EXPECT_FALSE(hbDlgItemSize(parent_.get(), 999, 1, 1));
  // Only the lookup of the item is tested; what the icon looks like on screen is not.
  EXPECT_FALSE(hbDlgItemDrawIcon(parent_.get(), 999, LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION))));
  EXPECT_TRUE(hbDlgItemDrawIcon(parent_.get(), kEdit, LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION))));
}

// The parent has a border and is moved away from the screen's corner, so neither screen
// coordinates nor offsets from its outer edge would give the expected 12 and 14. The child's 80 x
// 50 then end at 92 and 64, and its client rectangle lies one border width further in on each
// side.
TEST(WindowHelpers, RelativeRectsInTheReferenceClientCoordinates) {
  Window parent("STATIC", WS_POPUP | WS_BORDER, 300, 200);
  Window child("STATIC", WS_CHILD | WS_BORDER, 80, 50, parent.get(), 7);
  ASSERT_TRUE(parent.get() && child.get());
  SetWindowPos(parent.get(), nullptr, 100, 120, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  SetWindowPos(child.get(), nullptr, 12, 14, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  RECT outer, client;
  ASSERT_TRUE(hbGetRelativeWindowRect(parent.get(), child.get(), &outer));
  EXPECT_EQ(outer.left, 12);
  EXPECT_EQ(outer.top, 14);
  EXPECT_EQ(outer.right, 92);
  EXPECT_EQ(outer.bottom, 64);
  ASSERT_TRUE(hbGetRelativeClientRect(parent.get(), child.get(), &client));
  const int bx = GetSystemMetrics(SM_CXBORDER), by = GetSystemMetrics(SM_CYBORDER);
  EXPECT_EQ(client.left, 12 + bx);
  EXPECT_EQ(client.top, 14 + by);
  EXPECT_EQ(client.right, 92 - bx);
  EXPECT_EQ(client.bottom, 64 - by);
  EXPECT_FALSE(hbGetRelativeWindowRect(parent.get(), child.get(), nullptr));
}

// Half the difference in size is added to the reference's corner: (400 - 100) / 2 = 150 and (300 -
// 51) / 2 = 124. The odd height of 51 fixes the rounding, which drops the half pixel.
TEST(WindowHelpers, CenterOverReferenceOrScreen) {
  Window reference("STATIC", WS_POPUP, 400, 300);
  Window small("STATIC", WS_POPUP, 100, 51);
  ASSERT_TRUE(reference.get() && small.get());
  SetWindowPos(reference.get(), nullptr, 50, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  ASSERT_TRUE(hbCenterWindow(reference.get(), small.get()));
  RECT r;
  GetWindowRect(small.get(), &r);
  EXPECT_EQ(r.left, 50 + 150);
  EXPECT_EQ(r.top, 60 + 124);
  EXPECT_EQ(r.right - r.left, 100);

  ASSERT_TRUE(hbCenterWindow(nullptr, small.get()));
  GetWindowRect(small.get(), &r);
  EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - 100) / 2);
  EXPECT_EQ(r.top, (GetSystemMetrics(SM_CYSCREEN) - 51) / 2);

  // Plain centring of a window this large would put its corner at -100, -50; the expected 0, 0
  // keeps the top left corner on the screen.
  const int w = GetSystemMetrics(SM_CXSCREEN) + 200, h = GetSystemMetrics(SM_CYSCREEN) + 100;
  Window large("STATIC", WS_POPUP, w, h);
  SetWindowPos(large.get(), nullptr, 30, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  ASSERT_TRUE(hbCenterWindow(nullptr, large.get()));
  GetWindowRect(large.get(), &r);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, w) << "no resizing";
}

// The items have ids 1 and 2 but positions 0 and 1, and the state is read back by position. The
// menu is attached to the window, and the system destroys it together with that window, so the
// test does not destroy it.
TEST(WindowHelpers, MenuEnableAllByPosition) {
  HMENU menu = CreateMenu();
  AppendMenuA(menu, MF_STRING, 1, "File");
  AppendMenuA(menu, MF_STRING, 2, "Edit");
  Window owner("STATIC", WS_OVERLAPPEDWINDOW, 200, 100, nullptr, 0, nullptr, menu);
  ASSERT_NE(owner.get(), nullptr);
  EXPECT_EQ(hbMenuEnableAll(owner.get(), MF_GRAYED), 1);
  for (UINT i = 0; i < 2; ++i) EXPECT_TRUE(GetMenuState(menu, i, MF_BYPOSITION) & MF_GRAYED) << i;
  EXPECT_EQ(hbMenuEnableAll(owner.get(), MF_ENABLED), 1);
  for (UINT i = 0; i < 2; ++i) EXPECT_FALSE(GetMenuState(menu, i, MF_BYPOSITION) & MF_GRAYED) << i;
  // A window without a menu has nothing to change and gives 0.
  Window plain("STATIC", WS_POPUP, 10, 10);
  EXPECT_EQ(hbMenuEnableAll(plain.get(), MF_GRAYED), 0);
}

}  // namespace
