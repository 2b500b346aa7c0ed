// Numbers in settings files, through the system's private-profile functions.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "hbapi.h"

namespace {

// Stores numbers as text in private-profile files and parses them back. A read formats the
// caller's default into a Text, lets the system choose between the stored text and that default,
// and parses whichever comes back, so both take the same path. A write formats the number and
// passes it on after the names are checked. Hex, decimal and floating-point values differ only in
// their format string and parser.
constexpr int kTextSize = 32;  // 31 characters and the terminator

struct Text {
  char chars[kTextSize];
};

// Null section or key would make the system list names or delete entries instead.
bool Named(LPCSTR section, LPCSTR key, LPCSTR file) { return section && key && file; }

// Stored text beyond 31 characters is cut off before it is parsed.
Text Read(LPCSTR section, LPCSTR key, const Text& fallback, LPCSTR file) {
  Text t{};
  GetPrivateProfileStringA(section, key, fallback.chars, t.chars, kTextSize, file);
  return t;
}

BOOL Write(LPCSTR section, LPCSTR key, LPCSTR file, const Text& text) {
  if (!Named(section, key, file)) return FALSE;
  return WritePrivateProfileStringA(section, key, text.chars, file);
}

// The attribute makes the compiler check arguments against the format, which is why callers cast
// DWORD and LONG to the long types that %lx and %ld name.
Text Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
Text Format(const char* format, ...) {
  Text t{};
  va_list args;
  va_start(args, format);
  std::vsnprintf(t.chars, sizeof t.chars, format, args);
  va_end(args);
  return t;
}

}  // namespace

extern "C" {

DWORD WINAPI hbProfileReadHex(LPCSTR section, LPCSTR key, DWORD value, LPCSTR file) {
  if (!Named(section, key, file)) return value;
  // The temporary Text lives until the end of the full expression, so its characters are still
  // valid while strtoul reads them. A key that holds no number gives 0, not the default.
  return static_cast<DWORD>(
      std::strtoul(Read(section, key, Format("%lx", static_cast<unsigned long>(value)), file).chars, nullptr, 16));
}

LONG WINAPI hbProfileReadLong(LPCSTR section, LPCSTR key, LONG value, LPCSTR file) {
  if (!Named(section, key, file)) return value;
  return static_cast<LONG>(
      std::strtol(Read(section, key, Format("%ld", static_cast<long>(value)), file).chars, nullptr, 10));
}

double WINAPI hbProfileReadFloat(LPCSTR section, LPCSTR key, double value, LPCSTR file) {
  if (!Named(section, key, file)) return value;
  return std::strtod(Read(section, key, Format("%.16g", value), file).chars, nullptr);
}

BOOL WINAPI hbProfileWriteInt(LPCSTR section, LPCSTR key, int value, LPCSTR file) {
  return Write(section, key, file, Format("%d", value));
}

BOOL WINAPI hbProfileWriteHex(LPCSTR section, LPCSTR key, DWORD value, LPCSTR file) {
  return Write(section, key, file, Format("%lx", static_cast<unsigned long>(value)));
}

BOOL WINAPI hbProfileWriteLong(LPCSTR section, LPCSTR key, LONG value, LPCSTR file) {
  return Write(section, key, file, Format("%ld", static_cast<long>(value)));
}

// Sixteen digits with sign, point and exponent take at most 23 characters, so the text fits.
BOOL WINAPI hbProfileWriteFloat(LPCSTR section, LPCSTR key, double value, LPCSTR file) {
  return Write(section, key, file, Format("%.16g", value));
}

}  // extern "C"
