// The transfers' picture reader: the record's picture read from the camera and adjusted.
// Kept apart from the picture source so the link does not depend on the TWAIN core.
#pragma once

#include <windows.h>

#include "acquire_record.h"
#include "link_result.h"

// Status for the camera window: a text ("Reading picture %d...", "Ready") and the progress.
// Null (the default) shows nothing.
using TransferStatusProc = void (*)(const char* text, int progress);
void SetTransferStatusProc(TransferStatusProc proc);

// Frees the record's previous picture, then reads picture record.pictureNumber (from 0) into it
// with its position, size and resolutions. The ConnectCamera or GetPicture result, unchanged;
// demonstration mode fails with -1 until its sample loader exists.
LinkResult ReadPictureForTransfer(HWND cameraWindow, AcquireRecordData& record);
