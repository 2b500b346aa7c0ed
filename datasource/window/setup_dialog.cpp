// The Setup dialog.
#include "setup_dialog.h"

#include <commctrl.h>

#include <cstdint>
#include <iterator>

#include "acquire_record.h"
#include "adjustment.h"
#include "application.h"
#include "hbapi.h"
#include "hbui.h"
#include "picture_cell.h"
#include "picture_table.h"
#include "settings.h"
#include "tooltips.h"

namespace {

// Edits a working copy of the adjustment settings while the dialog is open. A scroll or click is
// stored in the copy, handed to the pipeline through a setter, and then shown by repainting the
// modified preview. OnOk writes the copy to AcquireRecord.adjust, while Cancel and a forced close
// load the pipeline from that record again. The state lives on RunSetupDialog's stack, and the
// dialog procedure reaches it through g_dialog, which therefore has to be set before the dialog is
// created.
constexpr UINT kOriginalCaption = 146;
constexpr UINT kModifiedCaption = 147;
constexpr int kEditLimit = 4;
constexpr int kGammaDecimals = 2;

// The values being edited, in the order of the adjustment settings.
struct SetupDialog {
  HWND window = nullptr;
  HWND tooltip = nullptr;
  AdjustmentSettings values;
  HGLOBAL source = nullptr;    // the thumbnail of PictureTable the previews show
  HGLOBAL original = nullptr;  // the source itself, not ours
  HGLOBAL modified = nullptr;  // our copy, freed when the dialog closes
  bool kept = false;           // closed with OK
};

// Ties a scroll bar and its edit field to one settings field and one pipeline setter, so that
// opening, scrolling and Default can loop over one table. Limits and page step are in stored
// units: gamma's 10 to 1000 shows as 0.10 to 10.00.
struct ValueRow {
  int bar;
  int edit;
  std::int32_t minimum;
  std::int32_t maximum;
  std::int32_t page;
  std::int32_t AdjustmentSettings::*value;
  void (*setter)(std::int32_t);
};

// Gamma is in hundredths and shown with two decimals; the others as they are.
constexpr ValueRow kRows[] = {
    {kBrightnessBarId, kBrightnessEditId, -100, 100, 5, &AdjustmentSettings::brightness, SetBrightness},
    {kContrastBarId, kContrastEditId, -100, 100, 5, &AdjustmentSettings::contrast, SetContrast},
    {kGammaBarId, kGammaEditId, 10, 1000, 5, &AdjustmentSettings::gammaRed, SetGamma},
    {kHueBarId, kHueEditId, -180, 180, 5, &AdjustmentSettings::hue, SetHue},
    {kSaturationBarId, kSaturationEditId, -100, 100, 5, &AdjustmentSettings::saturation, SetSaturation},
    {kSharpnessBarId, kSharpnessEditId, -10, 10, 2, &AdjustmentSettings::sharpness, SetSharpness},
};
constexpr std::int32_t kLineStep = 1;

// The same binding for a check box, whose settings field holds 0 or 1 after a click.
struct CheckBox {
  int id;
  std::int32_t AdjustmentSettings::*value;
  void (*setter)(std::int32_t);
};
constexpr CheckBox kCheckBoxes[] = {
    {kFlipBoxId, &AdjustmentSettings::flip, SetFlip},
    {kMirrorBoxId, &AdjustmentSettings::mirror, SetMirror},
    {kGrayscaleBoxId, &AdjustmentSettings::grayscale, SetGrayscale},
    {kNegativeBoxId, &AdjustmentSettings::negative, SetNegative},
};

constexpr ToolTipText kTips[] = {
    {kFlipBoxId, 181},       {kMirrorBoxId, 182},   {kGrayscaleBoxId, 176},  {kNegativeBoxId, 177},
    {kBrightnessBarId, 161}, {kContrastBarId, 162}, {kGammaBarId, 163},      {kHueBarId, 178},
    {kSaturationBarId, 179}, {kSharpnessBarId, 180}, {kDefaultButtonId, 164},
};

// One Setup dialog at a time: it is modal on the one thread of the data source.
SetupDialog* g_dialog = nullptr;

// Resources are looked up in this module. Without a recorded instance the program's own module is
// used, so the dialog template and strings must then be found there.
HINSTANCE Instance() { return TheApp().instance ? TheApp().instance : GetModuleHandleA(nullptr); }

// A stored gamma of 125 is shown as 1.25. The cast to UINT does not lose a sign, because the final
// TRUE makes SetDlgItemInt read the value as signed and -100 appears as such.
void ShowValue(const SetupDialog& d, const ValueRow& row) {
  const std::int32_t v = d.values.*row.value;
  if (row.bar == kGammaBarId)
    hbDlgItemSetFloat(d.window, row.edit, v * 0.01, kGammaDecimals);
  else
    SetDlgItemInt(d.window, row.edit, static_cast<UINT>(v), TRUE);
}

// Callers run the setters first, so the repaint follows the pipeline's new values.
void RepaintModified(const SetupDialog& d) {
  if (PictureCell* cell = PictureCellOf(GetDlgItem(d.window, kModifiedPreviewId))) cell->RedrawContents();
}

void ShowCheckBoxes(const SetupDialog& d) {
  for (const CheckBox& box : kCheckBoxes) {
    CheckDlgButton(d.window, box.id, d.values.*box.value ? BST_CHECKED : BST_UNCHECKED);
  }
}

// The first selected picture, else the first picture, else none.
HGLOBAL PreviewSource() {
  // A negative index means that nothing is selected; picture 0 is then used if the table has one.
  const int selected = FirstSelectedPicture();
  if (selected >= 0) return PictureThumbnail(selected);
  return PictureCount > 0 ? PictureThumbnail(0) : nullptr;
}

// A 24-bit copy of the source, whatever the display, as the cells convert when they paint.
HGLOBAL CopyOf(HGLOBAL source) {
  // The lock is held just long enough to read the size and is released before the new bitmap is
  // made. A handle that cannot be locked gives null, which leaves both previews without an image.
  auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(source));
  if (header == nullptr) return nullptr;
  const LONG width = hbDibWidth(header);
  const LONG height = hbDibHeight(header);
  GlobalUnlock(source);
  HGLOBAL copy = hbDibCreate(width, height, 24, nullptr);
  if (copy != nullptr) hbDibCopy(copy, source, nullptr, nullptr, nullptr);
  return copy;
}

void SetPreview(HWND dialog, int id, HGLOBAL image, UINT caption, COLORREF colour) {
  PictureCell* cell = PictureCellOf(GetDlgItem(dialog, id));
  if (cell == nullptr) return;
  // The buffer starts empty, so a string that cannot be loaded leaves an empty caption instead of
  // stray bytes.
  char text[64] = "";
  LoadStringA(Instance(), caption, text, sizeof text);
  cell->SetImage(image);
  cell->SetCaption(text);
  cell->SetCaptionColour(colour);
}

// The cell must not paint a freed image while the dialog goes away.
void FreeModified(SetupDialog& d) {
  // Makes a second call harmless: OK and Cancel free the copy, and WM_DESTROY comes through here
  // again afterwards.
  if (d.modified == nullptr) return;
  if (PictureCell* cell = PictureCellOf(GetDlgItem(d.window, kModifiedPreviewId))) cell->SetImage(nullptr);
  GlobalFree(d.modified);
  d.modified = nullptr;
}

// DialogBoxParamA runs its own message loop, so mouse messages reach the tooltip through a relay
// started here. WM_DESTROY stops that relay before it destroys the tooltip window.
void CreateToolTip(SetupDialog& d) {
  d.tooltip = CreateToolTips(d.window, Instance(), kTips, std::size(kTips));
  StartModalToolTipRelay(d.window, d.tooltip);
}

void OnInitDialog(SetupDialog& d, HWND owner) {
  hbCenterWindow(owner, d.window);
  // Copies the whole record, including rotate and zoom, which have no control here. OnOk can thus
  // write rotate back unchanged unless Default replaced it.
  d.values = AcquireRecord.adjust;
  ShowCheckBoxes(d);
  for (const ValueRow& row : kRows) {
    hbScrollBarInit(d.window, row.bar, d.values.*row.value, row.minimum, row.maximum);
    // The limit applies to typing, not to text set by the program, so a gamma of 10.00 is still
    // shown with its five characters.
    SendDlgItemMessageA(d.window, row.edit, EM_LIMITTEXT, kEditLimit, 0);
    ShowValue(d, row);
  }
  d.source = PreviewSource();
  if (d.source != nullptr) {
    d.modified = CopyOf(d.source);
    // The original is shown only when the copy succeeded, so the two previews are either both
    // filled or both empty.
    if (d.modified != nullptr) d.original = d.source;
  }
  SetPreview(d.window, kOriginalPreviewId, d.original, kOriginalCaption, kCaptionBlue);
  SetPreview(d.window, kModifiedPreviewId, d.modified, kModifiedCaption, kCaptionRed);
  CreateToolTip(d);
}

void OnScroll(SetupDialog& d, HWND bar, int code, int thumb) {
  const int id = GetDlgCtrlID(bar);
  for (const ValueRow& row : kRows) {
    if (row.bar != id) continue;
    const std::int32_t position = hbScrollBarUpdate(bar, code, thumb, kLineStep, row.page);
    // Scroll notifications that leave the position where it was skip the setter and the repaint.
    if (position != d.values.*row.value) {
      d.values.*row.value = position;
      ShowValue(d, row);
      row.setter(position);
      RepaintModified(d);
    }
    return;
  }
}

void OnCheckBox(SetupDialog& d, const CheckBox& box) {
  d.values.*box.value = IsDlgButtonChecked(d.window, box.id) == BST_CHECKED ? 1 : 0;
  box.setter(d.values.*box.value);
  RepaintModified(d);
}

// The DEFAULT section into the controls and the pipeline; AcquireRecord waits for OK.
void OnDefault(SetupDialog& d) {
  AdjustmentSettings defaults;
  ReadDefaultSettings(defaults);
  // The defaults carry no zoom, so the current one is saved across the assignment that replaces
  // all the other values.
  const std::int32_t zoom = d.values.zoom;
  d.values = defaults;
  d.values.zoom = zoom;
  ShowCheckBoxes(d);
  for (const ValueRow& row : kRows) {
    hbScrollBarSetPos(d.window, row.bar, d.values.*row.value);
    ShowValue(d, row);
  }
  // One call loads the complete set, which also brings in rotate, a value that no row or check box
  // would pass on.
  SetAdjustments(d.values);
  RepaintModified(d);
}

void OnOk(SetupDialog& d) {
  FreeModified(d);
  AdjustmentSettings& record = AcquireRecord.adjust;
  // The bar changes gammaRed alone, so the other gamma fields of the working copy may be out of
  // date. The record takes this one value for all five: a position of 150 stores 150 in each.
  const std::int32_t gamma = d.values.gammaRed;
  record.grayscale = d.values.grayscale;
  record.negative = d.values.negative;
  record.brightness = d.values.brightness;
  record.contrast = d.values.contrast;
  record.gammaRed = record.gammaGreen = record.gammaBlue = record.gammaAll = record.gamma = gamma;
  record.hue = d.values.hue;
  record.saturation = d.values.saturation;
  record.sharpness = d.values.sharpness;
  record.flip = d.values.flip;
  record.mirror = d.values.mirror;
  record.rotate = d.values.rotate;
  // Tells WM_DESTROY, which arrives after EndDialog, to leave the pipeline as it is; the setters
  // have already given it the accepted values.
  d.kept = true;
  EndDialog(d.window, IDOK);
}

void OnCancel(SetupDialog& d) {
  FreeModified(d);
  // The setters changed the pipeline while the dialog was open, so the untouched record is loaded
  // over those changes.
  SetAdjustments(AcquireRecord.adjust);
  EndDialog(d.window, IDCANCEL);
}

INT_PTR CALLBACK SetupDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    g_dialog->window = window;
    OnInitDialog(*g_dialog, reinterpret_cast<HWND>(lParam));
    return TRUE;
  }
  // Messages sent before WM_INITDIALOG, such as WM_SETFONT, find no window recorded yet and get
  // the default handling.
  if (g_dialog == nullptr || g_dialog->window != window) return FALSE;
  SetupDialog& d = *g_dialog;
  switch (message) {
    // A zero lParam means a window's own scroll bar, not a control. Through the cast to short a
    // thumb word of 0xFF9C becomes -100 instead of 65436.
    case WM_HSCROLL:
      // Thumb positions of the negative ranges arrive as 16-bit values.
      if (lParam != 0) OnScroll(d, reinterpret_cast<HWND>(lParam), LOWORD(wParam), static_cast<short>(HIWORD(wParam)));
      return FALSE;  // the default handling follows
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      // The notification code is not checked for OK and Cancel, because Enter, Esc and the close
      // box send these ids without a button click.
      if (id == IDOK) {
        OnOk(d);
      } else if (id == IDCANCEL) {
        OnCancel(d);
      } else if (id == kDefaultButtonId && HIWORD(wParam) == BN_CLICKED) {
        OnDefault(d);
      } else if (HIWORD(wParam) == BN_CLICKED) {
        for (const CheckBox& box : kCheckBoxes) {
          if (box.id == id) OnCheckBox(d, box);
        }
      }
      return TRUE;
    }
    case WM_DESTROY:
      // Closed some other way than OK or Cancel (its owner went): nothing of ours stays behind,
      // and the pipeline goes back as for Cancel.
      FreeModified(d);
      if (!d.kept) SetAdjustments(AcquireRecord.adjust);
      StopModalToolTipRelay();
      if (d.tooltip != nullptr) DestroyWindow(d.tooltip);
      d.tooltip = nullptr;
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

int RunSetupDialog(HWND owner) {
  if (g_dialog != nullptr) return -1;  // already open
  SetupDialog dialog;
  // Pointing at a local is valid because DialogBoxParamA returns only once the dialog has gone.
  // The pointer is cleared before the local goes out of scope, which also lets the dialog be
  // opened again.
  g_dialog = &dialog;
  const INT_PTR result = DialogBoxParamA(Instance(), MAKEINTRESOURCEA(kSetupDialogTemplate), owner, SetupDialogProc,
                                         reinterpret_cast<LPARAM>(owner));
  g_dialog = nullptr;
  return static_cast<int>(result);
}

void SetupCommand(HWND window) { RunSetupDialog(window); }

HWND SetupDialogToolTip() { return g_dialog != nullptr ? g_dialog->tooltip : nullptr; }
