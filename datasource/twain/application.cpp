/*
 * Builds the identity the data source shows to a source manager, sends the manager its
 * notifications and puts up message boxes. Start-up stores the module handle first, because the
 * path of ds.ini is found through it; string-table values are loaded next, and the settings file
 * then replaces those it names. Function pointers held here stand before the real manager, message
 * box, display and camera window, and a null one selects the default. The start-up work itself
 * waits until StartSourceOnce runs it.
 */
#include "application.h"

#include <cmath>
#include <cstring>

#include "hbapi.h"
#include "image_info.h"
#include "pictora_source.h"
#include "string_ids.h"

namespace {

DsmEntryProc dsmEntryOverride = nullptr;
MessageBoxProc messageBoxProc = nullptr;
CameraWindowOpener cameraWindowOpener = nullptr;
PixelBitsProc pixelBitsProc = nullptr;
SourceStartup sourceStartup = nullptr;
bool sourceStarted = false;

TW_UINT16 Notify(TW_UINT16 msg) { return NotifySourceManager(Pictora().core, msg, dsmEntryOverride); }

// Version x 100 truncated toward zero, as 16 bits; a value no integer holds keeps 1.0.
TW_UINT16 VersionNumber(double version) {
  const double scaled = version * 100.0;
  // The range test precedes the cast because converting a double that the integer cannot hold is
  // undefined. A version of 1.259 gives 125.9, then 125, which BuildSourceIdentity splits into
  // major 1 and minor 25.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 2147483647.0) return 100;
  return static_cast<TW_UINT16>(static_cast<TW_INT32>(scaled));
}

void LoadField(HINSTANCE instance, UINT id, char (&field)[34]) {
  std::memset(field, 0, sizeof field);
  LoadStringA(instance, id, field, sizeof field);
}

void ReadField(const char* key, const char* path, char (&field)[34]) {
  // The field's present text serves as the default, so a missing key keeps the string-table value.
  // The separate buffer leaves that default intact while the call writes its result; text past 33
  // characters is cut.
  char value[sizeof field];
  GetPrivateProfileStringA("TWAIN", key, field, value, sizeof value, path);
  value[sizeof value - 1] = '\0';
  std::memcpy(field, value, sizeof field);
}

}  // namespace

Application& TheApp() {
  static Application app;
  return app;
}

bool SettingsPath(char* path, DWORD size) {
  const DWORD n = GetModuleFileNameA(TheApp().instance, path, size);
  // A length equal to the size means the path was cut, so its last backslash might not be the one
  // before the module's name.
  if (n == 0 || n >= size) return false;
  char* slash = std::strrchr(path, '\\');
  static constexpr char kName[] = "\\ds.ini";
  // kName takes 8 bytes with its terminator: for C:\x\a.dll the last backslash is at offset 4, so
  // the buffer must hold 12.
  if (!slash || static_cast<DWORD>(slash - path) + sizeof kName > size) return false;
  std::memcpy(slash, kName, sizeof kName);
  return true;
}

void BuildSourceIdentity(HINSTANCE instance, const char* settings) {
  TW_IDENTITY& id = Pictora().core.SourceIdentity;
  LoadField(instance, kStringVersionInfo, id.Version.Info);
  LoadField(instance, kStringManufacturer, id.Manufacturer);
  LoadField(instance, kStringProductFamily, id.ProductFamily);
  LoadField(instance, kStringProductName, id.ProductName);
  double version = 1.0;
  if (settings) {
    version = hbProfileReadFloat("TWAIN", "Version", 1.0, settings);
    ReadField("VersionInfo", settings, id.Version.Info);
    ReadField("Manufacturer", settings, id.Manufacturer);
    ReadField("ProductFamily", settings, id.ProductFamily);
    ReadField("ProductName", settings, id.ProductName);
  }
  const TW_UINT16 number = VersionNumber(version);
  Pictora().core.AppIdentity.Id = 0;
  id.Id = 0;
  id.Version.MajorNum = number / 100;
  id.Version.MinorNum = number % 100;
  id.Version.Language = TWLG_ENGLISH_USA;
  id.Version.Country = TWCY_USA;
  id.ProtocolMajor = 1;
  id.ProtocolMinor = 5;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;  // takes a TWAIN 2 manager's entry point
}

BOOL ApplicationStartup(HINSTANCE instance) {
  TheApp().instance = instance;
  char settings[MAX_PATH];
  BuildSourceIdentity(instance, SettingsPath(settings, sizeof settings) ? settings : nullptr);
  return TRUE;
}

TW_UINT16 NotifyXferReady() {
  const TW_UINT16 rc = Notify(MSG_XFERREADY);
  // Only an accepted notice moves the source to state 6 and opens an acquisition for
  // EndAcquisitionOnce to close; after a refusal this function changes neither.
  if (rc == TWRC_SUCCESS) {
    Pictora().core.SourceState = kState6;
    StartAcquisition();
  }
  return rc;
}

TW_UINT16 NotifyCloseDSReq() { return Notify(MSG_CLOSEDSREQ); }

UINT ErrorStringId(int code) {
  switch (code) {
    case -1: return kStringMemory;
    case -2: return kStringDisk;
    case -3: return kStringTransmission;
    case -5: return kStringNotReady;
    case -6: return kStringFlashFull;
    case -10: return kStringDisplayColors;
    case -11: return kStringErase;
    case -12: return kStringShoot;
    case -13: return kStringComPort;
    case -14: return kStringComMissing;
    case -15: return kStringComBusy;
    default: return 0;
  }
}

namespace {

// Every box of the data source goes through here, so that tests can answer them.
int ShowBox(HWND owner, const char* text, const char* caption, UINT type) {
  MessageBeep(type & MB_ICONMASK);
  return messageBoxProc ? messageBoxProc(owner, text, caption, type) : MessageBoxA(owner, text, caption, type);
}

}  // namespace

int ShowErrorBox(HWND owner, int code, UINT buttons) {
  const UINT id = ErrorStringId(code);
  // An unmapped code such as -4 shows no box, and the 0 is not IDRETRY, so FetchNextPicture takes
  // it as giving up instead of looping.
  if (id == 0) return 0;
  char text[512] = "";
  char caption[64] = "";
  LoadStringA(TheApp().instance, id, text, sizeof text);
  LoadStringA(TheApp().instance, kStringErrorCaption, caption, sizeof caption);
  return ShowBox(owner, text, caption, buttons | MB_ICONHAND);
}

int AskQuestion(HWND owner, UINT captionId, UINT textId, UINT type) {
  char text[512] = "";
  char caption[64] = "";
  LoadStringA(TheApp().instance, textId, text, sizeof text);
  LoadStringA(TheApp().instance, captionId, caption, sizeof caption);
  return ShowBox(owner, text, caption, type);
}

void SetSourceManagerEntry(DsmEntryProc entry) { dsmEntryOverride = entry; }
void SetMessageBoxProc(MessageBoxProc proc) { messageBoxProc = proc; }
void SetCameraWindowOpener(CameraWindowOpener opener) { cameraWindowOpener = opener; }
void SetPixelBitsProc(PixelBitsProc proc) { pixelBitsProc = proc; }
void SetSourceStartup(SourceStartup startup) { sourceStartup = startup; }

void StartSourceOnce() {
  // With nothing installed the flag stays false, so an early call does not use up the single run.
  // The flag is set before the start-up is called, so a nested call from inside it returns at
  // once.
  if (sourceStarted || !sourceStartup) return;
  sourceStarted = true;
  sourceStartup();
}

// The camera window itself comes with the window module; until then no window opens.
HWND OpenCameraWindow(int showCommand) { return cameraWindowOpener ? cameraWindowOpener(showCommand) : nullptr; }

int DisplayPixelBits() { return pixelBitsProc ? pixelBitsProc() : hbVideoGetPixelBits(); }
