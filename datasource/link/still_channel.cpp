/*
 * Reaches the camera's still-image driver with a fresh handle for each request. OpenStillDevice
 * picks the route at every open, bridge or setup API, and StillRequest sends one buffer that the
 * reply overwrites. StatusRequest repeats this while the reply's first byte says busy; the Usb
 * functions build requests and interpret replies. A picture needs a fixed order: information,
 * start of transfer, pipe read, decoding into the shared holder. The path left by the last device
 * open also names the pipe. That path, the mirror flag and the holder are process-wide without a
 * lock, so calls must not overlap.
 */
#include "still_channel.h"

#include <cstdlib>
#include <cstring>

#include "decmp.h"
#include "link_protocol.h"
#include "picture_holder.h"

namespace {

// The setup API, declared here as far as the channel uses it.
struct DeviceInterfaceData {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
struct DeviceInterfaceDetailA {
  DWORD cbSize;
  CHAR DevicePath[1];
};
using DeviceInfoSet = void*;
constexpr DWORD kDigcfPresent = 0x02;
constexpr DWORD kDigcfDeviceInterface = 0x10;
// The structure size the ANSI detail form expects: packed on 32-bit, aligned on 64-bit.
#ifdef _WIN64
constexpr DWORD kDetailSize = 8;
#else
// Four bytes of cbSize plus one character, without padding. sizeof(DeviceInterfaceDetailA) cannot
// stand in for it, since the struct above is padded to 8 bytes.
constexpr DWORD kDetailSize = 5;
#endif

extern "C" {
__declspec(dllimport) DeviceInfoSet WINAPI SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator,
                                                                 HWND parent, DWORD flags);
__declspec(dllimport) BOOL WINAPI SetupDiEnumDeviceInterfaces(DeviceInfoSet set, void* devInfo,
                                                               const GUID* classGuid, DWORD index,
                                                               DeviceInterfaceData* data);
__declspec(dllimport) BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(DeviceInfoSet set, DeviceInterfaceData* data,
                                                                    DeviceInterfaceDetailA* detail, DWORD size,
                                                                    DWORD* required, void* devInfo);
__declspec(dllimport) BOOL WINAPI SetupDiDestroyDeviceInfoList(DeviceInfoSet set);
}

constexpr GUID kStillInterface = {0xA51D1EC6, 0x535D, 0x11D4, {0x9A, 0x79, 0x00, 0x80, 0xC8, 0x3C, 0x53, 0xDB}};

constexpr DWORD kMaxInterfaces = 256;

// Written before each open attempt, so after a failed open it can name an interface that did not
// open.
char devicePath[MAX_PATH + 16];
// Keeps its last value when UsbReadMirrorFlag fails. UsbReadPicture does not refresh it, so the
// flag has to be read beforehand to affect decoding.
bool mirrorFlag = false;
LinkMessageBoxProc messageBoxProc = nullptr;

// Without the overlapped flag the handle is synchronous, which is what allows the null OVERLAPPED
// pointers in DeviceIoControl and ReadFile.
HANDLE OpenShared(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     0, nullptr);
}

// Returns the first present interface that opens; one that is listed but refuses the open does not
// end the search.
HANDLE OpenDeviceInterface() {
  DeviceInfoSet set = SetupDiGetClassDevsA(&kStillInterface, nullptr, nullptr, kDigcfPresent | kDigcfDeviceInterface);
  if (set == INVALID_HANDLE_VALUE || set == nullptr) return INVALID_HANDLE_VALUE;
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Indices that fail for other reasons are skipped; the bound ends a list that never reports its end.
  for (DWORD index = 0; handle == INVALID_HANDLE_VALUE && index < kMaxInterfaces; ++index) {
    DeviceInterfaceData data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kStillInterface, index, &data)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
      continue;
    }
    DWORD required = 0;
    // Called without a buffer only to learn the size, so its result is ignored. `required` starts
    // at 0, and the check below catches a call that wrote nothing useful.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
    if (required < sizeof(DeviceInterfaceDetailA)) continue;
    auto* detail = static_cast<DeviceInterfaceDetailA*>(std::calloc(1, required));
    if (detail == nullptr) continue;
    detail->cbSize = kDetailSize;
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) {
      // The path ends inside the block the system sized; keep what fits.
      const std::size_t room = required - offsetof(DeviceInterfaceDetailA, DevicePath);
      const std::size_t length = strnlen(detail->DevicePath, room);
      // Leaves room for the pipe suffix, 8 bytes with its terminator. devicePath has 276 bytes, so
      // at most 267 characters pass, and 267 + 7 + 1 = 275 still fits ReadPipe's copy. A longer
      // path is skipped, not cut.
      if (length < sizeof devicePath - sizeof "\\PIPE00") {
        std::memcpy(devicePath, detail->DevicePath, length);
        devicePath[length] = '\0';
        handle = OpenShared(devicePath);
      }
    }
    std::free(detail);
  }
  SetupDiDestroyDeviceInfoList(set);
  return handle;
}

int ShowLinkBox(const char* text, const char* caption, UINT type) {
  return messageBoxProc ? messageBoxProc(nullptr, text, caption, type) : MessageBoxA(nullptr, text, caption, type);
}

// Reads `size` bytes of the picture pipe into `data`; `got` is what came.
bool ReadPipe(std::uint8_t* data, std::uint32_t size, std::uint32_t& got) {
  got = 0;
  if (StillBridgeSelected()) {
    DWORD error = 0;
    const BridgeSocket s = BridgeOpen(stillbridge::Op::OpenPipe, error);
    if (s == kNoBridgeSocket) return false;
    const bool ok = BridgePipeRead(s, data, size, got, error);
    BridgeClose(s);
    return ok;
  }
  // Needs an earlier device open, as devicePath is empty until then; UsbReadPicture meets this
  // with the control requests it sends first.
  char pipe[sizeof devicePath];
  std::strcpy(pipe, devicePath);
  std::strcat(pipe, "\\PIPE00");
  HANDLE h = OpenShared(pipe);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD read = 0;
  const BOOL ok = ReadFile(h, data, size, &read, nullptr);
  CloseHandle(h);
  got = read <= size ? read : 0;
  return ok != FALSE;
}

}  // namespace

// Stops at whichever limit comes first, without pausing between tries. Running out gives
// kLinkNotFound, while a failed or short reply gives kLinkTransmission. `needed` must be at least
// 1, because byte 0 is read as the status.
LinkResult StatusRequest(std::uint32_t code, std::uint8_t* buffer, std::uint32_t size, std::uint32_t needed) {
  std::uint8_t input[kStillStatusRequestBytes];
  if (size > sizeof input) return kLinkTransmission;
  std::memcpy(input, buffer, size);
  const DWORD start = GetTickCount();
  for (int asked = 1;; ++asked) {
    // The reply lands in the same buffer, so each try starts from the saved request. Otherwise a
    // second try of UsbTakePicture would send the busy status where its leading 1 belongs.
    std::memcpy(buffer, input, size);
    std::uint32_t returned = 0;
    const LinkResult r = StillRequest(code, buffer, size, &returned);
    if (r != kLinkOk) return r;
    if (returned < needed) return kLinkTransmission;
    const StillStatus status = StatusOf(buffer[0]);
    if (status == StillStatus::Done) return kLinkOk;
    if (status == StillStatus::Failed) return kLinkTransmission;
    // Unsigned subtraction survives the wrap of the tick counter: start 0xFFFFFF00 and now 0x100
    // give 0x200, or 512 ms.
    if (asked >= kStillBusyLimitRequests || static_cast<DWORD>(GetTickCount() - start) >= kStillBusyLimitMs) {
      return kLinkNotFound;
    }
  }
}

StillHandle OpenStillDevice() {
  StillHandle handle;
  if (StillBridgeSelected()) {
    DWORD error = 0;
    handle.bridge = BridgeOpen(stillbridge::Op::OpenDevice, error);
    std::strcpy(devicePath, "\\\\.\\PictoraStillBridge");
  } else {
    handle.file = OpenDeviceInterface();
  }
  return handle;
}

void CloseStillDevice(StillHandle& handle) {
  if (handle.file != INVALID_HANDLE_VALUE) CloseHandle(handle.file);
  BridgeClose(handle.bridge);
  // Resetting the members keeps a second close from closing the same file handle again.
  handle = StillHandle{};
}

const char* StillDevicePath() { return devicePath; }

int StillDevicePresent() {
  StillHandle h = OpenStillDevice();
  const bool present = h.Valid();
  CloseStillDevice(h);
  return present ? 1 : 0;
}

LinkResult StillRequest(std::uint32_t code, std::uint8_t* buffer, std::uint32_t size, std::uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  StillHandle h = OpenStillDevice();
  if (!h.Valid()) return kLinkNotFound;
  bool ok = false;
  std::uint32_t count = 0;
  if (h.bridge != kNoBridgeSocket) {
    DWORD error = 0;
    ok = BridgeControl(h.bridge, code, buffer, size, count, error);
  } else {
    DWORD bytes = 0;
    ok = DeviceIoControl(h.file, code, buffer, size, buffer, size, &bytes, nullptr) != FALSE;
    // Callers judge by this count how much of the buffer is reply, so it must not exceed `size`.
    count = bytes <= size ? bytes : size;
  }
  CloseStillDevice(h);
  if (returned != nullptr) *returned = count;
  return ok ? kLinkOk : kLinkNotFound;
}

LinkResult UsbReadyCheck() {
  std::uint8_t buffer[6] = {};
  return StatusRequest(kIoctlReadyCheck, buffer, sizeof buffer, 1);
}

LinkResult UsbReadMirrorFlag() {
  std::uint8_t buffer[7];
  EncodeVendorRequest(buffer, kVendorMirrorFlag, 1, 0, 2, false);
  std::uint32_t returned = 0;
  // Sent once, not through StatusRequest: byte 0 of this reply is the flag itself, and the busy
  // loop would take it for a status.
  const LinkResult r = StillRequest(kIoctlVendorRequest, buffer, sizeof buffer, &returned);
  if (r != kLinkOk) return r;
  if (returned < 1) return kLinkTransmission;
  mirrorFlag = (buffer[0] & 1) != 0;
  return kLinkOk;
}

LinkResult UsbPictureCount(int* count) {
  std::uint8_t buffer[2] = {};
  std::uint32_t returned = 0;
  const LinkResult r = StillRequest(kIoctlPictureCount, buffer, sizeof buffer, &returned);
  if (r != kLinkOk) return r;
  if (returned < 2) return kLinkTransmission;
  // The count is signed with the low byte first: 0x2C 0x01 gives 300, 0xFF 0xFF gives -1.
  if (count != nullptr) {
    *count = static_cast<std::int16_t>(static_cast<std::uint16_t>(buffer[0] | (buffer[1] << 8)));
  }
  return kLinkOk;
}

LinkResult UsbTakePicture() {
  std::uint8_t buffer[6] = {1, 0, 0, 0, 0, 0};
  const LinkResult r = StatusRequest(kIoctlTakePicture, buffer, sizeof buffer, 2);
  // kLinkTransmission also covers a reply under 2 bytes, so the status is checked again before
  // byte 1 is taken as the reason for the failure.
  if (r == kLinkTransmission && StatusOf(buffer[0]) == StillStatus::Failed && buffer[1] == 1) {
    ShowLinkBox("Memory full!", "WARNING", MB_OK);
    return kLinkMemoryFull;
  }
  return r;
}

LinkResult UsbErasePictures(bool all) {
  std::uint8_t buffer[7];
  if (all) {
    EncodeVendorRequest(buffer, kVendorErase, 0, 0xFFFF, 6, false);
  } else {
    EncodeVendorRequest(buffer, kVendorErase, 0xFFFF, 1, 6, false);
  }
  return StatusRequest(kIoctlVendorRequest, buffer, sizeof buffer, 1);
}

LinkResult UsbReadPicture(int index) {
  // Without the bound the cast below would wrap, and index 65536 would fetch picture 0.
  if (index < 0 || index > 0xFFFF) return kLinkBadIndex;  // the request carries 16 bits
  const auto value = static_cast<std::uint16_t>(index);
  std::uint8_t buffer[8];
  EncodeVendorRequest(buffer, kVendorPictureInfo, value, 0, 6, true);
  LinkResult r = StatusRequest(kIoctlVendorRequest, buffer, sizeof buffer, 6);
  if (r != kLinkOk) return r;
  const PictureInformation info = ParsePictureInformation(buffer);
  // Size and format are checked before the camera is asked to send anything.
  std::uint32_t size = 0;
  PictureFormat format{};
  if (!PictureReadSize(info.size, size) || !DecodeInformationByte(info.info, format)) {
    return kLinkTransmission;
  }
  // The information reply has overwritten the request, so the buffer is encoded anew for the same
  // picture number.
  EncodeVendorRequest(buffer, kVendorStartTransfer, value, 0, 6, true);
  r = StatusRequest(kIoctlVendorRequest, buffer, sizeof buffer, 1);
  if (r != kLinkOk) return r;

  // Zeroed because the read size is rounded up: for 1000 announced bytes 1024 are requested, a
  // read of 1000 or more passes, and whatever did not arrive reaches the decoder as 0.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  auto* data = block ? static_cast<std::uint8_t*>(GlobalLock(block)) : nullptr;
  if (data == nullptr) {
    if (block) GlobalFree(block);
    return kLinkNoMemory;
  }
  std::uint32_t got = 0;
  // Fewer bytes than the camera announced is lost data, not a picture.
  const bool read = ReadPipe(data, size, got) && got >= info.size;
  int decoded = 0;
  if (read) {
    decoded = DecodeStillPicture(format.kind, format.layout, format.quality, size, data, mirrorFlag ? 1 : 0,
                                 StillPicture());
  }
  GlobalUnlock(block);
  GlobalFree(block);
  if (!read) return kLinkReadFailed;
  return decoded ? kLinkOk : kLinkTransmission;
}

// Hands back the registry value as it is, so nonzero need not mean 1. A missing key, a missing
// value or one that is not four bytes long reads as 0.
DWORD IsVideoStreamRunning() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\ZRCap2\\Parameters", 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    return 0;
  }
  DWORD value = 0;
  DWORD type = 0;
  DWORD bytes = sizeof value;
  const LONG rc = RegQueryValueExA(key, "StreamRunning", nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && bytes == sizeof value ? value : 0;
}

PictureHolder& StillPicture() {
  static PictureHolder holder;
  return holder;
}

bool StillMirrorFlag() { return mirrorFlag; }

void SetLinkMessageBoxProc(LinkMessageBoxProc proc) { messageBoxProc = proc; }
