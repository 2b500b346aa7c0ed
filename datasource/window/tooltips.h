// Tooltips of the data source's dialogs and of the command palette.
#pragma once

#include <windows.h>

#include <cstddef>

struct ToolTipText {
  int control;  // id of a child of the owner
  UINT text;    // string id
};

// An active tooltip control owned by `owner`, with one tool per control and the strings of
// `instance`; null when the common controls cannot be had.
HWND CreateToolTips(HWND owner, HINSTANCE instance, const ToolTipText* tools, std::size_t count);

// A modal dialog's own loop offers every message to the thread's message filter before it
// translates it: while relaying, those of `dialog` and its children reach `tooltip` there.
// One dialog at a time.
void StartModalToolTipRelay(HWND dialog, HWND tooltip);
void StopModalToolTipRelay();
