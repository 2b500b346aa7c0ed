// The toolkit's capability table: the pending count, enumerations of 16-bit and FIX32 items,
// the feeder pair, the physical size, the bit depth of the pixel type, what the source
// supports, and the orientation nobody may ask about.
#include <cstring>

#include "capability_lists.h"
#include "containers.h"
#include "toolkit_source.h"

namespace {

// 8.5 x 11 inches.
constexpr TW_FIX32 kPhysicalWidth{8, 32768};
constexpr TW_FIX32 kPhysicalHeight{11, 0};

// Every capability answered whatever was negotiated before (CAP_AUTOFEED only answers with
// the feeder enabled, ICAP_ORIENTATION never).
constexpr TW_UINT16 kSupportedCaps[] = {
    CAP_XFERCOUNT,       CAP_SUPPORTEDCAPS,  CAP_UICONTROLLABLE, CAP_FEEDERENABLED, ICAP_COMPRESSION,
    ICAP_PIXELTYPE,      ICAP_UNITS,         ICAP_XFERMECH,      ICAP_IMAGEFILEFORMAT, ICAP_PHYSICALWIDTH,
    ICAP_PHYSICALHEIGHT, ICAP_XRESOLUTION,   ICAP_YRESOLUTION,   ICAP_PIXELFLAVOR,  ICAP_PLANARCHUNKY,
    ICAP_BITDEPTH,
};

ToolkitEnum* FindEnum(TW_UINT16 cap) {
  for (ToolkitEnum& e : Toolkit().enums) {
    if (e.cap == cap) return &e;
  }
  return nullptr;
}

TW_UINT16 Answer(TW_UINT16 helperResult, TW_UINT16* condition) {
  return helperResult == 0 ? Succeed(condition) : Fail(condition, TWCC_LOWMEMORY);
}

// A TWTY_BOOL one value with FALSE as its default.
TW_UINT16 OnBoolean(TW_BOOL& value, TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16* condition) {
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
      return Answer(hbTWSetOneValue(&cap, TWTY_BOOL, &value), condition);
    case MSG_GETDEFAULT: {
      const TW_BOOL no = FALSE;
      return Answer(hbTWSetOneValue(&cap, TWTY_BOOL, &no), condition);
    }
    case MSG_SET: {
      OneValueBytes given;
      if (cap.ConType != TWON_ONEVALUE || hbTWGetOneValue(&cap, given.bytes) != 0) {
        return Fail(condition, TWCC_BADVALUE);
      }
      value = (given.bytes[0] | given.bytes[1]) != 0 ? TRUE : FALSE;
      return Succeed(condition);
    }
    default:  // MSG_RESET
      value = FALSE;
      return Succeed(condition);
  }
}

}  // namespace

TW_UINT16 OnToolkitCapability(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = CheckCapability(core, op, condition); rc != TWRC_SUCCESS) return rc;
  auto& cap = *static_cast<TW_CAPABILITY*>(op.data);
  ToolkitSource& source = Toolkit();
  switch (cap.Cap) {
    case CAP_XFERCOUNT: return OnXferCount(core.PendingXfers, cap, op.msg, condition);
    case CAP_FEEDERENABLED: return OnBoolean(source.feederEnabled, cap, op.msg, condition);
    case CAP_AUTOFEED:
      if (!source.feederEnabled) return Fail(condition, TWCC_BADCAP);
      return OnBoolean(source.autoFeed, cap, op.msg, condition);
    case ICAP_ORIENTATION: return Fail(condition, TWCC_BADPROTOCOL);
    case ICAP_PHYSICALWIDTH: return OnReadOnlyValue(TWTY_FIX32, &kPhysicalWidth, cap, op.msg, condition);
    case ICAP_PHYSICALHEIGHT: return OnReadOnlyValue(TWTY_FIX32, &kPhysicalHeight, cap, op.msg, condition);
    case CAP_SUPPORTEDCAPS:
      return OnSupportedCaps(kSupportedCaps, sizeof kSupportedCaps / sizeof kSupportedCaps[0], cap, op.msg,
                             condition);
    case CAP_UICONTROLLABLE: {
      const TW_BOOL yes = TRUE;  // DS_Acquire takes the picture without the window
      return OnReadOnlyValue(TWTY_BOOL, &yes, cap, op.msg, condition);
    }
    case ICAP_BITDEPTH: {
      // The callback library delivers 1 bit for black and white and 8 for grey.
      const TW_UINT16 bits = CurrentUInt16(ICAP_PIXELTYPE) == TWPT_BW ? 1 : 8;
      return OnOnlyValue(TWTY_UINT16, &bits, cap, op.msg, condition);
    }
    default: break;
  }
  ToolkitEnum* e = FindEnum(cap.Cap);
  if (!e) return Fail(condition, TWCC_BADCAP);
  if (cap.Cap == ICAP_IMAGEFILEFORMAT) {
    return OnFileFormat(e->descriptor, e->items, core.FileXferSetup.Format, cap, op.msg, condition);
  }
  return OnEnumList(e->descriptor, e->items, cap, op.msg, condition);
}

TW_UINT16 CurrentUInt16(TW_UINT16 cap) {
  const ToolkitEnum* e = FindEnum(cap);
  TW_UINT16 value = 0;
  if (e) std::memcpy(&value, e->items + e->descriptor.CurrentIndex * sizeof value, sizeof value);
  return value;
}

TW_FIX32 CurrentFix32(TW_UINT16 cap) {
  const ToolkitEnum* e = FindEnum(cap);
  TW_FIX32 value{0, 0};
  if (e) std::memcpy(&value, e->items + e->descriptor.CurrentIndex * sizeof value, sizeof value);
  return value;
}
