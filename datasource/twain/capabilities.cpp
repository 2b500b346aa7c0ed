// Capability negotiation: CAP_XFERCOUNT is the live pending count, the image capabilities are
// kept as negotiated (the pictures are always 24-bit RGB, chunky).
#include <cstring>

#include "containers.h"
#include "pictora_source.h"

namespace {

bool IsGet(TW_UINT16 msg) { return msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT; }

// A one value of any item type lands here; the largest item is a TWTY_STR255.
struct OneValue {
  TW_UINT8 bytes[256] = {};
  TW_UINT16 Low16() const { return static_cast<TW_UINT16>(bytes[0] | bytes[1] << 8); }
};

TW_UINT16 Answer(TW_UINT16 helperResult, TW_UINT16* condition) {
  return helperResult == 0 ? Succeed(condition) : Fail(condition, TWCC_LOWMEMORY);
}

EnumCapability* FindEnumCapability(TW_UINT16 cap) {
  for (EnumCapability& c : Pictora().capabilities) {
    if (c.cap == cap) return &c;
  }
  return nullptr;
}

}  // namespace

TW_UINT16 OnCapability(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (IsGet(op.msg)) {
    if (!InStates(core, kState4, kState7)) return Fail(condition, TWCC_SEQERROR);
  } else if (op.msg == MSG_SET || op.msg == MSG_RESET) {
    if (core.SourceState != kState4) return Fail(condition, TWCC_SEQERROR);
  } else {
    return Fail(condition, TWCC_BADPROTOCOL);
  }
  auto* cap = static_cast<TW_CAPABILITY*>(op.data);
  if (!cap) return Fail(condition, TWCC_BADVALUE);
  if (cap->Cap == CAP_XFERCOUNT) return OnXferCount(*cap, op.msg, condition);
  EnumCapability* capability = FindEnumCapability(cap->Cap);
  if (!capability || (!capability->settable && !IsGet(op.msg))) return Fail(condition, TWCC_BADCAP);
  return OnEnumCapability(*capability, *cap, op.msg, condition);
}

TW_UINT16 OnXferCount(TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16* condition) {
  TW_INT16& pending = Pictora().core.PendingXfers;
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
      return Answer(hbTWSetOneValue(&cap, TWTY_INT16, &pending), condition);
    case MSG_GETDEFAULT: {
      const TW_INT16 none = -1;
      return Answer(hbTWSetOneValue(&cap, TWTY_INT16, &none), condition);
    }
    case MSG_SET: {
      OneValue value;
      if (cap.ConType != TWON_ONEVALUE || hbTWGetOneValue(&cap, value.bytes) != 0) {
        return Fail(condition, TWCC_BADVALUE);
      }
      pending = static_cast<TW_INT16>(value.Low16());
      return Succeed(condition);
    }
    case MSG_RESET:
      pending = -1;
      return Succeed(condition);
    default:
      return Fail(condition, TWCC_BADPROTOCOL);
  }
}

int FindEnumValue(TW_ENUMERATION_HEADER& descriptor, const TW_UINT16* values, TW_UINT32 value) {
  const auto wanted = static_cast<TW_UINT16>(value & 0xFFFF);
  for (TW_UINT32 i = 0; i < descriptor.NumItems; ++i) {
    if (values[i] == wanted) {
      descriptor.CurrentIndex = i;
      return 0;
    }
  }
  return 1;
}

TW_UINT16 OnEnumCapability(EnumCapability& capability, TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16* condition) {
  TW_ENUMERATION_HEADER& d = capability.descriptor;
  switch (msg) {
    case MSG_GET:
      return Answer(hbTWSetEnumValue(&cap, &d, capability.values), condition);
    case MSG_GETCURRENT:
      return Answer(hbTWSetOneValue(&cap, TWTY_UINT16, &capability.values[d.CurrentIndex]), condition);
    case MSG_GETDEFAULT:
      return Answer(hbTWSetOneValue(&cap, TWTY_UINT16, &capability.values[d.DefaultIndex]), condition);
    case MSG_SET:
      if (cap.ConType == TWON_ENUMERATION) {
        TW_UINT32 current = 0;
        TW_UINT32 fallback = 0;
        if (hbTWGetEnumCurrentIndex(&cap, &current) != 0 || hbTWGetEnumDefaultIndex(&cap, &fallback) != 0 ||
            current >= d.NumItems || fallback >= d.NumItems) {
          return Fail(condition, TWCC_BADVALUE);
        }
        d.CurrentIndex = current;
        d.DefaultIndex = fallback;
        return Succeed(condition);
      }
      if (cap.ConType == TWON_ONEVALUE) {
        OneValue value;
        if (hbTWGetOneValue(&cap, value.bytes) != 0 || FindEnumValue(d, capability.values, value.Low16()) != 0) {
          return Fail(condition, TWCC_BADVALUE);
        }
        return Succeed(condition);
      }
      return Fail(condition, TWCC_BADVALUE);
    case MSG_RESET:
      d.CurrentIndex = d.DefaultIndex;
      return Succeed(condition);
    default:
      return Fail(condition, TWCC_BADPROTOCOL);
  }
}
