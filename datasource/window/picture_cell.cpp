// The thumbnail picture window.
#include "picture_cell.h"

#include <map>

#include "adjustment.h"
#include "hbapi.h"
#include "picture_table.h"

namespace {

// Cells have no window bytes; their objects are found through this map. Everything runs on
// the thread owning the windows.
std::map<HWND, PictureCell*>& Cells() {
  // Built on the first call, so the map exists however early a window message or a lookup arrives.
  static std::map<HWND, PictureCell*> cells;
  return cells;
}

SelectionChangedHook g_selectionChanged = nullptr;

void SelectionChanged(HWND window) {
  if (g_selectionChanged != nullptr) g_selectionChanged(GetParent(window));
}

void Line3(HDC dc, int x0, int y0, int x1, int y1, int x2, int y2) {
  MoveToEx(dc, x0, y0, nullptr);
  LineTo(dc, x1, y1);
  LineTo(dc, x2, y2);
}

// Two two-segment lines: `first` pen along top and left, `second` along right and bottom.
void DrawEdge2(HDC dc, const RECT& r, HGDIOBJ first, HGDIOBJ second) {
  HGDIOBJ old = SelectObject(dc, first);
  // LineTo leaves out its end pixel, and the end points allow for that so each corner gets one
  // pen. For a rectangle 0, 0, 10, 8 the first pen covers x 0 to 8 on top and y 0 to 6 on the
  // left; the second covers all of column 9 and row 7, its end at left - 1 reaching pixel 0.
  Line3(dc, r.right - 2, r.top, r.left, r.top, r.left, r.bottom - 1);
  SelectObject(dc, second);
  Line3(dc, r.right - 1, r.top, r.right - 1, r.bottom - 1, r.left - 1, r.bottom - 1);
  // The caller deletes its pen afterwards, and GDI does not delete a pen that is still selected.
  SelectObject(dc, old);
}

LRESULT CALLBACK CellProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& cells = Cells();
  auto it = cells.find(window);
  // The object is made at the window's first message, which comes before WM_CREATE, so Handle has
  // a cell to run on from the start.
  if (it == cells.end()) it = cells.emplace(window, new PictureCell(window)).first;
  PictureCell* cell = it->second;
  const LRESULT result = cell->Handle(message, wParam, lParam);
  // WM_NCDESTROY is the last message a window gets. The cell goes only after Handle has returned,
  // so no member function is still running on it.
  if (message == WM_NCDESTROY) {
    cells.erase(window);
    delete cell;
  }
  return result;
}

}  // namespace

ATOM RegisterPictureCellClass(HINSTANCE instance) {
  WNDCLASSA wc{};
  // The areas follow from the client size, so a resize must repaint the whole cell. Without
  // CS_DBLCLKS the window would never get WM_LBUTTONDBLCLK.
  wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_CLASSDC;
  wc.lpfnWndProc = CellProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorA(instance, MAKEINTRESOURCEA(kPictureCellCursor));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  wc.lpszClassName = kPictureCellClass;
  return RegisterClassA(&wc);
}

BOOL UnregisterPictureCellClass(HINSTANCE instance) { return UnregisterClassA(kPictureCellClass, instance); }

void SetPictureCellSelectionHook(SelectionChangedHook hook) { g_selectionChanged = hook; }

PictureCell* PictureCellOf(HWND window) {
  // Only looks up and never creates, so a window of another class gives null.
  auto it = Cells().find(window);
  return it == Cells().end() ? nullptr : it->second;
}

PictureCell::PictureCell(HWND window) : window_(window) {}

void PictureCell::ComputeAreas() {
  RECT client;
  GetClientRect(window_, &client);
  imageArea_ = {client.left + 2, client.top + 2, client.right - 2, client.bottom - 2};
  const unsigned width = static_cast<unsigned>(imageArea_.right - imageArea_.left);
  // Integer arithmetic rounds the 4:3 height down. A client area of 84 x 80 gives an image from 2,
  // 2 to 82, 62 and a caption area from 1, 64 to 83, 79.
  imageArea_.bottom = imageArea_.top + static_cast<LONG>(60u * width / 80u);
  captionArea_ = {client.left + 1, imageArea_.bottom + 2, client.right - 1, client.bottom - 1};
}

std::int32_t PictureCell::SetPicture(std::int32_t n) {
  const std::int32_t old = picture_;
  if (IsPicturePresent(n)) {
    // Set before SetSelected, which accepts a mark only when picture_ is present.
    picture_ = n;
    // This is the table's own handle, not a copy: after the table frees or moves the entry, the
    // cell must be bound again before it paints.
    image_ = PictureThumbnail(n);
    SetSelected(IsPictureSelected(n));
    caption_ = std::to_string(n + 1);
  } else {
    picture_ = -1;
    image_ = nullptr;
    SetSelected(0);
    caption_.clear();
    EnableWindow(window_, FALSE);
  }
  return old;
}

std::int32_t PictureCell::SetSelected(std::int32_t v) {
  const std::int32_t old = selected_;
  if (v == 0)
    selected_ = 0;
  else if (IsPicturePresent(picture_))
    selected_ = v;
  // Recomputed on every call, even when the mark is refused, so a colour given through
  // SetCaptionColour lasts only until the next SetSelected or SetPicture.
  captionColour_ = selected_ ? kCaptionRed : kCaptionBlue;
  return old;
}

HGLOBAL PictureCell::SetImage(HGLOBAL image) {
  // The old handle goes back to the caller and is not freed here. An owner about to free its
  // bitmap passes null first, so that no later paint uses it.
  HGLOBAL old = image_;
  image_ = image;
  return old;
}

void PictureCell::RedrawAll() {
  // The erase matters when the caption changes: text is drawn transparently, so the old number
  // would show through the new one.
  RedrawWindow(window_, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

void PictureCell::RedrawContents() { RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW); }

void PictureCell::RedrawFrame() {
  // The client area is included because the caption's colour changes together with the outline.
  RedrawWindow(window_, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
}

void PictureCell::DrawImage(HDC dc) {
  if (image_ == nullptr) return;
  auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(image_));
  if (header == nullptr) return;
  const LONG width = hbDibWidth(header);
  const LONG height = hbDibHeight(header);
  GlobalUnlock(image_);
  HPALETTE palette = nullptr;
  WORD bits = 24;
  // Displays below 9 bits per pixel get an 8-bit picture with its own palette; the others get 24
  // bits and no palette.
  if (hbVideoGetPixelBits() < 9) {
    palette = hbPaletteCreate332(0);
    bits = 8;
  }
  HGLOBAL shown = hbDibCreate(width, height, bits, palette);
  if (shown != nullptr) {
    // Passed by address, so the handle drawn and freed below is the one this call leaves in it.
    ApplyAdjustments(&shown, image_);
    HPALETTE oldPalette = nullptr;
    if (palette != nullptr) {
      oldPalette = SelectPalette(dc, palette, FALSE);
      RealizePalette(dc);
    }
    const int oldMode = SetStretchBltMode(dc, COLORONCOLOR);
    hbDibDisplayFit(dc, &imageArea_, shown, palette);
    SetStretchBltMode(dc, oldMode);
    // The palette must be out of the context before it is deleted below.
    if (oldPalette != nullptr) SelectPalette(dc, oldPalette, FALSE);
    GlobalFree(shown);
  }
  if (palette != nullptr) DeleteObject(palette);
}

void PictureCell::PaintClient(HDC dc) {
  ComputeAreas();
  DrawImage(dc);
  RECT framed = imageArea_;
  // The frame is drawn on the pixel just outside the image. Shadow on top and left with white
  // opposite looks sunken; PaintFrame swaps the two for a raised edge.
  InflateRect(&framed, 1, 1);
  HPEN shadow = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
  DrawEdge2(dc, framed, shadow, GetStockObject(WHITE_PEN));
  DeleteObject(shadow);

  HGDIOBJ oldFont = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  const COLORREF oldColour = SetTextColor(dc, captionColour_);
  const int oldMode = SetBkMode(dc, TRANSPARENT);
  const UINT oldAlign = SetTextAlign(dc, TA_CENTER);
  SIZE x{};
  GetTextExtentPoint32A(dc, "X", 1, &x);
  // TA_CENTER makes x the middle of the text, while y is its top. With a caption area from 64 to
  // 79 and letters 13 high, y is (143 - 13) / 2 = 65.
  TextOutA(dc, (captionArea_.left + captionArea_.right) / 2, (captionArea_.top + captionArea_.bottom - x.cy) / 2,
           caption_.c_str(), static_cast<int>(caption_.size()));
  // The class shares one device context (CS_CLASSDC) that keeps its settings between paints, so
  // whatever is changed here must be put back.
  SetTextAlign(dc, oldAlign);
  SetBkMode(dc, oldMode);
  SetTextColor(dc, oldColour);
  SelectObject(dc, oldFont);
}

void PictureCell::PaintFrame(HDC dc) {
  RECT r;
  GetWindowRect(window_, &r);
  // A window context has its origin at the window's own corner, so the screen rectangle is moved
  // to 0, 0.
  OffsetRect(&r, -r.left, -r.top);
  if (selected_) {
    HPEN red = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
    HGDIOBJ oldPen = SelectObject(dc, red);
    // Without the null brush, Rectangle would fill the inside and cover the picture.
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, r.left, r.top, r.right, r.bottom);
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(red);
  } else {
    HPEN shadow = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
    DrawEdge2(dc, r, GetStockObject(WHITE_PEN), shadow);
    DeleteObject(shadow);
  }
}

void PictureCell::Click(bool shift) {
  if (!IsPicturePresent(picture_)) return;
  if (!shift) {
    const std::int32_t v = selected_ ? 0 : 1;
    SetSelected(v);
    // SetSelected changes only the cell, so the table is told separately.
    SetPictureSelected(picture_, v);
    RedrawFrame();
  } else {
    SetPictureSelected(picture_, 1);
    // Extends the selection downwards to the nearest marked picture. With 3 marked, a shift click
    // on 7 marks 7, 6, 5 and 4; with none marked below, it runs down to 0.
    for (int n = picture_ - 1; n >= 0 && !IsPictureSelected(n); --n) SetPictureSelected(n, 1);
    // The grid follows: this cell, then the cells before it back to the first marked one.
    HWND parent = GetParent(window_);
    const int id = GetDlgCtrlID(window_);
    SetSelected(1);
    RedrawFrame();
    // Cells outside the grid's id range have no neighbours to mark.
    if (id >= kFirstGridCellId && id <= kLastGridCellId && parent != nullptr)
      for (int lower = id - 1; lower >= kFirstGridCellId; --lower) {
        PictureCell* cell = PictureCellOf(GetDlgItem(parent, lower));
        if (cell == nullptr || cell->IsSelected()) break;
        cell->SetSelected(1);
        cell->RedrawFrame();
      }
  }
  SelectionChanged(window_);
}

void PictureCell::DoubleClick() {
  if (!IsPicturePresent(picture_)) return;
  // Stored before the post, because the parent handles the command later and has only this
  // variable to tell which picture was meant.
  DoubleClickedPicture = picture_;
  PostMessageA(GetParent(window_), WM_COMMAND, kAcquireCommand, 0);
}

LRESULT PictureCell::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      ComputeAreas();
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window_, &ps);
      if (dc != nullptr) PaintClient(dc);
      EndPaint(window_, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      PaintClient(reinterpret_cast<HDC>(wParam));
      return 0;
    case WM_NCPAINT: {
      HDC dc = GetWindowDC(window_);
      if (dc != nullptr) {
        PaintFrame(dc);
        ReleaseDC(window_, dc);
      }
      // Not passed to DefWindowProc, which would draw the standard border over this one.
      return 0;
    }
    // The first press of a double click has already arrived as WM_LBUTTONDOWN and gone through
    // Click, so a double click also changes the selection once.
    case WM_LBUTTONDBLCLK:
      DoubleClick();
      return 0;
    case WM_LBUTTONDOWN:
      Click((wParam & MK_SHIFT) != 0);
      return 0;
    default:
      return DefWindowProcA(window_, message, wParam, lParam);
  }
}
