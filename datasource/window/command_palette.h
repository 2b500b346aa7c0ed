// The command palette: a small modeless window (template 1037, "Menu") of eight bitmap buttons
// that send their commands to the camera window. It docks to the camera window's right edge
// as a column of buttons and becomes a block of two columns when moved away.
#pragma once

#include <windows.h>

inline constexpr WORD kCommandPaletteTemplate = 1037;
inline constexpr int kPaletteButtons = 8;

// Buttons of the palette.
inline constexpr int kPaletteSelectAllId = 1019;
inline constexpr int kPaletteDeselectAllId = 1020;
inline constexpr int kPaletteAcquireId = 1021;
inline constexpr int kPaletteControlId = 1022;
inline constexpr int kPaletteSnapshotId = 1023;
inline constexpr int kPaletteVideoId = 1024;
inline constexpr int kPaletteExitId = 1026;
inline constexpr int kPaletteSetupId = 1027;

// The palette's left edge docks when it lies strictly within this many pixels of the camera
// window's right edge.
inline constexpr int kDockDistance = 10;

// A button of the class library's kind: owner-drawn from four bitmaps named by its caption plus
// U (up), D (pressed), F (focused) and X (disabled), sized to the up bitmap, relaying its mouse
// messages to the palette's tooltip control.
struct BitmapButton {
  HWND window = nullptr;
  HBITMAP up = nullptr;
  HBITMAP down = nullptr;
  HBITMAP focus = nullptr;
  HBITMAP disabled = nullptr;
  const HWND* tooltip = nullptr;  // the palette's
  WNDPROC previous = nullptr;

  // Loads the bitmaps for the button `id` of `dialog` and takes over its mouse messages.
  bool Attach(HWND dialog, int id, HINSTANCE instance, const HWND* tip);
  void Draw(const DRAWITEMSTRUCT& item) const;
  void Release();
};

// Where initialisation puts the palette of a given size beside the window: its left edge, and
// the window's left edge (moved to 0 when the palette fits on neither side).
struct PalettePlacement {
  int paletteLeft;
  int windowLeft;
};
PalettePlacement PlacePalette(const RECT& window, SIZE palette, const RECT& desktop);

class CommandPalette {
 public:
  CommandPalette() = default;
  ~CommandPalette();
  CommandPalette(const CommandPalette&) = delete;
  CommandPalette& operator=(const CommandPalette&) = delete;

  // Creates the palette, hidden, owned by the camera window; false when it cannot be made.
  bool Create(HINSTANCE instance, HWND camera);
  // Places the palette beside the camera window (moving the window when it fits on no side),
  // then shows and paints it.
  void PlaceBeside();
  // The docking step, run after every move of either window.
  void Dock();

  // The palette's button for a command of the camera window, or null.
  HWND ButtonFor(int command) const;
  void EnableCommand(int command, BOOL enable) const;
  void FocusCommand(int command) const;

  HWND Window() const { return window_; }
  HWND Tooltip() const { return tooltip_; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void Initialise(HWND window);
  void Layout(bool column);
  void SetClientSize(int width, int height);
  const BitmapButton* Button(int id) const;
  void Destroyed();

  HWND tooltip_ = nullptr;
  // In the order EXIT, SETUP, VIDEO, ACQUIRE, CTRL, SNAP, SELALL, DSELALL.
  BitmapButton buttons_[kPaletteButtons];
  HWND window_ = nullptr;
  HWND camera_ = nullptr;
  HINSTANCE instance_ = nullptr;
  bool docking_ = false;
};
