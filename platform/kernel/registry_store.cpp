// The model's own registry store (native builds), optionally persisted to a file.
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "registry_store.h"

namespace km::detail::registry {

namespace {

// The maps are indexed by folded names for lookup, while Key::path and StoredValue::name keep the
// spelling to show and save.
struct Key {
  std::wstring path;                          // as first created
  std::map<std::wstring, StoredValue> values;  // by lower-case name
};

// The keys form one flat map, and the tree exists only in their path strings. Finding a parent
// means cutting the path and looking it up.
struct Store {
  std::mutex lock;
  std::map<std::wstring, Key> keys;  // by lower-case path
  // Empty means changes stay in memory only.
  std::string backingFile;
};

Store& TheStore() {
  static Store* store = new Store;
  return *store;
}

// ---- File form: UTF-8 lines "key <path>" and "value <type> <hex|-> <name>".
std::string Utf8(std::wstring_view text) {
  std::string out;
  // The lead byte tells the sequence length and later bytes carry six bits each: U+00E9 becomes C3
  // A9.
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
    // The lead byte gives the number of bytes to follow. For C3 A9 that is one: C3 leaves 3, and 3
    // * 64 + 0x29 is 0xE9.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    ++i;
    // The bound on `i` ends a sequence cut off by the end of the text instead of reading past it.
    for (int k = 0; k < extra && i < text.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    out += static_cast<wchar_t>(cp);
  }
  return out;
}

// Map order makes the output the same for the same content, and each key line comes before its
// values, as Parse needs.
std::string Serialise(const std::map<std::wstring, Key>& keys) {
  std::ostringstream out;
  static const char* hex = "0123456789abcdef";
  for (const auto& [lower, key] : keys) {
    out << "key " << Utf8(key.path) << "\n";
    for (const auto& [lowerName, value] : key.values) {
      out << "value " << value.type << " ";
      // The dash keeps the field from being empty; otherwise Parse would read the name as the
      // data.
      if (value.data.empty()) out << "-";
      for (uint8_t b : value.data) out << hex[b >> 4] << hex[b & 15];
      // The name goes last because it may contain spaces or be empty.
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

// On a malformed line this returns false with `keys` partly filled, so the caller must pass a map
// it can throw away.
bool Parse(const std::string& text, std::map<std::wstring, Key>* keys) {
  std::istringstream in(text);
  std::string line;
  Key* current = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("key ", 0) == 0) {
      std::wstring path = Clean(FromUtf8(line.substr(4)));
      Key& key = (*keys)[Lower(path)];
      key.path = path;
      // Pointers to std::map elements survive later insertions, so `current` stays valid as more
      // keys are added.
      current = &key;
    } else if (line.rfind("value ", 0) == 0 && current != nullptr) {
      std::istringstream fields(line.substr(6));
      uint32_t type;
      std::string hexData;
      if (!(fields >> type >> hexData)) return false;
      std::string name;
      std::getline(fields, name);
      // Only the one separating space is removed, so a name that itself begins with a space
      // survives.
      if (!name.empty() && name[0] == ' ') name.erase(0, 1);
      StoredValue value;
      value.type = type;
      value.name = FromUtf8(name);
      if (hexData != "-") {
        if (hexData.size() % 2 != 0) return false;
        for (size_t i = 0; i < hexData.size(); i += 2) {
          int high = HexDigit(hexData[i]);
          int low = HexDigit(hexData[i + 1]);
          if (high < 0 || low < 0) return false;
          // The high digit comes first: "1f" gives 1 * 16 + 15 = 31.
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

// The text goes to a temporary file that is renamed only after a successful flush, so a failed
// write leaves the old file intact. The inner scope closes the stream before the rename.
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
void Persist(Store& s) {
  if (!s.backingFile.empty()) WriteFile(s.backingFile, Serialise(s.keys));
}

// Under the lock: the key, or null.
Key* Find(Store& s, const std::wstring& path) {
  // The pointer returned is good only while the caller holds the lock.
  auto it = s.keys.find(Lower(path));
  return it == s.keys.end() ? nullptr : &it->second;
}

// Climbs from the key to its topmost parent: \A\B\C adds itself, then \A\B, then \A. Keys already
// present keep their spelling and values.
void AddWithParents(Store& s, const std::wstring& path) {
  for (std::wstring p = path; !p.empty(); p = Parent(p)) {
    Key& key = s.keys[Lower(p)];
    if (key.path.empty()) key.path = p;
  }
}

}  // namespace

bool KeyExists(const std::wstring& path) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  return Find(s, path) != nullptr;
}

// Check and insertion share one lock, so two threads cannot both get New for the same path.
// Calling KeyExists here would deadlock, as the mutex is not recursive.
Created CreateKey(const std::wstring& path) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  if (Find(s, path)) return Created::Existing;
  std::wstring parent = Parent(path);
  if (parent.empty() || !Find(s, parent)) return Created::NoParent;
  s.keys[Lower(path)].path = path;
  Persist(s);
  return Created::New;
}

void CreateKeyWithParents(const std::wstring& path) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  AddWithParents(s, path);
  Persist(s);
}

bool GetValue(const std::wstring& path, std::wstring_view name, StoredValue* value) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  Key* key = Find(s, path);
  if (key == nullptr) return false;
  auto it = key->values.find(Lower(name));
  if (it == key->values.end()) return false;
  *value = it->second;
  return true;
}

// Returns copies in order of folded name. For a missing key the output vector is left untouched.
bool Values(const std::wstring& path, std::vector<StoredValue>* values) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  Key* key = Find(s, path);
  if (key == nullptr) return false;
  values->clear();
  for (const auto& [lowerName, value] : key->values) values->push_back(value);
  return true;
}

bool SetValue(const std::wstring& path, const StoredValue& value) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  Key* key = Find(s, path);
  if (key == nullptr) return false;
  // The whole value is replaced, including the spelling of its name, whereas a key keeps the
  // spelling it was created with.
  key->values[Lower(value.name)] = value;
  Persist(s);
  return true;
}

bool DeleteValue(const std::wstring& path, std::wstring_view name) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  Key* key = Find(s, path);
  if (key == nullptr || !key->values.erase(Lower(name))) return false;
  Persist(s);
  return true;
}

// Open handles survive this, but calls through them report name not found until their key is
// created again.
void Clear() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  s.keys.clear();
  Persist(s);
}

bool Save(const std::string& file) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  return WriteFile(file, Serialise(s.keys));
}

// Parsing fills a local map without the lock, so a bad file leaves the store unchanged. On success
// the old contents are replaced, not merged.
bool Load(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  std::map<std::wstring, Key> keys;
  if (!Parse(text.str(), &keys)) return false;
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  s.keys = std::move(keys);
  return true;
}

// An existing file is loaded over the store; for a new one the current contents are written out.
// An empty name stops persistence.
bool SetBackingFile(const std::string& file) {
  bool ok = true;
  if (!file.empty()) {
    std::ifstream probe(file);
    // Load takes the store lock itself, so it has to run before the lock is taken below.
    if (probe.good()) ok = Load(file);
  }
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  s.backingFile = file;
  // Skipped after a failed load, so that this call does not overwrite a file it could not read.
  if (ok) Persist(s);
  return ok;
}

}  // namespace km::detail::registry
