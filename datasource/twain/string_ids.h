// Ids of the data source's string table.
#pragma once

#include <windows.h>

// Names the string table entries, so that code need not carry bare numbers. A value has to match
// its entry in the table. The numbers have gaps, such as 3 to 81 and 89 to 96, so they cannot be
// walked as one range.
inline constexpr UINT kStringVersionInfo = 0;
inline constexpr UINT kStringManufacturer = 1;
inline constexpr UINT kStringProductFamily = 2;
inline constexpr UINT kStringProductName = 3;
inline constexpr UINT kStringMemory = 81;
inline constexpr UINT kStringDisk = 82;
inline constexpr UINT kStringTransmission = 83;
inline constexpr UINT kStringNotReady = 84;
inline constexpr UINT kStringFlashFull = 85;
inline constexpr UINT kStringDisplayColors = 86;
inline constexpr UINT kStringErase = 87;
inline constexpr UINT kStringShoot = 88;
inline constexpr UINT kStringComPort = 89;
inline constexpr UINT kStringComMissing = 96;
inline constexpr UINT kStringComBusy = 97;
inline constexpr UINT kStringErrorCaption = 112;
inline constexpr UINT kStringQuestionCaption = 114;
inline constexpr UINT kStringConfirmExit = 136;
