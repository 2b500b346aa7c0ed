#include "callback_library.h"

#include <cctype>
#include <cstring>

namespace {

std::string settingsOverride;

// The module this code is linked into: HBTWDS32.dll as it ships.
HMODULE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&ThisModule), &module);
  return module;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string ToolkitSettingsPath() {
  if (!settingsOverride.empty()) return settingsOverride;
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(ThisModule(), path, sizeof path);
  if (n == 0 || n >= sizeof path) return {};
  char* slash = std::strrchr(path, '\\');
  if (!slash) return {};
  return std::string(path, slash) + "\\HBTWDS.INI";
}

void SetToolkitSettingsPath(const char* path) { settingsOverride = path ? path : ""; }

std::string CallbackLibraryPath() {
  const std::string settings = ToolkitSettingsPath();
  if (settings.empty()) return {};
  // Room for more than the 127 characters allowed, so a longer value is seen and refused
  // instead of being cut into the name of some other file.
  char value[kMaxCallbackPath + 130] = "";
  const DWORD n = GetPrivateProfileStringA("HBTWDS", "DS", "", value, sizeof value, settings.c_str());
  if (n > kMaxCallbackPath) return {};
  return std::string(value, n);
}

bool IsFullPath(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      IsSeparator(path[2])) {
    return true;
  }
  // \\server\share\...; not the device namespaces \\.\ and \\?\.
  return path.size() >= 5 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] != '.' && path[2] != '?' &&
         !IsSeparator(path[2]);
}

CallbackLibrary::CallbackLibrary() {
  const std::string path = CallbackLibraryPath();
  if (!IsFullPath(path)) return;
  // The library's own folder is searched for what it links, never the program's path.
  module_ = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

CallbackLibrary::~CallbackLibrary() {
  if (module_) FreeLibrary(module_);
}

HMODULE CallbackLibrary::Keep() {
  const HMODULE module = module_;
  module_ = nullptr;
  return module;
}

FARPROC CallbackLibrary::Find(const char* name) const { return module_ ? GetProcAddress(module_, name) : nullptr; }
