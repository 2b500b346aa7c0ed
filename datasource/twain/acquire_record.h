// The acquisition list and the record of the picture being acquired, shared by the camera
// window (which fills the list and the settings), the picture reader and the transfers.
// Portable on purpose: the adjustment code is also built natively for its benchmarks.
#pragma once

#include <cstdint>

// The adjustment settings carried with the acquire settings, in the settings file's order.
struct AdjustmentSettings {
  std::int32_t zoom = 100;
  std::int32_t grayscale = 0;
  std::int32_t negative = 0;
  std::int32_t brightness = 0;
  std::int32_t contrast = 0;
  std::int32_t gammaMode = 4;
  std::int32_t gamma = 100;
  std::int32_t gammaRed = 100;  // the gamma the pictures get
  std::int32_t gammaGreen = 100;
  std::int32_t gammaBlue = 100;
  std::int32_t gammaAll = 100;
  std::int32_t hue = 0;
  std::int32_t saturation = 0;
  std::int32_t sharpness = 0;
  std::int32_t flip = 0;
  std::int32_t mirror = 0;
  std::int32_t rotate = 0;
};

struct AcquireRecordData {
  std::int32_t count = 0;          // selected pictures, copied at each fetch
  std::int32_t pictureNumber = 0;  // the picture being fetched
  std::int32_t mode = 0;
  std::int32_t pixelKind = 3;      // 0 B/W, 1 grey, 2 palette, 3 RGB
  std::int32_t xResolution = 300;  // dots per inch; 100 once a picture is fetched
  std::int32_t yResolution = 300;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 640;
  std::int32_t height = 480;
  void* picture = nullptr;         // movable global block of a 24-bit packed DIB, or none
  void* displayObject = nullptr;   // a drawing object of the camera window
  AdjustmentSettings adjust;
};

inline constexpr int kMaxSelectedPictures = 1024;

// Process-wide, one instance each (defined with the transfers).
extern AcquireRecordData AcquireRecord;
extern std::int32_t SelectedPictures[kMaxSelectedPictures];
extern std::int32_t SelectedCount;
extern std::int32_t PictureCursor;
extern std::int32_t FetchNeeded;
extern std::int32_t NoPicture;

// Back to the values of a fresh load; the picture handle is dropped, not freed.
void ResetAcquisition();
// An acquisition that ends takes its list with it: what the next one transfers is chosen anew
// and starts from its first picture.
void ForgetSelection();
