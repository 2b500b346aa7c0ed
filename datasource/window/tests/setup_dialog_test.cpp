// The Setup dialog run modally from its real template over the camera window, driven from a
// timer that its own modal loop dispatches: value steps and range ends, gamma's decimals, the
// defaults, thumb tracking with the live preview, OK, Cancel restoring the grid, the tooltips.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../../../controls/tests/ui_fixture.h"
#include "acquire_record.h"
#include "adjustment.h"
#include "application.h"
#include "camera_window.h"
#include "picture_cell.h"
#include "picture_table.h"
#include "settings.h"
#include "setup_dialog.h"
#include "window_fixture.h"

namespace {

using hbuitest::Canvas;

// Fills a canvas before a window draws on it, so pixels the window leaves alone keep a colour of
// their own.
constexpr COLORREF kUntouched = RGB(1, 2, 3);
// Covers a script's whole run, including the ticks on which it is still waiting for something.
constexpr DWORD kDeadlineMs = 60000;

// What runs inside the dialog: called on every tick of a thread timer until it returns true.
// It must close the dialog by then.
std::function<bool(HWND)> g_script;
HWND g_dialog = nullptr;
DWORD g_started = 0;
bool g_timedOut = false;

// Enumeration callback that stores the match through the pointer passed in lParam and returns
// FALSE to stop there. #32770 is the system's class for dialog boxes. Asking for visibility keeps
// the script from starting before the dialog is on the screen. A longer caption is cut to 15
// characters, so it cannot be mistaken for "Setup".
BOOL CALLBACK FindSetup(HWND window, LPARAM found) {
  char cls[16] = "", caption[16] = "";
  GetClassNameA(window, cls, sizeof cls);
  GetWindowTextA(window, caption, sizeof caption);
  if (std::string(cls) == "#32770" && std::string(caption) == "Setup" && IsWindowVisible(window)) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

// The timer belongs to the thread and not to a window, so whichever message loop is running
// dispatches it, the dialog's modal loop included. Each call finds the dialog afresh and either
// waits for the next tick or runs the script once.
void CALLBACK Tick(HWND, UINT, UINT_PTR timer, DWORD) {
  HWND dialog = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), FindSetup, reinterpret_cast<LPARAM>(&dialog));
  // Unsigned subtraction gives the right elapsed time even if the tick counter wraps around
  // between the two readings.
  if (GetTickCount() - g_started > kDeadlineMs) {
    // Never leave the test hanging in the modal loop.
    g_timedOut = true;
    KillTimer(nullptr, timer);
    // Cancel lets the dialog end in its ordinary way, so the call that opened it returns and the
    // test can report the timeout.
    if (dialog) PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    return;
  }
  // The timer is still running here, so a dialog that has not appeared yet is looked for again on
  // the next tick.
  if (dialog == nullptr || !g_script) return;
  g_dialog = dialog;
  KillTimer(nullptr, timer);  // no tick inside the script's own message handling
  const bool done = g_script(dialog);
  // An unfinished script gets a new timer after it returns. In between, the modal loop can
  // dispatch whatever the script has posted.
  if (!done) SetTimer(nullptr, 0, 10, Tick);
}

// Starts the script's timer; the caller then enters the dialog's modal loop.
void Arm(std::function<bool(HWND)> script) {
  // Must be called on the thread that will run the dialog, as the timer is tied to the calling
  // thread. The script may refer to the test's locals, because the test stays inside the modal
  // call while the script runs.
  g_script = std::move(script);
  g_dialog = nullptr;
  g_timedOut = false;
  g_started = GetTickCount();
  SetTimer(nullptr, 0, 10, Tick);
}

// A control that does not exist gives an empty string, which then fails the caller's comparison.
std::string Text(HWND dialog, int id) {
  char text[32] = "";
  GetDlgItemTextA(dialog, id, text, sizeof text);
  return text;
}
int Position(HWND dialog, int bar) { return GetScrollPos(GetDlgItem(dialog, bar), SB_CTL); }
// Sends the dialog the message a scroll bar sends its parent: the code in the low word, the thumb
// position in the high word. The casts keep a negative position as its 16-bit pattern, so -90
// travels as 0xFFA6. The bar does not move by itself here, so a new position shows that the dialog
// set it.
void Scroll(HWND dialog, int bar, int code, int thumb = 0) {
  SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(code, static_cast<WORD>(static_cast<short>(thumb))),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, bar)));
}
// Goes through the button, so an automatic check box changes its state before the dialog is told.
void Click(HWND dialog, int id) { SendMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }
// Sends the dialog just the command, without touching the button. Like the other helpers that
// send, it returns after the dialog has handled it, so the results can be checked on the next
// line.
void Press(HWND dialog, int id) { SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

// The window's own painting of its client area, asked for through its message.
std::vector<COLORREF> Printed(HWND window) {
  // Returns the pixels row by row from the top, so two results from a window of the same size can
  // be compared directly. The drawing is asked for with WM_PRINTCLIENT and not WM_PAINT, so it
  // does not add to the count kept by CountPaints.
  RECT r;
  GetClientRect(window, &r);
  Canvas canvas(r.right, r.bottom, kUntouched);
  SendMessageA(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(canvas.dc()), PRF_CLIENT);
  std::vector<COLORREF> pixels;
  for (int y = 0; y < r.bottom; ++y)
    for (int x = 0; x < r.right; ++x) pixels.push_back(canvas.At(x, y));
  return pixels;
}

// Counts the paints a window gets.
WNDPROC g_cellProc = nullptr;
int g_paints = 0;
// Stands in for a cell's window procedure and hands every message on to the original. WM_PAINT has
// to be passed on as well, since the cell's own painting is what validates the window.
LRESULT CALLBACK CountPaints(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PAINT) ++g_paints;
  return CallWindowProcA(g_cellProc, window, message, wParam, lParam);
}

std::string TempPath(const char* name) {
  char dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  return std::string(dir) + name;
}

// Each test gets a camera window with its Setup command connected and a settings file of its own.
// The window's adjustments live in two places, AcquireRecord and the drawing pipeline that
// SetAdjustments feeds, so setting up and cleaning up must deal with both.
class SetupDialogTest : public testing::Test {
 protected:
  void SetUp() override {
    TheApp().instance = GetModuleHandleA(nullptr);
    // One file per process: CTest runs the cases side by side.
    settings_ = TempPath(("setup_dialog_test_" + std::to_string(GetCurrentProcessId()) + ".ini").c_str());
    // A file left behind by an earlier process with the same id would change the values the window
    // starts with.
    DeleteFileA(settings_.c_str());
    // Has to come before the window is created, because the window reads its settings as it
    // starts.
    SetSettingsFileOverride(settings_.c_str());
    window_ = CreateCameraDialog();
    ASSERT_NE(window_, nullptr);
    // Connects the command, so sending it to the window opens the dialog in the same way as the
    // window's own menu path would reach it.
    SetCameraCommandHook(kSetupCommand, SetupCommand);
  }
  void TearDown() override {
    SetCameraCommandHook(kSetupCommand, nullptr);
    // The pointer is null if creation failed or if a test destroyed the window itself. The window
    // goes before the thumbnails that its cells show.
    if (window_) DestroyWindow(window_);
    for (int n = 0; n < kPictureTableSize; ++n) FreePictureThumbnail(n);
    ClearPictureTable();
    PictureCount = 0;
    g_script = nullptr;
    SetSettingsFileOverride(nullptr);
    DeleteFileA(settings_.c_str());
    TheApp().demo = 0;
    AcquireRecord.adjust = AdjustmentSettings{};
    // Resetting the record is not enough: the pipeline keeps the values last handed to it, and
    // they would carry over into the next test.
    SetAdjustments(AcquireRecord.adjust);
  }

  // A real thumbnail as picture 0, shown in the grid's first cell.
  void OnePicture() {
    TheApp().demo = 1;  // from the samples beside this program (the window read it as 0)
    ASSERT_EQ(ReadThumbnailEntry(0), 0);
    ASSERT_NE(PictureThumbnail(0), nullptr);
    PictureCount = 1;
    GridCell(0)->SetPicture(0);
    EnableWindow(GridCellWindow(0), TRUE);
  }

  // Other values than the defaults, in the record and the pipeline as the window starts them.
  static void Adjusted() {
    // The dialog has one gamma for all five fields, so they are given the same value, 250, which
    // it shows as 2.50.
    AdjustmentSettings& a = AcquireRecord.adjust;
    a.brightness = 30;
    a.contrast = -20;
    a.gamma = a.gammaRed = a.gammaGreen = a.gammaBlue = a.gammaAll = 250;
    a.hue = 40;
    a.saturation = 15;
    a.sharpness = -4;
    a.flip = 1;
    // The record alone does not change how pictures are drawn; the pipeline has to be given the
    // values too.
    SetAdjustments(a);
  }

  // The script is armed first because RunSetupDialog does not return until the dialog has closed.
  // The result is the id that closed it, such as IDOK or IDCANCEL.
  int Run(std::function<bool(HWND)> script) {
    Arm(std::move(script));
    const int result = RunSetupDialog(window_);
    EXPECT_FALSE(g_timedOut) << "the script never finished";
    return result;
  }

  std::string settings_;
  HWND window_ = nullptr;
};

TEST_F(SetupDialogTest, TemplatePlacesEveryControlWithItsStyle) {
  constexpr DWORD kCheck = BS_AUTOCHECKBOX | BS_LEFTTEXT | BS_FLAT;
  constexpr DWORD kValue = ES_RIGHT | ES_READONLY;
  // One expected control. The rectangle's right and bottom members hold a width and a height, in
  // dialog units and not pixels.
  struct Placement {
    int id;
    const char* cls;
    RECT units;  // x, y, width, height
    DWORD style;  // bits that must be set
    bool visible, enabled;
  } placements[] = {
      {kOriginalPreviewId, kPictureCellClass, {32, 20, 49, 50}, 0, true, false},
      {kModifiedPreviewId, kPictureCellClass, {104, 20, 49, 50}, 0, true, false},
      {kFlipBoxId, "Button", {12, 80, 56, 12}, kCheck, true, true},
      {kMirrorBoxId, "Button", {96, 80, 56, 12}, kCheck, true, true},
      {kNegativeBoxId, "Button", {12, 96, 56, 12}, kCheck, true, true},
      {kGrayscaleBoxId, "Button", {96, 96, 56, 12}, kCheck, false, true},
      {kBrightnessEditId, "Edit", {60, 110, 20, 12}, kValue, true, true},
      {kBrightnessBarId, "ScrollBar", {96, 110, 80, 12}, 0, true, true},
      {kContrastEditId, "Edit", {60, 126, 20, 12}, kValue, true, true},
      {kContrastBarId, "ScrollBar", {96, 126, 80, 12}, 0, true, true},
      {kGammaEditId, "Edit", {60, 142, 20, 12}, kValue, true, true},
      {kGammaBarId, "ScrollBar", {96, 142, 80, 12}, 0, true, true},
      {kHueEditId, "Edit", {60, 158, 20, 12}, kValue, true, true},
      {kHueBarId, "ScrollBar", {96, 158, 80, 12}, 0, true, true},
      {kSaturationEditId, "Edit", {60, 174, 20, 12}, kValue, true, true},
      {kSaturationBarId, "ScrollBar", {96, 174, 80, 12}, 0, true, true},
      {kSharpnessEditId, "Edit", {60, 192, 20, 12}, kValue, true, true},
      {kSharpnessBarId, "ScrollBar", {96, 192, 80, 12}, 0, true, true},
      {kDefaultButtonId, "Button", {4, 212, 80, 16}, 0, true, true},
      {IDOK, "Button", {92, 212, 44, 16}, BS_DEFPUSHBUTTON, true, true},
      {IDCANCEL, "Button", {140, 212, 44, 16}, 0, true, true},
  };
  Run([&](HWND d) {
    // Dialog units depend on the dialog's font, so the expected 190 by 235 are converted by the
    // dialog itself before they are compared with its client area in pixels.
    RECT size = {0, 0, 190, 235}, client;
    MapDialogRect(d, &size);
    GetClientRect(d, &client);
    EXPECT_EQ(client.right, size.right);
    EXPECT_EQ(client.bottom, size.bottom);
    for (const Placement& p : placements) {
      SCOPED_TRACE(p.id);
      const HWND item = ExpectControlAt(d, p.id, p.cls, p.units);
      // Without a window there is no style to look at, so the loop goes on to the next control.
      if (item == nullptr) continue;
      const DWORD style = static_cast<DWORD>(GetWindowLongA(item, GWL_STYLE));
      // Compares just the bits that are asked for; other style bits may be set as well.
      EXPECT_EQ(style & p.style, p.style);
      // Reads the control's own visible bit, which does not depend on whether its parent is shown.
      EXPECT_EQ((style & WS_VISIBLE) != 0, p.visible);
      EXPECT_EQ(IsWindowEnabled(item) != FALSE, p.enabled);
      if (std::string(p.cls) == "Edit") {
        // The limit applies to typing and not to text the program sets, which is why the gamma
        // edit can still show the five characters of "10.00".
        EXPECT_EQ(SendMessageA(item, EM_GETLIMITTEXT, 0, 0), 4);
      }
    }
    Press(d, IDCANCEL);
    return true;
  });
}

// One value of the dialog with its scroll bar and edit, the range, the page step and the texts
// expected at both ends.
struct Row {
  int bar, edit, minimum, maximum, page;
  const char* low;   // the edit at the minimum
  const char* high;  // and at the maximum
};
// Gamma is counted in hundredths, so its range of 10 to 1000 reads as 0.10 to 10.00. Sharpness has
// the smallest range and moves by 2 per page, the others by 5.
constexpr Row kRows[] = {
    {kBrightnessBarId, kBrightnessEditId, -100, 100, 5, "-100", "100"},
    {kContrastBarId, kContrastEditId, -100, 100, 5, "-100", "100"},
    {kGammaBarId, kGammaEditId, 10, 1000, 5, "0.10", "10.00"},
    {kHueBarId, kHueEditId, -180, 180, 5, "-180", "180"},
    {kSaturationBarId, kSaturationEditId, -100, 100, 5, "-100", "100"},
    {kSharpnessBarId, kSharpnessEditId, -10, 10, 2, "-10", "10"},
};

// Gamma 106 splits into 106 / 100 = 1 and 106 % 100 = 6 and is shown as "1.06"; the two-digit
// format supplies the zero. The gamma range has no negative values, so the remainder needs no care
// with signs.
std::string Shown(const Row& row, int v) {
  if (row.bar != kGammaBarId) return std::to_string(v);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%02d", v / 100, v % 100);
  return text;
}

// No pictures: the previews stay empty and every value row still works.
TEST_F(SetupDialogTest, PageAndLineStepsStopAtTheRangeEnds) {
  const int result = Run([](HWND d) {
    EXPECT_NE(GetDlgItem(d, kGrayscaleBoxId), nullptr);
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(d, kGrayscaleBoxId))) << "grayscale is not offered";
    for (const Row& row : kRows) {
      const int start = Position(d, row.bar);
      int lo = 0, hi = 0;
      GetScrollRange(GetDlgItem(d, row.bar), SB_CTL, &lo, &hi);
      EXPECT_EQ(lo, row.minimum) << row.bar;
      EXPECT_EQ(hi, row.maximum) << row.bar;
      EXPECT_EQ(Text(d, row.edit), Shown(row, start)) << row.bar;
      // The steps build on one another, so their order matters. Gamma starts at 100 and goes 105,
      // 106, 105, 100, 99, then to 1000, where two more steps down stay put. One page up gives
      // 995, the top gives 10, two steps up stay there, and a page down ends at 15.
      const struct {
        int code, expected;
      } steps[] = {
          {SB_PAGEDOWN, start + row.page}, {SB_LINEDOWN, start + row.page + 1}, {SB_LINEUP, start + row.page},
          {SB_PAGEUP, start},              {SB_LINEUP, start - 1},              {SB_BOTTOM, row.maximum},
          {SB_PAGEDOWN, row.maximum},      {SB_LINEDOWN, row.maximum},          {SB_PAGEUP, row.maximum - row.page},
          {SB_TOP, row.minimum},           {SB_PAGEUP, row.minimum},            {SB_LINEUP, row.minimum},
          {SB_PAGEDOWN, row.minimum + row.page},
      };
      for (const auto& step : steps) {
        Scroll(d, row.bar, step.code);
        EXPECT_EQ(Position(d, row.bar), step.expected) << row.bar << " code " << step.code;
        EXPECT_EQ(Text(d, row.edit), Shown(row, step.expected)) << row.bar << " code " << step.code;
      }
      // The ends are checked once more against texts written out in the table, which do not pass
      // through the formatting in Shown.
      Scroll(d, row.bar, SB_TOP);
      EXPECT_EQ(Text(d, row.edit), row.low);
      Scroll(d, row.bar, SB_BOTTOM);
      EXPECT_EQ(Text(d, row.edit), row.high);
    }
    Press(d, IDCANCEL);
    return true;
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(AcquireRecord.adjust.gammaRed, 100) << "Cancel keeps the record";
}

TEST_F(SetupDialogTest, DefaultTakesTheDefaultSectionAndLeavesTheRecordUntilOk) {
  // The lines are separated by null characters and the list ends with two. The literal's own
  // terminator supplies the second, so each string ends with a single \0.
  struct Case {
    const char* section;  // lines of a DEFAULT section, or none
    int sharpness, brightness;
    const char* gamma;
  } cases[] = {
      {nullptr, 9, 0, "1.00"},
      {"Sharpness=3\0Brightness=-20\0GammaRed=0\0", 3, -20, "1.00"},  // a zero gamma reads as 100
      {"GammaRed=45\0Sharpness=9\0", 9, 0, "0.45"},
  };
  for (const Case& c : cases) {
    // A null key name removes the whole section, so lines from the case before do not remain.
    WritePrivateProfileStringA("DEFAULT", nullptr, nullptr, settings_.c_str());
    // The first case skips this and leaves no section at all, so its sharpness of 9 is the
    // built-in default.
    if (c.section) WritePrivateProfileSectionA("DEFAULT", c.section, settings_.c_str());
    // Starts from values unlike the defaults in the fields checked below, so that a Default button
    // that missed one of them would show.
    Adjusted();
    const AdjustmentSettings before = AcquireRecord.adjust;
    Run([&](HWND d) {
      EXPECT_EQ(Text(d, kBrightnessEditId), "30");
      EXPECT_EQ(Text(d, kGammaEditId), "2.50");
      EXPECT_EQ(Text(d, kSharpnessEditId), "-4");
      EXPECT_EQ(IsDlgButtonChecked(d, kFlipBoxId), BST_CHECKED);
      Press(d, kDefaultButtonId);
      EXPECT_EQ(Text(d, kSharpnessEditId), std::to_string(c.sharpness));
      EXPECT_EQ(Position(d, kSharpnessBarId), c.sharpness);
      EXPECT_EQ(Text(d, kBrightnessEditId), std::to_string(c.brightness));
      EXPECT_EQ(Position(d, kBrightnessBarId), c.brightness);
      EXPECT_EQ(Text(d, kGammaEditId), c.gamma);
      // No case names a contrast, so this 0 replaces the -20 from Adjusted by the built-in default
      // and not by a line of the section.
      EXPECT_EQ(Text(d, kContrastEditId), "0");
      EXPECT_EQ(Text(d, kHueEditId), "0");
      EXPECT_EQ(IsDlgButtonChecked(d, kFlipBoxId), BST_UNCHECKED);
      EXPECT_EQ(AcquireRecord.adjust.sharpness, before.sharpness) << "nothing stored before OK";
      Press(d, IDOK);
      return true;
    });
    // The same record that was unchanged inside the script holds the new values once OK has closed
    // the dialog.
    EXPECT_EQ(AcquireRecord.adjust.sharpness, c.sharpness);
    EXPECT_EQ(AcquireRecord.adjust.brightness, c.brightness);
    EXPECT_EQ(AcquireRecord.adjust.flip, 0);
  }
}

TEST_F(SetupDialogTest, OkStoresTheGammaIntoAllFiveFields) {
  OnePicture();
  const int result = Run([](HWND d) {
    Scroll(d, kGammaBarId, SB_PAGEDOWN);  // 105
    Scroll(d, kGammaBarId, SB_LINEDOWN);  // 106
    EXPECT_EQ(Text(d, kGammaEditId), "1.06");
    // The position in the message is taken as the new value itself, unlike the page and line
    // codes, which step from the current one.
    Scroll(d, kHueBarId, SB_THUMBTRACK, -90);
    // Sharpness moves by 2 per page, so from 0 this gives the -2 expected below.
    Scroll(d, kSharpnessBarId, SB_PAGEUP);
    Click(d, kNegativeBoxId);
    Click(d, kMirrorBoxId);
    Click(d, kMirrorBoxId);  // and back
    Press(d, IDOK);
    return true;
  });
  EXPECT_EQ(result, IDOK);
  const AdjustmentSettings& a = AcquireRecord.adjust;
  // The dialog edits one gamma, and OK has to copy it to the combined, the three colour and the
  // plain field alike.
  for (int gamma : {a.gamma, a.gammaRed, a.gammaGreen, a.gammaBlue, a.gammaAll}) EXPECT_EQ(gamma, 106);
  EXPECT_EQ(a.hue, -90);
  EXPECT_EQ(a.sharpness, -2);
  EXPECT_EQ(a.negative, 1);
  EXPECT_EQ(a.mirror, 0);
  EXPECT_EQ(a.brightness, 0);
  EXPECT_EQ(a.zoom, 100) << "not the dialog's";
}

// The grid cell of the camera window, repainted after the dialog, looks as before it.
TEST_F(SetupDialogTest, CancelRestoresTheGridsLook) {
  OnePicture();
  Adjusted();
  const HWND cell = GridCellWindow(0);
  // Taken with the adjustments of Adjusted in force, so the comparison at the end asks for those
  // values back and not for the defaults.
  const std::vector<COLORREF> before = Printed(cell);
  bool changed = false;
  // Arms the script without Run, because here the camera window's command opens the dialog and not
  // a direct call.
  Arm([&](HWND d) {
    Scroll(d, kBrightnessBarId, SB_PAGEUP);
    Scroll(d, kGammaBarId, SB_TOP);
    Scroll(d, kSharpnessBarId, SB_BOTTOM);
    Click(d, kNegativeBoxId);
    Click(d, kFlipBoxId);
    changed = Printed(cell) != before;  // the pipeline is shared while the dialog runs
    Press(d, IDCANCEL);
    return true;
  });
  // The command is sent, not posted, so this line returns after the dialog has closed and the
  // checks below see the final state.
  SendMessageA(window_, WM_COMMAND, kSetupCommand, 0);  // the window's Setup command runs it
  EXPECT_FALSE(g_timedOut);
  EXPECT_TRUE(changed) << "the changes showed in the grid while the dialog ran";
  // Comparing inside EXPECT_TRUE keeps a failure short; an equality check would try to print the
  // pixel lists.
  EXPECT_TRUE(Printed(cell) == before);
  EXPECT_EQ(AcquireRecord.adjust.brightness, 30);
  EXPECT_EQ(AcquireRecord.adjust.negative, 0);
}

// The camera window going away under the dialog ends it as Cancel would.
TEST_F(SetupDialogTest, OwnerDestroyedPutsThePipelineBack) {
  Adjusted();
  // The tables built from the pipeline's current values stand in for its state, so it can be
  // compared without a window or a picture.
  ChannelTables before;
  BuildChannelTables(before);
  bool changed = false;
  // The reference lets the script clear the fixture's handle, so TearDown does not destroy the
  // same window again.
  HWND& window = window_;
  Run([&](HWND d) {
    Scroll(d, kContrastBarId, SB_PAGEDOWN);
    Click(d, kNegativeBoxId);
    ChannelTables during;
    BuildChannelTables(during);
    // Contrast has moved from -20 to -15 and negative is on, so the tables must differ here.
    // Otherwise the equality after the dialog would prove nothing.
    changed = std::memcmp(&during, &before, sizeof before) != 0;
    // Destroying a window also destroys the windows it owns, the dialog among them, so this script
    // ends without pressing a button.
    DestroyWindow(window);
    window = nullptr;
    return true;
  });
  EXPECT_TRUE(changed);
  ChannelTables after;
  BuildChannelTables(after);
  EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
  EXPECT_EQ(AcquireRecord.adjust.contrast, -20);
}

TEST_F(SetupDialogTest, ThumbTrackingUpdatesTheEditAndPreviewAndReleasingChangesNothing) {
  OnePicture();
  Run([](HWND d) {
    const HWND modified = GetDlgItem(d, kModifiedPreviewId);
    PictureCell* preview = PictureCellOf(modified);
    EXPECT_NE(preview, nullptr);
    // The fatal assertions return without a value and cannot be used in a function that returns
    // bool. The script therefore closes the dialog itself and reports that it is done.
    if (preview == nullptr) {
      Press(d, IDCANCEL);
      return true;
    }
    EXPECT_EQ(preview->Caption(), "Modified");
    EXPECT_EQ(preview->CaptionColour(), kCaptionRed);
    EXPECT_EQ(PictureCellOf(GetDlgItem(d, kOriginalPreviewId))->Caption(), "Original");
    // Has the dialog painted before the counter is installed, so its first drawing is not taken
    // for an answer to the scrolling.
    UpdateWindow(d);
    // The previous procedure is kept, both for CountPaints to call and to be put back before the
    // dialog closes.
    g_cellProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(modified, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(CountPaints)));
    g_paints = 0;
    const std::vector<COLORREF> neutral = Printed(modified);
    for (int position : {-40, -10, 25}) {
      const int paints = g_paints;
      Scroll(d, kBrightnessBarId, SB_THUMBTRACK, position);
      EXPECT_EQ(Text(d, kBrightnessEditId), std::to_string(position));
      EXPECT_EQ(Position(d, kBrightnessBarId), position);
      // No message loop runs between the scroll and this check, so the paint must have happened
      // while the scroll message was being handled.
      EXPECT_GT(g_paints, paints) << "repainted at once for " << position;
    }
    const std::vector<COLORREF> tracked = Printed(modified);
    EXPECT_TRUE(tracked != neutral);
    const int paints = g_paints;
    // Letting go of the thumb sends its final position and then the end of scrolling. The position
    // equals the last one tracked, so there is nothing new to draw.
    Scroll(d, kBrightnessBarId, SB_THUMBPOSITION, 25);
    Scroll(d, kBrightnessBarId, SB_ENDSCROLL);
    EXPECT_EQ(g_paints, paints) << "releasing the thumb repaints nothing";
    EXPECT_EQ(Text(d, kBrightnessEditId), "25");
    EXPECT_EQ(Position(d, kBrightnessBarId), 25);
    EXPECT_TRUE(Printed(modified) == tracked);
    // Puts the cell's own procedure back while the window still exists.
    SetWindowLongPtrA(modified, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_cellProc));
    Press(d, IDCANCEL);
    return true;
  });
}

// What the tooltip control is handed through TTM_RELAYEVENT.
WNDPROC g_tooltipProc = nullptr;
std::vector<MSG> g_relayed;
// Copies the message at once, because the pointer in lParam is good just for the length of the
// call. The tooltip still receives everything through its original procedure.
LRESULT CALLBACK RecordRelays(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == TTM_RELAYEVENT && lParam != 0) g_relayed.push_back(*reinterpret_cast<const MSG*>(lParam));
  return CallWindowProcA(g_tooltipProc, window, message, wParam, lParam);
}

// Every tool with its text; the mouse reaching a control through the dialog's own modal loop is
// handed to the tooltip control.
TEST_F(SetupDialogTest, ToolTipsCoverTheControlsAndGetTheDialogsMouse) {
  struct Tip {
    int id;
    const char* text;
  } tips[] = {
      {kFlipBoxId, "Flip photos"},
      {kMirrorBoxId, "Mirror photos"},
      {kGrayscaleBoxId, "Convert to grayscale"},
      {kNegativeBoxId, "Negate photos"},
      {kBrightnessBarId, "Adjust brightness level."},
      {kContrastBarId, "Adjust contrast level"},
      {kGammaBarId, "Adjust gamma correction value"},
      {kHueBarId, "Adjust hue"},
      {kSaturationBarId, "Adjust saturation"},
      {kSharpnessBarId, "Adjust sharpness level"},
      {kDefaultButtonId, "Default setup value"},
  };
  const LPARAM point = MAKELPARAM(5, 4);
  // The script runs over several ticks. The first checks the tools and posts a mouse move; later
  // ones find this flag set and just look for the result.
  bool posted = false;
  g_relayed.clear();
  Run([&](HWND d) {
    const HWND tooltip = SetupDialogToolTip();
    EXPECT_NE(tooltip, nullptr);
    if (tooltip == nullptr) {
      Press(d, IDCANCEL);
      return true;
    }
    const HWND hue = GetDlgItem(d, kHueBarId);
    if (!posted) {
      EXPECT_EQ(GetWindow(tooltip, GW_OWNER), d);
      // The hidden grayscale box has a tool too, so the count is that of the whole table.
      EXPECT_EQ(SendMessageA(tooltip, TTM_GETTOOLCOUNT, 0, 0), static_cast<LRESULT>(std::size(tips)));
      for (const Tip& tip : tips) {
        char text[128] = "";
        // A tool is found by the window that contains it together with its id, which here is the
        // control's window handle and not its number. The text is copied into the buffer that
        // lpszText points to.
        TOOLINFOA info{};
        info.cbSize = sizeof info;
        info.hwnd = d;
        info.uId = reinterpret_cast<UINT_PTR>(GetDlgItem(d, tip.id));
        info.lpszText = text;
        SendMessageA(tooltip, TTM_GETTEXTA, sizeof text, reinterpret_cast<LPARAM>(&info));
        EXPECT_STREQ(text, tip.text) << tip.id;
      }
      g_tooltipProc = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrA(tooltip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RecordRelays)));
      // Posted and not sent, so that it passes through the dialog's modal loop; a sent message
      // would go straight to the control and not be seen there.
      PostMessageA(hue, WM_MOUSEMOVE, 0, point);
      posted = true;
      // Returning false gives control back to the modal loop, which can then take the posted
      // message from the queue.
      return false;
    }
    // Looks for the exact window, message and point, because real mouse movement over the dialog
    // may be recorded as well.
    const auto relayed = [&] {
      for (const MSG& m : g_relayed) {
        if (m.hwnd == hue && m.message == WM_MOUSEMOVE && m.lParam == point) return true;
      }
      return false;
    };
    if (!relayed()) return false;  // until the loop has dispatched it, or the deadline
    // The recorder is taken out before Cancel destroys the tooltip together with the dialog that
    // owns it.
    SetWindowLongPtrA(tooltip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_tooltipProc));
    Press(d, IDCANCEL);
    return true;
  });
  EXPECT_EQ(SetupDialogToolTip(), nullptr) << "gone with the dialog";
}

}  // namespace
