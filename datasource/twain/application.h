// The data source's application object: start-up of the identity, the notifications to the
// source manager and the error box. The seams let tests stand in for the manager, the message
// box, the display and the camera window.
#pragma once

#include <windows.h>

#include "twain_types.h"

struct Application {
  HINSTANCE instance = nullptr;
  TW_INT32 demo = 0;
  TW_INT32 qa = 0;
  TW_INT32 connected = 0;
};

Application& TheApp();

// Builds SourceIdentity from the string table and ds.ini beside the module; clears AppIdentity.Id.
BOOL ApplicationStartup(HINSTANCE instance);
// The identity part of start-up, from the strings of instance and the given ds.ini (or none).
void BuildSourceIdentity(HINSTANCE instance, const char* settings);

TW_UINT16 NotifyXferReady();
TW_UINT16 NotifyCloseDSReq();

// Maps a negative link result to its message; shows it with the given buttons and the error
// icon and returns the answer, or 0 for a code without a message.
int ShowErrorBox(HWND owner, int code, UINT buttons);
// Shows the strings captionId and textId in a box of the given type owned by `owner`; returns
// the answer.
int AskQuestion(HWND owner, UINT captionId, UINT textId, UINT type);
// String id of a code's message, 0 if it has none.
UINT ErrorStringId(int code);

// Path of ds.ini: the module's folder and "\ds.ini".
bool SettingsPath(char* path, DWORD size);

using DsmEntryProc = TW_UINT16(WINAPI*)(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);
using MessageBoxProc = int (*)(HWND owner, const char* text, const char* caption, UINT type);
using CameraWindowOpener = HWND (*)(int showCommand);
using PixelBitsProc = int (*)();

// Each setter takes nullptr to go back to the real thing.
void SetSourceManagerEntry(DsmEntryProc entry);  // default: TWAIN_32 ordinal 1, found at call time
void SetMessageBoxProc(MessageBoxProc proc);     // default: MessageBoxA
void SetCameraWindowOpener(CameraWindowOpener opener);  // default: no window yet
void SetPixelBitsProc(PixelBitsProc proc);       // default: hbVideoGetPixelBits

// What loading the module leaves to the first call of DS_Entry: reading ds.ini and calling
// into other libraries have no place under the loader's lock.
using SourceStartup = void (*)();
void SetSourceStartup(SourceStartup startup);
// Runs the start-up the first time only; nothing without one.
void StartSourceOnce();

HWND OpenCameraWindow(int showCommand);
int DisplayPixelBits();
