// The registry store of Windows builds: the process's own Win32 registry. \Registry\Machine
// is HKEY_LOCAL_MACHINE and \Registry\User is HKEY_USERS, so what the driver keeps under its
// service key is where other programs of the system read it.
#include <windows.h>

#include <string>

#include "registry_store.h"

namespace km::detail::registry {

namespace {

// The root and the subkey path a model path names; false outside the two hives.
bool Split(const std::wstring& path, HKEY* root, std::wstring* subkey) {
  static const struct {
    const wchar_t* prefix;
    HKEY root;
  } hives[] = {{L"\\registry\\machine", HKEY_LOCAL_MACHINE}, {L"\\registry\\user", HKEY_USERS}};
  std::wstring lower = Lower(path);
  for (const auto& hive : hives) {
    std::wstring prefix = hive.prefix;
    if (lower.compare(0, prefix.size(), prefix) != 0) continue;
    if (lower.size() == prefix.size()) {
      subkey->clear();
    } else if (lower[prefix.size()] == L'\\') {
      *subkey = path.substr(prefix.size() + 1);
    } else {
      continue;
    }
    *root = hive.root;
    return true;
  }
  return false;
}

// An open key, closed when it goes.
class Key {
 public:
  Key(const std::wstring& path, REGSAM access) {
    HKEY root;
    std::wstring subkey;
    if (Split(path, &root, &subkey) && RegOpenKeyExW(root, subkey.c_str(), 0, access, &key_) != ERROR_SUCCESS)
      key_ = nullptr;
  }
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// One value by name, its data grown until it fits (another writer may change it meanwhile).
bool Query(HKEY key, const std::wstring& name, StoredValue* value) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    value->data.resize(size);
    DWORD got = size;
    LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, value->data.empty() ? nullptr : value->data.data(),
                                      &got);
    if (status == ERROR_MORE_DATA) {
      size = got;
      continue;
    }
    if (status != ERROR_SUCCESS) return false;
    value->data.resize(got);
    value->type = type;
    value->name = name;
    return true;
  }
  return false;
}

}  // namespace

bool KeyExists(const std::wstring& path) { return static_cast<bool>(Key(path, KEY_READ)); }

Created CreateKey(const std::wstring& path) {
  if (KeyExists(path)) return Created::Existing;
  std::wstring parent = Parent(path);
  if (parent.empty() || !KeyExists(parent)) return Created::NoParent;
  HKEY root;
  std::wstring subkey;
  if (!Split(path, &root, &subkey)) return Created::NoParent;
  HKEY key;
  DWORD disposition = 0;
  if (RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                      &disposition) != ERROR_SUCCESS)
    return Created::NoParent;
  RegCloseKey(key);
  return disposition == REG_OPENED_EXISTING_KEY ? Created::Existing : Created::New;
}

void CreateKeyWithParents(const std::wstring& path) {
  HKEY root, key;
  std::wstring subkey;
  if (!Split(path, &root, &subkey) || subkey.empty()) return;
  if (RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) == ERROR_SUCCESS)
    RegCloseKey(key);
}

bool GetValue(const std::wstring& path, std::wstring_view name, StoredValue* value) {
  Key key(path, KEY_QUERY_VALUE);
  return key && Query(key.get(), std::wstring(name), value);
}

bool Values(const std::wstring& path, std::vector<StoredValue>* values) {
  Key key(path, KEY_QUERY_VALUE);
  if (!key) return false;
  values->clear();
  DWORD longestName = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longestName, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS)
    return true;
  std::wstring name(longestName + 1, L'\0');
  for (DWORD index = 0;; ++index) {
    DWORD chars = static_cast<DWORD>(name.size());
    LSTATUS status = RegEnumValueW(key.get(), index, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_MORE_DATA) {  // a longer name was added meanwhile
      name.resize(name.size() * 2);
      --index;
      continue;
    }
    if (status != ERROR_SUCCESS) break;
    StoredValue value;
    if (Query(key.get(), name.substr(0, chars), &value)) values->push_back(std::move(value));
  }
  return true;
}

bool SetValue(const std::wstring& path, const StoredValue& value) {
  Key key(path, KEY_SET_VALUE);
  if (!key || value.data.size() > 0xFFFFFFFFu) return false;
  return RegSetValueExW(key.get(), value.name.c_str(), 0, value.type, value.data.empty() ? nullptr : value.data.data(),
                        static_cast<DWORD>(value.data.size())) == ERROR_SUCCESS;
}

bool DeleteValue(const std::wstring& path, std::wstring_view name) {
  Key key(path, KEY_SET_VALUE);
  return key && RegDeleteValueW(key.get(), std::wstring(name).c_str()) == ERROR_SUCCESS;
}

// The system's registry is not the model's to empty or to keep in a file.
void Clear() {}
bool Save(const std::string&) { return false; }
bool Load(const std::string&) { return false; }
bool SetBackingFile(const std::string& file) { return file.empty(); }

}  // namespace km::detail::registry
