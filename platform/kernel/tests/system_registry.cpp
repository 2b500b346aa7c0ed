/*
 * Wraps the Win32 registry calls under HKEY_LOCAL_MACHINE, turning their error codes into plain
 * true or false and writing the output only on success.
 */
#include "system_registry.h"

#include <windows.h>

namespace system_registry {

bool GetDword(const wchar_t* subkey, const wchar_t* name, uint32_t* value) {
  DWORD data = 0, size = sizeof(data);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, subkey, name, RRF_RT_REG_DWORD, nullptr, &data, &size) != ERROR_SUCCESS)
    return false;
  *value = data;
  return true;
}

bool GetString(const wchar_t* subkey, const wchar_t* name, std::wstring* value) {
  // Room for 255 characters and the terminator; a longer string makes the call fail and returns
  // false.
  wchar_t text[256];
  DWORD size = sizeof(text);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, subkey, name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
    return false;
  *value = text;
  return true;
}

bool SetString(const wchar_t* subkey, const wchar_t* name, const std::wstring& value) {
  // The size is in bytes and includes the terminator: "x" gives (1 + 1) * 2 = 4. A missing key is
  // created.
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, subkey, name, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool KeyExists(const wchar_t* subkey) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The result is dropped because the tree may not exist.
void DeleteTree(const wchar_t* subkey) { RegDeleteTreeW(HKEY_LOCAL_MACHINE, subkey); }

}  // namespace system_registry
