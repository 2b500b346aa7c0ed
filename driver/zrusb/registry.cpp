// One REG_DWORD at a time under an absolute key path.
#include "zrcap.h"
#include "zrtrace.h"

// Reads or writes a single 32-bit registry value through the kernel's Rtl registry calls, with the
// key named by an absolute path. Both entry points first copy the path into a local, always
// terminated buffer, then turn the NTSTATUS into TRUE or FALSE and trace the result. They share no
// state, so they may be called in any order.
const WCHAR ZRCAP_PARAMETERS_PATH[] =
    L"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\ZRCAP2\\Parameters";

namespace {

constexpr ULONG kPathBufferBytes = 512;

// Copies the path into a zero-filled buffer of 512 bytes; a longer path is cut, never overrun.
void CopyPath(WCHAR (&buffer)[kPathBufferBytes / sizeof(WCHAR)], const WCHAR* path) {
  RtlZeroMemory(buffer, sizeof(buffer));
  // The i + 1 bound keeps the last element zero: 512 bytes hold 256 WCHARs, so at most 255 are
  // copied.
  for (ULONG i = 0; i + 1 < kPathBufferBytes / sizeof(WCHAR) && path[i] != 0; ++i) {
    buffer[i] = path[i];
  }
}

// Other failure codes leave no trace here; the caller still gets FALSE.
void TraceFailure(const char* which, NTSTATUS ntStatus) {
  if (ntStatus == STATUS_INVALID_PARAMETER) {
    IsoUsb_KdPrint(1, ("IsoUsb_%sRegistryDWord() STATUS_INVALID_PARAMETER\n", which));
  } else if (ntStatus == STATUS_OBJECT_NAME_NOT_FOUND) {
    IsoUsb_KdPrint(1, ("IsoUsb_%sRegistryDWord() STATUS_OBJECT_NAME_NOT_FOUND\n", which));
  }
}

}  // namespace

// Value is input as well as output: set it to the wanted default before the call.
BOOLEAN IsoUsb_GetRegistryDword(const WCHAR* RegPath, const WCHAR* ValueName, PULONG Value) {
  WCHAR path[kPathBufferBytes / sizeof(WCHAR)];
  CopyPath(path, RegPath);
  RTL_QUERY_REGISTRY_TABLE paramTable[2];
  // The second entry stays all zero, which ends the table for RtlQueryRegistryValues.
  RtlZeroMemory(paramTable, sizeof(paramTable));
  // A separate copy serves as the default, so an absent value gives back what the caller passed
  // in, with TRUE.
  ULONG defaultValue = *Value;
  paramTable[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  paramTable[0].Name = const_cast<PWSTR>(ValueName);
  paramTable[0].EntryContext = Value;
  paramTable[0].DefaultType = REG_DWORD;
  paramTable[0].DefaultData = &defaultValue;
  paramTable[0].DefaultLength = sizeof(ULONG);
  NTSTATUS ntStatus = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path,
                                             paramTable, nullptr, nullptr);
  if (NT_SUCCESS(ntStatus)) {
    IsoUsb_KdPrint(3, ("Exit IsoUsb_GetRegistryDWord() SUCCESS, value = decimal %d 0x%x\n",
                       static_cast<int>(*Value), static_cast<unsigned>(*Value)));
    return TRUE;
  }
  TraceFailure("Get", ntStatus);
  return FALSE;
}

BOOLEAN IsoUsb_SetRegistryDword(const WCHAR* RegPath, const WCHAR* ValueName, PULONG Value) {
  WCHAR path[kPathBufferBytes / sizeof(WCHAR)];
  CopyPath(path, RegPath);
  NTSTATUS ntStatus = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path,
                                            ValueName, REG_DWORD, Value, sizeof(ULONG));
  if (NT_SUCCESS(ntStatus)) {
    IsoUsb_KdPrint(3, ("Exit IsoUsb_SetRegistryDWord() SUCCESS, value = decimal %d 0x%x\n",
                       static_cast<int>(*Value), static_cast<unsigned>(*Value)));
    return TRUE;
  }
  TraceFailure("Set", ntStatus);
  return FALSE;
}
