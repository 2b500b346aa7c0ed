// A minimal data source for the source manager's tests. Its product name is its file name
// without the extension. ENABLEDS announces a transfer at once through the manager;
// SETUPMEMXFER answers with the Ids it knows, so a test can see where a triplet went.
#include <windows.h>

#include <cstring>

#include "twain_types.h"

namespace {

HMODULE self = nullptr;
TW_IDENTITY identity{};
TW_IDENTITY app{};
TW_UINT16 condition = TWCC_SUCCESS;

using DsmEntry = TW_UINT16(WINAPI*)(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);

void BuildIdentity() {
  char path[MAX_PATH];
  GetModuleFileNameA(self, path, MAX_PATH);
  const char* name = std::strrchr(path, '\\') ? std::strrchr(path, '\\') + 1 : path;
  std::strncpy(identity.ProductName, name, sizeof identity.ProductName - 1);
  if (char* dot = std::strrchr(identity.ProductName, '.')) *dot = '\0';
  std::strcpy(identity.Manufacturer, "Mock Works");
  std::strcpy(identity.ProductFamily, "Mock");
  identity.ProtocolMajor = 1;
  identity.ProtocolMinor = 5;
  identity.SupportedGroups = DG_CONTROL | DG_IMAGE;
}

TW_UINT16 Notify(TW_IDENTITY* destination, TW_UINT16 msg) {
  const auto dsm = reinterpret_cast<DsmEntry>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("TWAIN_32.dll"), MAKEINTRESOURCEA(1))));
  return dsm ? dsm(&identity, destination, DG_CONTROL, DAT_NULL, msg, nullptr) : TWRC_FAILURE;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    self = instance;
    BuildIdentity();
  }
  return TRUE;
}

extern "C" __declspec(dllexport) TW_UINT16 WINAPI DS_Entry(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat,
                                                           TW_UINT16 msg, TW_MEMREF data) {
  if (group != DG_CONTROL) return TWRC_FAILURE;
  switch (dat) {
    case DAT_IDENTITY:
      if (msg == MSG_GET) {
        *static_cast<TW_IDENTITY*>(data) = identity;
        return TWRC_SUCCESS;
      }
      if (msg == MSG_OPENDS) {
        if (std::strncmp(identity.ProductName, "Refuse", 6) == 0) {
          condition = TWCC_MAXCONNECTIONS;
          return TWRC_FAILURE;
        }
        identity = *static_cast<TW_IDENTITY*>(data);
        app = *origin;
        return TWRC_SUCCESS;
      }
      if (msg == MSG_CLOSEDS) {
        app.Id = 0;
        return TWRC_SUCCESS;
      }
      return TWRC_FAILURE;
    case DAT_USERINTERFACE: {
      // ShowUI 2 addresses the notification to nobody, to see the manager refuse it.
      TW_IDENTITY nobody{};
      const bool toNobody = static_cast<TW_USERINTERFACE*>(data)->ShowUI == 2;
      return msg == MSG_ENABLEDS ? Notify(toNobody ? &nobody : &app, MSG_XFERREADY) : TWRC_SUCCESS;
    }
    case DAT_PENDINGXFERS:  // the user asked to close
      return Notify(&app, MSG_CLOSEDSREQ);
    case DAT_EVENT:
      static_cast<TW_EVENT*>(data)->TWMessage = MSG_NULL;
      return TWRC_NOTDSEVENT;
    case DAT_SETUPMEMXFER:
      *static_cast<TW_SETUPMEMXFER*>(data) = {0x1234, identity.Id, origin->Id};
      return TWRC_SUCCESS;
    case DAT_STATUS:
      *static_cast<TW_STATUS*>(data) = {condition, 0};
      condition = TWCC_SUCCESS;
      return TWRC_SUCCESS;
    default: return TWRC_FAILURE;
  }
}
