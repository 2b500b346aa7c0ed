#include "picture_transfer.h"

#include <cstdio>
#include <cstring>

#include "adjustment.h"
#include "application.h"
#include "camera_protocol.h"
#include "picture_holder.h"
#include "picture_source.h"

namespace {

TransferStatusProc statusProc = nullptr;

void ShowStatus(const char* text, int progress) {
  if (statusProc != nullptr) statusProc(text, progress);
}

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
  if (TheApp().demo == 0) {
    record.left = 0;
    record.top = 0;
    record.width = 640;
    record.height = 480;
    record.xResolution = 100;
    record.yResolution = 100;
    result = ConnectCamera();
    if (result == kLinkOk) {
      SetSharpness(record.adjust.sharpness);
      HGLOBAL picture = nullptr;
      result = ReadFullPicture(record.pictureNumber, &picture);
      record.picture = picture;
      if (result == kLinkOk) {
        ApplyAdjustments(&picture, picture);
        // GetPicture hands out only blocks holding at least their 40-byte header.
        if (const void* p = GlobalLock(picture)) {
          PictureInfoHeader header;
          std::memcpy(&header, p, sizeof header);
          GlobalUnlock(picture);
          record.width = header.width;
          record.height = header.height;
        }
      }
    }
  }
  ShowStatus("Ready", 0);
  return result;
}
