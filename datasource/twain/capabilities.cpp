// Capability negotiation: CAP_XFERCOUNT is the live pending count; the pixel type, its flavour
// and the threshold decide the pictures; the rest says what the source and its pictures are.
#include "capability_lists.h"
#include "pictora_source.h"
#include "pixel_types.h"

namespace {

// Separates queries from changes for capabilities that are not settable; a reset counts as a
// change here.
bool IsGet(TW_UINT16 msg) { return msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT; }

// Returns a pointer into the source's own table, not a copy, so what a handler changes through it
// lasts beyond the call. Null means the capability has no list entry.
EnumCapability* FindEnumCapability(TW_UINT16 cap) {
  for (EnumCapability& c : Pictora().capabilities) {
    if (c.cap == cap) return &c;
  }
  return nullptr;
}

// Every capability answered, CAP_SUPPORTEDCAPS included.
constexpr TW_UINT16 kSupportedCaps[] = {
    CAP_XFERCOUNT,      CAP_SUPPORTEDCAPS,   CAP_UICONTROLLABLE, ICAP_COMPRESSION,    ICAP_PIXELTYPE,
    ICAP_UNITS,         ICAP_XFERMECH,       ICAP_IMAGEFILEFORMAT, ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT,
    ICAP_XRESOLUTION,   ICAP_YRESOLUTION,    ICAP_PIXELFLAVOR,   ICAP_PLANARCHUNKY,   ICAP_THRESHOLD,
    ICAP_BITDEPTH,
};

// The camera's largest picture, 800 x 592, at the 100 dots per inch every picture carries.
constexpr TW_FIX32 kPhysicalWidth{8, 0};
// The fraction is in 65536ths: 0.92 x 65536 = 60293.12, cut to 60293.
constexpr TW_FIX32 kPhysicalHeight{5, 60293};  // 5.92
constexpr TW_FIX32 kResolution{kPictureResolution, 0};

}  // namespace

// CheckCapability runs before op.data is read, and its refusal is returned unchanged. Capabilities
// with a handler of their own are answered in the switch; the others fall through to the table of
// enumerated ones, where a capability without an entry is refused.
TW_UINT16 OnCapability(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = CheckCapability(core, op, condition); rc != TWRC_SUCCESS) return rc;
  auto* cap = static_cast<TW_CAPABILITY*>(op.data);
  switch (cap->Cap) {
    case CAP_XFERCOUNT: return OnXferCount(core.PendingXfers, *cap, op.msg, condition);
    case CAP_SUPPORTEDCAPS:
      return OnSupportedCaps(kSupportedCaps, sizeof kSupportedCaps / sizeof kSupportedCaps[0], *cap, op.msg,
                             condition);
    case CAP_UICONTROLLABLE: {
      const TW_BOOL yes = TRUE;  // enabled without its window, it takes every picture
      return OnReadOnlyValue(TWTY_BOOL, &yes, *cap, op.msg, condition);
    }
    case ICAP_PHYSICALWIDTH: return OnReadOnlyValue(TWTY_FIX32, &kPhysicalWidth, *cap, op.msg, condition);
    case ICAP_PHYSICALHEIGHT: return OnReadOnlyValue(TWTY_FIX32, &kPhysicalHeight, *cap, op.msg, condition);
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: return OnOnlyValue(TWTY_FIX32, &kResolution, *cap, op.msg, condition);
    case ICAP_BITDEPTH: {
      // Worked out at each call from the current pixel type, so the answer follows a newly
      // negotiated type instead of keeping a second copy in step.
      const TW_UINT16 bits = BitsPerPixel(CurrentPixels().pixelType);
      return OnOnlyValue(TWTY_UINT16, &bits, *cap, op.msg, condition);
    }
    case ICAP_THRESHOLD: return OnThreshold(Pictora().threshold, *cap, op.msg, condition);
    default: break;
  }
  EnumCapability* capability = FindEnumCapability(cap->Cap);
  // An entry that is not settable still answers the three queries; any other message on it gets
  // the same condition as an unknown capability.
  if (!capability || (!capability->settable && !IsGet(op.msg))) return Fail(condition, TWCC_BADCAP);
  // The file format also lives in the file transfer setup, so its handler is given that field
  // along with the list.
  if (cap->Cap == ICAP_IMAGEFILEFORMAT) {
    return OnFileFormat(capability->descriptor, capability->values, core.FileXferSetup.Format, *cap, op.msg,
                        condition);
  }
  return OnEnumCapability(*capability, *cap, op.msg, condition);
}

int FindEnumValue(TW_ENUMERATION_HEADER& descriptor, const TW_UINT16* values, TW_UINT32 value) {
  // Only the low 16 bits count, as the list holds 16-bit items: 0x00010002 is looked up as 2.
  const auto wanted = static_cast<TW_UINT16>(value & 0xFFFF);
  return FindEnumItem(descriptor, values, &wanted);
}

TW_UINT16 OnEnumCapability(EnumCapability& capability, TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16* condition) {
  return OnEnumList(capability.descriptor, capability.values, cap, msg, condition);
}
