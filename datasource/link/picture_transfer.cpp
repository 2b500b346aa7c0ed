#include "picture_transfer.h"

#include <cstdio>
#include <cstring>

#include "adjustment.h"
#include "application.h"
#include "camera_protocol.h"
#include "link_settings.h"
#include "picture_holder.h"
#include "picture_source.h"
#include "still_channel.h"

namespace {

TransferStatusProc statusProc = nullptr;

void ShowStatus(const char* text, int progress) {
  if (statusProc != nullptr) statusProc(text, progress);
}

// The record's size from its picture's header (every picture here holds at least that).
void SizeFromPicture(AcquireRecordData& record) {
  if (const void* p = GlobalLock(record.picture)) {
    PictureInfoHeader header;
    std::memcpy(&header, p, sizeof header);
    GlobalUnlock(record.picture);
    record.width = header.width;
    record.height = header.height;
  }
}

// The camera window's opening tries this many times to read the count.
constexpr int kCountRequests = 10;
constexpr int kCountAttempts = 5;

}  // namespace

void SetTransferStatusProc(TransferStatusProc proc) { statusProc = proc; }

LinkResult ReadPictureForTransfer(HWND, AcquireRecordData& record) {
  char text[64];
  std::snprintf(text, sizeof text, "Reading picture %d...", record.pictureNumber + 1);
  ShowStatus(text, 0);
  if (record.picture != nullptr) {
    GlobalFree(record.picture);
    record.picture = nullptr;
  }
  LinkResult result = kLinkNoMemory;
  // A video snapshot waits in its file in either mode: the samples must not stand in for it.
  const bool snapshot = SnapshotPending();
  if (TheApp().demo != 0 && !snapshot) {
    HGLOBAL picture = nullptr;
    result = LoadDemoPicture(record.pictureNumber, &picture);
    if (result == kLinkOk) {
      // Samples are delivered as loaded, without the adjustments.
      record.picture = picture;
      record.left = 0;
      record.top = 0;
      SizeFromPicture(record);
      record.xResolution = 100;
      record.yResolution = 100;
    }
  } else {
    record.left = 0;
    record.top = 0;
    record.width = 640;
    record.height = 480;
    record.xResolution = 100;
    record.yResolution = 100;
    // The snapshot's file needs no camera (and the still channel is not there while video runs).
    result = snapshot ? kLinkOk : ConnectCamera();
    if (result == kLinkOk) {
      SetSharpness(record.adjust.sharpness);
      HGLOBAL picture = nullptr;
      result = ReadFullPicture(record.pictureNumber, &picture);
      if (result == kLinkOk) ApplyAdjustments(&picture, picture);
      record.picture = picture;
      if (result == kLinkOk) SizeFromPicture(record);
    }
  }
  ShowStatus("Ready", 0);
  return result;
}

LinkResult CountPicturesForTransfer(int* count) {
  *count = 0;
  if (TheApp().demo != 0) {
    *count = kDemoPictureCount;
    return kLinkOk;
  }
  TheLinkSettings().linkMode = kLinkModeUsb;  // outside demonstration mode the camera is on USB
  if (IsVideoStreamRunning() != 0) return kLinkTransmission;
  if (UsbReadyCheck() != kLinkOk || UsbReadMirrorFlag() != kLinkOk) return kLinkNotFound;
  std::int32_t speed = 0;
  LinkResult result = DetectCamera(speed);
  if (result != kLinkOk) return result;
  std::uint32_t pictures = 0;
  for (int request = 0; request < kCountRequests; ++request) {
    result = QueryPictureCount(&pictures, kCountAttempts);
    if (result == kLinkOk) break;
  }
  if (result == kLinkOk) *count = static_cast<int>(pictures);
  return result;
}
