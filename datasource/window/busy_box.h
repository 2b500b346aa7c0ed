// The small "Status" box (template 504) that shows a text with a growing row of dots while the
// camera monitor or the Camera Control dialog waits for the camera. Whoever uses a box starts
// and stops its timer; each tick repaints it with one more "...".
#pragma once

#include <windows.h>

#include <cstdint>

inline constexpr UINT_PTR kBusyBoxTimer = 0;
inline constexpr UINT kBusyBoxPeriodMs = 500;
inline constexpr int kBusyBoxTextLength = 256;
// The dots start again after this many copies of "...".
inline constexpr int kBusyBoxMaxDots = 13;
inline constexpr COLORREF kBusyBoxTextColour = 0xFF0000;  // blue
inline constexpr int kBusyBoxTextLeft = 20;

class BusyBox {
 public:
  BusyBox() = default;
  ~BusyBox();
  BusyBox(const BusyBox&) = delete;
  BusyBox& operator=(const BusyBox&) = delete;

  // Creates the modeless box from the data source's template, owned by `parent`, not shown.
  bool Create(HWND parent);
  void Destroy();
  // Whether the box's window still exists.
  bool Exists() const;
  HWND Window() const { return window_; }

  // Loads string `id` as the text and starts the dots again.
  void SetText(UINT id);
  const char* Text() const { return text_; }
  UINT StringId() const { return stringId_; }
  std::int32_t DotCount() const { return dots_; }

  void StartTimer();
  void StopTimer();
  void CentreOverParent();
  void Show(bool show);

  // Draws the text and its dots on `dc` over `client`, then counts one more dot.
  void Paint(HDC dc, const RECT& client);

 private:
  static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HWND window_ = nullptr;
  char text_[kBusyBoxTextLength + 1] = "";
  std::int32_t dots_ = 1;
  UINT stringId_ = 0;
};

// The box of the camera monitor: one per data source.
BusyBox& MonitorBusyBox();
