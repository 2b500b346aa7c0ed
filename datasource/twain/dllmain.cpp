#include <windows.h>

#include "application.h"
#include "camera_monitor.h"
#include "camera_window.h"
#include "control_dialog.h"
#include "image_info.h"
#include "picture_transfer.h"
#include "serial_port.h"
#include "settings.h"
#include "setup_dialog.h"
#include "video_window.h"

namespace {

// The camera window, once there is one, keeps its messages flowing while a picture is read.
LinkResult ReadForTransfer(HWND, AcquireRecordData& record) {
  return ReadPictureForTransfer(CameraWindowHandle(), record);
}

// The identity, ds.ini and the hooks into the window and link code, at the first call: none of
// it may run under the loader's lock.
void StartSource() {
  ApplicationStartup(TheApp().instance);
  // Transfers may come before any camera window reads ds.ini (a session without the user
  // interface): they need the demonstration flag, the link and the acquire settings now.
  ReadAllSettings();
  SetPictureReader(ReadForTransfer);
  SetPictureCounter(CountPicturesForTransfer);
  SetCameraWindowOpener(OpenCameraWindowAndConnect);
  SetCameraCommandHook(kControlCommand, ControlCommand);
  SetCameraCommandHook(kSetupCommand, SetupCommand);
  InstallVideoCommands();
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    TheApp().instance = instance;
    SetSourceStartup(StartSource);
  }
  return TRUE;
}
