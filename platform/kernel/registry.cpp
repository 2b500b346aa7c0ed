// The Rtl and Zw registry calls of the kernel model over its store (registry_store.h).
#include <cstring>
#include <map>
#include <mutex>

#include "km_host.h"
#include "km_internal.h"
#include "registry_store.h"

namespace km::detail::registry {

// Folds only A to Z, so other letters stay case-sensitive. The store uses the result as its map
// key for paths and value names, so a change here changes which names count as equal.
std::wstring Lower(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return out;
}

// Runs of backslashes become one and trailing ones are dropped, so different spellings of a path
// reach the same key. A lone backslash is kept.
std::wstring Clean(std::wstring_view path) {
  std::wstring out;
  for (wchar_t c : path) {
    if (c == L'\\' && !out.empty() && out.back() == L'\\') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == L'\\') out.pop_back();
  return out;
}

// The parent of \Registry\Machine is \Registry, and the parent of \Registry is empty. That empty
// result ends the upward walk in AddWithParents and makes CreateKey refuse a top-level key.
std::wstring Parent(const std::wstring& path) {
  size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos || slash == 0 ? std::wstring() : path.substr(0, slash);
}

}  // namespace km::detail::registry

namespace {

using namespace km::detail::registry;

// Open key handles and the paths they stand for.
struct Handles {
  std::mutex lock;
  // A handle maps to a path rather than to a key object, so a key removed from the store leaves no
  // dangling pointer; UnderHandle notices it by looking the path up again.
  std::map<ULONG_PTR, std::wstring> paths;
  // Numbers rise by 4 (0x100, 0x104, ...) and closed ones are not handed out again, so a stale
  // handle does not come to mean another key.
  ULONG_PTR next = 0x100;
};

Handles& KeyHandles() {
  static Handles* handles = new Handles;
  return *handles;
}

// ---- Rtl path resolution.
bool Resolve(ULONG RelativeTo, PCWSTR Path, std::wstring* out) {
  // Indexed by the RTL_REGISTRY_* number, so the order must match those constants. The absolute
  // entry comes first and adds no prefix.
  static const wchar_t* bases[] = {
      L"",
      L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\",
      L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\",
      L"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\",
      L"\\Registry\\Machine\\Hardware\\DeviceMap\\",
      L"\\Registry\\User\\.Default\\",
  };
  // The optional flag is a bit on top of the base number and has to go before the number is used
  // as an index.
  ULONG base = RelativeTo & ~static_cast<ULONG>(RTL_REGISTRY_OPTIONAL);
  if (base >= RTL_REGISTRY_MAXIMUM || Path == nullptr) return false;  // handles are not modelled
  *out = Clean(std::wstring(bases[base]) + Path);
  // Only an absolute path can lie outside the registry tree, since the other bases supply the root
  // themselves. The comparison ignores case and needs something below \Registry.
  return base != RTL_REGISTRY_ABSOLUTE || Lower(*out).rfind(L"\\registry\\", 0) == 0;
}

// Counts characters up to the first null or the end of the data, whichever comes first, so stored
// strings need no terminator. An incomplete character at the end is not counted.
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
    // A multi-string contains nulls between its parts, so its full length is taken; the other
    // string types end at the first null. With two-byte characters, "ab" stored with its null is 6
    // bytes and gives 2 characters, 4 bytes.
    size_t chars = type == REG_MULTI_SZ ? length / sizeof(WCHAR) : WideLength(data, length);
    size_t bytes = chars * sizeof(WCHAR);
    // The lengths in a UNICODE_STRING are 16 bits wide, so text plus terminator must fit before
    // the casts below.
    if (bytes + sizeof(WCHAR) > 0xFFFF) return STATUS_BUFFER_TOO_SMALL;
    // A null Buffer asks for one to be allocated from paged pool. It then belongs to the caller,
    // who has to free it.
    if (target->Buffer == nullptr) {
      target->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), 0x67655252));
      if (target->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      target->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    }
    // A caller's own buffer may be filled exactly, without a terminator: 4 bytes of text fit a
    // MaximumLength of 4. The null is added only where room remains, so readers must go by Length.
    if (bytes > target->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    memcpy(target->Buffer, data, bytes);
    if (bytes + sizeof(WCHAR) <= target->MaximumLength) target->Buffer[chars] = 0;
    target->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
  }
  // Small values are stored bare, with neither length nor type. Data shorter than a ULONG leaves
  // the remaining bytes of the target as they were.
  if (length <= sizeof(ULONG)) {
    memcpy(entry.EntryContext, data, length);
    return STATUS_SUCCESS;
  }
  // Otherwise the buffer starts with its size: negative = data only, positive = length, type, data.
  LONG sizeField;
  // The size has to be read first, since the output is written over it from the same address.
  memcpy(&sizeField, entry.EntryContext, sizeof(sizeField));
  auto* out = static_cast<uint8_t*>(entry.EntryContext);
  if (sizeField < 0) {
    // Widening before the negation keeps the most negative LONG from overflowing. A size field of
    // -64 offers 64 bytes for data alone.
    if (static_cast<ULONG>(-static_cast<LONGLONG>(sizeField)) < length) return STATUS_BUFFER_TOO_SMALL;
    memcpy(out, data, length);
    return STATUS_SUCCESS;
  }
  // The length and type words take 8 bytes ahead of the data: a size field of 24 holds 16 bytes of
  // data, while 17 would need 25.
  if (static_cast<ULONG>(sizeField) < length + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  memcpy(out, &length, sizeof(ULONG));
  memcpy(out + sizeof(ULONG), &type, sizeof(ULONG));
  memcpy(out + 2 * sizeof(ULONG), data, length);
  return STATUS_SUCCESS;
}

// Hands one value either to the direct store or to the entry's routine. The routine receives
// private, writable copies that live only for the call; a null name arrives as an empty string and
// empty data as a null pointer.
NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, PCWSTR name, ULONG type, const void* data, ULONG length,
                 PVOID Context) {
  if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) return StoreDirect(entry, type, data, length);
  std::wstring nameCopy = name ? name : L"";
  std::vector<uint8_t> dataCopy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  return entry.QueryRoutine(nameCopy.data(), type, dataCopy.empty() ? nullptr : dataCopy.data(), length, Context,
                            entry.EntryContext);
}

// Sends the entry's default through the same path as a stored value. A zero DefaultLength is
// worked out from the type: with two-byte characters the string "abc" gives (3 + 1) * 2 = 8 bytes,
// and a DWORD gives 4. Other types keep length 0.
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

// The common frame of the Rtl calls: PASSIVE_LEVEL and a resolvable path.
template <class Body>
NTSTATUS UnderKeyPath(const char* what, ULONG RelativeTo, PCWSTR Path, Body body) {
  // A wrong IRQL is fatal, while a bad path only returns a status, so the level is checked first.
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, what);
  std::wstring path;
  if (!Resolve(RelativeTo, Path, &path)) return STATUS_INVALID_PARAMETER;
  return body(path);
}

// Copies the caller's bytes, so the buffer need not outlive the call. `data` may be null only when
// the length is 0.
StoredValue MakeValue(std::wstring name, ULONG type, const void* data, size_t length) {
  StoredValue value;
  value.name = std::move(name);
  value.type = type;
  auto* bytes = static_cast<const uint8_t*>(data);
  if (length != 0) value.data.assign(bytes, bytes + length);
  return value;
}

}  // namespace

// The key must exist already, or the call reports name not found. A null ValueName writes the
// value with the empty name.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
  if (ValueData == nullptr && ValueLength != 0) return STATUS_INVALID_PARAMETER;
  return UnderKeyPath("RtlWriteRegistryValue", RelativeTo, Path, [&](const std::wstring& path) {
    return SetValue(path, MakeValue(ValueName ? ValueName : L"", ValueType, ValueData, ValueLength))
               ? STATUS_SUCCESS
               : STATUS_OBJECT_NAME_NOT_FOUND;
  });
}

// Walks the table until an entry that has neither a routine nor the subkey or direct flag. The
// first failure ends the walk, and whatever earlier entries delivered or deleted stays done.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues");
  std::wstring base;
  if (!Resolve(RelativeTo, Path, &base) || QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
  if (!KeyExists(base)) return STATUS_OBJECT_NAME_NOT_FOUND;
  // `current` is the key that entries read from; it carries over from one entry to the next until
  // a subkey or top-key entry changes it.
  std::wstring current = base;
  for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
       entry->QueryRoutine != nullptr || (entry->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT));
       ++entry) {
    if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) current = base;
    if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      if (entry->Name == nullptr) return STATUS_INVALID_PARAMETER;
      // Subkeys are always taken from `base`, not from the previous subkey: entries A and then B
      // select base\A and base\B.
      current = Clean(base + L"\\" + entry->Name);
      // A missing subkey that is not required is still selected. Later named lookups in it then
      // find nothing and fall back to their defaults.
      if (!KeyExists(current) && (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED)) return STATUS_OBJECT_NAME_NOT_FOUND;
      // Such an entry only selects the key for those after it.
      if (entry->QueryRoutine == nullptr && !(entry->Flags & RTL_QUERY_REGISTRY_DIRECT)) continue;
    }
    // A direct entry delivers a single value to a single place, so it needs both a name and a
    // target.
    if ((entry->Flags & RTL_QUERY_REGISTRY_DIRECT) && (entry->Name == nullptr || entry->EntryContext == nullptr)) {
      return STATUS_INVALID_PARAMETER;
    }
    // Copies are delivered outside the store: query routines may call the registry again.
    std::vector<StoredValue> found;
    bool missing = false;
    if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
      // One empty value makes the delivery loop run once, so the routine is called without any
      // lookup.
      found.push_back(StoredValue{});
    } else if (entry->Name == nullptr) {
      // A null name delivers every value of the key. A key without values gives no calls and no
      // default, because `missing` stays false.
      Values(current, &found);
    } else {
      StoredValue value;
      if (GetValue(current, entry->Name, &value)) {
        found.push_back(std::move(value));
      } else {
        missing = true;
      }
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (missing) {
      // The required flag wins over a default. Without it, a default type of REG_NONE means there
      // is no default, and the entry is passed over silently.
      if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
      if (entry->DefaultType != REG_NONE) status = DeliverDefault(*entry, Context);
    } else {
      for (const StoredValue& value : found) {
        status = Deliver(*entry, value.name.c_str(), value.type, value.data.data(), static_cast<ULONG>(value.data.size()),
                         Context);
        if (!NT_SUCCESS(status)) break;
      }
    }
    if (!NT_SUCCESS(status)) return status;
    // Deletion waits for a successful delivery, so a value that the routine refused is kept. The
    // result is ignored, since the value may have been absent and replaced by its default.
    if ((entry->Flags & RTL_QUERY_REGISTRY_DELETE) && entry->Name != nullptr) DeleteValue(current, entry->Name);
  }
  return STATUS_SUCCESS;
}

// An existing key counts as success. Only the last path component is created, so the parent must
// be there already.
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
  return UnderKeyPath("RtlCreateRegistryKey", RelativeTo, Path, [](const std::wstring& path) {
    return CreateKey(path) == Created::NoParent ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
  });
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
  return UnderKeyPath("RtlCheckRegistryKey", RelativeTo, Path, [](const std::wstring& path) {
    return KeyExists(path) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  });
}

// A missing key and a missing value return the same status. A null name means the value with the
// empty name.
NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
  return UnderKeyPath("RtlDeleteRegistryValue", RelativeTo, Path, [&](const std::wstring& path) {
    return DeleteValue(path, ValueName ? ValueName : L"") ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  });
}

// ---- Handle-based calls.
namespace {

// Length counts bytes and the buffer may lack a terminator, so the text is built by count: with
// two-byte characters, Length 6 gives 3. A null string or buffer gives an empty name.
std::wstring Text(PCUNICODE_STRING text) {
  if (text == nullptr || text->Buffer == nullptr) return std::wstring();
  return std::wstring(text->Buffer, text->Length / sizeof(WCHAR));
}

// The path a handle stands for; false for an unknown handle.
bool HandlePath(HANDLE handle, std::wstring* path) {
  Handles& h = KeyHandles();
  // The path is copied out under the lock, so another thread may close the handle while the caller
  // goes on working with the path.
  std::lock_guard<std::mutex> guard(h.lock);
  auto it = h.paths.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == h.paths.end()) return false;
  *path = it->second;
  return true;
}

// The absolute path the attributes name.
NTSTATUS AttributesPath(POBJECT_ATTRIBUTES attributes, std::wstring* path) {
  if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
  std::wstring name = Text(attributes->ObjectName);
  // A name under a root handle needs no \Registry check, since handles are only made for paths
  // that passed through this function. An empty name yields the root key itself, because Clean
  // drops the joining backslash.
  if (attributes->RootDirectory != nullptr) {
    std::wstring root;
    if (!HandlePath(attributes->RootDirectory, &root)) return STATUS_INVALID_HANDLE;
    *path = Clean(root + L"\\" + name);
    return STATUS_SUCCESS;
  }
  *path = Clean(name);
  return Lower(*path).rfind(L"\\registry\\", 0) == 0 ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
}

// Every open gets its own number, even for the same path, and each needs its own ZwClose. The path
// is not checked here; callers first make sure the key exists.
HANDLE NewHandle(const std::wstring& path) {
  Handles& h = KeyHandles();
  std::lock_guard<std::mutex> guard(h.lock);
  ULONG_PTR id = h.next;
  h.next += 4;
  h.paths[id] = path;
  return reinterpret_cast<HANDLE>(id);
}

// The handle lock and the store lock are both released before `body` runs, so the key can still
// vanish in between. Bodies must therefore check the result of their own store calls.
template <class Body>
NTSTATUS UnderHandle(const char* what, HANDLE handle, Body body) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, what);
  std::wstring path;
  if (!HandlePath(handle, &path)) return STATUS_INVALID_HANDLE;
  if (!KeyExists(path)) return STATUS_OBJECT_NAME_NOT_FOUND;  // deleted meanwhile
  return body(path);
}

// Unlike UnderHandle, this does not require the key to exist, because ZwCreateKey uses it for keys
// still to be made.
template <class Body>
NTSTATUS UnderAttributes(const char* what, POBJECT_ATTRIBUTES attributes, Body body) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, what);
  std::wstring path;
  NTSTATUS status = AttributesPath(attributes, &path);
  return NT_SUCCESS(status) ? body(path) : status;
}

}  // namespace

// KeyHandle is written only on success. The access mask is ignored, so a handle carries no rights.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes) {
  return UnderAttributes("ZwOpenKey", ObjectAttributes, [&](const std::wstring& path) {
    if (!KeyExists(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
    *KeyHandle = NewHandle(path);
    return STATUS_SUCCESS;
  });
}

// Opens the key if it exists and otherwise creates the last component only. Disposition is
// optional and tells the two cases apart; the title index, class and options are ignored.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes, ULONG, PUNICODE_STRING,
                     ULONG, PULONG Disposition) {
  return UnderAttributes("ZwCreateKey", ObjectAttributes, [&](const std::wstring& path) {
    Created created = CreateKey(path);
    if (created == Created::NoParent) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (Disposition) *Disposition = created == Created::Existing ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *KeyHandle = NewHandle(path);
    return STATUS_SUCCESS;
  });
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  if (KeyValueInformationClass != KeyValuePartialInformation || ResultLength == nullptr) return STATUS_INVALID_PARAMETER;
  return UnderHandle("ZwQueryValueKey", KeyHandle, [&](const std::wstring& path) {
    StoredValue value;
    if (!GetValue(path, Text(ValueName), &value)) return STATUS_OBJECT_NAME_NOT_FOUND;
    const std::vector<uint8_t>& data = value.data;
    // The offset of Data, not the size of the structure, because sizeof would also count the
    // trailing array and padding. With 4-byte ULONGs it is 12, so a 4-byte value needs 16 bytes.
    ULONG fixed = static_cast<ULONG>(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
    *ResultLength = fixed + static_cast<ULONG>(data.size());
    // ResultLength is already set here, so a caller can ask with a null buffer, allocate that much
    // and call again.
    if (Length < fixed || KeyValueInformation == nullptr) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
    info->TitleIndex = 0;
    info->Type = value.type;
    info->DataLength = static_cast<ULONG>(data.size());
    // The header fits but the data does not: type and length are filled in and no data is copied.
    // For a 4-byte value that is a Length of 12 to 15.
    if (Length < *ResultLength) return STATUS_BUFFER_OVERFLOW;
    if (!data.empty()) memcpy(reinterpret_cast<uint8_t*>(info) + fixed, data.data(), data.size());
    return STATUS_SUCCESS;
  });
}

// Replaces a value whose name differs only in ASCII case instead of adding a second one. The title
// index is ignored.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data, ULONG DataSize) {
  if (Data == nullptr && DataSize != 0) return STATUS_INVALID_PARAMETER;
  return UnderHandle("ZwSetValueKey", KeyHandle, [&](const std::wstring& path) {
    return SetValue(path, MakeValue(Text(ValueName), Type, Data, DataSize)) ? STATUS_SUCCESS
                                                                            : STATUS_OBJECT_NAME_NOT_FOUND;
  });
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  return UnderHandle("ZwDeleteValueKey", KeyHandle, [&](const std::wstring& path) {
    return DeleteValue(path, Text(ValueName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  });
}

// Forgets the handle and leaves the key alone. Closing the same handle twice returns invalid
// handle the second time.
NTSTATUS ZwClose(HANDLE Handle) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
  Handles& h = KeyHandles();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.paths.erase(reinterpret_cast<ULONG_PTR>(Handle)) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

namespace km {

// Creates missing parents too, unlike ZwCreateKey, and accepts paths outside \Registry, so a host
// can build a tree from nothing.
void RegCreateKey(std::wstring_view path) { CreateKeyWithParents(Clean(path)); }

bool RegKeyExists(std::wstring_view path) { return KeyExists(Clean(path)); }

void RegSetValue(std::wstring_view path, std::wstring_view name, ULONG type, const void* data, size_t length) {
  std::wstring clean = Clean(path);
  // SetValue refuses a missing key, so the key and its parents are made first.
  CreateKeyWithParents(clean);
  SetValue(clean, MakeValue(std::wstring(name), type, data, length));
}

void RegSetDword(std::wstring_view path, std::wstring_view name, ULONG value) {
  RegSetValue(path, name, REG_DWORD, &value, sizeof(value));
}

// `type` and `data` may each be null when not wanted, and neither is written when the value is
// missing.
bool RegGetValue(std::wstring_view path, std::wstring_view name, ULONG* type, std::vector<uint8_t>* data) {
  StoredValue value;
  if (!GetValue(Clean(path), name, &value)) return false;
  if (type) *type = value.type;
  if (data) *data = std::move(value.data);
  return true;
}

// Goes by size and not by type: any value of exactly four bytes is returned, and other sizes give
// false.
bool RegGetDword(std::wstring_view path, std::wstring_view name, ULONG* value) {
  ULONG type;
  std::vector<uint8_t> data;
  if (!RegGetValue(path, name, &type, &data) || data.size() != sizeof(ULONG)) return false;
  memcpy(value, data.data(), sizeof(ULONG));
  return true;
}

bool RegDeleteValue(std::wstring_view path, std::wstring_view name) { return DeleteValue(Clean(path), name); }

void RegClear() { Clear(); }
bool RegSave(const std::string& file) { return Save(file); }
bool RegLoad(const std::string& file) { return Load(file); }
bool RegSetBackingFile(const std::string& file) { return SetBackingFile(file); }

// Counts handles opened and not yet closed, so a host can spot a missing ZwClose.
size_t OpenKeyHandles() {
  Handles& h = KeyHandles();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.paths.size();
}

}  // namespace km
