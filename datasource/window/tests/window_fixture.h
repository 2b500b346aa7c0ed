// Shared steps of the tests that open the camera window from its template.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "application.h"
#include "camera_window.h"
#include "picture_cell.h"
#include "picture_table.h"
#include "pictora_source.h"
#include "settings.h"

// A source manager that records what the data source tells it and answers as a test says.
inline std::vector<TW_UINT16> g_notifications;
inline TW_UINT16 g_notifyResult = TWRC_SUCCESS;
inline TW_UINT16 WINAPI FakeManager(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16 msg, TW_MEMREF) {
  g_notifications.push_back(msg);
  return g_notifyResult;
}

// The camera window from its template as an enabled source has it (state 5), with the
// recording source manager installed and cleared; null when the window could not be made.
inline HWND OpenWindowForSource() {
  SetSourceManagerEntry(FakeManager);
  g_notifications.clear();
  g_notifyResult = TWRC_SUCCESS;
  const HWND window = CreateCameraDialog();
  if (window) {
    Pictora().core.window = window;
    Pictora().core.SourceState = kState5;
  }
  return window;
}

// Pictures 0 .. count-1 of a connected camera bound to the grid as opening leaves them, with
// the window ready.
inline void ConnectGridPictures(int count) {
  for (int n = 0; n < count; ++n) SetPicturePresent(n, 1);
  PictureCount = count;
  for (int k = 0; k < kGridCells && k < count; ++k) {
    GridCell(k)->SetPicture(k);
    EnableWindow(GridCellWindow(k), TRUE);
  }
  UpdateScrollRange(count);
  SetConnected(1);
  SetWindowState(STATE_READY);
}

// After the window is gone: the data source's seams and state as a test found them, and no
// settings file left behind.
inline void ReleaseWindowSeams(const char* settingsFile) {
  Pictora().core.window = nullptr;
  Pictora().core.PendingXfers = -1;
  SetSourceManagerEntry(nullptr);
  SetMessageBoxProc(nullptr);
  SetSettingsFileOverride(nullptr);
  DeleteFileA(settingsFile);
  TheApp().qa = 0;
  TheApp().connected = 0;
}

// Checks a control of a dialog made from its template: its class, and its position and (unless
// its content sizes it) its size, each mapped from dialog units (x, y, width, height) as the
// dialog manager maps them. The control, or null when the dialog has none.
inline HWND ExpectControlAt(HWND dialog, int id, const char* cls, const RECT& units, bool checkSize = true) {
  const HWND item = GetDlgItem(dialog, id);
  EXPECT_NE(item, nullptr) << id;
  if (item == nullptr) return nullptr;
  char name[64] = "";
  GetClassNameA(item, name, sizeof name);
  EXPECT_STREQ(name, cls) << id;
  RECT expected = units;
  MapDialogRect(dialog, &expected);
  RECT actual;
  GetWindowRect(item, &actual);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&actual), 2);
  EXPECT_EQ(actual.left, expected.left) << id;
  EXPECT_EQ(actual.top, expected.top) << id;
  if (checkSize) {
    EXPECT_EQ(actual.right - actual.left, expected.right) << id;
    EXPECT_EQ(actual.bottom - actual.top, expected.bottom) << id;
  }
  return item;
}
