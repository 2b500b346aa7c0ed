// The camera window opened from its real template and driven through messages, as the user and
// the TWAIN core drive it: layout, grid scrolling, window states, selection, Acquire, Exit and
// the acquisition messages. The test program stands for the data source's module.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "acquire_record.h"
#include "application.h"
#include "camera_messages.h"
#include "image_info.h"
#include "camera_window.h"
#include "picture_cell.h"
#include "picture_table.h"
#include "pictora_source.h"
#include "settings.h"
#include "window_fixture.h"

namespace {

// One message box the window asked for, kept so a test can check its wording and its flags after
// the call has returned.
struct Box {
  std::string text;
  std::string caption;
  UINT type;
};
std::vector<Box> g_boxes;
// The button the next box returns. SetUp puts it back to No, so a test that wants Yes sets it
// first.
int g_answer = IDNO;

// Stands in for the real message box, which would block the test waiting for a click. It records
// the request and returns g_answer at once. A null text or caption is stored as an empty string,
// because building a std::string from null is undefined.
int AnswerBox(HWND, const char* text, const char* caption, UINT type) {
  g_boxes.push_back({text ? text : "", caption ? caption : "", type});
  return g_answer;
}

// What a status field holds: the text lives in a local atom, the percentage beside it.
std::string FieldText(HWND field) {
  // The field keeps its atom in the window's extra bytes at offset 12. A zero atom means no text
  // was set and yields the empty string. The lookup works because the window lives in this
  // process, whose local atom table GetAtomNameA reads.
  const ATOM atom = static_cast<ATOM>(GetWindowWord(field, 12));
  char text[256] = "";
  if (atom) GetAtomNameA(atom, text, sizeof text);
  return text;
}
// The percentage sits at offset 16 of the same extra bytes; -1 is the value found when the text
// has no percentage beside it.
LONG FieldProgress(HWND field) { return GetWindowLongA(field, 16); }

// Dispatches what is already queued and returns when the queue is empty, without waiting. Tests
// need it after actions that post a message instead of sending it, such as WM_CLOSE or a double
// click on a cell.
void Pump() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

// GetTempPathA returns a directory ending in a backslash, so the name can be appended directly.
std::string TempPath(const char* name) {
  char dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  return std::string(dir) + name;
}

// Opens a fresh camera window for each test and closes it afterwards. The helpers read the state
// back from the real controls, so the tests check what the user would see as well as the module's
// variables.
class CameraWindowTest : public testing::Test {
 protected:
  // The settings override and the message box replacement are installed before the window opens,
  // so that opening already uses them. The old settings file is deleted so that finding one later
  // proves this window wrote it. If the window fails to open, the fatal assertion skips the test
  // body, but TearDown still runs.
  void SetUp() override {
    TheApp().instance = GetModuleHandleA(nullptr);
    TheApp().qa = 0;
    settings_ = TempPath("camera_window_test.ini");
    DeleteFileA(settings_.c_str());
    SetSettingsFileOverride(settings_.c_str());
    SetMessageBoxProc(AnswerBox);
    g_boxes.clear();
    g_answer = IDNO;
    window_ = OpenWindowForSource();
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    // A test that destroys the window itself sets window_ to null, and so does a failed opening;
    // both skip this call.
    if (window_) DestroyWindow(window_);
    // Drains what the test or the destruction left in the thread's queue, so that the next test
    // does not start with it.
    Pump();
    ReleaseWindowSeams(settings_.c_str());
  }

  // A connected camera with pictures 0 .. count-1 bound to the grid as opening leaves it.
  void Connect(int count) { ConnectGridPictures(count); }

  HWND Item(int id) const { return GetDlgItem(window_, id); }
  bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
  std::string Status() const { return FieldText(Item(kStatusFieldId)); }
  std::string Progress() const { return FieldText(Item(kProgressFieldId)); }
  // SendMessage returns after the window has handled the command, so results can be checked on the
  // next line without pumping.
  void Command(int id) { SendMessageA(window_, WM_COMMAND, static_cast<WPARAM>(id), 0); }
  void Scroll(int code) {
    SendMessageA(window_, WM_VSCROLL, static_cast<WPARAM>(code), reinterpret_cast<LPARAM>(Item(kScrollBarId)));
  }
  // The position is the number of the last visible row, counted from 1. With four rows on show it
  // starts at 4, and the first picture shown is (position - 4) * 6.
  int Position() const { return GetScrollPos(Item(kScrollBarId), SB_CTL); }
  // The picture number bound to cell k, or -1 for an empty cell.
  int Shown(int k) const { return GridCell(k)->PictureNumber(); }
  bool MenuGrayed(UINT command) const {
    return (GetMenuState(GetSystemMenu(window_, FALSE), command, MF_BYCOMMAND) & MF_GRAYED) != 0;
  }

  std::string settings_;
  HWND window_ = nullptr;
};

TEST_F(CameraWindowTest, TemplatePlacesEveryControlAtItsDialogUnits) {
  struct Placement {
    int id;
    const char* cls;
    RECT units;  // x, y, width, height
  };
  // The four cells listed are the corners of the grid. Ids 1030 to 1053 run row by row, six to a
  // row: 1035 ends the first row and 1048 = 1030 + 18 starts the fourth. The corners fix a pitch
  // of 52 units across, (267 - 7) / 5, and 54 down, (203 - 41) / 3.
  const Placement placements[] = {
      {kLogoId, "Static", {3, 5, 200, 29}},
      {kFrameId, "Static", {1, 37, 335, 224}},
      {1030, kPictureCellClass, {7, 41, 49, 52}},
      {1035, kPictureCellClass, {267, 41, 49, 52}},
      {1048, kPictureCellClass, {7, 203, 49, 52}},
      {1053, kPictureCellClass, {267, 203, 49, 52}},
      {kScrollBarId, "ScrollBar", {320, 56, 13, 182}},
      {kTopButtonId, "Button", {319, 41, 14, 14}},
      {kBottomButtonId, "Button", {319, 240, 14, 14}},
      {kStatusFieldId, "HB_STATUS_BAR", {3, 265, 113, 14}},
      {kProgressFieldId, "HB_STATUS_BAR", {116, 265, 220, 14}},
  };
  // A bitmap static takes its bitmap's size.
  for (const Placement& p : placements) ExpectControlAt(window_, p.id, p.cls, p.units, p.id != kLogoId);
  for (int id = kFirstGridCellId; id <= kLastGridCellId; ++id) EXPECT_FALSE(Enabled(id)) << id;
  EXPECT_FALSE(Enabled(kScrollBarId));
  for (int id : {kSelectAllCommand, kDeselectAllCommand, kAcquireCommand, kExitCommand, kControlCommand,
                 kSetupCommand, kSnapshotCommand, kVideoCommand}) {
    // The control must exist before its style is read: GetWindowLongA returns 0 for a null handle,
    // which would pass as hidden.
    ASSERT_NE(Item(id), nullptr) << id;
    // The style bit is tested rather than IsWindowVisible, which also reports false when a parent
    // window is hidden.
    EXPECT_EQ(GetWindowLongA(Item(id), GWL_STYLE) & WS_VISIBLE, 0) << id;
  }
}

TEST_F(CameraWindowTest, CreationSetsCaptionMenuIconsAndNotConnected) {
  char caption[128] = "";
  GetWindowTextA(window_, caption, sizeof caption);
  EXPECT_STREQ(caption, "Pictora");
  char entry[64] = "";
  GetMenuStringA(GetSystemMenu(window_, FALSE), SC_MOVE, entry, sizeof entry, MF_BYCOMMAND);
  EXPECT_STREQ(entry, "&Move");
  GetMenuStringA(GetSystemMenu(window_, FALSE), SC_CLOSE, entry, sizeof entry, MF_BYCOMMAND);
  EXPECT_STREQ(entry, "&Close\tALT+F4");
  EXPECT_NE(SendMessageA(window_, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageA(Item(kTopButtonId), BM_GETIMAGE, IMAGE_ICON, 0), 0);
  EXPECT_NE(SendMessageA(Item(kBottomButtonId), BM_GETIMAGE, IMAGE_ICON, 0), 0);
  EXPECT_EQ(Status(), "Not Connected");
  EXPECT_EQ(PictureCount, 0);
}

// The grid shows 24 pictures in four rows, so 24 give the range 4 to 4 and nothing to scroll. The
// 25th starts a fifth row and raises the upper end to 5.
TEST_F(CameraWindowTest, TheTwentyFifthPictureEnablesScrolling) {
  Connect(24);
  int low = 0, high = 0;
  GetScrollRange(Item(kScrollBarId), SB_CTL, &low, &high);
  EXPECT_EQ(low, 4);
  EXPECT_EQ(high, 4);
  for (int id : {kScrollBarId, kTopButtonId, kBottomButtonId}) EXPECT_FALSE(Enabled(id)) << id;

  // A picture added by hand takes these steps: mark it in the table, raise the count, then
  // recompute the range. The state is applied last, so that the controls are enabled from the new
  // count.
  SetPicturePresent(24, 1);
  PictureCount = 25;
  UpdateScrollRange(25);
  SetWindowState(STATE_READY);
  GetScrollRange(Item(kScrollBarId), SB_CTL, &low, &high);
  EXPECT_EQ(high, 5);
  for (int id : {kScrollBarId, kTopButtonId, kBottomButtonId}) EXPECT_TRUE(Enabled(id)) << id;
}

// Forty pictures need seven rows, since six rows hold 36. Page codes move by a single row, just
// like line codes.
TEST_F(CameraWindowTest, LineAndPageMoveOneRowAndStopAtTheEnds) {
  Connect(40);  // rows 4 .. 7
  struct Step {
    int code;
    int position;
    int firstShown;
  };
  // The steps build on each other, starting from position 4. Position 6 shows (6 - 4) * 6 = 12
  // first and position 7 shows 18. The second SB_LINEUP and the second SB_PAGEDOWN are sent at an
  // end and must leave the position alone.
  const Step steps[] = {
      {SB_LINEDOWN, 5, 6}, {SB_PAGEDOWN, 6, 12}, {SB_LINEUP, 5, 6},    {SB_PAGEUP, 4, 0},
      {SB_LINEUP, 4, 0},   {SB_BOTTOM, 7, 18},   {SB_PAGEDOWN, 7, 18}, {SB_TOP, 4, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.code);
    Scroll(s.code);
    EXPECT_EQ(Position(), s.position);
    EXPECT_EQ(Shown(0), s.firstShown);
  }
  // For a thumb message the new position travels in the high word of wParam: 6 puts picture 12 in
  // the first cell.
  SendMessageA(window_, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 6), reinterpret_cast<LPARAM>(Item(kScrollBarId)));
  EXPECT_EQ(Shown(0), 12);
}

TEST_F(CameraWindowTest, ScrolledToTheEndTheCellsPastTheLastPictureAreEmptyAndDisabled) {
  Connect(27);
  Command(kBottomButtonId);
  EXPECT_EQ(Position(), 5);
  for (int k = 0; k < kGridCells; ++k) {
    SCOPED_TRACE(k);
    // At position 5 the first cell shows picture 6, so 27 - 6 = 21 cells are filled, with pictures
    // 6 to 26. The last three hold -1 and are disabled.
    const bool shown = k < 21;
    EXPECT_EQ(Shown(k), shown ? 6 + k : -1);
    EXPECT_EQ(IsWindowEnabled(GridCellWindow(k)) != FALSE, shown);
  }
  // Picture 26 is found at cell 26 - 6 = 20. Picture 0 exists but has scrolled off the grid, so it
  // has no cell.
  EXPECT_EQ(FindCellForPicture(26), GridCellWindow(20));
  EXPECT_EQ(FindCellForPicture(0), nullptr);
  Command(kTopButtonId);
  EXPECT_EQ(Shown(0), 0);
}

TEST_F(CameraWindowTest, WindowStatesEnableTheirGroups) {
  // Thirty pictures fill five rows and one picture is selected, so scrolling and Acquire have what
  // they need, and a disabled control in the table is due to the state alone.
  Connect(30);
  SetPictureSelected(3, 1);
  struct Row {
    int state;
    bool setup, snapshot, acquire, exit, selectAll, scroll, moveGrayed, closeGrayed;
  };
  // The states are applied one after another to the same window, so each row also checks that the
  // state undoes what the one before it set. In the video state Exit stays enabled although the
  // system menu's Close is grayed.
  const Row rows[] = {
      {STATE_BUSY, false, false, false, false, false, false, true, true},
      {STATE_NOT_CONNECTED, false, false, false, true, false, false, false, false},
      {STATE_READY, true, true, true, true, true, true, false, false},
      {STATE_VIDEO, true, true, false, true, false, false, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    SetWindowState(r.state);
    EXPECT_EQ(Enabled(kSetupCommand), r.setup);
    EXPECT_EQ(Enabled(kSnapshotCommand), r.snapshot);
    EXPECT_EQ(Enabled(kVideoCommand), r.snapshot);
    EXPECT_EQ(Enabled(kAcquireCommand), r.acquire);
    EXPECT_EQ(Enabled(kExitCommand), r.exit);
    EXPECT_EQ(Enabled(kSelectAllCommand), r.selectAll);
    EXPECT_EQ(Enabled(kControlCommand), r.selectAll);
    EXPECT_EQ(Enabled(kScrollBarId), r.scroll);
    EXPECT_EQ(Enabled(kBottomButtonId), r.scroll);
    EXPECT_EQ(MenuGrayed(SC_MOVE), r.moveGrayed);
    EXPECT_EQ(MenuGrayed(SC_CLOSE), r.closeGrayed);
  }
  // Another value changes nothing.
  SetWindowState(7);
  // Setup is still enabled from the video state, the last valid one applied.
  EXPECT_TRUE(Enabled(kSetupCommand));
}

TEST_F(CameraWindowTest, SelectionCommandsFollowThePictures) {
  Connect(0);
  // With no pictures, Select All has nothing to select: it leaves the commands disabled and the
  // totals at zero.
  Command(kSelectAllCommand);
  EXPECT_FALSE(Enabled(kAcquireCommand));
  EXPECT_FALSE(Enabled(kSelectAllCommand));
  EXPECT_EQ(Status(), "Total: 0,  Selected: 0");

  // Pictures arriving later are simulated by hand: the table and the count first, then the cells
  // are bound and enabled, and finally the state is applied so that the commands are worked out
  // again.
  for (int n = 0; n < 5; ++n) SetPicturePresent(n, 1);
  PictureCount = 5;
  for (int k = 0; k < 5; ++k) {
    GridCell(k)->SetPicture(k);
    EnableWindow(GridCellWindow(k), TRUE);
  }
  SetWindowState(STATE_READY);
  EXPECT_FALSE(Enabled(kAcquireCommand));  // pictures, none selected

  // A single click on a cell selects its picture, and the cell's report to the window updates both
  // the Acquire button and the status text.
  SendMessageA(GridCellWindow(2), WM_LBUTTONDOWN, 0, MAKELPARAM(5, 5));
  EXPECT_TRUE(Enabled(kAcquireCommand));
  EXPECT_EQ(Status(), "Total: 5,  Selected: 1");

  Command(kSelectAllCommand);
  EXPECT_EQ(CountSelectedPictures(), 5);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(GridCell(k)->IsSelected(), 1) << k;
  // Cell 5 is the first one without a picture, so Select All must pass it by.
  EXPECT_EQ(GridCell(5)->IsSelected(), 0);
  EXPECT_EQ(Status(), "Total: 5,  Selected: 5");
  Command(kDeselectAllCommand);
  EXPECT_EQ(CountSelectedPictures(), 0);
  EXPECT_FALSE(Enabled(kAcquireCommand));
  EXPECT_EQ(Status(), "Total: 5,  Selected: 0");
}

TEST_F(CameraWindowTest, AcquireListsTheSelectionAndAnnouncesTheTransfers) {
  Connect(10);
  // Selected out of order on purpose: the list is built in ascending picture number, so 7, 2, 4
  // becomes 2, 4, 7.
  for (int n : {7, 2, 4}) SetPictureSelected(n, 1);
  Command(kAcquireCommand);
  ASSERT_EQ(SelectedCount, 3);
  EXPECT_EQ(SelectedPictures[0], 2);
  EXPECT_EQ(SelectedPictures[1], 4);
  EXPECT_EQ(SelectedPictures[2], 7);
  EXPECT_EQ(PictureCursor, 0);
  EXPECT_EQ(Pictora().core.PendingXfers, 3);
  // One announcement covers all three pictures; the application learns how many remain from the
  // pending count.
  EXPECT_EQ(g_notifications, std::vector<TW_UINT16>{MSG_XFERREADY});
  EXPECT_EQ(Progress(), "Acquiring...");
  EXPECT_FALSE(Enabled(kExitCommand));
  EXPECT_TRUE(CameraWindowBusy());
  // Selecting while the pictures transfer counts, but gives no command back.
  SendMessageA(GridCellWindow(0), WM_LBUTTONDOWN, 0, MAKELPARAM(5, 5));
  EXPECT_EQ(Status(), "Total: 10,  Selected: 4");
  EXPECT_FALSE(Enabled(kAcquireCommand));
}

TEST_F(CameraWindowTest, AcquireWithNothingSelectedDoesNothing) {
  Connect(10);
  Command(kAcquireCommand);
  EXPECT_TRUE(g_notifications.empty());
  // -1 is what the count holds while no transfers have been announced.
  EXPECT_EQ(Pictora().core.PendingXfers, -1);
  EXPECT_FALSE(CameraWindowBusy());
}

TEST_F(CameraWindowTest, DoubleClickAcquiresThatPictureAndKeepsTheSelection) {
  Connect(10);
  SetPictureSelected(1, 1);
  SetPictureSelected(2, 1);
  // The selection is kept both in the picture table and in the cell that draws it, so a test that
  // bypasses the mouse sets both.
  GridCell(1)->SetSelected(1);
  GridCell(2)->SetSelected(1);
  SendMessageA(GridCellWindow(5), WM_LBUTTONDBLCLK, 0, MAKELPARAM(5, 5));
  Pump();  // the cell posts Acquire
  ASSERT_EQ(SelectedCount, 1);
  EXPECT_EQ(SelectedPictures[0], 5);
  EXPECT_EQ(Pictora().core.PendingXfers, 1);
  // Acquire takes the double-clicked picture once and resets it to -1. Otherwise the next Acquire
  // would fetch this picture again instead of the selection.
  EXPECT_EQ(DoubleClickedPicture, -1);
  EXPECT_EQ(CountSelectedPictures(), 2);
  EXPECT_EQ(IsPictureSelected(5), 0);
  EXPECT_EQ(g_notifications, std::vector<TW_UINT16>{MSG_XFERREADY});
}

TEST_F(CameraWindowTest, AFailedAnnouncementLeavesTheWindowReady) {
  Connect(3);
  SetPictureSelected(0, 1);
  // The application refuses the announcement. Acquire must then take back what it prepared: the
  // pending count returns to -1 and the window is no longer busy, so the user can try again.
  g_notifyResult = TWRC_FAILURE;
  Command(kAcquireCommand);
  EXPECT_EQ(Pictora().core.PendingXfers, -1);
  EXPECT_FALSE(CameraWindowBusy());
  EXPECT_TRUE(Enabled(kAcquireCommand));
  EXPECT_EQ(Progress(), "Ready");
}

TEST_F(CameraWindowTest, ExitAsksAndOnlyYesAsksToBeClosed) {
  Connect(3);
  g_answer = IDNO;
  // WM_CLOSE does not destroy the window. It goes through the same question as the Exit button.
  SendMessageA(window_, WM_CLOSE, 0, 0);
  Pump();  // WM_CLOSE posts Exit
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0].text, "Do you really want to exit?");
  EXPECT_EQ(g_boxes[0].caption, "Question");
  // Only the icon and button bits are compared, so other flags in the type do not matter here.
  EXPECT_EQ(g_boxes[0].type & (MB_ICONMASK | MB_TYPEMASK), static_cast<UINT>(MB_ICONQUESTION | MB_YESNO));
  EXPECT_TRUE(g_notifications.empty());
  EXPECT_EQ(Progress(), "Ready");
  EXPECT_TRUE(IsWindow(window_));

  g_answer = IDYES;
  Command(kExitCommand);
  // Yes sends a close request to the application; closing the source is then up to the
  // application.
  EXPECT_EQ(g_notifications, std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
  EXPECT_EQ(Progress(), "Leaving...");
}

TEST_F(CameraWindowTest, TransferMessagesShowProgressAndTheEndMakesItReady) {
  Connect(10);
  SetPictureSelected(4, 1);
  Command(kAcquireCommand);
  // Picture numbers count from 0 inside the program and from 1 on the screen, so 4 is shown as
  // picture 5.
  AcquireRecord.pictureNumber = 4;
  SendMessageA(window_, WM_CAM_TRANSFER, 0, 0);
  EXPECT_EQ(Progress(), "Transferring picture 5...");
  EXPECT_EQ(FieldProgress(Item(kProgressFieldId)), -1);
  // wParam carries the percentage. The text stays the same and the field's progress value goes
  // from -1 to 50.
  SendMessageA(window_, WM_CAM_TRANSFER_PROGRESS, 50, 4);
  EXPECT_EQ(Progress(), "Transferring picture 5...");
  EXPECT_EQ(FieldProgress(Item(kProgressFieldId)), 50);
  SendMessageA(window_, WM_CAM_READY, 0, 0);
  EXPECT_EQ(Progress(), "Ready");
  EXPECT_EQ(FieldProgress(Item(kProgressFieldId)), -1);
  // WM_CAM_READY resets the progress field alone. The window stays busy until WM_CAM_ACQUIRE_END,
  // so the commands do not come back between the two.
  EXPECT_TRUE(CameraWindowBusy());
  SendMessageA(window_, WM_CAM_ACQUIRE_END, 0, 0);
  EXPECT_FALSE(CameraWindowBusy());
  EXPECT_TRUE(Enabled(kAcquireCommand));
  EXPECT_EQ(Status(), "Total: 10,  Selected: 1");
  EXPECT_EQ(g_notifications, std::vector<TW_UINT16>{MSG_XFERREADY});  // not in QA mode: no close
}

TEST_F(CameraWindowTest, InQaModeTheEndOfTheAcquisitionAsksToBeClosed) {
  Connect(3);
  TheApp().qa = 1;
  // The begin and end messages are sent directly, with no transfer between them, so the close
  // request can come only from the end of the acquisition.
  SendMessageA(window_, WM_CAM_ACQUIRE_BEGIN, 0, 0);
  SendMessageA(window_, WM_CAM_ACQUIRE_END, 0, 0);
  EXPECT_EQ(g_notifications, std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
}

// The application ends the last pending picture without a transfer finishing it.
TEST_F(CameraWindowTest, EndingTheLastPendingPictureWithoutATransferEndsTheAcquisition) {
  Connect(3);
  SetPictureSelected(1, 1);
  Command(kAcquireCommand);
  ASSERT_EQ(Pictora().core.SourceState, kState6);
  ASSERT_TRUE(CameraWindowBusy());
  TW_PENDINGXFERS pending{};
  // The application drops the picture while it is still waiting in state 6. The count goes from 1
  // to 0, and that alone must release the window.
  ASSERT_EQ(EntryPoint(Pictora().core, nullptr, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  EXPECT_EQ(pending.Count, 0);
  EXPECT_FALSE(CameraWindowBusy());
  EXPECT_EQ(Progress(), "Ready");

  // An end the application sends while nothing is acquired changes nothing.
  ShowProgressText(119, -1);
  SendMessageA(window_, WM_CAM_ACQUIRE_END, kAcquireEndedByApplication, 0);
  EXPECT_EQ(Progress(), "Leaving...");
}

TEST_F(CameraWindowTest, DestroyingTheWindowFreesTheThumbnailsAndWritesTheSettings) {
  Connect(2);
  // The table owns the handle from here on, so the test does not free it; destroying the window
  // does.
  SetPictureThumbnail(0, GlobalAlloc(GMEM_MOVEABLE, 64));
  DestroyWindow(window_);
  window_ = nullptr;
  EXPECT_EQ(TheCameraWindow(), nullptr);
  EXPECT_EQ(PictureCount, 0);
  EXPECT_EQ(PictureThumbnail(0), nullptr);
  // SetUp deleted this file, so its existence shows that the destruction wrote the settings.
  EXPECT_NE(GetFileAttributesA(settings_.c_str()), INVALID_FILE_ATTRIBUTES);
  // A second window opens again.
  window_ = CreateCameraDialog();
  EXPECT_NE(window_, nullptr);
}

// The window's icons and the cell class belong to one opening: destroying the window frees the
// icons and unregisters the class, and the next opening brings both back.
TEST_F(CameraWindowTest, DestroyingTheWindowFreesItsIconsAndItsCellClass) {
  const HICON icons[] = {
      reinterpret_cast<HICON>(SendMessageA(window_, WM_GETICON, ICON_BIG, 0)),
      reinterpret_cast<HICON>(SendMessageA(window_, WM_GETICON, ICON_SMALL, 0)),
      reinterpret_cast<HICON>(SendDlgItemMessageA(window_, kTopButtonId, BM_GETIMAGE, IMAGE_ICON, 0)),
      reinterpret_cast<HICON>(SendDlgItemMessageA(window_, kBottomButtonId, BM_GETIMAGE, IMAGE_ICON, 0)),
  };
  // GetIconInfo fails for a destroyed icon, which makes it a test of the handle. On success it
  // creates copies of the icon's bitmaps that belong to the caller, so they are deleted here; the
  // color one is null for a monochrome icon.
  const auto alive = [](HICON icon) {
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return false;
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return true;
  };
  for (HICON icon : icons) ASSERT_TRUE(alive(icon));
  WNDCLASSA cellClass{};
  ASSERT_TRUE(GetClassInfoA(TheApp().instance, kPictureCellClass, &cellClass));
  DestroyWindow(window_);
  window_ = nullptr;
  for (HICON icon : icons) EXPECT_FALSE(alive(icon));
  EXPECT_FALSE(GetClassInfoA(TheApp().instance, kPictureCellClass, &cellClass));
  window_ = CreateCameraDialog();
  ASSERT_NE(window_, nullptr);
  EXPECT_TRUE(GetClassInfoA(TheApp().instance, kPictureCellClass, &cellClass));
}

// --- Acquisitions through DS_Entry -------------------------------------------------------

// A small picture for each read; `duringRead` plays what the user does while the camera is read
// and the window's messages are pumped.
std::vector<int> g_reads;
void (*g_duringRead)() = nullptr;

// Replaces the camera read. It notes the picture number, runs the hook, then frees the record's
// previous picture before storing a new one, because the record holds one handle at a time.
LinkResult SmallPictureReader(HWND, AcquireRecordData& record) {
  g_reads.push_back(record.pictureNumber);
  if (g_duringRead) g_duringRead();
  if (record.picture) GlobalFree(record.picture);
  // A row is one 24-bit pixel, 3 bytes, padded to the 4-byte boundary a DIB requires; two rows
  // make 8 bytes after the header.
  const DWORD bytes = sizeof(BITMAPINFOHEADER) + 4 * 2;
  record.picture = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (!record.picture) return kLinkNoMemory;
  auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(record.picture));
  *header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 1, 2, 1, 24, BI_RGB, 8, 0, 0, 0, 0};
  GlobalUnlock(record.picture);
  record.width = 1;
  record.height = 2;
  record.xResolution = record.yResolution = 100;
  return kLinkOk;
}

// Plays the application: sends one TWAIN operation through the source's entry point, so that the
// state checks of the source take part in the test.
TW_UINT16 Triplet(TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  return EntryPoint(Pictora().core, nullptr, group, dat, msg, data);
}

// Adds a simulated camera read, so that whole transfers can run through the entry point without a
// device.
class AcquisitionTest : public CameraWindowTest {
 protected:
  void SetUp() override {
    CameraWindowTest::SetUp();
    g_reads.clear();
    g_duringRead = nullptr;
    SetPictureReader(SmallPictureReader);
  }
  void TearDown() override {
    // The reader is removed before the window is destroyed, so no replaced read outlives its test.
    SetPictureReader(nullptr);
    g_duringRead = nullptr;
    CameraWindowTest::TearDown();
  }
  // One native transfer and its end; the count left.
  TW_INT16 TransferAndEnd() {
    // The source must be in state 6. The transfer moves it to state 7 and MSG_ENDXFER counts the
    // picture off. The checks are EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    TW_HANDLE dib = nullptr;
    EXPECT_EQ(Triplet(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
    // In a native transfer the handle passes to the application, which has to free it.
    if (dib) GlobalFree(dib);
    EXPECT_EQ(Pictora().core.SourceState, kState7);
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(Triplet(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    return static_cast<TW_INT16>(pending.Count);
  }
};

// The window's Acquire announces the transfers; the application takes the list in order and the
// last end makes the window ready.
TEST_F(AcquisitionTest, TheWindowsAnnouncementStartsTheTransfers) {
  Connect(10);
  for (int n : {7, 2, 4}) SetPictureSelected(n, 1);
  Command(kAcquireCommand);
  ASSERT_EQ(g_notifications, std::vector<TW_UINT16>{MSG_XFERREADY});
  ASSERT_EQ(Pictora().core.SourceState, kState6);
  // Three pictures were announced, so the ends report 2, 1 and 0; the last one takes the source
  // from state 6 back to state 5.
  for (TW_INT16 left : {2, 1, 0}) EXPECT_EQ(TransferAndEnd(), left);
  EXPECT_EQ(g_reads, (std::vector<int>{2, 4, 7}));
  EXPECT_EQ(Pictora().core.SourceState, kState5);
  EXPECT_FALSE(CameraWindowBusy());
  EXPECT_EQ(Progress(), "Ready");
}

// Disabled with ShowUI set (the record of the enable sent again), the window stays up but its
// commands no longer reach the application; enabled again, they do.
TEST_F(AcquisitionTest, DisabledWithTheWindowUpItsCommandsDoNotReachTheApplication) {
  Connect(3);
  SetPictureSelected(1, 1);
  SetWindowState(STATE_READY);
  TW_USERINTERFACE ui{1, 0, nullptr};
  ASSERT_EQ(Triplet(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
  ASSERT_EQ(Pictora().core.SourceState, kState4);
  // The answer is Yes, so if the question did appear, it would also show up as a close request in
  // g_notifications.
  g_answer = IDYES;
  for (int id : {kAcquireCommand, kExitCommand}) Command(id);
  SendMessageA(GridCellWindow(2), WM_LBUTTONDBLCLK, 0, MAKELPARAM(5, 5));
  Pump();
  EXPECT_TRUE(g_notifications.empty());
  EXPECT_TRUE(g_boxes.empty());
  EXPECT_EQ(Pictora().core.SourceState, kState4);
  EXPECT_EQ(SelectedCount, 0);
  EXPECT_FALSE(CameraWindowBusy());

  ASSERT_EQ(Triplet(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  EXPECT_EQ(Pictora().core.SourceState, kState5);
  Command(kAcquireCommand);
  EXPECT_EQ(g_notifications, std::vector<TW_UINT16>{MSG_XFERREADY});
  EXPECT_EQ(TransferAndEnd(), 0);
  // Picture 1 is the selected one. Had the double click on picture 2 been kept while the source
  // was disabled, picture 2 would have been read instead.
  EXPECT_EQ(g_reads, std::vector<int>{1});
}

// While a picture is read, or the window reads the camera for itself, the window's messages are
// pumped: a double click on another cell posts Acquire, which must neither replace the list nor
// announce again, nor be kept for the next Acquire.
TEST_F(AcquisitionTest, ADoubleClickWhileBusyChangesNothing) {
  for (const bool transferring : {true, false}) {
    SCOPED_TRACE(transferring ? "during a transfer" : "during a camera operation of the window");
    // Both rounds share one window, so the state, the records and the selection are reset at the
    // start of each.
    Pictora().core.SourceState = kState5;
    g_notifications.clear();
    g_reads.clear();
    Connect(6);
    Command(kDeselectAllCommand);
    for (int n : {0, 3}) SetPictureSelected(n, 1);
    // Captures nothing, so that it converts to the plain function pointer g_duringRead. It pumps
    // because the cell posts Acquire, which has to arrive while the window is still busy.
    const auto doubleClick = [] {
      SendMessageA(GridCellWindow(5), WM_LBUTTONDBLCLK, 0, MAKELPARAM(5, 5));
      Pump();
    };
    if (transferring) {
      Command(kAcquireCommand);
      g_duringRead = doubleClick;
      // The hook double-clicks picture 5 during both reads, yet the count still goes 1, 0 and the
      // pictures read are 0 and 3.
      EXPECT_EQ(TransferAndEnd(), 1);
      EXPECT_EQ(TransferAndEnd(), 0);
      EXPECT_EQ(g_reads, (std::vector<int>{0, 3}));
      EXPECT_EQ(g_notifications, std::vector<TW_UINT16>{MSG_XFERREADY});
      g_duringRead = nullptr;
    } else {
      // The window counts as busy for as long as this object lives, which is to the end of this
      // block; the double click falls inside that time.
      CameraOperation reading;
      doubleClick();
      EXPECT_TRUE(g_notifications.empty());
    }
    EXPECT_EQ(Pictora().core.SourceState, kState5);
    EXPECT_EQ(DoubleClickedPicture, -1);
    // The next Acquire takes the selection, not the picture clicked while busy.
    g_notifications.clear();
    Command(kAcquireCommand);
    EXPECT_EQ(g_notifications, std::vector<TW_UINT16>{MSG_XFERREADY});
    EXPECT_EQ(SelectedCount, 2);
    TW_PENDINGXFERS pending{};
    // Discards both pending pictures, so that the next round does not begin in the middle of an
    // acquisition.
    ASSERT_EQ(Triplet(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
  }
}

// Replaces the camera's picture count, which an enable without the user interface asks for.
LinkResult ThreePictures(int* count) {
  *count = 3;
  return kLinkOk;
}

// Disabled with ShowUI 0, the window is hidden; a session enabled again without the user
// interface ends without handing the activation and the keyboard focus to that invisible window.
TEST_F(AcquisitionTest, AnAcquisitionWithoutInterfaceLeavesTheApplicationActive) {
  Connect(3);
  // Stands for the application's main window. It belongs to this thread, which GetActiveWindow and
  // GetFocus require, since they report on the calling thread's windows alone.
  const HWND app = CreateWindowA("STATIC", "application", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 200, nullptr,
                                 nullptr, GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(app, nullptr);
  TW_USERINTERFACE hidden{0, 0, nullptr};
  ASSERT_EQ(Triplet(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &hidden), TWRC_SUCCESS);
  ASSERT_FALSE(IsWindowVisible(window_));
  SetForegroundWindow(app);
  SetFocus(app);
  Pump();
  // The later checks mean something only if the application's window is active before the session
  // starts.
  ASSERT_EQ(GetActiveWindow(), app);
  SetPictureCounter(ThreePictures);
  ASSERT_EQ(Triplet(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &hidden), TWRC_SUCCESS);
  // Without the interface there is no Acquire button to wait for: the enable itself lists the
  // three pictures and moves on to state 6.
  ASSERT_EQ(Pictora().core.SourceState, kState6);
  for (const TW_INT16 left : {2, 1, 0}) EXPECT_EQ(TransferAndEnd(), left);
  // Lets posted messages take effect first, so that a late change of activation would be seen by
  // the checks below.
  Pump();
  EXPECT_FALSE(IsWindowVisible(window_));
  EXPECT_EQ(GetActiveWindow(), app);
  EXPECT_EQ(GetFocus(), app);
  // The counter was installed by this test and not by the fixture, so it is removed here.
  SetPictureCounter(nullptr);
  DestroyWindow(app);
}

// The Exit question is the window's own box: while it is up the palette still forwards clicks,
// and neither Exit nor Acquire may run again; the answer only reaches an enabled source.
TEST_F(AcquisitionTest, TheExitQuestionIsOwnedByTheWindowAndTakesNoSecondCommand) {
  Connect(3);
  SetPictureSelected(0, 1);
  // Static because the replacement box is a lambda without captures; the values are set again
  // below so that a repeated run starts fresh.
  static HWND window = nullptr;
  static HWND owner = nullptr;
  static int boxes = 0;
  window = window_;
  owner = nullptr;
  boxes = 0;
  SetMessageBoxProc([](HWND o, const char*, const char*, UINT) {
    owner = o;
    // Both commands are sent while the first question is still open. Sending them for the first
    // box alone keeps the test from recursing without end if Exit did open another.
    if (++boxes == 1) {
      for (int id : {kExitCommand, kAcquireCommand}) SendMessageA(window, WM_COMMAND, static_cast<WPARAM>(id), 0);
    }
    return IDNO;
  });
  Command(kExitCommand);
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(owner, window_);
  EXPECT_TRUE(g_notifications.empty());
  EXPECT_EQ(Pictora().core.SourceState, kState5);
  EXPECT_FALSE(CameraWindowBusy());

  // Yes, after the application disabled the source while the question was up: nothing to close.
  SetMessageBoxProc([](HWND, const char*, const char*, UINT) {
    TW_USERINTERFACE ui{1, 0, nullptr};
    EXPECT_EQ(Triplet(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    return IDYES;
  });
  Command(kExitCommand);
  EXPECT_TRUE(g_notifications.empty());
  EXPECT_EQ(Pictora().core.SourceState, kState4);
}

}  // namespace
