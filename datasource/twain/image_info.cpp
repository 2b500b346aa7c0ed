/*
 * Chooses the pictures, reads them one at a time through an installed reader and answers
 * information and layout queries from the shared AcquireRecord. An information query reads a
 * picture only while FetchNeeded is 1; later queries reuse the record, and NoPicture tells whether
 * it holds a usable picture. Nothing here moves PictureCursor past a fetched picture, so that step
 * belongs to the transfers. A separate flag pairs the start of an acquisition with its end message
 * to the camera window.
 */
#include "image_info.h"

#include "application.h"
#include "camera_messages.h"
#include "pictora_source.h"
#include "pixel_types.h"
#include "transfers.h"

namespace {

// The camera's native picture, the default frame of the layout.
constexpr TW_UINT32 kDefaultFrameWidth = 640;
constexpr TW_UINT32 kDefaultFrameHeight = 480;

LinkResult NoReader(HWND, AcquireRecordData&) { return kLinkNotFound; }

PictureReaderProc pictureReader = NoReader;

LinkResult NoCounter(int* count) {
  *count = 0;
  return kLinkNotFound;
}

PictureCountProc pictureCounter = NoCounter;

struct PixelKind {
  TW_INT16 bitsPerPixel;
  TW_UINT16 pixelType;
};
// Indexed by AcquireRecordData::pixelKind, so the order must stay that of its values; entry 3,
// RGB, is also ImageInfo's fallback.
constexpr PixelKind kPixelKinds[] = {{1, TWPT_BW}, {8, TWPT_GRAY}, {8, TWPT_PALETTE}, {24, TWPT_RGB}};

TW_FIX32 Whole(TW_INT32 value) { return TW_FIX32{static_cast<TW_INT16>(value), 0}; }

}  // namespace

void SetPictureReader(PictureReaderProc reader) { pictureReader = reader ? reader : NoReader; }

void SetPictureCounter(PictureCountProc counter) { pictureCounter = counter ? counter : NoCounter; }

// An existing selection is left alone. With 2000 pictures only the first 1024 are listed, and a
// pending count of -1 becomes 1024; a count the application announced, such as 3, is kept.
void SelectAllPicturesIfNone(TW_INT16& pendingXfers) {
  if (SelectedCount > 0) return;
  int count = 0;
  if (pictureCounter(&count) != kLinkOk || count <= 0) return;
  SelectedCount = count < kMaxSelectedPictures ? count : kMaxSelectedPictures;
  for (std::int32_t i = 0; i < SelectedCount; ++i) SelectedPictures[i] = i;
  PictureCursor = 0;
  if (pendingXfers == -1) pendingXfers = static_cast<TW_INT16>(SelectedCount);
}

namespace {
bool acquisitionEnded = true;
}  // namespace

void TellCameraWindow(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Set before the message is sent and even without a window, so a nested EndAcquisitionOnce sends
  // no second end.
  if (msg == WM_CAM_ACQUIRE_END) acquisitionEnded = true;
  if (const HWND window = Pictora().core.window) SendMessageA(window, msg, wParam, lParam);
}

void StartAcquisition() { acquisitionEnded = false; }

void ForgetAcquisition() { acquisitionEnded = true; }

void EndAcquisitionOnce() {
  if (!acquisitionEnded) TellCameraWindow(WM_CAM_ACQUIRE_END, kAcquireEndedByApplication, 0);
}

// Multiplying first keeps the fraction until the end: 50 x 50 gives 25, where dividing first would
// give 0. A product beyond 32 bits wraps before the division.
TW_UINT32 ScaleByPercent(TW_UINT32 a, TW_UINT32 b) { return a * b / 100; }

// Whole inches and 65536ths: 592 pixels give 5 and 92 x 65536 / 100 = 60293, or about 5.92.
TW_FIX32 PixelsToInches(TW_UINT32 pixels) {
  return TW_FIX32{static_cast<TW_INT16>(pixels / 100), static_cast<TW_UINT16>(pixels % 100 * 65536 / 100)};
}

LinkResult FetchNextPicture() {
  // FetchNeeded stays set here, so a later query tries again once something is selected. The
  // result is still kLinkOk; callers must look at NoPicture.
  if (SelectedCount <= 0) {
    NoPicture = 1;
    return kLinkOk;
  }
  AcquireRecord.count = SelectedCount;
  FetchNeeded = 0;
  // A count negotiated beyond the selection runs out of pictures rather than reading past it.
  if (PictureCursor < 0 || PictureCursor >= SelectedCount || PictureCursor >= kMaxSelectedPictures) {
    NoPicture = 1;
    return kLinkOk;
  }
  AcquireRecord.pictureNumber = SelectedPictures[PictureCursor];
  ForgetMemoryTransfer();  // the reader replaces the picture its strips came from
  for (;;) {
    const LinkResult result = pictureReader(Pictora().core.window, AcquireRecord);
    if (result == kLinkOk) {
      // A picture that cannot be made what the application asked for is not sent at all.
      if (AcquireRecord.picture && !ConvertPicture(AcquireRecord, CurrentPixels())) {
        GlobalFree(AcquireRecord.picture);
        // The reader frees the record's previous picture, so a handle left here would be freed
        // twice.
        AcquireRecord.picture = nullptr;
      }
      NoPicture = AcquireRecord.picture ? 0 : 1;
      return kLinkOk;
    }
    NoPicture = 1;
    // Retry reads the same picture again, as neither the cursor nor the picture number has
    // changed.
    if (ShowErrorBox(Pictora().core.window, result, MB_RETRYCANCEL) != IDRETRY) {
      Pictora().core.PendingXfers = 0;  // the user gave up the acquisition, not only this picture
      TellCameraWindow(WM_CAM_ACQUIRE_END, 1, 0);
      return result;
    }
  }
}

TW_UINT16 ImageInfo(TW_IMAGEINFO& info, TW_UINT16* condition) {
  // The result can be ignored because a failed read also leaves NoPicture at 1, which the next
  // line turns into a sequence error.
  if (FetchNeeded == 1) FetchNextPicture();
  if (NoPicture == 1) return Fail(condition, TWCC_SEQERROR);
  const AcquireRecordData& r = AcquireRecord;
  info.XResolution = Whole(r.xResolution);
  info.YResolution = Whole(r.yResolution);
  info.ImageWidth = static_cast<TW_INT32>(
      ScaleByPercent(static_cast<TW_UINT32>(r.width), static_cast<TW_UINT32>(r.xResolution)));
  info.ImageLength = static_cast<TW_INT32>(
      ScaleByPercent(static_cast<TW_UINT32>(r.height), static_cast<TW_UINT32>(r.yResolution)));
  info.Planar = 0;
  info.Compression = TWCP_NONE;
  // By pixel kind; anything else is RGB, as every picture is.
  const PixelKind kind = r.pixelKind >= 0 && r.pixelKind < 3 ? kPixelKinds[r.pixelKind] : kPixelKinds[3];
  info.BitsPerPixel = kind.bitsPerPixel;
  info.PixelType = static_cast<TW_INT16>(kind.pixelType);
  // Below 24 bits a pixel is one sample of the full depth, so 8-bit grey gives one sample of 8;
  // only the first BitsPerSample entry is then written.
  if (info.BitsPerPixel < 24) {
    info.SamplesPerPixel = 1;
    info.BitsPerSample[0] = info.BitsPerPixel;
  } else {
    info.SamplesPerPixel = 3;
    info.BitsPerSample[0] = info.BitsPerSample[1] = info.BitsPerSample[2] = 8;
  }
  return Succeed(condition);
}

TW_UINT16 ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT& layout, TW_UINT16* condition) {
  // Setting a frame is accepted and ignored: the camera always delivers whole pictures.
  if (msg == MSG_SET || msg == MSG_RESET) return Succeed(condition);
  // Only MSG_GET reports the record's size; other queries get the default frame, 6.4 by 4.8
  // inches.
  const bool current = msg == MSG_GET;
  const TW_UINT32 width = current ? static_cast<TW_UINT32>(AcquireRecord.width) : kDefaultFrameWidth;
  const TW_UINT32 height = current ? static_cast<TW_UINT32>(AcquireRecord.height) : kDefaultFrameHeight;
  layout.Frame = TW_FRAME{PixelsToInches(0), PixelsToInches(0), PixelsToInches(width), PixelsToInches(height)};
  layout.DocumentNumber = layout.PageNumber = layout.FrameNumber = 1;
  return Succeed(condition);
}
