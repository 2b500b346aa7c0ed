// Shared steps of the tests that open the camera window from its template.
#pragma once

#include <windows.h>

#include "application.h"
#include "camera_window.h"
#include "picture_cell.h"
#include "picture_table.h"
#include "pictora_source.h"
#include "settings.h"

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
