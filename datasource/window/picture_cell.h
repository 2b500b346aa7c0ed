// The thumbnail picture window, class "DSC_PIC_WND": one picture drawn through the adjustment
// pipeline in a 4:3 area with a sunken frame, its caption below, a red outline when selected.
// Cells of the camera window's grid show pictures of the picture table; the dialogs' cells
// are given a bitmap directly.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

inline constexpr char kPictureCellClass[] = "DSC_PIC_WND";
inline constexpr int kFirstGridCellId = 1030;
inline constexpr int kLastGridCellId = 1053;
inline constexpr int kAcquireCommand = 1062;
inline constexpr WORD kPictureCellCursor = 301;
inline constexpr COLORREF kCaptionBlue = 0xFF0000;
inline constexpr COLORREF kCaptionRed = 0x0000FF;

// The class in `instance`; the cursor is that module's resource 301.
ATOM RegisterPictureCellClass(HINSTANCE instance);
BOOL UnregisterPictureCellClass(HINSTANCE instance);

// Run on the parent after a click changed the selection: the camera window sets its ready
// state and shows the totals here.
using SelectionChangedHook = void (*)(HWND parent);
void SetPictureCellSelectionHook(SelectionChangedHook hook);

class PictureCell {
 public:
  explicit PictureCell(HWND window);

  // Binds picture n of the table, or empties and disables the cell when n is not present.
  // Returns the old number; never enables the window.
  std::int32_t SetPicture(std::int32_t n);
  std::int32_t PictureNumber() const { return picture_; }
  // Marks only a present picture; the table is not touched.
  std::int32_t SetSelected(std::int32_t v);
  std::int32_t IsSelected() const { return selected_; }
  HGLOBAL SetImage(HGLOBAL image);  // not owned by the cell
  void SetCaption(const char* text) { caption_ = text ? text : ""; }
  void SetCaptionColour(COLORREF colour) { captionColour_ = colour; }
  COLORREF CaptionColour() const { return captionColour_; }
  const std::string& Caption() const { return caption_; }

  void RedrawAll();
  void RedrawContents();
  void RedrawFrame();

  // Client and window-frame drawing, on any context: WM_PAINT and WM_NCPAINT use them.
  void PaintClient(HDC dc);
  void PaintFrame(HDC dc);
  RECT ImageArea() const { return imageArea_; }
  RECT CaptionArea() const { return captionArea_; }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  void ComputeAreas();
  void DrawImage(HDC dc);
  void Click(bool shift);
  void DoubleClick();

  HWND window_;
  std::int32_t picture_ = -1;
  HGLOBAL image_ = nullptr;
  std::int32_t selected_ = 0;
  std::string caption_;
  COLORREF captionColour_ = kCaptionBlue;
  RECT imageArea_{};
  RECT captionArea_{};
};

// The cell object of a window of the class, or none.
PictureCell* PictureCellOf(HWND window);
