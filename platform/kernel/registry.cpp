// The registry store behind the Rtl registry calls, optionally persisted to a file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "km_host.h"
#include "km_internal.h"

namespace {

struct Value {
  std::wstring name;
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

struct Key {
  std::wstring path;                    // as first created
  std::map<std::wstring, Value> values;  // by lower-case name
};

struct RegistryState {
  std::mutex lock;
  std::map<std::wstring, Key> keys;  // by normalised lower-case path
  std::string backingFile;
  std::map<ULONG_PTR, std::wstring> handles;  // open key handles and their paths
  ULONG_PTR nextHandle = 0x100;
};

RegistryState& State() {
  static RegistryState* state = new RegistryState;
  return *state;
}

std::wstring Lower(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return out;
}

// Single separators, no trailing one.
std::wstring Clean(std::wstring_view path) {
  std::wstring out;
  for (wchar_t c : path) {
    if (c == L'\\' && !out.empty() && out.back() == L'\\') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == L'\\') out.pop_back();
  return out;
}

std::wstring Parent(const std::wstring& path) {
  size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos || slash == 0 ? std::wstring() : path.substr(0, slash);
}

// ---- File form: UTF-8 lines "key <path>" and "value <type> <hex|-> <name>".
std::string Utf8(std::wstring_view text) {
  std::string out;
  for (wchar_t wc : text) {
    auto c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    ++i;
    for (int k = 0; k < extra && i < text.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    out += static_cast<wchar_t>(cp);
  }
  return out;
}

std::string Serialise(const RegistryState& s) {
  std::ostringstream out;
  static const char* hex = "0123456789abcdef";
  for (const auto& [lower, key] : s.keys) {
    out << "key " << Utf8(key.path) << "\n";
    for (const auto& [lowerName, value] : key.values) {
      out << "value " << value.type << " ";
      if (value.data.empty()) out << "-";
      for (uint8_t b : value.data) out << hex[b >> 4] << hex[b & 15];
      out << " " << Utf8(value.name) << "\n";
    }
  }
  return out.str();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Parse(const std::string& text, std::map<std::wstring, Key>* keys) {
  std::istringstream in(text);
  std::string line;
  Key* current = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("key ", 0) == 0) {
      std::wstring path = Clean(FromUtf8(line.substr(4)));
      Key& key = (*keys)[Lower(path)];
      key.path = path;
      current = &key;
    } else if (line.rfind("value ", 0) == 0 && current != nullptr) {
      std::istringstream fields(line.substr(6));
      ULONG type;
      std::string hexData;
      if (!(fields >> type >> hexData)) return false;
      std::string name;
      std::getline(fields, name);
      if (!name.empty() && name[0] == ' ') name.erase(0, 1);
      Value value;
      value.type = type;
      value.name = FromUtf8(name);
      if (hexData != "-") {
        if (hexData.size() % 2 != 0) return false;
        for (size_t i = 0; i < hexData.size(); i += 2) {
          int high = HexDigit(hexData[i]);
          int low = HexDigit(hexData[i + 1]);
          if (high < 0 || low < 0) return false;
          value.data.push_back(static_cast<uint8_t>(high * 16 + low));
        }
      }
      current->values[Lower(value.name)] = std::move(value);
    } else if (!line.empty()) {
      return false;
    }
  }
  return true;
}

bool WriteFile(const std::string& file, const std::string& text) {
  std::string temp = file + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), file.c_str()) == 0;
}

// Under the lock, after every change.
void Persist(RegistryState& s) {
  if (!s.backingFile.empty()) WriteFile(s.backingFile, Serialise(s));
}

void CreateWithParents(RegistryState& s, const std::wstring& path) {
  for (std::wstring p = path; !p.empty(); p = Parent(p)) {
    Key& key = s.keys[Lower(p)];
    if (key.path.empty()) key.path = p;
  }
}

// ---- Rtl path resolution.
bool Resolve(ULONG RelativeTo, PCWSTR Path, std::wstring* out) {
  static const wchar_t* bases[] = {
      L"",
      L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\",
      L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\",
      L"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\",
      L"\\Registry\\Machine\\Hardware\\DeviceMap\\",
      L"\\Registry\\User\\.Default\\",
  };
  ULONG base = RelativeTo & ~static_cast<ULONG>(RTL_REGISTRY_OPTIONAL);
  if (base >= RTL_REGISTRY_MAXIMUM || Path == nullptr) return false;  // handles are not modelled
  *out = Clean(std::wstring(bases[base]) + Path);
  return base != RTL_REGISTRY_ABSOLUTE || Lower(*out).rfind(L"\\registry\\", 0) == 0;
}

size_t WideLength(const void* data, size_t bytes) {
  auto* chars = static_cast<const wchar_t*>(data);
  size_t n = 0;
  while (n < bytes / sizeof(wchar_t) && chars[n] != 0) ++n;
  return n;
}

// A direct entry: where the value lands is described by the entry itself.
NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const void* data, ULONG length) {
  bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
  // A caller that gives a DWORD default has a ULONG there: a string or a longer value written
  // by someone else must not be stored over it.
  if (entry.DefaultType == REG_DWORD && (text || length > sizeof(ULONG))) return STATUS_OBJECT_TYPE_MISMATCH;
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    auto* target = static_cast<PUNICODE_STRING>(entry.EntryContext);
    size_t chars = type == REG_MULTI_SZ ? length / sizeof(WCHAR) : WideLength(data, length);
    size_t bytes = chars * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > 0xFFFF) return STATUS_BUFFER_TOO_SMALL;
    if (target->Buffer == nullptr) {
      target->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), 0x67655252));
      if (target->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      target->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    }
    if (bytes > target->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    memcpy(target->Buffer, data, bytes);
    if (bytes + sizeof(WCHAR) <= target->MaximumLength) target->Buffer[chars] = 0;
    target->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
  }
  if (length <= sizeof(ULONG)) {
    memcpy(entry.EntryContext, data, length);
    return STATUS_SUCCESS;
  }
  // Otherwise the buffer starts with its size: negative = data only, positive = length, type, data.
  LONG sizeField;
  memcpy(&sizeField, entry.EntryContext, sizeof(sizeField));
  auto* out = static_cast<uint8_t*>(entry.EntryContext);
  if (sizeField < 0) {
    if (static_cast<ULONG>(-static_cast<LONGLONG>(sizeField)) < length) return STATUS_BUFFER_TOO_SMALL;
    memcpy(out, data, length);
    return STATUS_SUCCESS;
  }
  if (static_cast<ULONG>(sizeField) < length + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  memcpy(out, &length, sizeof(ULONG));
  memcpy(out + sizeof(ULONG), &type, sizeof(ULONG));
  memcpy(out + 2 * sizeof(ULONG), data, length);
  return STATUS_SUCCESS;
}

NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, PCWSTR name, ULONG type, const void* data, ULONG length,
                 PVOID Context) {
  if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) return StoreDirect(entry, type, data, length);
  std::wstring nameCopy = name ? name : L"";
  std::vector<uint8_t> dataCopy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  return entry.QueryRoutine(nameCopy.data(), type, dataCopy.empty() ? nullptr : dataCopy.data(), length, Context,
                            entry.EntryContext);
}

NTSTATUS DeliverDefault(const RTL_QUERY_REGISTRY_TABLE& entry, PVOID Context) {
  ULONG length = entry.DefaultLength;
  if (length == 0 && entry.DefaultData != nullptr) {
    if (entry.DefaultType == REG_SZ || entry.DefaultType == REG_EXPAND_SZ) {
      length = static_cast<ULONG>((WideLength(entry.DefaultData, 0xFFFF) + 1) * sizeof(WCHAR));
    } else if (entry.DefaultType == REG_DWORD) {
      length = sizeof(ULONG);
    }
  }
  return Deliver(entry, entry.Name, entry.DefaultType, entry.DefaultData, length, Context);
}

// The common frame of the Rtl calls: PASSIVE_LEVEL, a resolvable path, the store locked.
template <class Body>
NTSTATUS UnderKeyPath(const char* what, ULONG RelativeTo, PCWSTR Path, Body body) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, what);
  std::wstring path;
  if (!Resolve(RelativeTo, Path, &path)) return STATUS_INVALID_PARAMETER;
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return body(s, path);
}

}  // namespace

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
  if (ValueData == nullptr && ValueLength != 0) return STATUS_INVALID_PARAMETER;
  return UnderKeyPath("RtlWriteRegistryValue", RelativeTo, Path, [&](RegistryState& s, const std::wstring& path) {
    auto it = s.keys.find(Lower(path));
    if (it == s.keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    Value value;
    value.name = ValueName ? ValueName : L"";
    value.type = ValueType;
    auto* bytes = static_cast<const uint8_t*>(ValueData);
    value.data.assign(bytes, bytes + ValueLength);
    it->second.values[Lower(value.name)] = std::move(value);
    Persist(s);
    return STATUS_SUCCESS;
  });
}

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues");
  std::wstring base;
  if (!Resolve(RelativeTo, Path, &base) || QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
  RegistryState& s = State();
  std::unique_lock<std::mutex> lock(s.lock);
  if (s.keys.find(Lower(base)) == s.keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::wstring current = base;
  for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
       entry->QueryRoutine != nullptr || (entry->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT));
       ++entry) {
    if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) current = base;
    if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      if (entry->Name == nullptr) return STATUS_INVALID_PARAMETER;
      current = Clean(base + L"\\" + entry->Name);
      if (s.keys.find(Lower(current)) == s.keys.end()) {
        if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
      }
      if (entry->QueryRoutine == nullptr && !(entry->Flags & RTL_QUERY_REGISTRY_DIRECT)) continue;
    }
    if ((entry->Flags & RTL_QUERY_REGISTRY_DIRECT) && (entry->Name == nullptr || entry->EntryContext == nullptr)) {
      return STATUS_INVALID_PARAMETER;
    }
    auto keyIt = s.keys.find(Lower(current));
    const Key* key = keyIt == s.keys.end() ? nullptr : &keyIt->second;
    // Copies are delivered without the lock: query routines may call the registry again.
    std::vector<Value> found;
    bool missing = false;
    if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
      found.push_back(Value{});
    } else if (entry->Name == nullptr) {
      if (key) {
        for (const auto& [lowerName, value] : key->values) found.push_back(value);
      }
    } else if (key && key->values.count(Lower(entry->Name))) {
      found.push_back(key->values.at(Lower(entry->Name)));
    } else {
      missing = true;
    }
    lock.unlock();
    NTSTATUS status = STATUS_SUCCESS;
    if (missing) {
      if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
      if (entry->DefaultType != REG_NONE) status = DeliverDefault(*entry, Context);
    } else {
      for (const Value& value : found) {
        status = Deliver(*entry, value.name.c_str(), value.type, value.data.data(), static_cast<ULONG>(value.data.size()),
                         Context);
        if (!NT_SUCCESS(status)) break;
      }
    }
    if (!NT_SUCCESS(status)) return status;
    lock.lock();
    if ((entry->Flags & RTL_QUERY_REGISTRY_DELETE) && entry->Name != nullptr) {
      auto again = s.keys.find(Lower(current));
      if (again != s.keys.end() && again->second.values.erase(Lower(entry->Name))) Persist(s);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
  return UnderKeyPath("RtlCreateRegistryKey", RelativeTo, Path, [](RegistryState& s, const std::wstring& path) {
    if (s.keys.count(Lower(path))) return STATUS_SUCCESS;
    std::wstring parent = Parent(path);
    if (parent.empty() || !s.keys.count(Lower(parent))) return STATUS_OBJECT_NAME_NOT_FOUND;
    s.keys[Lower(path)].path = path;
    Persist(s);
    return STATUS_SUCCESS;
  });
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
  return UnderKeyPath("RtlCheckRegistryKey", RelativeTo, Path, [](RegistryState& s, const std::wstring& path) {
    return s.keys.count(Lower(path)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  });
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
  return UnderKeyPath("RtlDeleteRegistryValue", RelativeTo, Path, [&](RegistryState& s, const std::wstring& path) {
    auto it = s.keys.find(Lower(path));
    if (it == s.keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!it->second.values.erase(Lower(ValueName ? ValueName : L""))) return STATUS_OBJECT_NAME_NOT_FOUND;
    Persist(s);
    return STATUS_SUCCESS;
  });
}

// ---- Handle-based calls.
namespace {

std::wstring Text(PCUNICODE_STRING text) {
  if (text == nullptr || text->Buffer == nullptr) return std::wstring();
  return std::wstring(text->Buffer, text->Length / sizeof(WCHAR));
}

// Under the lock: the path a handle stands for, or null.
const std::wstring* HandlePath(RegistryState& s, HANDLE handle) {
  auto it = s.handles.find(reinterpret_cast<ULONG_PTR>(handle));
  return it == s.handles.end() ? nullptr : &it->second;
}

// Under the lock: the absolute path the attributes name.
NTSTATUS AttributesPath(RegistryState& s, POBJECT_ATTRIBUTES attributes, std::wstring* path) {
  if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
  std::wstring name = Text(attributes->ObjectName);
  if (attributes->RootDirectory != nullptr) {
    const std::wstring* root = HandlePath(s, attributes->RootDirectory);
    if (root == nullptr) return STATUS_INVALID_HANDLE;
    *path = Clean(*root + L"\\" + name);
    return STATUS_SUCCESS;
  }
  *path = Clean(name);
  return Lower(*path).rfind(L"\\registry\\", 0) == 0 ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
}

HANDLE NewHandle(RegistryState& s, const std::wstring& path) {
  ULONG_PTR id = s.nextHandle;
  s.nextHandle += 4;
  s.handles[id] = path;
  return reinterpret_cast<HANDLE>(id);
}

template <class Body>
NTSTATUS UnderHandle(const char* what, HANDLE handle, Body body) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, what);
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  const std::wstring* path = HandlePath(s, handle);
  if (path == nullptr) return STATUS_INVALID_HANDLE;
  auto key = s.keys.find(Lower(*path));
  if (key == s.keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;  // deleted meanwhile
  return body(s, key->second);
}

}  // namespace

namespace {
template <class Body>
NTSTATUS UnderAttributes(const char* what, POBJECT_ATTRIBUTES attributes, Body body) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, what);
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::wstring path;
  NTSTATUS status = AttributesPath(s, attributes, &path);
  return NT_SUCCESS(status) ? body(s, path) : status;
}
}  // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes) {
  return UnderAttributes("ZwOpenKey", ObjectAttributes, [&](RegistryState& s, const std::wstring& path) {
    if (!s.keys.count(Lower(path))) return STATUS_OBJECT_NAME_NOT_FOUND;
    *KeyHandle = NewHandle(s, path);
    return STATUS_SUCCESS;
  });
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes, ULONG, PUNICODE_STRING,
                     ULONG, PULONG Disposition) {
  return UnderAttributes("ZwCreateKey", ObjectAttributes, [&](RegistryState& s, const std::wstring& path) {
    bool exists = s.keys.count(Lower(path)) != 0;
    if (!exists) {
      std::wstring parent = Parent(path);
      if (parent.empty() || !s.keys.count(Lower(parent))) return STATUS_OBJECT_NAME_NOT_FOUND;
      s.keys[Lower(path)].path = path;
      Persist(s);
    }
    if (Disposition) *Disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *KeyHandle = NewHandle(s, path);
    return STATUS_SUCCESS;
  });
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  if (KeyValueInformationClass != KeyValuePartialInformation || ResultLength == nullptr) return STATUS_INVALID_PARAMETER;
  return UnderHandle("ZwQueryValueKey", KeyHandle, [&](RegistryState&, Key& key) {
    auto value = key.values.find(Lower(Text(ValueName)));
    if (value == key.values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    const std::vector<uint8_t>& data = value->second.data;
    ULONG fixed = static_cast<ULONG>(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
    *ResultLength = fixed + static_cast<ULONG>(data.size());
    if (Length < fixed || KeyValueInformation == nullptr) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
    info->TitleIndex = 0;
    info->Type = value->second.type;
    info->DataLength = static_cast<ULONG>(data.size());
    if (Length < *ResultLength) return STATUS_BUFFER_OVERFLOW;
    memcpy(reinterpret_cast<uint8_t*>(info) + fixed, data.data(), data.size());
    return STATUS_SUCCESS;
  });
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data, ULONG DataSize) {
  if (Data == nullptr && DataSize != 0) return STATUS_INVALID_PARAMETER;
  return UnderHandle("ZwSetValueKey", KeyHandle, [&](RegistryState& s, Key& key) {
    Value value;
    value.name = Text(ValueName);
    value.type = Type;
    auto* bytes = static_cast<const uint8_t*>(Data);
    value.data.assign(bytes, bytes + DataSize);
    key.values[Lower(value.name)] = std::move(value);
    Persist(s);
    return STATUS_SUCCESS;
  });
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  return UnderHandle("ZwDeleteValueKey", KeyHandle, [&](RegistryState& s, Key& key) {
    if (!key.values.erase(Lower(Text(ValueName)))) return STATUS_OBJECT_NAME_NOT_FOUND;
    Persist(s);
    return STATUS_SUCCESS;
  });
}

NTSTATUS ZwClose(HANDLE Handle) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.handles.erase(reinterpret_cast<ULONG_PTR>(Handle)) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

namespace km {

void RegClear() {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.keys.clear();
  Persist(s);
}

void RegCreateKey(std::wstring_view path) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  CreateWithParents(s, Clean(path));
  Persist(s);
}

bool RegKeyExists(std::wstring_view path) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.keys.count(Lower(Clean(path))) != 0;
}

void RegSetValue(std::wstring_view path, std::wstring_view name, ULONG type, const void* data, size_t length) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::wstring clean = Clean(path);
  CreateWithParents(s, clean);
  Value value;
  value.name = std::wstring(name);
  value.type = type;
  auto* bytes = static_cast<const uint8_t*>(data);
  value.data.assign(bytes, bytes + length);
  s.keys[Lower(clean)].values[Lower(name)] = std::move(value);
  Persist(s);
}

void RegSetDword(std::wstring_view path, std::wstring_view name, ULONG value) {
  RegSetValue(path, name, REG_DWORD, &value, sizeof(value));
}

bool RegGetValue(std::wstring_view path, std::wstring_view name, ULONG* type, std::vector<uint8_t>* data) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  auto key = s.keys.find(Lower(Clean(path)));
  if (key == s.keys.end()) return false;
  auto value = key->second.values.find(Lower(name));
  if (value == key->second.values.end()) return false;
  if (type) *type = value->second.type;
  if (data) *data = value->second.data;
  return true;
}

bool RegGetDword(std::wstring_view path, std::wstring_view name, ULONG* value) {
  ULONG type;
  std::vector<uint8_t> data;
  if (!RegGetValue(path, name, &type, &data) || data.size() != sizeof(ULONG)) return false;
  memcpy(value, data.data(), sizeof(ULONG));
  return true;
}

bool RegDeleteValue(std::wstring_view path, std::wstring_view name) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  auto key = s.keys.find(Lower(Clean(path)));
  if (key == s.keys.end() || !key->second.values.erase(Lower(name))) return false;
  Persist(s);
  return true;
}

bool RegSave(const std::string& file) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return WriteFile(file, Serialise(s));
}

bool RegLoad(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  std::map<std::wstring, Key> keys;
  if (!Parse(text.str(), &keys)) return false;
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.keys = std::move(keys);
  return true;
}

size_t OpenKeyHandles() {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.handles.size();
}

bool RegSetBackingFile(const std::string& file) {
  bool ok = true;
  if (!file.empty()) {
    std::ifstream probe(file);
    if (probe.good()) ok = RegLoad(file);
  }
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.backingFile = file;
  if (ok) Persist(s);
  return ok;
}

}  // namespace km
