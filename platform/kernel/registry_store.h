// Where the registry calls keep keys and values: the model's own store (natively), or the
// Win32 registry of the process (Windows builds). Free of km.h, so that the Windows store may
// include <windows.h>. Paths are absolute ("\Registry\Machine\..."), without doubled or trailing
// separators; names and paths compare case-insensitively. Each call is atomic on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace km::detail::registry {

struct StoredValue {
  std::wstring name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

enum class Created { New, Existing, NoParent };

bool KeyExists(const std::wstring& path);
// The key under an existing parent.
Created CreateKey(const std::wstring& path);
// The key and every missing parent.
void CreateKeyWithParents(const std::wstring& path);
// False when the key or the value is missing.
bool GetValue(const std::wstring& path, std::wstring_view name, StoredValue* value);
// Every value of the key; false when the key is missing.
bool Values(const std::wstring& path, std::vector<StoredValue>* values);
// False when the key is missing.
bool SetValue(const std::wstring& path, const StoredValue& value);
// False when the key or the value is missing.
bool DeleteValue(const std::wstring& path, std::wstring_view name);

// The host controls of km_host.h (RegClear, RegSave, RegLoad, RegSetBackingFile).
void Clear();
bool Save(const std::string& file);
bool Load(const std::string& file);
bool SetBackingFile(const std::string& file);

// ASCII lower case, as the registry compares names.
std::wstring Lower(std::wstring_view text);
// Single separators, no trailing one.
std::wstring Clean(std::wstring_view path);
// The parent path, empty for a root.
std::wstring Parent(const std::wstring& path);

}  // namespace km::detail::registry
