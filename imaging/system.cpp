// System queries: directories, display depth, version, disk space, file deletion and the PC
// interrupt controllers' mask registers.
#include <cstring>

#include "hbapi.h"

namespace {

// Port input and output fault where the system does not allow them to a program (every NT
// system, Wine). The faulting in/out instruction is skipped and the call reports the refusal.
volatile LONG g_portArmed = 0;
volatile LONG g_portRefused = 0;
DWORD g_portThread = 0;

constexpr BYTE kInAlDx = 0xEC;
constexpr BYTE kOutDxAl = 0xEE;

LONG CALLBACK PortFault(EXCEPTION_POINTERS* info) {
  if (!g_portArmed || GetCurrentThreadId() != g_portThread) return EXCEPTION_CONTINUE_SEARCH;
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (code != EXCEPTION_PRIV_INSTRUCTION && code != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
  const BYTE op = *static_cast<const BYTE*>(info->ExceptionRecord->ExceptionAddress);
  if (op != kInAlDx && op != kOutDxAl) return EXCEPTION_CONTINUE_SEARCH;
  g_portRefused = 1;
#if defined(__x86_64__)
  info->ContextRecord->Rip += 1;
#else
  info->ContextRecord->Eip += 1;
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

// The "d" constraint keeps the one-byte dx forms, which the handler knows how to skip.
__attribute__((noinline)) BYTE InPort(WORD port) {
  BYTE value = 0;
  asm volatile("inb %w1, %b0" : "+a"(value) : "d"(port));
  return value;
}

__attribute__((noinline)) void OutPort(WORD port, BYTE value) {
  asm volatile("outb %b0, %w1" : : "a"(value), "d"(port));
}

// Clears (enable) or sets (disable) the line's bit in its controller's mask register.
int ChangeMask(int line, bool disable) {
  if (line < 0 || line > 15) return -1;
  const WORD port = line < 8 ? 0x21 : 0xA1;
  const BYTE bit = static_cast<BYTE>(1u << (line % 8));
  PVOID handler = AddVectoredExceptionHandler(1, PortFault);
  if (handler == nullptr) return -1;
  g_portThread = GetCurrentThreadId();
  g_portRefused = 0;
  g_portArmed = 1;
  const BYTE mask = InPort(port);
  if (!g_portRefused) OutPort(port, static_cast<BYTE>(disable ? (mask | bit) : (mask & ~bit)));
  g_portArmed = 0;
  RemoveVectoredExceptionHandler(handler);
  return g_portRefused ? -1 : 0;
}

}  // namespace

extern "C" {

UINT WINAPI hbGetTwainDir(LPSTR buffer, UINT size) {
  if (buffer == nullptr) return 0;
  char dir[MAX_PATH];
  const UINT length = GetWindowsDirectoryA(dir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 0;
  const char* tail = dir[length - 1] == '\\' ? "TWAIN_32" : "\\TWAIN_32";
  const std::size_t total = length + std::strlen(tail);
  if (total + 1 > size) return 0;
  std::memcpy(buffer, dir, length);
  std::memcpy(buffer + length, tail, std::strlen(tail) + 1);
  return static_cast<UINT>(total);
}

int WINAPI hbVideoGetPixelBits(void) {
  HDC dc = GetDC(nullptr);
  if (dc == nullptr) return 0;
  const int bits = GetDeviceCaps(dc, PLANES) * GetDeviceCaps(dc, BITSPIXEL);
  ReleaseDC(nullptr, dc);
  return bits;
}

DWORD WINAPI hbGetWindowsVersion(void) {
  const DWORD v = GetVersion();
  return (v & 0xFFFF0000u) | ((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu);
}

DWORD WINAPI hbDiskFreeSize(DWORD) {
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  if (!GetDiskFreeSpaceA("c:\\", &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) return 0;
  // Today's disks hold more than 32 bits of bytes; say "at least 4 GiB" rather than wrap.
  const unsigned long long bytes = 1ull * sectorsPerCluster * bytesPerSector * freeClusters;
  return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(bytes);
}

HFILE WINAPI hbFileDelete(LPCSTR path, UINT openFlags) {
  if (path == nullptr) return HFILE_ERROR;
  OFSTRUCT of{};
  return OpenFile(path, &of, openFlags | OF_DELETE);
}

int WINAPI hbIrqGetVector(int line) {
  if (line >= 0 && line <= 7) return 0x08 + line;
  if (line >= 8 && line <= 15) return 0x70 + line - 8;
  return 255;
}

int WINAPI hbIrqEnable(int line) { return ChangeMask(line, false); }

int WINAPI hbIrqDisable(int line) { return ChangeMask(line, true); }

}  // extern "C"
