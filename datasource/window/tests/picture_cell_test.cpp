// The picture table's rules and the thumbnail cells: their areas, what they draw into memory
// contexts, and the clicks that select pictures and notify the camera window.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../../../controls/tests/ui_fixture.h"
#include "adjustment.h"
#include "application.h"
#include "picture_source.h"
#include "picture_cell.h"
#include "picture_table.h"
#include "picture_util.h"

namespace {

using hbuitest::Canvas;

constexpr COLORREF kPicture = RGB(0, 255, 0);  // exact in a 3-3-2 palette too
// Canvases start out in this colour, which none of the checks expects from the cell's own drawing,
// so a pixel that still has it was never painted.
constexpr COLORREF kUntouched = RGB(1, 2, 3);

// Makes a movable global block holding a packed DIB in one colour. The caller owns the block until
// it hands it to the picture table.
HGLOBAL SolidThumbnail(int width, int height) {
  const auto dib = MakeDib(width, height, [](int, int) {
    // DIB pixels are stored blue first, hence the order of the three values.
    return Bgr{GetBValue(kPicture), GetGValue(kPicture), GetRValue(kPicture)};
  });
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, dib.size());
  std::memcpy(GlobalLock(block), dib.data(), dib.size());
  GlobalUnlock(block);
  return block;
}

// Pictures 0 .. count-1 present, each with a thumbnail, none selected.
void FillTable(int count) {
  // Goes through the whole table and not just the first `count` entries, since an earlier test may
  // have left a thumbnail in any slot, such as one beyond its pictures in use.
  for (int n = 0; n < kPictureTableSize; ++n) FreePictureThumbnail(n);
  ClearPictureTable();
  for (int n = 0; n < count; ++n) {
    SetPicturePresent(n, 1);
    // The block is not freed here: the table owns it from now on and frees it when the entry is
    // deleted or its thumbnail is read again.
    SetPictureThumbnail(n, SolidThumbnail(8, 6));
  }
  PictureCount = count;
}

TEST(PictureTable, OnlyPresentPicturesAreSelectedOrShown) {
  FillTable(3);
  SetPicturePresent(2, 0);
  // An absent picture inside the table gives 0, unlike a number outside it, which gives -1. The
  // thumbnail set by FillTable is no longer handed out either.
  EXPECT_EQ(SetPictureSelected(2, 1), 0);
  EXPECT_EQ(IsPictureSelected(2), 0) << "an absent picture cannot be selected";
  EXPECT_EQ(PictureThumbnail(2), nullptr);
  SetPictureSelected(1, 1);
  EXPECT_EQ(IsPictureSelected(1), 1);
  // The nearest numbers outside the table on either side: setters and delete report -1, while
  // queries answer as for an absent picture.
  for (int n : {-1, kPictureTableSize}) {
    EXPECT_EQ(SetPicturePresent(n, 1), -1);
    EXPECT_EQ(SetPictureSelected(n, 1), -1);
    EXPECT_EQ(SetPictureThumbnail(n, nullptr), -1);
    EXPECT_EQ(DeletePictureEntry(n), -1);
    EXPECT_EQ(IsPicturePresent(n), 0);
    EXPECT_EQ(IsPictureSelected(n), 0);
    EXPECT_EQ(PictureThumbnail(n), nullptr);
  }
}

// Deleting 1 out of 0 to 3 moves 2 to 1 and 3 to 2 and leaves slot 3 empty. The selection set on 3
// must travel with its picture and is therefore looked for on 2.
TEST(PictureTable, DeleteMovesTheHigherPicturesDownAndFreesTheThumbnail) {
  FillTable(4);
  // Both handles are noted before the delete, because the entries they come from are overwritten
  // by it.
  HGLOBAL deleted = PictureTable[1].thumbnail;
  HGLOBAL third = PictureTable[2].thumbnail;
  SetPictureSelected(3, 1);
  ASSERT_EQ(DeletePictureEntry(1), 0);
  EXPECT_EQ(GlobalFlags(deleted), GMEM_INVALID_HANDLE) << "freed";
  EXPECT_EQ(PictureTable[1].thumbnail, third);
  EXPECT_EQ(IsPictureSelected(2), 1);
  EXPECT_EQ(IsPicturePresent(3), 0);
  // The handle was moved, not copied. If the vacated slot kept it, two entries would own one block
  // and it would be freed twice.
  EXPECT_EQ(PictureTable[3].thumbnail, nullptr);

  // Beyond the pictures in use: the last one in use stays.
  SetPicturePresent(10, 1);
  ASSERT_EQ(DeletePictureEntry(10), 0);
  EXPECT_EQ(IsPicturePresent(10), 0);
  EXPECT_EQ(IsPicturePresent(3 - 1), 1);
  EXPECT_EQ(IsPictureSelected(2), 1);
}

// The five demonstration samples lie beside this program.
TEST(PictureTable, ReadThumbnailEntryMarksPresentWhateverTheReadGives) {
  FillTable(0);
  TheApp().demo = 1;
  // Samples are numbered from 0, so kDemoPictureCount is the first number without one and its read
  // fails. The entry is marked present all the same, but has no thumbnail.
  struct Case {
    int n;
    bool read;
  } cases[] = {{2, true}, {kDemoPictureCount, false}};
  for (const Case& c : cases) {
    SetPictureThumbnail(c.n, SolidThumbnail(4, 3));
    HGLOBAL old = PictureTable[c.n].thumbnail;
    EXPECT_EQ(ReadThumbnailEntry(c.n) == 0, c.read) << c.n;
    // A new thumbnail may reuse the freed handle; after a failed read none was made.
    if (!c.read) {
      EXPECT_EQ(GlobalFlags(old), GMEM_INVALID_HANDLE) << "the old thumbnail is freed";
    }
    EXPECT_EQ(IsPicturePresent(c.n), 1) << c.n;
    EXPECT_EQ(PictureThumbnail(c.n) != nullptr, c.read) << c.n;
  }
  EXPECT_EQ(ReadThumbnailEntry(kPictureTableSize), -1);
  // Demo mode is global and would carry over into later tests. The checks above are EXPECTs, which
  // do not leave the test, so this reset is reached even when one fails.
  TheApp().demo = 0;
  FillTable(0);
}

TEST(PictureTable, SelectedListsCountAndFirst) {
  FillTable(8);
  EXPECT_EQ(FirstSelectedPicture(), -1);
  EXPECT_EQ(CountSelectedPictures(), 0);
  // Selected out of order on purpose: the list must come back ascending, as 2, 5, 6.
  for (int n : {6, 2, 5}) SetPictureSelected(n, 1);
  std::int32_t list[kPictureTableSize] = {};
  ASSERT_EQ(ListSelectedPictures(list), 3);
  EXPECT_EQ(list[0], 2);
  EXPECT_EQ(list[1], 5);
  EXPECT_EQ(list[2], 6);
  EXPECT_EQ(CountSelectedPictures(), 3);
  EXPECT_EQ(FirstSelectedPicture(), 2);
  // With five pictures in use the valid numbers are 0 to 4, so of 2, 5 and 6 just picture 2 is
  // counted.
  PictureCount = 5;
  EXPECT_EQ(CountSelectedPictures(), 1) << "only pictures in use count";
  PictureCount = 5000;
  EXPECT_EQ(CountSelectedPictures(), 3) << "a count beyond the table stays in it";
}

int g_hookCalls = 0;
HWND g_hookParent = nullptr;
// The selection hook is a plain function with no context argument, so it records its calls in
// globals that the tests read.
void Hook(HWND parent) {
  ++g_hookCalls;
  g_hookParent = parent;
}

// A parent with the camera window's 24 grid cells bound to pictures 0 .. 23.
class Cells : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is not checked: the class stays registered from one test to the next, and
    // registering it again returns 0.
    RegisterPictureCellClass(GetModuleHandleA(nullptr));
    // Adjustments are global and the paint test leaves the negative switched on, so each test
    // starts from the defaults.
    SetAdjustments(AdjustmentSettings{});
    SetPictureCellSelectionHook(Hook);
    g_hookCalls = 0;
    // The parent is never shown, so nothing of the cells reaches the screen; the tests have them
    // draw into canvases instead.
    parent_ = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 800, 600, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent_, nullptr);
    // The table must be filled before the cells are bound below, since binding a cell to an absent
    // picture disables it.
    FillTable(30);
    for (int i = 0; i < 24; ++i) {
      // Six cells a row, 90 pixels apart across and 100 down: cell 10 lies at 360, 100. The
      // control id carries the cell's index, by which Cell() finds it again.
      HWND cell = CreateWindowExA(0, kPictureCellClass, "", WS_CHILD | WS_VISIBLE, (i % 6) * 90, (i / 6) * 100, 84,
                                  90, parent_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstGridCellId + i)),
                                  GetModuleHandleA(nullptr), nullptr);
      ASSERT_NE(cell, nullptr);
      ASSERT_NE(PictureCellOf(cell), nullptr);
      PictureCellOf(cell)->SetPicture(i);
    }
  }
  void TearDown() override {
    // Destroying the parent destroys the cells and their objects too, so no cell is left when the
    // thumbnails are freed below.
    DestroyWindow(parent_);
    SetPictureCellSelectionHook(nullptr);
    FillTable(0);
  }
  HWND Cell(int picture) const { return GetDlgItem(parent_, kFirstGridCellId + picture); }
  // Takes 0 to 23 only; for another number there is no cell and the null result would be
  // dereferenced.
  PictureCell& Of(int picture) const { return *PictureCellOf(Cell(picture)); }
  HWND parent_ = nullptr;
};

TEST_F(Cells, AreasAreFourToThreeWithTheCaptionBelow) {
  struct Case {
    int width, height;
    // The image is 4 pixels narrower than the cell and three quarters as high as wide, rounded
    // down: 84 gives 80 by 60, 73 gives 69 by 51 (from 51.75). The caption starts 2 pixels below
    // it and ends 1 pixel short of the cell's sides and bottom.
    RECT image, caption;
  } cases[] = {
      {84, 90, {2, 2, 82, 62}, {1, 64, 83, 89}},
      {73, 84, {2, 2, 71, 53}, {1, 55, 72, 83}},  // 49 x 52 dialog units in the system font
  };
  for (const Case& c : cases) {
    SetWindowPos(Cell(0), nullptr, 0, 0, c.width, c.height, SWP_NOMOVE | SWP_NOZORDER);
    Canvas canvas(c.width, c.height, kUntouched);
    Of(0).PaintClient(canvas.dc());
    const RECT image = Of(0).ImageArea(), caption = Of(0).CaptionArea();
    EXPECT_TRUE(EqualRect(&image, &c.image)) << c.width << ": " << image.right << "," << image.bottom;
    EXPECT_TRUE(EqualRect(&caption, &c.caption)) << c.width << ": " << caption.top << "," << caption.bottom;
  }
}

TEST_F(Cells, PaintShowsTheAdjustedPictureInsideTheSunkenFrame) {
  Canvas canvas(84, 90, kUntouched);
  ASSERT_TRUE(canvas.ok());
  Of(3).PaintClient(canvas.dc());
  // The image covers 2 to 81 across and 2 to 61 down, so these points include its outermost
  // pixels. The four checks that follow look one pixel outside it, where shadow above and left and
  // white below and right make the frame look sunken.
  for (int x : {2, 40, 81})
    for (int y : {2, 30, 61}) EXPECT_EQ(canvas.At(x, y), kPicture) << x << "," << y;
  EXPECT_EQ(canvas.At(40, 1), GetSysColor(COLOR_BTNSHADOW));
  EXPECT_EQ(canvas.At(1, 30), GetSysColor(COLOR_BTNSHADOW));
  EXPECT_EQ(canvas.At(82, 30), RGB(255, 255, 255));
  EXPECT_EQ(canvas.At(40, 62), RGB(255, 255, 255));

  // Negative applied at paint time: the image turns magenta.
  AdjustmentSettings negative;
  negative.negative = 1;
  SetAdjustments(negative);
  Of(3).PaintClient(canvas.dc());
  EXPECT_EQ(canvas.At(40, 30), RGB(255, 0, 255));

  // The window's own painting, asked for through its message.
  Canvas printed(84, 90, kUntouched);
  // The message carries the target context in wParam, which lets a window that is not on screen be
  // drawn through its own window procedure.
  SendMessageA(Cell(3), WM_PRINTCLIENT, reinterpret_cast<WPARAM>(printed.dc()), PRF_CLIENT);
  EXPECT_EQ(printed.At(40, 30), RGB(255, 0, 255));
  EXPECT_EQ(printed.At(40, 62), RGB(255, 255, 255));
}

// The caption's pixels in the caption strip, and the outline of the window frame.
TEST_F(Cells, SelectionShowsAsRedOutlineAndRedCaption) {
  struct Case {
    int selected;
    COLORREF caption, other;
  } cases[] = {{1, kCaptionRed, kCaptionBlue}, {0, kCaptionBlue, kCaptionRed}};
  for (const Case& c : cases) {
    SetPictureSelected(7, c.selected);
    // SetPictureSelected changes the table alone; binding the cell again makes it take over the
    // new state. Captions count from 1, so picture 7 reads "8".
    Of(7).SetPicture(7);
    EXPECT_EQ(Of(7).IsSelected(), c.selected);
    EXPECT_EQ(Of(7).Caption(), "8");
    Canvas canvas(84, 90, kUntouched);
    Of(7).PaintClient(canvas.dc());
    bool caption = false, other = false;
    // Scans the caption area of an 84 by 90 cell. One pixel of the exact colour is enough, as
    // smoothed text may blend the others with the background.
    for (int y = 64; y < 89; ++y)
      for (int x = 1; x < 83; ++x) {
        caption |= canvas.At(x, y) == c.caption;
        other |= canvas.At(x, y) == c.other;
      }
    EXPECT_TRUE(caption) << c.selected;
    EXPECT_FALSE(other) << c.selected;

    Canvas frame(84, 90, kUntouched);
    Of(7).PaintFrame(frame.dc());
    const COLORREF red = RGB(255, 0, 0);
    EXPECT_EQ(frame.At(0, 0) == red, c.selected == 1);
    EXPECT_EQ(frame.At(83, 89) == red, c.selected == 1);
    EXPECT_EQ(frame.At(40, 45), kUntouched) << "the outline leaves the inside alone";
    // An unselected cell has a raised frame, light at the top and shadowed at the right, the
    // reverse of the sunken frame around its image.
    if (!c.selected) {
      EXPECT_EQ(frame.At(40, 0), RGB(255, 255, 255));
      EXPECT_EQ(frame.At(83, 45), GetSysColor(COLOR_BTNSHADOW));
    }
  }
}

TEST_F(Cells, ClickTogglesCellAndTableAndNotifiesTheParent) {
  SendMessageA(Cell(5), WM_LBUTTONDOWN, MK_LBUTTON, 0);
  EXPECT_EQ(IsPictureSelected(5), 1);
  EXPECT_EQ(Of(5).IsSelected(), 1);
  EXPECT_EQ(Of(5).CaptionColour(), kCaptionRed);
  SendMessageA(Cell(5), WM_LBUTTONDOWN, MK_LBUTTON, 0);
  EXPECT_EQ(IsPictureSelected(5), 0);
  EXPECT_EQ(Of(5).IsSelected(), 0);
  EXPECT_EQ(Of(5).CaptionColour(), kCaptionBlue);
  EXPECT_EQ(g_hookCalls, 2);
  EXPECT_EQ(g_hookParent, parent_);
}

TEST_F(Cells, ShiftClickSelectsBackToTheLastSelected) {
  SendMessageA(Cell(4), WM_LBUTTONDOWN, MK_LBUTTON, 0);
  // The range runs from picture 4, the nearest selected one below, to 10. It is a single click, so
  // the hook count rises by one and not once per picture.
  SendMessageA(Cell(10), WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, 0);
  for (int n = 0; n < 24; ++n) {
    const int expected = n >= 4 && n <= 10;
    EXPECT_EQ(IsPictureSelected(n), expected) << n;
    EXPECT_EQ(Of(n).IsSelected(), expected) << n;
  }
  EXPECT_EQ(g_hookCalls, 2);

  // Nothing selected below: down to the first picture and the first cell.
  SendMessageA(Cell(22), WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, 0);
  // Pictures 4 to 10 are seven, and 11 to 22 add twelve.
  EXPECT_EQ(CountSelectedPictures(), 7 + 12);
  FillTable(30);
  // FillTable deselects the pictures in the table only; the cells hold their own state until they
  // are bound again.
  for (int n = 0; n < 24; ++n) Of(n).SetPicture(n);
  SendMessageA(Cell(3), WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, 0);
  for (int n = 0; n < 6; ++n) EXPECT_EQ(Of(n).IsSelected(), n <= 3) << n;
  EXPECT_EQ(CountSelectedPictures(), 4);
}

TEST_F(Cells, DoubleClickPostsAcquireForItsPictureOnly) {
  DoubleClickedPicture = -1;
  SendMessageA(Cell(9), WM_LBUTTONDBLCLK, MK_LBUTTON, 0);
  EXPECT_EQ(DoubleClickedPicture, 9);
  MSG msg;
  // The command is posted, not sent, so it waits in the queue. Removing it here lets the last
  // PeekMessageA prove that the empty cell posted nothing.
  ASSERT_TRUE(PeekMessageA(&msg, parent_, WM_COMMAND, WM_COMMAND, PM_REMOVE));
  EXPECT_EQ(LOWORD(msg.wParam), kAcquireCommand);

  // An empty cell is disabled and has no picture to give.
  SetPicturePresent(12, 0);
  // SetPicture returns the number it was given even though the cell then holds no picture and
  // reports -1.
  EXPECT_EQ(Of(12).SetPicture(12), 12);
  EXPECT_FALSE(IsWindowEnabled(Cell(12)));
  EXPECT_EQ(Of(12).PictureNumber(), -1);
  EXPECT_EQ(Of(12).Caption(), "");
  // Disabling a window stops user input but not sent messages, so these reach the cell and it must
  // ignore them itself.
  SendMessageA(Cell(12), WM_LBUTTONDBLCLK, MK_LBUTTON, 0);
  SendMessageA(Cell(12), WM_LBUTTONDOWN, MK_LBUTTON, 0);
  EXPECT_EQ(DoubleClickedPicture, 9);
  EXPECT_FALSE(PeekMessageA(&msg, parent_, WM_COMMAND, WM_COMMAND, PM_REMOVE));
  EXPECT_EQ(g_hookCalls, 0);
}

TEST(PictureCellClass, RegisteredForDoubleClicksWithoutBytesAndObjectsEndWithTheirWindows) {
  HINSTANCE self = GetModuleHandleA(nullptr);
  // Earlier tests may have left the class registered. The result is ignored because it is not
  // registered when this test runs alone.
  UnregisterPictureCellClass(self);
  ASSERT_NE(RegisterPictureCellClass(self), 0);
  EXPECT_EQ(RegisterPictureCellClass(self), 0) << "once per module";
  WNDCLASSA wc{};
  ASSERT_TRUE(GetClassInfoA(self, kPictureCellClass, &wc));
  // Without CS_DBLCLKS Windows would send a second button-down in place of WM_LBUTTONDBLCLK, and a
  // double click would never acquire a picture.
  EXPECT_EQ(wc.style, static_cast<UINT>(CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_CLASSDC));
  EXPECT_EQ(wc.cbClsExtra, 0);
  EXPECT_EQ(wc.cbWndExtra, 0);
  EXPECT_EQ(wc.hbrBackground, reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1)));

  HWND cell = CreateWindowExA(0, kPictureCellClass, "", WS_POPUP, 0, 0, 84, 90, nullptr, nullptr, self, nullptr);
  ASSERT_NE(cell, nullptr);
  ASSERT_NE(PictureCellOf(cell), nullptr);
  EXPECT_EQ(PictureCellOf(cell)->PictureNumber(), -1);
  EXPECT_EQ(PictureCellOf(cell)->CaptionColour(), kCaptionBlue);
  DestroyWindow(cell);
  // The lookup must forget the object along with its window, or callers would get a pointer to a
  // destroyed cell.
  EXPECT_EQ(PictureCellOf(cell), nullptr);
  // Windows refuses to unregister a class that still has windows, so the cell has to be destroyed
  // first.
  EXPECT_TRUE(UnregisterPictureCellClass(self));
  EXPECT_FALSE(GetClassInfoA(self, kPictureCellClass, &wc));
}

}  // namespace
