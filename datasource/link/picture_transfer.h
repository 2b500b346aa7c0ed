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
// with its position, size and resolutions: a demonstration sample as loaded (-1 when it cannot
// be), or a camera picture adjusted, with the ConnectCamera or GetPicture result unchanged.
LinkResult ReadPictureForTransfer(HWND cameraWindow, AcquireRecordData& record);

// How many pictures a session without the camera window can take: the five samples in
// demonstration mode; otherwise the camera over USB is readied as the camera window does when it
// opens (mirror flag included, which the decoding needs) and its count asked. 0 with the count,
// or the link's failure.
LinkResult CountPicturesForTransfer(int* count);
