// Device properties: the camera's picture controls, their registry persistence and the
// factory defaults.
#include "zrcap.h"
#include "zrtrace.h"

namespace {

// Compiled defaults; a driver load starts from them.
constexpr LONG kBrightnessDefault = 0;  // camera form; the first initialisation adds 128
constexpr LONG kContrastDefault = 64;
// Property form. The register holds seven bits, so 128 is sent as 0 and a small register value is
// read back as 128.
constexpr LONG kSaturationDefault = 128;
constexpr LONG kSharpnessDefault = 16;
// The middle of a pair that adds up to 32: the register gets 32 - 16 = 16 and 16.
constexpr LONG kWhiteBalanceDefault = 16;
constexpr LONG kGammaDefault = 8;
constexpr LONG kBacklightCompDefault = 0;
constexpr LONG kFocusDefault = 0;
constexpr LONG kZoomDefault = 0;
// In property units; the camera's own number is this multiplied by EXPOSURE_UNIT.
constexpr LONG kExposureDefault = 32;

// The brightness default is in camera form until an initialisation has turned it into the
// property form (0..255); a failed read must not add 128 a second time.
bool gBrightnessDefaultIsPropertyForm = false;

// These two also check and compare the exposure flags, because the camera control set uses the
// same values, 1 for automatic and 2 for manual.
constexpr LONG kFlagsAuto = KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO;
constexpr LONG kFlagsManual = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;

// Chooses between the two command sets: numbered registers on newer firmware, one request per
// setting on older firmware. The set and get handlers for picture controls and exposure branch on
// it.
bool RegisterFirmware(const HwDevExt* dev) { return dev->FwVersionCode >= FW_REGISTER_FIRMWARE; }

// The value starts at byte 1 of the reply, so callers ask for one byte more than the register
// holds: 2 for a single byte, 3 for a pair, 5 for the exposure.
bool ReadRegister(HwDevExt* dev, USHORT reg, PUCHAR buffer, ULONG length) {
  return IsoUsb_Vendor_DataRead(dev, VND_REGISTER_READ, reg, REG_INDEX, buffer, length) != FALSE;
}

// `length` must not exceed the 4 byte local buffer; the exposure is the longest write.
void WriteRegister(HwDevExt* dev, USHORT reg, const UCHAR* bytes, ULONG length) {
  UCHAR buffer[4];
  RtlCopyMemory(buffer, bytes, length);
  IsoUsb_Vendor_DataWrite(dev, VND_REGISTER_WRITE, reg, REG_INDEX, buffer, length);
}

void WriteRegisterByte(HwDevExt* dev, USHORT reg, LONG value) {
  const UCHAR byte = static_cast<UCHAR>(value);
  WriteRegister(dev, reg, &byte, 1);
}

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would overflow
// a signed int.
ULONG BigEndian32(const UCHAR* b) {
  return (static_cast<ULONG>(b[0]) << 24) | (static_cast<ULONG>(b[1]) << 16) |
         (static_cast<ULONG>(b[2]) << 8) | b[3];
}

// Brightness register and device-setting replies: bit 0 of `signByte` is the sign.
LONG SignedCameraValue(UCHAR signByte, UCHAR low) {
  // The low byte is the bottom of a two's complement number: sign byte 0xFF with low byte 0xF6
  // gives 246 - 256 = -10.
  return (signByte & 1) ? static_cast<LONG>(low) - 256 : static_cast<LONG>(low);
}

// Takes the camera form, centred on 0, and sends the sign byte first: -10 goes out as FF F6, which
// SignedCameraValue turns back into -10.
void WriteBrightnessRegister(HwDevExt* dev, LONG cameraValue) {
  const UCHAR bytes[2] = {static_cast<UCHAR>(cameraValue < 0 ? 0xFF : 0x00),
                          static_cast<UCHAR>(cameraValue & 0xFF)};
  WriteRegister(dev, REG_BRIGHTNESS, bytes, 2);
}

// High byte first, so 300 is sent as 01 2C.
void WriteContrastRegister(HwDevExt* dev, LONG value) {
  const UCHAR bytes[2] = {static_cast<UCHAR>((value >> 8) & 0xFF), static_cast<UCHAR>(value & 0xFF)};
  WriteRegister(dev, REG_CONTRAST, bytes, 2);
}

// The two bytes are complementary gains adding up to 32: a value of 20 sends 12 and 20. A value
// above 32 would wrap the first byte, so callers check the range beforehand.
void WriteWhiteBalanceRegister(HwDevExt* dev, LONG value) {
  const UCHAR bytes[2] = {static_cast<UCHAR>(32 - value), static_cast<UCHAR>(value)};
  WriteRegister(dev, REG_WHITEBALANCE, bytes, 2);
}

// Read-modify-write of the automatic-controls register.
void UpdateAutoFlags(HwDevExt* dev, UCHAR bit, bool on, bool clearBit2) {
  UCHAR reply[2] = {};
  // Without the current flags the other automatic control's bit would be lost, so a failed read
  // skips the write.
  if (!ReadRegister(dev, REG_AUTO_FLAGS, reply, sizeof(reply))) return;
  UCHAR flags = reply[1];
  flags = on ? static_cast<UCHAR>(flags | bit) : static_cast<UCHAR>(flags & ~bit);
  // Requested by the white balance callers and not by the exposure callers.
  if (clearBit2) flags = static_cast<UCHAR>(flags & ~AUTO_FLAGS_CLEARED_BIT);
  WriteRegisterByte(dev, REG_AUTO_FLAGS, flags);
}

// Writes an exposure rounded down to the camera's step. A step of 0, or one that cannot be
// read, leaves the exposure unrounded rather than dividing by it.
void WriteExposure(HwDevExt* dev, LONG value) {
  // Negative values become 0 before the cast, which would otherwise make them huge. The product is
  // formed in 64 bits and then capped at 32.
  ULONGLONG wide = static_cast<ULONGLONG>(value < 0 ? 0 : value) * EXPOSURE_UNIT;
  ULONG raw = wide > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<ULONG>(wide);
  UCHAR reply[5] = {};
  // Reads from a different index than ReadRegister does, hence the direct call.
  if (IsoUsb_Vendor_DataRead(dev, VND_REGISTER_READ, 0, REG_EXPOSURE_STEP_INDEX, reply, sizeof(reply))) {
    ULONG step = BigEndian32(reply + 1);
    // Rounds down to a whole step: with a step of 300, a raw 1000 loses 1000 % 300 = 100 and
    // becomes 900.
    if (step != 0) raw -= raw % step;
  }
  const UCHAR bytes[4] = {static_cast<UCHAR>(raw >> 24), static_cast<UCHAR>(raw >> 16),
                          static_cast<UCHAR>(raw >> 8), static_cast<UCHAR>(raw)};
  WriteRegister(dev, REG_EXPOSURE, bytes, 4);
}

// Old firmware: one device setting; on success the reply is in `reply`.
bool DeviceSetting(HwDevExt* dev, UCHAR request, USHORT value, USHORT index, UCHAR (&reply)[6]) {
  // Callers reuse one reply buffer for several requests; clearing it keeps an earlier answer from
  // being read as the new one.
  RtlZeroMemory(reply, sizeof(reply));
  return IsoUsb_Vendor_DeviceSetting(dev, request, value, index, reply) != FALSE;
}

// Old firmware: writes `value` and keeps the camera's echo when it differs.
LONG WriteWithEcho(HwDevExt* dev, UCHAR request, LONG value) {
  UCHAR reply[6];
  // Only the low byte is compared. When the request itself fails there is no echo, and the
  // requested value is returned.
  if (DeviceSetting(dev, request, DS_WRITE_VALUE, static_cast<USHORT>(value), reply) &&
      reply[1] != static_cast<UCHAR>(value)) {
    DbgPrint("Vendor Command: write data failed L=0x%x, H=0x%x\n", reply[1], reply[2]);
    return reply[1];
  }
  return value;
}

void SetRegistry(const WCHAR* name, LONG value) {
  ULONG v = static_cast<ULONG>(value);
  IsoUsb_SetRegistryDword(ZRCAP_PARAMETERS_PATH, name, &v);
}

// True when the value exists under the Parameters key; a missing value leaves the variable
// untouched, so two different starting values tell presence apart.
bool GetRegistryIfPresent(const WCHAR* name, ULONG* value) {
  ULONG first = 0xA5A5A5A5u;
  if (!IsoUsb_GetRegistryDword(ZRCAP_PARAMETERS_PATH, name, &first)) return false;
  if (first != 0xA5A5A5A5u) {
    *value = first;
    return true;
  }
  // The first read gave back its own starting value, so either nothing is stored or exactly that
  // number is. A second start tells the two apart.
  ULONG second = 0x5A5A5A5Au;
  if (!IsoUsb_GetRegistryDword(ZRCAP_PARAMETERS_PATH, name, &second)) return false;
  if (second == 0x5A5A5A5Au) return false;
  *value = second;
  return true;
}

// Stored flags as a property set takes them: 1 automatic, 2 manual; 0 when none is stored, -1
// for anything else, which is left alone.
int StoredFlags(const WCHAR* name) {
  ULONG flags = 0;
  if (!GetRegistryIfPresent(name, &flags)) return 0;
  if (flags == static_cast<ULONG>(kFlagsAuto) || flags == static_cast<ULONG>(kFlagsManual)) {
    return static_cast<int>(flags);
  }
  DbgPrint("TestCap: stored flags %d not applied\n", static_cast<int>(flags));
  // Differs from 0 on purpose for ApplyRegistrySettings: a stored exposure is applied when no
  // flags exist, but not when the stored flags are unusable.
  return -1;
}

// A stored property value inside the range the property announces; others (written by hand,
// or by an older driver) never reach the camera.
bool GetStoredValue(const GUID& set, ULONG id, const WCHAR* name, ULONG* value) {
  // `value` is already overwritten when the range check fails, so use it only after a true return.
  if (!GetRegistryIfPresent(name, value)) return false;
  if (PropertyValueInRange(set, id, static_cast<LONG>(*value))) return true;
  DbgPrint("TestCap: stored value %d out of range, not applied\n", static_cast<int>(*value));
  return false;
}

// Gives typed access to the property buffer once the sizes fit, or sets the status and returns
// null, in which case the caller just returns. Set handlers check the input size; get handlers
// check both sizes, because they fill in the same structure they may read from.
template <typename T>
T* PropertyBuffer(PHW_STREAM_REQUEST_BLOCK pSrb, bool forOutput) {
  PSTREAM_PROPERTY_DESCRIPTOR pSPD = pSrb->CommandData.PropertyInfo;
  if (pSPD->PropertyInputSize < sizeof(T) || (forOutput && pSPD->PropertyOutputSize < sizeof(T))) {
    pSrb->Status = STATUS_BUFFER_TOO_SMALL;
    return nullptr;
  }
  return static_cast<T*>(pSPD->PropertyInfo);
}

// A set the camera can take: a value inside the announced range, and automatic or manual.
// Anything else is refused before it reaches the camera or the registry.
bool AcceptableSet(PHW_STREAM_REQUEST_BLOCK pSrb, LONG value, ULONG flags) {
  const KSPROPERTY* property = pSrb->CommandData.PropertyInfo->Property;
  const auto mode = static_cast<LONG>(flags);
  // The flags must equal one of the two modes exactly, so 0 or both bits together are refused.
  if ((mode == kFlagsAuto || mode == kFlagsManual) && PropertyValueInRange(property->Set, property->Id, value)) {
    return true;
  }
  DbgPrint("TestCap: property %d value %d flags %d refused\n", static_cast<int>(property->Id),
           static_cast<int>(value), static_cast<int>(flags));
  pSrb->Status = STATUS_INVALID_PARAMETER;
  return false;
}

// ---- VideoProcAmp

struct ProcAmpRegister {
  ULONG id;
  // A pointer to member, so that one handler can reach whichever cached value in HwDevExt belongs
  // to the property.
  PropertyValue HwDevExt::*field;
  USHORT reg;
  // The request number for older firmware, which has one request per setting; `reg` serves the
  // newer firmware.
  UCHAR oldRequest;
  // Must match the name ApplyRegistrySettings reads, or the stored setting is not restored.
  const WCHAR* registryName;
};

// One row per supported picture control. Brightness, contrast, saturation and white balance also
// have special cases in the handlers, so a new row is enough only for a plain one-byte value.
const ProcAmpRegister kProcAmp[] = {
    {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &HwDevExt::Brightness, REG_BRIGHTNESS, VND_OLD_BRIGHTNESS, L"Brightness"},
    {KSPROPERTY_VIDEOPROCAMP_CONTRAST, &HwDevExt::Contrast, REG_CONTRAST, VND_OLD_CONTRAST, L"Contrast"},
    {KSPROPERTY_VIDEOPROCAMP_SATURATION, &HwDevExt::Saturation, REG_SATURATION, VND_OLD_SATURATION, L"Saturation"},
    {KSPROPERTY_VIDEOPROCAMP_SHARPNESS, &HwDevExt::Sharpness, REG_SHARPNESS, VND_OLD_SHARPNESS, L"Sharpness"},
    {KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, &HwDevExt::WhiteBalance, REG_WHITEBALANCE, VND_OLD_WHITEBALANCE, L"WhiteBalance"},
    {KSPROPERTY_VIDEOPROCAMP_GAMMA, &HwDevExt::Gamma, REG_GAMMA, VND_OLD_GAMMA, L"Gamma"},
    {KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION, &HwDevExt::BacklightComp, REG_BACKLIGHT, VND_OLD_BACKLIGHT, L"BacklightComp"},
};

// Returns null for a property without a row, and the handlers then leave the request as it is.
const ProcAmpRegister* FindProcAmp(ULONG id) {
  for (const auto& entry : kProcAmp) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// Handles white balance apart from the other controls because it has a mode as well as a value.
// The mode is sent first, then the value, and the result goes to the caller's buffer and the
// registry.
void SetWhiteBalance(HwDevExt* dev, PKSPROPERTY_VIDEOPROCAMP_S pS) {
  PropertyValue& wb = dev->WhiteBalance;
  LONG value = pS->Value;
  wb.Flags = static_cast<LONG>(pS->Flags);
  // Packs both gains into one number, the value in the low byte and its complement above it: 20
  // becomes 20 + 12 * 256 = 3092.
  wb.Value = value + (32 - value) * 256;
  if (RegisterFirmware(dev)) {
    UpdateAutoFlags(dev, AUTO_WHITEBALANCE_BIT, wb.Flags == kFlagsAuto, true);
    // In automatic mode the camera picks the gains itself, so the value is cached and stored but
    // not sent.
    if (wb.Flags == kFlagsManual) WriteWhiteBalanceRegister(dev, value);
  } else {
    UCHAR reply[6];
    if (DeviceSetting(dev, VND_OLD_WHITEBALANCE, DS_WRITE_FLAGS, static_cast<USHORT>(wb.Flags), reply) &&
        reply[1] != static_cast<UCHAR>(wb.Flags)) {
      DbgPrint("Vendor Command: write data failed L=0x%x, H=0x%x\n", reply[1], reply[2]);
      wb.Flags = reply[1];
    }
    // Sends both packed bytes in one request. The echo returns the low byte in reply[1] and the
    // complement in reply[2].
    if (DeviceSetting(dev, VND_OLD_WHITEBALANCE, DS_WRITE_VALUE, static_cast<USHORT>(wb.Value), reply) &&
        (reply[1] != static_cast<UCHAR>(value) || reply[2] != static_cast<UCHAR>(32 - value))) {
      DbgPrint("Vendor Command: write data failed L=0x%x, H=0x%x\n", reply[1], reply[2]);
      wb.Value = 0;
    }
  }
  // Unpacks the low byte, so the caller and the registry see 20 and not 3092.
  pS->Value = wb.Value & 0xFF;
  pS->Flags = static_cast<ULONG>(wb.Flags);
  SetRegistry(L"WhiteBalanceFlags", static_cast<LONG>(pS->Flags));
  SetRegistry(L"WhiteBalance", pS->Value);
}

// Validates the request, updates the cached value, sends it by the command set the firmware knows
// and stores it in the registry. Range and mode are checked before the cache changes, so a refused
// request leaves no trace.
void AdapterSetVideoProcAmpProperty(PHW_STREAM_REQUEST_BLOCK pSrb, HwDevExt* dev) {
  auto* pS = PropertyBuffer<KSPROPERTY_VIDEOPROCAMP_S>(pSrb, false);
  if (pS == nullptr) return;
  const ProcAmpRegister* entry = FindProcAmp(pSrb->CommandData.PropertyInfo->Property->Id);
  if (entry == nullptr || !AcceptableSet(pSrb, pS->Value, pS->Flags)) return;
  if (entry->id == KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE) {
    SetWhiteBalance(dev, pS);
    return;
  }
  PropertyValue& prop = dev->*(entry->field);
  prop.Flags = static_cast<LONG>(pS->Flags);
  LONG value = pS->Value;
  bool registers = RegisterFirmware(dev);
  switch (entry->id) {
    case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS:
      if (registers) {
        // The property runs from 0 to 255 and the camera is centred on 0: a request for 100 is
        // cached and sent as -28.
        prop.Value = value - 128;
        WriteBrightnessRegister(dev, prop.Value);
      } else {
        UCHAR reply[6];
        if (DeviceSetting(dev, VND_OLD_BRIGHTNESS, DS_WRITE_VALUE, static_cast<USHORT>(value - 128), reply)) {
          // Older firmware replies low byte first and sign second, the reverse of the register,
          // hence the argument order.
          prop.Value = SignedCameraValue(reply[2], reply[1]);
        }
        pS->Value = prop.Value;
      }
      break;
    case KSPROPERTY_VIDEOPROCAMP_SATURATION:
      if (registers) {
        // Seven bits reach the camera: 100 stays 100, while 128 becomes 0. The caller's 128 is
        // kept in `pS` for the registry.
        prop.Value = value & 0x7F;
        WriteRegisterByte(dev, entry->reg, prop.Value);
      } else {
        prop.Value = WriteWithEcho(dev, entry->oldRequest, value);
        // An echo of 0 stands for 128 and is translated back before it is stored.
        pS->Value = prop.Value == 0 ? 128 : prop.Value;
      }
      break;
    default:
      prop.Value = value;
      if (!registers) {
        prop.Value = WriteWithEcho(dev, entry->oldRequest, value);
        pS->Value = prop.Value;
      } else if (entry->id == KSPROPERTY_VIDEOPROCAMP_CONTRAST) {
        // Contrast is the one control in this branch with a two-byte register; the others take a
        // single byte.
        WriteContrastRegister(dev, value);
      } else {
        WriteRegisterByte(dev, entry->reg, value);
      }
      break;
  }
  // On register firmware this is the property form, not the cached camera form: brightness 100 is
  // stored as 100 although the cache holds -28, and ApplyRegistrySettings subtracts the 128 again.
  SetRegistry(entry->registryName, pS->Value);
}

// Asks the camera for the current value, refreshes the cache and converts it to property form. If
// the camera does not answer, the last cached value is reported.
void AdapterGetVideoProcAmpProperty(PHW_STREAM_REQUEST_BLOCK pSrb, HwDevExt* dev) {
  auto* pS = PropertyBuffer<KSPROPERTY_VIDEOPROCAMP_S>(pSrb, true);
  if (pS == nullptr) return;
  const ProcAmpRegister* entry = FindProcAmp(pSrb->CommandData.PropertyInfo->Property->Id);
  if (entry == nullptr) return;
  PropertyValue& prop = dev->*(entry->field);
  bool registers = RegisterFirmware(dev);
  UCHAR reply[6] = {};
  bool brightness = entry->id == KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS;
  bool twoBytes = brightness || entry->id == KSPROPERTY_VIDEOPROCAMP_CONTRAST ||
                  entry->id == KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE;
  // Three bytes cover the leading byte and a two-byte register, two cover a single one.
  bool read = registers ? ReadRegister(dev, entry->reg, reply, twoBytes ? 3 : 2)
                        : DeviceSetting(dev, entry->oldRequest, DS_READ_VALUE, 0, reply);
  if (read) {
    if (brightness) {
      // The sign byte comes first from the register and second from older firmware.
      prop.Value = registers ? SignedCameraValue(reply[1], reply[2]) : SignedCameraValue(reply[2], reply[1]);
    } else if (entry->id == KSPROPERTY_VIDEOPROCAMP_CONTRAST && registers) {
      prop.Value = reply[1] * 256 + reply[2];
    } else if (entry->id == KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE) {
      LONG value = registers ? reply[2] : reply[1];
      // Repacks the value the way SetWhiteBalance does, so the cache has one layout whichever path
      // filled it.
      prop.Value = value + (32 - value) * 256;
    } else {
      prop.Value = reply[1];
    }
  }
  pS->Flags = static_cast<ULONG>(prop.Flags);
  pS->Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  switch (entry->id) {
    case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS:
      pS->Value = prop.Value + 128;
      break;
    case KSPROPERTY_VIDEOPROCAMP_SATURATION:
      // Undoes the seven-bit form: a camera value of 0 is shown as 128. ReadFactoryDefaults uses
      // the same limit of 64.
      pS->Value = prop.Value < 64 ? 128 : prop.Value;
      break;
    case KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE: {
      pS->Value = prop.Value & 0xFF;
      pS->Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO | KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
      UCHAR flags[6] = {};
      // The mode can be automatic, so it is read from the camera too. Register firmware keeps it
      // as a bit in the shared flags register, older firmware returns the flags value itself.
      if (registers ? ReadRegister(dev, REG_AUTO_FLAGS, flags, 2)
                    : DeviceSetting(dev, VND_OLD_WHITEBALANCE, DS_READ_FLAGS, 0, flags)) {
        prop.Flags = registers ? ((flags[1] & AUTO_WHITEBALANCE_BIT) ? kFlagsAuto : kFlagsManual) : flags[1];
      }
      pS->Flags = static_cast<ULONG>(prop.Flags);
      break;
    }
    default:
      pS->Value = prop.Value;
      break;
  }
  pSrb->ActualBytesTransferred = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
}

// ---- CameraControl (exposure)

void AdapterSetCameraControlProperty(PHW_STREAM_REQUEST_BLOCK pSrb, HwDevExt* dev) {
  auto* pS = PropertyBuffer<KSPROPERTY_CAMERACONTROL_S>(pSrb, false);
  if (pS == nullptr) return;
  if (pSrb->CommandData.PropertyInfo->Property->Id != KSPROPERTY_CAMERACONTROL_EXPOSURE) return;
  if (!AcceptableSet(pSrb, pS->Value, pS->Flags)) return;
  dev->Exposure.Value = pS->Value;
  dev->Exposure.Flags = static_cast<LONG>(pS->Flags);
  bool isAuto = dev->Exposure.Flags == KSPROPERTY_CAMERACONTROL_FLAGS_AUTO;
  if (RegisterFirmware(dev)) {
    // The mode is switched before the value is written, and the value is sent only in manual mode.
    UpdateAutoFlags(dev, AUTO_EXPOSURE_BIT, isAuto, false);
    if (!isAuto) WriteExposure(dev, pS->Value);
  } else {
    UCHAR reply[6];
    // Older firmware is sent the mode here. A differing echo replaces the cached flags, while the
    // registry receives the flags the caller asked for.
    if (DeviceSetting(dev, VND_OLD_EXPOSURE, DS_WRITE_FLAGS, static_cast<USHORT>(pS->Flags), reply) &&
        reply[1] != static_cast<UCHAR>(pS->Flags)) {
      DbgPrint("Vendor Command: write data failed L=0x%x, H=0x%x\n", reply[1], reply[2]);
      dev->Exposure.Flags = reply[1];
    }
  }
  SetRegistry(L"ExposureFlags", static_cast<LONG>(pS->Flags));
  SetRegistry(L"Exposure", pS->Value);
}

// Refreshes the cached mode and exposure from the camera and reports the cache, so a failed read
// yields the last known setting.
void AdapterGetCameraControlProperty(PHW_STREAM_REQUEST_BLOCK pSrb, HwDevExt* dev) {
  auto* pS = PropertyBuffer<KSPROPERTY_CAMERACONTROL_S>(pSrb, true);
  if (pS == nullptr) return;
  if (pSrb->CommandData.PropertyInfo->Property->Id != KSPROPERTY_CAMERACONTROL_EXPOSURE) return;
  if (RegisterFirmware(dev)) {
    UCHAR flags[2] = {};
    if (ReadRegister(dev, REG_AUTO_FLAGS, flags, sizeof(flags))) {
      DbgPrint("Get AE/AWB flag = 0x%lx\n", static_cast<unsigned long>(flags[1]));
      dev->Exposure.Flags = (flags[1] & AUTO_EXPOSURE_BIT) ? KSPROPERTY_CAMERACONTROL_FLAGS_AUTO
                                                           : KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
    }
    UCHAR reply[5] = {};
    if (ReadRegister(dev, REG_EXPOSURE, reply, sizeof(reply))) {
      // Reverses the multiplication in WriteExposure. Since that rounds down to the camera's step,
      // the value read back can be lower than the one set.
      dev->Exposure.Value = static_cast<LONG>(BigEndian32(reply + 1) / EXPOSURE_UNIT);
    }
  } else {
    UCHAR reply[6];
    // Only the mode is read on this path; the value reported is the cached one.
    if (DeviceSetting(dev, VND_OLD_EXPOSURE, DS_READ_FLAGS, 0, reply)) dev->Exposure.Flags = reply[1];
  }
  pS->Value = dev->Exposure.Value;
  pS->Flags = static_cast<ULONG>(dev->Exposure.Flags);
  pS->Capabilities = KSPROPERTY_CAMERACONTROL_FLAGS_AUTO | KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
  pSrb->ActualBytesTransferred = sizeof(KSPROPERTY_CAMERACONTROL_S);
}

// ---- VideoControl and VideoCompression: per stream index.

StrmEx* OpenStream(HwDevExt* dev, ULONG index) { return dev->pStrmEx[index]; }

// Must pass before OpenStream is called, because that indexes the stream array without a check of
// its own.
bool StreamIndexValid(PHW_STREAM_REQUEST_BLOCK pSrb, ULONG index) {
  if (index < MAX_TESTCAP_STREAMS) return true;
  pSrb->Status = STATUS_INVALID_PARAMETER;
  return false;
}

void AdapterGetVideoControlProperty(PHW_STREAM_REQUEST_BLOCK pSrb, HwDevExt* dev) {
  ULONG id = pSrb->CommandData.PropertyInfo->Property->Id;
  if (id == KSPROPERTY_VIDEOCONTROL_CAPS) {
    auto* pS = PropertyBuffer<KSPROPERTY_VIDEOCONTROL_CAPS_S>(pSrb, true);
    if (pS == nullptr || !StreamIndexValid(pSrb, pS->StreamIndex)) return;
    DbgPrint("TestCap: KSPROPERTY_VIDEOCONTROL_CAPS:\n");
    pS->VideoControlCaps = KS_VideoControlFlag_FlipHorizontal;
    pSrb->ActualBytesTransferred = sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S);
  } else if (id == KSPROPERTY_VIDEOCONTROL_MODE) {
    auto* pS = PropertyBuffer<KSPROPERTY_VIDEOCONTROL_MODE_S>(pSrb, true);
    if (pS == nullptr || !StreamIndexValid(pSrb, pS->StreamIndex)) return;
    DbgPrint("TestCap: KSPROPERTY_VIDEOCONTROL_MODE:\n");
    StrmEx* stream = OpenStream(dev, pS->StreamIndex);
    // An open stream answers with its own mode; when the slot is null, the device's copy answers.
    pS->Mode = static_cast<LONG>(stream != nullptr ? stream->VideoControlMode : dev->VideoControlMode);
    pSrb->ActualBytesTransferred = sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S);
  }
}

void AdapterSetVideoControlProperty(PHW_STREAM_REQUEST_BLOCK pSrb, HwDevExt* dev) {
  if (pSrb->CommandData.PropertyInfo->Property->Id != KSPROPERTY_VIDEOCONTROL_MODE) return;
  auto* pS = PropertyBuffer<KSPROPERTY_VIDEOCONTROL_MODE_S>(pSrb, false);
  if (pS == nullptr || !StreamIndexValid(pSrb, pS->StreamIndex)) return;
  DbgPrint("TestCap: KSPROPERTY_VIDEOCONTROL_MODE:\n");
  StrmEx* stream = OpenStream(dev, pS->StreamIndex);
  // Both copies are written: the open stream's for current use, the device's so that the setting
  // can still be read when the slot is null.
  if (stream != nullptr) stream->VideoControlMode = static_cast<ULONG>(pS->Mode);
  dev->VideoControlMode = static_cast<ULONG>(pS->Mode);
}

void AdapterGetVideoCompressionProperty(PHW_STREAM_REQUEST_BLOCK pSrb, HwDevExt* dev) {
  ULONG id = pSrb->CommandData.PropertyInfo->Property->Id;
  if (id == KSPROPERTY_VIDEOCOMPRESSION_GETINFO) {
    auto* pS = PropertyBuffer<KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S>(pSrb, true);
    if (pS == nullptr || !StreamIndexValid(pSrb, pS->StreamIndex)) return;
    pS->DefaultQuality = 0;
    pS->Capabilities = KS_CompressCaps_CanQuality;
    pSrb->ActualBytesTransferred = sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S);
  } else if (id == KSPROPERTY_VIDEOCOMPRESSION_QUALITY) {
    auto* pS = PropertyBuffer<KSPROPERTY_VIDEOCOMPRESSION_S>(pSrb, true);
    if (pS == nullptr || !StreamIndexValid(pSrb, pS->StreamIndex)) return;
    StrmEx* stream = OpenStream(dev, pS->StreamIndex);
    // Follows the same rule as the video control mode: the stream's value if one is open,
    // otherwise the device's.
    pS->Value = stream != nullptr ? stream->CompressionQuality : dev->CompressionQuality;
    pSrb->ActualBytesTransferred = sizeof(KSPROPERTY_VIDEOCOMPRESSION_S);
  }
}

void AdapterSetVideoCompressionProperty(PHW_STREAM_REQUEST_BLOCK pSrb, HwDevExt* dev) {
  if (pSrb->CommandData.PropertyInfo->Property->Id != KSPROPERTY_VIDEOCOMPRESSION_QUALITY) return;
  auto* pS = PropertyBuffer<KSPROPERTY_VIDEOCOMPRESSION_S>(pSrb, false);
  if (pS == nullptr || !StreamIndexValid(pSrb, pS->StreamIndex)) return;
  StrmEx* stream = OpenStream(dev, pS->StreamIndex);
  // Updates the open stream and then the device copy, which the get handler falls back on.
  if (stream != nullptr) stream->CompressionQuality = pS->Value;
  dev->CompressionQuality = pS->Value;
}

}  // namespace

// Starts in camera form, unlike the other defaults, until ReadFactoryDefaults has run once.
LONG BrightnessDefault = kBrightnessDefault;
LONG ContrastDefault = kContrastDefault;
LONG SaturationDefault = kSaturationDefault;
LONG SharpnessDefault = kSharpnessDefault;
LONG WhiteBalanceDefault = kWhiteBalanceDefault;
LONG GammaDefault = kGammaDefault;
LONG BacklightCompDefault = kBacklightCompDefault;
LONG FocusDefault = kFocusDefault;
LONG ZoomDefault = kZoomDefault;
LONG ExposureDefault = kExposureDefault;

// Restores the compiled values so that nothing read from a previous camera remains.
void ResetPropertyDefaults() {
  BrightnessDefault = kBrightnessDefault;
  ContrastDefault = kContrastDefault;
  SaturationDefault = kSaturationDefault;
  SharpnessDefault = kSharpnessDefault;
  WhiteBalanceDefault = kWhiteBalanceDefault;
  GammaDefault = kGammaDefault;
  BacklightCompDefault = kBacklightCompDefault;
  FocusDefault = kFocusDefault;
  ZoomDefault = kZoomDefault;
  ExposureDefault = kExposureDefault;
  // Has to be reset together with BrightnessDefault: if it stayed true, a failed read would leave
  // the default at 0 instead of raising it to 128.
  gBrightnessDefaultIsPropertyForm = false;
}

// Takes the camera's present register values as the property defaults. Each read stands alone, so
// one that fails keeps the default already there.
void ReadFactoryDefaults(HwDevExt* dev) {
  UCHAR r[5];
  auto read = [&](USHORT value, ULONG length) {
    RtlZeroMemory(r, sizeof(r));
    return IsoUsb_Vendor_DataRead(dev, VND_REGISTER_READ, value, REG_INDEX, r, length) != FALSE;
  };
  if (read(REG_BRIGHTNESS, 3)) {
    BrightnessDefault = SignedCameraValue(r[1], r[2]) + 128;
  } else if (!gBrightnessDefaultIsPropertyForm) {
    // Runs at most once after a reset: the compiled 0 becomes 128, and the flag set below stops a
    // later failure from making it 256.
    BrightnessDefault += 128;
  }
  gBrightnessDefaultIsPropertyForm = true;
  if (read(REG_CONTRAST, 3)) ContrastDefault = r[1] * 256 + r[2];
  if (read(REG_SATURATION, 2)) SaturationDefault = r[1];
  // Applied whether or not the read worked. A register value from 0 to 63 stands for 128, as in
  // the get handler.
  if (SaturationDefault <= 63) SaturationDefault = 128;
  if (read(REG_SHARPNESS, 2)) SharpnessDefault = r[1];
  // Byte 2 is the value itself; byte 1 is its complement to 32.
  if (read(REG_WHITEBALANCE, 3)) WhiteBalanceDefault = r[2];
  if (read(REG_GAMMA, 2)) GammaDefault = r[1];
  if (read(REG_BACKLIGHT, 2)) BacklightCompDefault = r[1];
  if (read(REG_EXPOSURE, 5)) ExposureDefault = static_cast<LONG>(BigEndian32(r + 1) / EXPOSURE_UNIT);
}

// Routes a read to the handler of its property set. The handlers set Status when they refuse a
// request and leave it alone on success, so the caller must have set it beforehand.
void AdapterGetProperty(PHW_STREAM_REQUEST_BLOCK pSrb) {
  auto* dev = static_cast<HwDevExt*>(pSrb->HwDeviceExtension);
  const GUID& set = pSrb->CommandData.PropertyInfo->Property->Set;
  if (IsEqualGUID(set, PROPSETID_VIDCAP_VIDEOPROCAMP)) {
    AdapterGetVideoProcAmpProperty(pSrb, dev);
  } else if (IsEqualGUID(set, PROPSETID_VIDCAP_CAMERACONTROL)) {
    AdapterGetCameraControlProperty(pSrb, dev);
  } else if (IsEqualGUID(set, PROPSETID_VIDCAP_VIDEOCONTROL)) {
    AdapterGetVideoControlProperty(pSrb, dev);
  } else if (IsEqualGUID(set, PROPSETID_VIDCAP_VIDEOCOMPRESSION)) {
    AdapterGetVideoCompressionProperty(pSrb, dev);
  } else {
    pSrb->Status = STATUS_NOT_IMPLEMENTED;
  }
}

// Routes a write in the same way; the value and flag checks are left to the handlers.
void AdapterSetProperty(PHW_STREAM_REQUEST_BLOCK pSrb) {
  auto* dev = static_cast<HwDevExt*>(pSrb->HwDeviceExtension);
  const GUID& set = pSrb->CommandData.PropertyInfo->Property->Set;
  if (IsEqualGUID(set, PROPSETID_VIDCAP_VIDEOPROCAMP)) {
    AdapterSetVideoProcAmpProperty(pSrb, dev);
  } else if (IsEqualGUID(set, PROPSETID_VIDCAP_CAMERACONTROL)) {
    AdapterSetCameraControlProperty(pSrb, dev);
  } else if (IsEqualGUID(set, PROPSETID_VIDCAP_VIDEOCONTROL)) {
    AdapterSetVideoControlProperty(pSrb, dev);
  } else if (IsEqualGUID(set, PROPSETID_VIDCAP_VIDEOCOMPRESSION)) {
    AdapterSetVideoCompressionProperty(pSrb, dev);
  } else {
    pSrb->Status = STATUS_NOT_IMPLEMENTED;
  }
}

// Sends the stored settings to the camera with register commands. Values that are missing or out
// of range are skipped one by one, so the camera keeps its own setting for those. The cached
// values in HwDevExt are not assigned here.
void ApplyRegistrySettings(HwDevExt* dev) {
  ULONG v = 0;
  if (GetStoredValue(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, L"Brightness", &v)) {
    // The registry holds the property form: a stored 100 is written as -28.
    WriteBrightnessRegister(dev, static_cast<LONG>(v) - 128);
  }
  if (GetStoredValue(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_CONTRAST, L"Contrast", &v)) {
    WriteContrastRegister(dev, static_cast<LONG>(v));
  }
  if (GetStoredValue(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_SATURATION, L"Saturation", &v)) {
    // Uses the same seven-bit form as the set handler, so a stored 128 is written as 0.
    WriteRegisterByte(dev, REG_SATURATION, static_cast<LONG>(v & 0x7F));
  }
  if (GetStoredValue(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_SHARPNESS, L"Sharpness", &v)) {
    WriteRegisterByte(dev, REG_SHARPNESS, static_cast<LONG>(v));
  }
  const int wbFlags = StoredFlags(L"WhiteBalanceFlags");
  // Only 1 or 2 gets here; both 0 for nothing stored and -1 for unusable flags leave the camera's
  // mode alone.
  if (wbFlags > 0) UpdateAutoFlags(dev, AUTO_WHITEBALANCE_BIT, wbFlags == kFlagsAuto, true);
  // Unlike exposure below, a stored white balance needs stored manual flags; without them it is
  // not written.
  if (GetStoredValue(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, L"WhiteBalance", &v) &&
      wbFlags == kFlagsManual) {
    WriteWhiteBalanceRegister(dev, static_cast<LONG>(v));
  }
  if (GetStoredValue(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_GAMMA, L"Gamma", &v)) {
    WriteRegisterByte(dev, REG_GAMMA, static_cast<LONG>(v));
  }
  if (GetStoredValue(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION, L"BacklightComp",
                     &v)) {
    WriteRegisterByte(dev, REG_BACKLIGHT, static_cast<LONG>(v));
  }
  const int aeFlags = StoredFlags(L"ExposureFlags");
  // Sets the mode first, so that a manual exposure is written after automatic control has been
  // switched off.
  if (aeFlags > 0) UpdateAutoFlags(dev, AUTO_EXPOSURE_BIT, aeFlags == kFlagsAuto, false);
  // Without stored flags, or with manual ones, the stored exposure is the camera's.
  if (GetStoredValue(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_EXPOSURE, L"Exposure", &v) &&
      (aeFlags == 0 || aeFlags == kFlagsManual)) {
    WriteExposure(dev, static_cast<LONG>(v));
  }
}
