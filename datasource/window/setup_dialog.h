// The Setup dialog (template 503): flip, mirror, negative, brightness, contrast, gamma, hue,
// saturation and sharpness, every change going at once into the adjustment pipeline with a live
// "Modified" preview. OK keeps the values in AcquireRecord; Cancel puts the pipeline back.
#pragma once

#include <windows.h>

inline constexpr WORD kSetupDialogTemplate = 503;

// Controls of the dialog.
inline constexpr int kOriginalPreviewId = 1092;
inline constexpr int kModifiedPreviewId = 1094;
inline constexpr int kFlipBoxId = 1110;
inline constexpr int kMirrorBoxId = 1111;
inline constexpr int kNegativeBoxId = 1096;
inline constexpr int kGrayscaleBoxId = 1095;
inline constexpr int kBrightnessEditId = 1097;
inline constexpr int kBrightnessBarId = 1098;
inline constexpr int kContrastEditId = 1099;
inline constexpr int kContrastBarId = 1100;
inline constexpr int kGammaEditId = 1101;
inline constexpr int kGammaBarId = 1102;
inline constexpr int kHueEditId = 1103;
inline constexpr int kHueBarId = 1104;
inline constexpr int kSaturationEditId = 1105;
inline constexpr int kSaturationBarId = 1106;
inline constexpr int kSharpnessEditId = 1107;
inline constexpr int kSharpnessBarId = 1108;
inline constexpr int kDefaultButtonId = 1109;

// Runs the dialog modally over `owner`; IDOK or IDCANCEL (-1 when it cannot be created). The
// preview cells need the DSC_PIC_WND class, which the camera window registers.
int RunSetupDialog(HWND owner);

// The camera window's Setup command (SetCameraCommandHook (kSetupCommand, SetupCommand)).
void SetupCommand(HWND window);

// The dialog's tooltip control while the dialog runs, else null.
HWND SetupDialogToolTip();
