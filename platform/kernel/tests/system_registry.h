// The Win32 registry as other programs see it, for the tests of the kernel model's registry in
// Windows builds (kept apart from km.h, whose declarations clash with <windows.h>). Subkeys are
// relative to HKEY_LOCAL_MACHINE.
#pragma once

#include <cstdint>
#include <string>

namespace system_registry {

// False when the key or the value is missing or is not a DWORD.
bool GetDword(const wchar_t* subkey, const wchar_t* name, uint32_t* value);
// False when the value is missing or is not a string.
bool GetString(const wchar_t* subkey, const wchar_t* name, std::wstring* value);
bool SetString(const wchar_t* subkey, const wchar_t* name, const std::wstring& value);
bool KeyExists(const wchar_t* subkey);
// Removes the key with everything below it.
void DeleteTree(const wchar_t* subkey);

}  // namespace system_registry
