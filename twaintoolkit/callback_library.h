// The callback library of the generic data source: its path comes from "DS" in section
// "HBTWDS" of HBTWDS.INI beside the toolkit library, and it is loaded for each single call and
// unloaded after it. The one exception is its window: from DS_CreateUI until DS_DestroyUI
// succeeds the library stays loaded, since the window's procedure may be its own.
#pragma once

#include <windows.h>

#include <string>

#include "twain_types.h"

inline constexpr std::size_t kMaxCallbackPath = 127;

// The settings file: beside the module that holds this code, unless a test names another.
std::string ToolkitSettingsPath();
void SetToolkitSettingsPath(const char* path);  // nullptr: beside the module again

// The "DS" key, or "" when the file or the key is missing or the value is longer than 127.
std::string CallbackLibraryPath();

// Only a full path (a drive letter and a separator, or a UNC share) is ever loaded: a bare or
// relative name would go through the search path and could load whatever lies there.
bool IsFullPath(const std::string& path);

// Loads the library for one call; empty when the path is not a full one or loading fails.
class CallbackLibrary {
 public:
  CallbackLibrary();
  ~CallbackLibrary();
  CallbackLibrary(const CallbackLibrary&) = delete;
  CallbackLibrary& operator=(const CallbackLibrary&) = delete;

  FARPROC Find(const char* name) const;
  // The library stays loaded past this object; the caller frees the module it gets.
  HMODULE Keep();

 private:
  HMODULE module_ = nullptr;
};

// One callback by name from `library`: 1 when the library or the callback is missing, else
// its own result.
template <typename... Args>
TW_UINT16 CallCallbackOf(const CallbackLibrary& library, const char* name, Args... args) {
  using Proc = TW_UINT16(WINAPI*)(Args...);
  const auto proc = reinterpret_cast<Proc>(reinterpret_cast<void*>(library.Find(name)));
  return proc ? proc(args...) : TW_UINT16{1};
}

// The same with the library loaded for this call only.
template <typename... Args>
TW_UINT16 CallCallback(const char* name, Args... args) {
  const CallbackLibrary library;
  return CallCallbackOf(library, name, args...);
}
