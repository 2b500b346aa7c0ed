// ds.ini beside the data source: the link, acquire and QA settings read when the camera window
// is created and written back when it is destroyed, and the Setup dialog's defaults.
#pragma once

#include <windows.h>

#include <cstdint>

#include "acquire_record.h"
#include "application.h"
#include "link_settings.h"

inline constexpr DWORD kSettingsPathSize = 256;
inline constexpr int kTitleLength = 127;
inline constexpr int kCaptionLength = 63;  // the window caption's buffer holds 64
inline constexpr std::int32_t kMaxQaSamples = 1024;

// What the settings give the camera window itself.
struct WindowSettings {
  char title[kTitleLength + 1] = "Pictora";
  std::int32_t sampleCount = 0;           // QA pictures to select, 0 .. kMaxQaSamples
  std::int32_t samples[kMaxQaSamples] = {};
};

WindowSettings& TheWindowSettings();

// The data source's folder and "\ds.ini". False when the path does not fit the buffer (the
// defaults apply then, and nothing is written).
bool SettingsFilePath(char (&path)[kSettingsPathSize]);
// Another settings file in place of the one beside the module (tests keep their own);
// null or empty goes back.
void SetSettingsFileOverride(const char* path);

// Where a read lands.
struct SettingsTargets {
  LinkSettings& link;
  AcquireRecordData& acquire;
  Application& app;
  WindowSettings& window;
};

// DEVICE, ACQUIRE and QA of `file`; a missing file or key gives the defaults, and so does a
// null file.
void ReadSettingsFile(const char* file, const SettingsTargets& targets);
// DEVICE keys that change at run time, then every ACQUIRE key; failures are ignored.
void WriteSettingsFile(const char* file, const LinkSettings& link, const AcquireRecordData& acquire);
// The DEFAULT section into the adjustment fields from grayscale to rotate; zoom is not read.
void ReadDefaultsFile(const char* file, AdjustmentSettings& settings);

// The same on the data source's own ds.ini and the process-wide records: the camera window
// reads at creation and writes at destruction, the Setup dialog reads the defaults.
void ReadAllSettings();
void WriteSettings();
void ReadDefaultSettings(AdjustmentSettings& settings);

// The title cut to what the window caption takes.
void CaptionFromTitle(const WindowSettings& settings, char (&caption)[kCaptionLength + 1]);
