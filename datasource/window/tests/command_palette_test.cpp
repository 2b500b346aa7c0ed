// The command palette beside the camera window, both opened from their real templates: the
// button bitmaps, placement, the docking step after moves of either window, the window states
// and the commands the buttons send. The test program stands for the data source's module.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "application.h"
#include "camera_window.h"
#include "command_palette.h"
#include "picture_cell.h"
#include "picture_table.h"
#include "pictora_source.h"
#include "settings.h"
#include "window_fixture.h"

namespace {

// Edge of a button, of its bitmap and of the memory pictures below. Layouts are multiples of it:
// the docked column is 40 x 320, the floating block 80 x 160.
constexpr int kButtonSize = 40;

// What is expected of one button. The stem is its window text and, with a face letter U, D, F or X
// added, the name of a bitmap resource, such as SNAPU. The command is also the control id of the
// matching button in the camera window.
struct PaletteButton {
  int id;
  const char* stem;
  int command;
  const char* tip;
};
const PaletteButton kButtons[] = {
    {kPaletteSelectAllId, "SELALL", kSelectAllCommand, "Select All"},
    {kPaletteDeselectAllId, "DSELALL", kDeselectAllCommand, "Deselect All"},
    {kPaletteAcquireId, "ACQUIRE", kAcquireCommand, "Acquire"},
    {kPaletteControlId, "CTRL", kControlCommand, "Control"},
    {kPaletteSnapshotId, "SNAP", kSnapshotCommand, "Snapshoot"},
    {kPaletteVideoId, "VIDEO", kVideoCommand, "PC Camera"},
    {kPaletteExitId, "EXIT", kExitCommand, "Exit"},
    {kPaletteSetupId, "SETUP", kSetupCommand, "Setup"},
};
// Down the docked column, and row by row through the block.
const int kLayoutOrder[] = {kPaletteSelectAllId, kPaletteDeselectAllId, kPaletteControlId, kPaletteSetupId,
                            kPaletteSnapshotId,  kPaletteVideoId,       kPaletteAcquireId, kPaletteExitId};

// The reply AnswerBox gives. SetUp puts it back to No, so an Exit click leaves the window
// standing.
int g_answer = IDNO;
int g_boxes = 0;
// Takes the place of the message box, so a question is counted and answered at once instead of
// waiting for a user.
int AnswerBox(HWND, const char*, const char*, UINT) {
  ++g_boxes;
  return g_answer;
}
RECT Bounds(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return r;
}

// What the tooltip control was handed to relay.
std::vector<MSG> g_relayed;
WNDPROC g_tooltipProc = nullptr;
// Stands in front of the tooltip's own procedure. The MSG is copied because the pointer is only
// good during the call, and every message still goes on to the control.
LRESULT CALLBACK RecordingTooltip(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == TTM_RELAYEVENT && lParam) g_relayed.push_back(*reinterpret_cast<const MSG*>(lParam));
  return CallWindowProcA(g_tooltipProc, window, message, wParam, lParam);
}

// A 32-bit top-down memory picture to draw into and compare.
struct Picture {
  HDC dc = CreateCompatibleDC(nullptr);
  void* bits = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  Picture() {
    BITMAPINFO info{};
    // The negative height makes row 0 the top row. At 32 bits a row needs no padding, so the
    // picture is 1600 consecutive DWORDs.
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), kButtonSize, -kButtonSize, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    old = SelectObject(dc, bitmap);
  }
  ~Picture() {
    // A bitmap cannot be deleted while a DC holds it, so the DC's first bitmap goes back in before
    // the deletes.
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
  }
  std::vector<DWORD> Pixels() const {
    // GDI may batch its drawing. Flushing makes sure it has reached the memory before the bits are
    // read directly.
    GdiFlush();
    const auto* p = static_cast<const DWORD*>(bits);
    return {p, p + kButtonSize * kButtonSize};
  }
};

class CommandPaletteTest : public testing::Test {
 protected:
  void SetUp() override {
    TheApp().instance = GetModuleHandleA(nullptr);
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    // A file left by an earlier run is deleted first. The override and the box replacement are in
    // place before the window opens, so nothing done on opening can miss them.
    settings_ = std::string(dir) + "command_palette_test.ini";
    DeleteFileA(settings_.c_str());
    SetSettingsFileOverride(settings_.c_str());
    SetMessageBoxProc(AnswerBox);
    g_answer = IDNO;
    g_boxes = 0;
    window_ = OpenWindowForSource();
    ASSERT_NE(window_, nullptr);
    // Points into the camera window's own object: it is not owned here and is good only while that
    // window lives.
    palette_ = &TheCameraWindow()->palette;
    ASSERT_NE(palette_->Window(), nullptr);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and a test may have destroyed the window itself. In
    // both cases window_ is null.
    if (window_) DestroyWindow(window_);
    ReleaseWindowSeams(settings_.c_str());
  }

  void Connect(int count) { ConnectGridPictures(count); }

  HWND Palette() const { return palette_->Window(); }
  HWND Button(int id) const { return GetDlgItem(Palette(), id); }
  // A button's rectangle in the palette's client coordinates.
  RECT Place(int id) const {
    RECT r = Bounds(Button(id));
    // Null as the source window means screen coordinates. The count of 2 treats the RECT as its
    // two corner points.
    MapWindowPoints(nullptr, Palette(), reinterpret_cast<POINT*>(&r), 2);
    return r;
  }
  // The zero width and height are ignored because of SWP_NOSIZE. The move messages are handled
  // before SetWindowPos returns, so a test can check the docking right after the call.
  void MovePalette(int x, int y) { SetWindowPos(Palette(), nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER); }
  void MoveWindowTo(int x, int y) { SetWindowPos(window_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER); }

  // Eight 40 x 40 buttons down one column, or two columns of four rows, from the client origin.
  void ExpectLayout(bool column) const {
    // Index 5, Video, for example: in the column it sits at (0, 200); in the block, column 5 % 2 =
    // 1 and row 5 / 2 = 2 put it at (40, 80).
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(kLayoutOrder[i]);
      const RECT r = Place(kLayoutOrder[i]);
      EXPECT_EQ(r.left, column ? 0 : (i % 2) * kButtonSize);
      EXPECT_EQ(r.top, column ? i * kButtonSize : (i / 2) * kButtonSize);
      EXPECT_EQ(r.right - r.left, kButtonSize);
      EXPECT_EQ(r.bottom - r.top, kButtonSize);
    }
    // The client area must fit the buttons exactly, with no margin.
    RECT client{};
    GetClientRect(Palette(), &client);
    EXPECT_EQ(client.right, column ? kButtonSize : 2 * kButtonSize);
    EXPECT_EQ(client.bottom, column ? 8 * kButtonSize : 4 * kButtonSize);
  }

  std::string settings_;
  HWND window_ = nullptr;
  CommandPalette* palette_ = nullptr;
};

TEST_F(CommandPaletteTest, EveryButtonFaceIsAFortyPixelSixteenColourBitmap) {
  const HMODULE module = GetModuleHandleA(nullptr);
  for (const PaletteButton& b : kButtons) {
    std::vector<std::string> faces;
    for (const char face : {'U', 'D', 'F', 'X'}) {
      const std::string name = std::string(b.stem) + face;
      SCOPED_TRACE(name);
      const HRSRC found = FindResourceA(module, name.c_str(), MAKEINTRESOURCEA(2));  // RT_BITMAP
      ASSERT_NE(found, nullptr);
      const auto* header = static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(module, found)));
      ASSERT_NE(header, nullptr);
      // A bitmap resource starts at its info header, without a file header. After it come 16
      // colours of 4 bytes and 40 rows of 20 bytes, as 40 pixels at 4 bits make 20 bytes, already
      // a multiple of four.
      ASSERT_GE(SizeofResource(module, found), sizeof(BITMAPINFOHEADER) + 16 * 4 + 20 * 40);
      EXPECT_EQ(header->biWidth, 40);
      EXPECT_EQ(header->biHeight, 40);
      EXPECT_EQ(header->biBitCount, 4);
      // Built with an explicit length, since the data may hold zero bytes.
      faces.emplace_back(reinterpret_cast<const char*>(header), SizeofResource(module, found));
    }
    // Up, pressed, focused and greyed each look different.
    for (std::size_t i = 0; i < faces.size(); ++i)
      for (std::size_t j = i + 1; j < faces.size(); ++j) EXPECT_NE(faces[i], faces[j]) << b.stem << i << j;
  }
}

TEST_F(CommandPaletteTest, TemplateIsACaptionedMenuOfEightOwnerDrawnButtons) {
  char caption[32] = "";
  GetWindowTextA(Palette(), caption, sizeof caption);
  EXPECT_STREQ(caption, "Menu");
  const LONG style = GetWindowLongA(Palette(), GWL_STYLE);
  // WS_CAPTION is made of two bits, so the masked value is compared with the whole constant; a
  // non-zero test would pass with one of them.
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_EQ(style & WS_SYSMENU, 0);
  EXPECT_EQ(GetWindow(Palette(), GW_OWNER), window_);
  EXPECT_TRUE(IsWindowVisible(Palette()));
  for (const PaletteButton& b : kButtons) {
    SCOPED_TRACE(b.stem);
    ASSERT_NE(Button(b.id), nullptr);
    GetWindowTextA(Button(b.id), caption, sizeof caption);
    EXPECT_STREQ(caption, b.stem);
    // The button type is a number in the low bits, not a flag, so it is masked out and compared as
    // a whole.
    EXPECT_EQ(GetWindowLongA(Button(b.id), GWL_STYLE) & BS_TYPEMASK, BS_OWNERDRAW);
    EXPECT_EQ(palette_->ButtonFor(b.command), Button(b.id));
  }
}

TEST_F(CommandPaletteTest, OpeningPutsTheDockedColumnAtTheWindowsTopRight) {
  const RECT m = Bounds(window_);
  const RECT p = Bounds(Palette());
  EXPECT_EQ(p.left, m.right);
  EXPECT_EQ(p.top, m.top);
  ExpectLayout(true);
}

TEST_F(CommandPaletteTest, PlacementTakesTheRightThenTheLeftElseMovesTheWindow) {
  const RECT desktop{0, 0, 1024, 768};
  // A side is taken only if its room is greater than the palette's width. In the third case the
  // right has 1024 - 950 = 74, too little for 99, but the left has 100, so the palette starts at
  // 100 - 99 = 1. In the fourth, 100 on the left does not exceed 100; the window goes to 0 and the
  // palette to its new right edge, 850.
  struct Case {
    RECT window;
    int width;
    int paletteLeft, windowLeft;
  };
  const Case cases[] = {
      {{300, 100, 800, 500}, 100, 800, 300},  // 224 to spare on the right
      {{300, 100, 924, 500}, 100, 200, 300},  // exactly the width on the right is not enough
      {{100, 100, 950, 500}, 99, 1, 100},     // on the left
      {{100, 100, 950, 500}, 100, 850, 0},    // on neither side: the window goes to x = 0
  };
  for (const Case& c : cases) {
    const PalettePlacement place = PlacePalette(c.window, {c.width, 200}, desktop);
    EXPECT_EQ(place.paletteLeft, c.paletteLeft) << c.window.left << "," << c.window.right << " " << c.width;
    EXPECT_EQ(place.windowLeft, c.windowLeft) << c.window.left << "," << c.window.right << " " << c.width;
  }

  // The real windows: at the desktop's right edge the palette goes left and floats as a block.
  const RECT screen = Bounds(GetDesktopWindow());
  RECT m = Bounds(window_);
  const int width = m.right - m.left;
  MoveWindowTo(screen.right - width - 5, 40);
  // Measured after the move, because a palette left behind by the window changes from the column
  // to the wider block.
  const int before = Bounds(Palette()).right - Bounds(Palette()).left;
  palette_->PlaceBeside();
  m = Bounds(window_);
  EXPECT_EQ(Bounds(Palette()).left, m.left - before);
  EXPECT_EQ(Bounds(Palette()).top, m.top);
  ExpectLayout(false);

  // Filling the desktop's width: the window moves to x = 0 and the palette docks at its right.
  SetWindowPos(window_, nullptr, 20, 40, screen.right - 30, m.bottom - m.top, SWP_NOZORDER);
  palette_->PlaceBeside();
  m = Bounds(window_);
  EXPECT_EQ(m.left, 0);
  EXPECT_EQ(m.top, 40);
  EXPECT_EQ(Bounds(Palette()).left, m.right);
  ExpectLayout(true);
}

TEST_F(CommandPaletteTest, MovingThePaletteDocksWithinNinePixelsOnly) {
  struct Case {
    int offset;  // of the palette's left edge from the window's right edge
    bool docks;
  };
  const Case cases[] = {{200, false}, {9, true}, {10, false}, {-9, true}, {-10, false}, {0, true}, {-300, false}};
  // The window stays put while each case starts where the last one left the palette. The limit is
  // inclusive on both sides: 9 and -9 dock, 10 and -10 do not. Docking from offset 9 changes the
  // top as well, from m.top + 60 to m.top.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const RECT m = Bounds(window_);
    MovePalette(m.right + c.offset, m.top + 60);
    const RECT p = Bounds(Palette());
    EXPECT_EQ(p.left, c.docks ? m.right : m.right + c.offset);
    // Already on the edge, the palette is not moved up to the window's top.
    EXPECT_EQ(p.top, c.docks && c.offset != 0 ? m.top : m.top + 60);
    ExpectLayout(c.docks);
  }
}

TEST_F(CommandPaletteTest, MovingTheWindowLeavesThePaletteAndDocksItWhenItComesNear) {
  RECT m = Bounds(window_);
  MoveWindowTo(m.left - 100, m.top);
  const RECT floating = Bounds(Palette());
  EXPECT_EQ(floating.left, m.right);  // left behind
  ExpectLayout(false);

  // The window's right edge comes to 5 pixels left of the palette: the palette snaps to it.
  m = Bounds(window_);
  // The gap is 100 after the first move, so the window goes 95 to the right. It also goes down 30,
  // which shows that docking takes over the window's new top.
  MoveWindowTo(m.left + (floating.left - m.right) - 5, m.top + 30);
  m = Bounds(window_);
  EXPECT_EQ(Bounds(Palette()).left, m.right);
  EXPECT_EQ(Bounds(Palette()).top, m.top);
  ExpectLayout(true);
}

TEST_F(CommandPaletteTest, ButtonsFollowTheWindowStatesWithTheWindowsOwnCommands) {
  Connect(30);
  // Acquire needs a selected picture to be enabled, so without this the ready row would fail.
  SetPictureSelected(3, 1);
  // The snapshot column also covers Video, and selectAll also covers Deselect All and Control.
  struct Row {
    int state;
    bool setup, snapshot, acquire, exit, selectAll;
  };
  const Row rows[] = {
      {STATE_READY, true, true, true, true, true},
      {STATE_BUSY, false, false, false, false, false},
      {STATE_NOT_CONNECTED, false, false, false, true, false},
      {STATE_VIDEO, true, true, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    SetWindowState(r.state);
    const struct {
      int id;
      bool on;
    } expected[] = {{kPaletteSetupId, r.setup},        {kPaletteSnapshotId, r.snapshot},
                    {kPaletteVideoId, r.snapshot},     {kPaletteAcquireId, r.acquire},
                    {kPaletteExitId, r.exit},          {kPaletteSelectAllId, r.selectAll},
                    {kPaletteDeselectAllId, r.selectAll}, {kPaletteControlId, r.selectAll}};
    for (const auto& e : expected) EXPECT_EQ(IsWindowEnabled(Button(e.id)) != FALSE, e.on) << e.id;
    for (const PaletteButton& b : kButtons) {
      EXPECT_EQ(IsWindowEnabled(Button(b.id)), IsWindowEnabled(GetDlgItem(window_, b.command))) << b.stem;
    }
  }
}

TEST_F(CommandPaletteTest, ClicksRunTheWindowsCommands) {
  Connect(5);
  // BM_CLICK is sent, not posted, so the command has run by the time the selection is counted.
  SendMessageA(Button(kPaletteSelectAllId), BM_CLICK, 0, 0);
  EXPECT_EQ(CountSelectedPictures(), 5);
  EXPECT_EQ(GridCell(4)->IsSelected(), 1);
  EXPECT_TRUE(IsWindowEnabled(Button(kPaletteAcquireId)));
  SendMessageA(Button(kPaletteDeselectAllId), BM_CLICK, 0, 0);
  EXPECT_EQ(CountSelectedPictures(), 0);
  EXPECT_FALSE(IsWindowEnabled(Button(kPaletteAcquireId)));

  // Exit answered No gives the focus back to the palette's Acquire.
  SetPictureSelected(2, 1);
  SetWindowState(STATE_READY);
  // Puts the focus elsewhere first, so finding it on Acquire afterwards proves that it was moved.
  SetFocus(window_);
  SendMessageA(Button(kPaletteExitId), BM_CLICK, 0, 0);
  EXPECT_EQ(g_boxes, 1);
  EXPECT_EQ(GetFocus(), Button(kPaletteAcquireId));
  EXPECT_TRUE(IsWindow(window_));
}

TEST_F(CommandPaletteTest, TooltipsNameTheButtonsAndSeeTheirMouseMessages) {
  const HWND tooltip = palette_->Tooltip();
  ASSERT_NE(tooltip, nullptr);
  EXPECT_EQ(SendMessageA(tooltip, TTM_GETTOOLCOUNT, 0, 0), 8);
  for (const PaletteButton& b : kButtons) {
    char text[80] = "";
    TOOLINFOA tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = Palette();
    // A tool is looked up by its owner window together with its id, and here the id is the
    // button's handle.
    tool.uId = reinterpret_cast<UINT_PTR>(Button(b.id));
    tool.lpszText = text;
    SendMessageA(tooltip, TTM_GETTEXTA, sizeof text, reinterpret_cast<LPARAM>(&tool));
    EXPECT_STREQ(text, b.tip) << b.stem;
  }

  g_relayed.clear();
  g_tooltipProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(tooltip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RecordingTooltip)));
  const HWND button = Button(kPaletteSetupId);
  for (const UINT message : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN}) {
    SendMessageA(button, message, 0, MAKELPARAM(60, 60));  // outside: no click
  }
  // Put back before the assertions, so a failed one cannot leave the recorder installed.
  SetWindowLongPtrA(tooltip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_tooltipProc));
  // Four messages were sent; the right button press is not relayed.
  ASSERT_EQ(g_relayed.size(), 3u);
  const UINT expected[] = {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g_relayed[i].hwnd, button);
    EXPECT_EQ(g_relayed[i].message, expected[i]);
    EXPECT_EQ(g_relayed[i].lParam, MAKELPARAM(60, 60));
  }
}

TEST_F(CommandPaletteTest, EachButtonStateDrawsItsBitmap) {
  const struct {
    // The last case combines two states: greyed wins over focused.
    UINT state;
    char face;
  } cases[] = {{0, 'U'}, {ODS_SELECTED, 'D'}, {ODS_FOCUS, 'F'}, {ODS_DISABLED, 'X'}, {ODS_DISABLED | ODS_FOCUS, 'X'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.face);
    Picture drawn;
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_BUTTON;
    item.CtlID = kPaletteSnapshotId;
    item.itemAction = ODA_DRAWENTIRE;
    item.itemState = c.state;
    item.hwndItem = Button(kPaletteSnapshotId);
    item.hDC = drawn.dc;
    item.rcItem = {0, 0, kButtonSize, kButtonSize};
    // Sent straight to the palette with the memory DC in the item, so the drawing lands in the
    // picture and not on the screen.
    SendMessageA(Palette(), WM_DRAWITEM, kPaletteSnapshotId, reinterpret_cast<LPARAM>(&item));

    Picture expected;
    const HBITMAP face = LoadBitmapA(GetModuleHandleA(nullptr), (std::string("SNAP") + c.face).c_str());
    ASSERT_NE(face, nullptr);
    const HDC source = CreateCompatibleDC(nullptr);
    const HGDIOBJ old = SelectObject(source, face);
    BitBlt(expected.dc, 0, 0, kButtonSize, kButtonSize, source, 0, 0, SRCCOPY);
    // The face must leave the DC before it can be deleted.
    SelectObject(source, old);
    DeleteDC(source);
    DeleteObject(face);
    EXPECT_EQ(drawn.Pixels(), expected.Pixels());
  }
}

TEST_F(CommandPaletteTest, ThePaletteGoesWithTheWindow) {
  // Fetched beforehand, since palette_ belongs to the window's object and must not be used after
  // the destroy.
  const HWND palette = Palette();
  DestroyWindow(window_);
  // Keeps TearDown from destroying the window a second time.
  window_ = nullptr;
  EXPECT_FALSE(IsWindow(palette));
  EXPECT_EQ(TheCameraWindow(), nullptr);
}

}  // namespace
