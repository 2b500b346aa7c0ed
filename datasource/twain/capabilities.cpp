// Capability negotiation: CAP_XFERCOUNT is the live pending count, the image capabilities are
// kept as negotiated (the pictures are always 24-bit RGB, chunky).
#include "capability_lists.h"
#include "pictora_source.h"

namespace {

bool IsGet(TW_UINT16 msg) { return msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT; }

EnumCapability* FindEnumCapability(TW_UINT16 cap) {
  for (EnumCapability& c : Pictora().capabilities) {
    if (c.cap == cap) return &c;
  }
  return nullptr;
}

}  // namespace

TW_UINT16 OnCapability(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = CheckCapability(core, op, condition); rc != TWRC_SUCCESS) return rc;
  auto* cap = static_cast<TW_CAPABILITY*>(op.data);
  if (cap->Cap == CAP_XFERCOUNT) return OnXferCount(core.PendingXfers, *cap, op.msg, condition);
  EnumCapability* capability = FindEnumCapability(cap->Cap);
  if (!capability || (!capability->settable && !IsGet(op.msg))) return Fail(condition, TWCC_BADCAP);
  if (cap->Cap != ICAP_IMAGEFILEFORMAT) return OnEnumCapability(*capability, *cap, op.msg, condition);
  // The file format is the one the file transfer setup holds, whichever of the two set it.
  FindEnumValue(capability->descriptor, capability->values, core.FileXferSetup.Format);
  const TW_UINT16 rc = OnEnumCapability(*capability, *cap, op.msg, condition);
  core.FileXferSetup.Format = capability->values[capability->descriptor.CurrentIndex];
  return rc;
}

int FindEnumValue(TW_ENUMERATION_HEADER& descriptor, const TW_UINT16* values, TW_UINT32 value) {
  const auto wanted = static_cast<TW_UINT16>(value & 0xFFFF);
  return FindEnumItem(descriptor, values, &wanted);
}

TW_UINT16 OnEnumCapability(EnumCapability& capability, TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16* condition) {
  return OnEnumList(capability.descriptor, capability.values, cap, msg, condition);
}
