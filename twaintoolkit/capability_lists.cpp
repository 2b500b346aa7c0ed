#include "capability_lists.h"

#include <cstring>

#include "containers.h"
#include "twain_entry.h"

namespace {

TW_UINT16 Answer(TW_UINT16 helperResult, TW_UINT16* condition) {
  return helperResult == 0 ? Succeed(condition) : Fail(condition, TWCC_LOWMEMORY);
}

const TW_UINT8* Item(const TW_ENUMERATION_HEADER& d, const void* items, TW_UINT32 index) {
  return static_cast<const TW_UINT8*>(items) + std::size_t{index} * TWItemSize(d.ItemType);
}

}  // namespace

TW_UINT16 OnXferCount(TW_INT16& pending, TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16* condition) {
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
      return Answer(hbTWSetOneValue(&cap, TWTY_INT16, &pending), condition);
    case MSG_GETDEFAULT: {
      const TW_INT16 none = -1;
      return Answer(hbTWSetOneValue(&cap, TWTY_INT16, &none), condition);
    }
    case MSG_SET: {
      OneValueBytes value;
      if (cap.ConType != TWON_ONEVALUE || hbTWGetOneValue(&cap, value.bytes) != 0) {
        return Fail(condition, TWCC_BADVALUE);
      }
      pending = static_cast<TW_INT16>(value.bytes[0] | value.bytes[1] << 8);
      return Succeed(condition);
    }
    case MSG_RESET:
      pending = -1;
      return Succeed(condition);
    default:
      return Fail(condition, TWCC_BADPROTOCOL);
  }
}

int FindEnumItem(TW_ENUMERATION_HEADER& descriptor, const void* items, const void* value) {
  const TW_UINT32 size = TWItemSize(descriptor.ItemType);
  if (size == 0) return 1;
  for (TW_UINT32 i = 0; i < descriptor.NumItems; ++i) {
    if (std::memcmp(Item(descriptor, items, i), value, size) == 0) {
      descriptor.CurrentIndex = i;
      return 0;
    }
  }
  return 1;
}

TW_UINT16 OnEnumList(TW_ENUMERATION_HEADER& d, const void* items, TW_CAPABILITY& cap, TW_UINT16 msg,
                     TW_UINT16* condition) {
  switch (msg) {
    case MSG_GET:
      return Answer(hbTWSetEnumValue(&cap, &d, items), condition);
    case MSG_GETCURRENT:
      return Answer(hbTWSetOneValue(&cap, d.ItemType, Item(d, items, d.CurrentIndex)), condition);
    case MSG_GETDEFAULT:
      return Answer(hbTWSetOneValue(&cap, d.ItemType, Item(d, items, d.DefaultIndex)), condition);
    case MSG_SET:
      if (cap.ConType == TWON_ENUMERATION) {
        // The positions refer to our own list, as the application got it from MSG_GET.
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
        OneValueBytes value;
        if (hbTWGetOneValue(&cap, value.bytes) != 0 || FindEnumItem(d, items, value.bytes) != 0) {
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
