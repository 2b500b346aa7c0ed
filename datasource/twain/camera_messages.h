// The camera window's private messages, by which the TWAIN core reports an acquisition and
// the transfer of each picture. Sent, not posted: the window updates before the work goes on.
#pragma once

#include <windows.h>

inline constexpr UINT WM_CAM_ACQUIRE_BEGIN = WM_APP + 0x100;
inline constexpr UINT WM_CAM_PICTURE_BEGIN = WM_APP + 0x101;
// wParam 0: the last pending picture is done; 1: a picture could not be read;
// kAcquireEndedByApplication: the application ended or reset the pending transfers without a
// transfer finishing them (acted on only while an acquisition shows).
inline constexpr UINT WM_CAM_ACQUIRE_END = WM_APP + 0x102;
inline constexpr WPARAM kAcquireEndedByApplication = 2;
inline constexpr UINT WM_CAM_TRANSFER = WM_APP + 0x103;
// wParam: percent done; lParam: the picture number (from 0).
inline constexpr UINT WM_CAM_TRANSFER_PROGRESS = WM_APP + 0x104;
inline constexpr UINT WM_CAM_READY = WM_APP + 0x105;
static_assert(WM_CAM_ACQUIRE_BEGIN == 0x8100 && WM_CAM_READY == 0x8105);
