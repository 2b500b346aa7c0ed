// The driver's two dialogs: "Video Format" (frame size and format) and "Video Source" (one
// trackbar per picture control, set live, put back by Cancel). Both reach the driver through the
// capture window's session and give up quietly when the window loses its driver under them.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "avicap.h"
#include "capture_resources.h"

namespace capture {
namespace {

// BI_RGB is 0 and has no characters to show, so it is named by its depth. Other codes are read as
// four characters from the lowest byte up: 0x32595559 gives "YUY2". Bytes outside printable ASCII
// become '?'.
std::string FormatName(const VideoFormat& f) {
  if (f.compression == BI_RGB) return "RGB " + std::to_string(f.bitCount);
  std::string name;
  for (int shift = 0; shift < 32; shift += 8) {
    const char c = static_cast<char>((f.compression >> shift) & 0xFF);
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return name;
}

bool SameSize(const VideoFormat& a, const VideoFormat& b) { return a.width == b.width && a.height == b.height; }

// The data is tied to the position the combo box returns, which in a sorted list need not be the
// last. The callers store an index into the dialog's `formats` there, so the order of the items on
// screen does not matter.
void AddItem(HWND combo, const std::string& text, size_t data) {
  const LRESULT at = SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  if (at >= 0) SendMessageA(combo, CB_SETITEMDATA, static_cast<WPARAM>(at), static_cast<LPARAM>(data));
}

// SIZE_MAX stands for no selection. It fails the callers' test against formats.size(), so they
// need no separate check.
size_t SelectedData(HWND combo) {
  const LRESULT at = SendMessageA(combo, CB_GETCURSEL, 0, 0);
  if (at < 0) return SIZE_MAX;
  return static_cast<size_t>(SendMessageA(combo, CB_GETITEMDATA, static_cast<WPARAM>(at), 0));
}

// Selects the item carrying `data`; false when none does.
bool SelectData(HWND combo, size_t data) {
  const LRESULT count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    if (static_cast<size_t>(SendMessageA(combo, CB_GETITEMDATA, static_cast<WPARAM>(i), 0)) == data) {
      SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
      return true;
    }
  }
  return false;
}

// Shared by both dialogs: the session and, while the dialog is open, its handle in the session.
struct DialogBase {
  std::shared_ptr<CaptureSession> session;
  // Ask again in each handler instead of keeping the pointer: the modal loop also dispatches the
  // capture window's messages, and a disconnect there frees the host while the dialog is open.
  VideoHost* host() const { return session ? session->host.get() : nullptr; }
};

// WM_INITDIALOG brings the pointer RunModal passed, which is stored in the dialog for later
// messages. Messages sent before it, such as WM_SETFONT, find null, and the dialog procedures
// return FALSE for them.
template <typename Dialog>
Dialog* DialogOf(HWND dialog, UINT message, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(dialog, DWLP_USER, lParam);
    auto* d = reinterpret_cast<Dialog*>(lParam);
    // Lets the capture window end this dialog when it disconnects, and keeps it from opening a
    // second one meanwhile.
    d->session->dialog = dialog;
    return d;
  }
  return reinterpret_cast<Dialog*>(GetWindowLongPtrA(dialog, DWLP_USER));
}

// The state can live on this stack frame because DialogBoxParamA returns only after the dialog is
// gone. A dialog that could not be created returns neither IDOK nor IDCANCEL, so the result is
// false.
template <typename Dialog>
bool RunModal(int templateId, HWND owner, const std::shared_ptr<CaptureSession>& session, DLGPROC proc) {
  Dialog d;
  d.session = session;
  const INT_PTR result = DialogBoxParamA(CaptureModule(), MAKEINTRESOURCEA(templateId), owner, proc,
                                         reinterpret_cast<LPARAM>(&d));
  // A handle left here would block the next dialog and be passed to EndDialog at the next
  // disconnect.
  session->dialog = nullptr;
  return result == IDOK || result == IDCANCEL;
}

// ---- Video Format -------------------------------------------------------------------------

struct FormatDialog : DialogBase {
  // Copied once when the dialog opens. The combo items hold indices into it, so it must not be
  // reordered or resized afterwards.
  std::vector<VideoFormat> formats;
};

// The formats offered for the size chosen, keeping the chosen format's kind where it exists.
void FillKinds(HWND dialog, const FormatDialog& d, size_t preferred) {
  HWND sizes = GetDlgItem(dialog, IDC_FORMAT_SIZE), kinds = GetDlgItem(dialog, IDC_FORMAT_KIND);
  const size_t sizeAt = SelectedData(sizes);
  SendMessageA(kinds, CB_RESETCONTENT, 0, 0);
  // With no size chosen the kind list stays empty, and OK then finds no format to set.
  if (sizeAt >= d.formats.size()) return;
  size_t pick = SIZE_MAX;
  for (size_t i = 0; i < d.formats.size(); ++i) {
    if (!SameSize(d.formats[i], d.formats[sizeAt])) continue;
    AddItem(kinds, FormatName(d.formats[i]), i);
    // The first format of the size is taken, then replaced by one matching the preferred
    // compression and depth. Going from 640 x 480 RGB 24 to a size that offers YUY2 and then RGB
    // 24 picks YUY2 first and ends on RGB 24.
    if (pick == SIZE_MAX || (preferred < d.formats.size() && d.formats[i].compression == d.formats[preferred].compression &&
                             d.formats[i].bitCount == d.formats[preferred].bitCount))
      pick = i;
  }
  SelectData(kinds, pick);
}

// Lists each size once, under the index of its first format: 640 x 480, 640 x 480, 320 x 240 gives
// two items, carrying 0 and 2. Needs a connected host, which the dialog procedure checks.
void InitFormatDialog(HWND dialog, FormatDialog& d) {
  d.formats = d.host()->Formats();
  const VideoFormat current = d.host()->CurrentFormat();
  HWND sizes = GetDlgItem(dialog, IDC_FORMAT_SIZE);
  size_t currentAt = SIZE_MAX;
  for (size_t i = 0; i < d.formats.size(); ++i) {
    const VideoFormat& f = d.formats[i];
    if (SameSize(f, current) && f.compression == current.compression && f.bitCount == current.bitCount) currentAt = i;
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = SameSize(d.formats[j], f);
    if (!seen) AddItem(sizes, std::to_string(f.width) + " x " + std::to_string(f.height), i);
  }
  // Each size is listed under its first format; find the current size's entry.
  size_t sizeEntry = SIZE_MAX;
  for (size_t i = 0; i < d.formats.size() && sizeEntry == SIZE_MAX; ++i)
    if (currentAt != SIZE_MAX && SameSize(d.formats[i], d.formats[currentAt])) sizeEntry = i;
  // When the driver's current format is not among those it offers, sizeEntry matches no item and
  // the first size in the list is selected.
  if (!SelectData(sizes, sizeEntry)) SendMessageA(sizes, CB_SETCURSEL, 0, 0);
  // Called directly because CB_SETCURSEL sends no CBN_SELCHANGE.
  FillKinds(dialog, d, currentAt);
}

INT_PTR CALLBACK FormatDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  FormatDialog* d = DialogOf<FormatDialog>(dialog, message, lParam);
  if (!d) return FALSE;
  switch (message) {
    case WM_INITDIALOG:
      if (d->host()) InitFormatDialog(dialog, *d);
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_FORMAT_SIZE:
          // The selected kind is read as an argument, before FillKinds empties that list; its
          // index still names the old format and so carries the preference over to the new size.
          if (HIWORD(wParam) == CBN_SELCHANGE) FillKinds(dialog, *d, SelectedData(GetDlgItem(dialog, IDC_FORMAT_KIND)));
          return TRUE;
        case IDOK: {
          const size_t at = SelectedData(GetDlgItem(dialog, IDC_FORMAT_KIND));
          // The host may have gone since the dialog opened; OK then just closes it.
          if (d->host() && at < d->formats.size()) d->host()->SetFormat(d->formats[at]);
          EndDialog(dialog, IDOK);
          return TRUE;
        }
        case IDCANCEL:
          EndDialog(dialog, IDCANCEL);
          return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// ---- Video Source -------------------------------------------------------------------------

struct SourceRow {
  PropertyInfo info;
  bool known = false;  // the driver answered its value when the dialog opened
  long original = 0;
  long current = 0;
};

// Row i is the driver's property i and the controls with ids base + i. Rows are added in that
// order without gaps, so one index serves all three.
struct SourceDialog : DialogBase {
  std::vector<SourceRow> rows;
};

void ShowValue(HWND dialog, size_t row, long value) {
  SetDlgItemTextA(dialog, IDC_SOURCE_VALUE + static_cast<int>(row), std::to_string(value).c_str());
}

// Fills one template row per property and hides the rest. Needs a connected host, which the dialog
// procedure checks.
void InitSourceDialog(HWND dialog, SourceDialog& d) {
  std::vector<PropertyInfo> properties = d.host()->Properties();
  // The template has a fixed number of rows; a driver with more shows the first ones.
  if (properties.size() > SOURCE_ROWS) properties.resize(SOURCE_ROWS);
  for (size_t i = 0; i < SOURCE_ROWS; ++i) {
    const int row = static_cast<int>(i);
    HWND bar = GetDlgItem(dialog, IDC_SOURCE_BAR + row);
    if (i >= properties.size()) {
      for (int base : {IDC_SOURCE_LABEL, IDC_SOURCE_BAR, IDC_SOURCE_VALUE}) ShowWindow(GetDlgItem(dialog, base + row), SW_HIDE);
      EnableWindow(bar, FALSE);
      continue;
    }
    SourceRow r;
    r.info = properties[i];
    r.known = d.host()->GetProperty(i, r.original);
    // The default only gives the slider a place to stand; `known` stays false, so Cancel will not
    // write it to the driver.
    if (!r.known) r.original = r.info.defaultValue;
    r.current = r.original;
    SetDlgItemTextA(dialog, IDC_SOURCE_LABEL + row, r.info.name.c_str());
    // The range is set before the position, since a trackbar limits a position to its current
    // range.
    SendMessageA(bar, TBM_SETRANGEMIN, FALSE, r.info.minimum);
    SendMessageA(bar, TBM_SETRANGEMAX, FALSE, r.info.maximum);
    // A step of 0 or less counts as 1 for the keys, page clicks and tick marks.
    const long step = r.info.step > 0 ? r.info.step : 1;
    SendMessageA(bar, TBM_SETLINESIZE, 0, step);
    SendMessageA(bar, TBM_SETPAGESIZE, 0, step);
    SendMessageA(bar, TBM_SETTICFREQ, static_cast<WPARAM>(step), 0);
    SendMessageA(bar, TBM_SETPOS, TRUE, r.current);
    ShowValue(dialog, i, r.current);
    d.rows.push_back(r);
  }
}

// A slider moved: the driver gets the value at once; one it refuses shows what it kept.
void SliderMoved(HWND dialog, SourceDialog& d, HWND bar) {
  const int id = GetDlgCtrlID(bar);
  // Accepts only bars that have a row: with three properties, ids 1200 to 1202.
  if (id < IDC_SOURCE_BAR || id >= IDC_SOURCE_BAR + static_cast<int>(d.rows.size())) return;
  const size_t i = static_cast<size_t>(id - IDC_SOURCE_BAR);
  SourceRow& r = d.rows[i];
  const long position = static_cast<long>(SendMessageA(bar, TBM_GETPOS, 0, 0));
  // A trackbar can report the same position several times, for instance at the end of a drag; only
  // a change is sent to the driver.
  if (position == r.current || !d.host()) return;
  if (d.host()->SetProperty(i, position)) {
    r.current = position;
  } else {
    // If the driver cannot say what it kept either, the last known value stays. Moving the slider
    // back with TBM_SETPOS sends no WM_HSCROLL, so this does not run again.
    long kept = r.current;
    if (d.host()->GetProperty(i, kept)) r.current = kept;
    SendMessageA(bar, TBM_SETPOS, TRUE, r.current);
  }
  ShowValue(dialog, i, r.current);
}

// Writes back only rows that differ from their opening value. A row whose value could not be read
// has no real original and is left as it is.
void RestoreSource(SourceDialog& d) {
  if (!d.host()) return;
  for (size_t i = 0; i < d.rows.size(); ++i)
    if (d.rows[i].known && d.rows[i].current != d.rows[i].original) d.host()->SetProperty(i, d.rows[i].original);
}

INT_PTR CALLBACK SourceDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  SourceDialog* d = DialogOf<SourceDialog>(dialog, message, lParam);
  if (!d) return FALSE;
  switch (message) {
    case WM_INITDIALOG:
      if (d->host()) InitSourceDialog(dialog, *d);
      return TRUE;
    case WM_HSCROLL:
      // lParam is the trackbar's handle; it is null for a scroll bar belonging to the dialog
      // itself.
      if (lParam) SliderMoved(dialog, *d, reinterpret_cast<HWND>(lParam));
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
          // Nothing to write here, as each move has already gone to the driver.
          EndDialog(dialog, IDOK);
          return TRUE;
        case IDCANCEL:
          // Runs only when the user cancels. A disconnect ends the dialog through EndDialog, which
          // sends no WM_COMMAND, and by then there is no host to write to.
          RestoreSource(*d);
          EndDialog(dialog, IDCANCEL);
          return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

}  // namespace

bool RunVideoFormatDialog(HWND owner, const std::shared_ptr<CaptureSession>& session) {
  return RunModal<FormatDialog>(IDD_VIDEO_FORMAT, owner, session, FormatDialogProc);
}

bool RunVideoSourceDialog(HWND owner, const std::shared_ptr<CaptureSession>& session) {
  // Registers the trackbar class first; without it a template that uses trackbars cannot be
  // created and the dialog would not open.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);
  return RunModal<SourceDialog>(IDD_VIDEO_SOURCE, owner, session, SourceDialogProc);
}

}  // namespace capture
