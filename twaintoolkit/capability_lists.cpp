/*
 * Answers TWAIN capability messages for a transfer count, enumerated lists, read-only values, a
 * threshold and a file format. Each handler picks its action by message, moves values in or out of
 * the capability's container through the hbTW helpers, and returns a TWAIN return code with the
 * condition code set beside it. The state that can be changed belongs to the caller and is passed
 * by reference. The list logic is shared: the single-value and file-format handlers both go
 * through OnEnumList, which selects an item by value with FindEnumItem.
 */
#include "capability_lists.h"

#include <cstdint>
#include <cstring>

#include "containers.h"
#include "twain_entry.h"

namespace {

// Used where a container is built for the application: any helper result but 0 is reported as low
// memory. Failures to read a container are reported as a bad value by the handlers themselves.
TW_UINT16 Answer(TW_UINT16 helperResult, TW_UINT16* condition) {
  return helperResult == 0 ? Succeed(condition) : Fail(condition, TWCC_LOWMEMORY);
}

// Items lie packed without gaps, so index 3 of a 16-bit type is at byte 6. The index is not
// checked; callers keep it below NumItems.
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
      // The default is fixed at -1, which in TWAIN means as many images as there are, and does not
      // depend on the pending count.
      const TW_INT16 none = -1;
      return Answer(hbTWSetOneValue(&cap, TWTY_INT16, &none), condition);
    }
    case MSG_SET: {
      OneValueBytes value;
      if (cap.ConType != TWON_ONEVALUE || hbTWGetOneValue(&cap, value.bytes) != 0) {
        return Fail(condition, TWCC_BADVALUE);
      }
      // Joins two bytes, low byte first: FF FF gives 65535, which the cast turns into -1.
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

// Returns 0 when found and 1 when not, like the helpers. The value must be in the list's own item
// type, as raw bytes are compared. The first match becomes the current item; without a match the
// selection stays as it was.
int FindEnumItem(TW_ENUMERATION_HEADER& descriptor, const void* items, const void* value) {
  const TW_UINT32 size = TWItemSize(descriptor.ItemType);
  // A comparison of zero bytes would match the first item, so a type without a size must stop
  // here.
  if (size == 0) return 1;
  for (TW_UINT32 i = 0; i < descriptor.NumItems; ++i) {
    if (std::memcmp(Item(descriptor, items, i), value, size) == 0) {
      descriptor.CurrentIndex = i;
      return 0;
    }
  }
  return 1;
}

// Both indexes in the descriptor must be below NumItems on entry, since the single-value answers
// read the item at that position.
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
        // Stored only after both positions passed, so a refused list changes neither.
        d.CurrentIndex = current;
        d.DefaultIndex = fallback;
        return Succeed(condition);
      }
      if (cap.ConType == TWON_ONEVALUE) {
        OneValueBytes value;
        // FindEnumItem has already moved the current index when it succeeds, so nothing is left to
        // store. The default stays as it is.
        if (hbTWGetOneValue(&cap, value.bytes) != 0 || FindEnumItem(d, items, value.bytes) != 0) {
          return Fail(condition, TWCC_BADVALUE);
        }
        return Succeed(condition);
      }
      return Fail(condition, TWCC_BADVALUE);
    case MSG_RESET:
      // This is the default as it stands now, which an earlier MSG_SET with an enumeration may
      // have moved.
      d.CurrentIndex = d.DefaultIndex;
      return Succeed(condition);
    default:
      return Fail(condition, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 OnReadOnlyValue(TW_UINT16 itemType, const void* value, TW_CAPABILITY& cap, TW_UINT16 msg,
                          TW_UINT16* condition) {
  if (msg != MSG_GET && msg != MSG_GETCURRENT && msg != MSG_GETDEFAULT) return Fail(condition, TWCC_BADPROTOCOL);
  return Answer(hbTWSetOneValue(&cap, itemType, value), condition);
}

TW_UINT16 OnSupportedCaps(const TW_UINT16* caps, TW_UINT32 count, TW_CAPABILITY& cap, TW_UINT16 msg,
                          TW_UINT16* condition) {
  if (msg != MSG_GET && msg != MSG_GETCURRENT && msg != MSG_GETDEFAULT) return Fail(condition, TWCC_BADPROTOCOL);
  const TW_ARRAY_HEADER descriptor{TWTY_UINT16, count};
  return Answer(hbTWSetArrayValue(&cap, &descriptor, caps), condition);
}

TW_UINT16 OnOnlyValue(TW_UINT16 itemType, const void* value, TW_CAPABILITY& cap, TW_UINT16 msg,
                      TW_UINT16* condition) {
  // A list of one item with both indexes 0. A set succeeds only if it names that same item, and
  // the descriptor is dropped after the call, so nothing can change.
  TW_ENUMERATION_HEADER descriptor{itemType, 1, 0, 0};
  return OnEnumList(descriptor, value, cap, msg, condition);
}

TW_UINT16 OnThreshold(TW_UINT16& threshold, TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16* condition) {
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT: {
      const TW_FIX32 value{static_cast<TW_INT16>(msg == MSG_GETDEFAULT ? kDefaultThreshold : threshold), 0};
      return Answer(hbTWSetOneValue(&cap, TWTY_FIX32, &value), condition);
    }
    case MSG_SET: {
      OneValueBytes given;
      if (cap.ConType != TWON_ONEVALUE || hbTWGetOneValue(&cap, given.bytes) != 0) {
        return Fail(condition, TWCC_BADVALUE);
      }
      // The helper hands over only the value's bytes, so the type is read from the container,
      // where it is the first field. Without this check the bytes of another type would be taken
      // as a fixed-point number.
      const auto* header = static_cast<const TW_UINT8*>(GlobalLock(cap.hContainer));
      if (!header) return Fail(condition, TWCC_BADVALUE);
      TW_UINT16 type = 0;
      std::memcpy(&type, header, sizeof type);
      GlobalUnlock(cap.hContainer);
      if (type != TWTY_FIX32) return Fail(condition, TWCC_BADVALUE);
      TW_FIX32 value;
      std::memcpy(&value, given.bytes, sizeof value);
      // In 1 / 65,536 of a level, rounded half up; 64 bits, as the largest value does not fit 32 rounded.
      const std::int64_t scaled = std::int64_t{value.Whole} * 65536 + value.Frac;
      // For 127.5 the sum is 8355840 + 32768 = 8388608, and the shift gives 128. 255.5 gives 256
      // and is refused below.
      const std::int64_t nearest = (scaled + 32768) >> 16;
      // The sign needs its own test: a whole part of -1 with a fraction of 65535 rounds to 0 and
      // would pass as a level.
      if (value.Whole < 0 || nearest > 255) return Fail(condition, TWCC_BADVALUE);
      threshold = static_cast<TW_UINT16>(nearest);
      *condition = TWCC_SUCCESS;
      // TWRC_CHECKSTATUS tells the application that its value was accepted but rounded, so it can
      // ask for the one in use.
      return value.Frac == 0 ? TWRC_SUCCESS : TWRC_CHECKSTATUS;
    }
    case MSG_RESET:
      threshold = kDefaultThreshold;
      return Succeed(condition);
    default:
      return Fail(condition, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 OnFileFormat(TW_ENUMERATION_HEADER& descriptor, const void* items, TW_UINT16& setupFormat,
                       TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16* condition) {
  // The setup format leads: the list is moved to it before the message is handled. A format that
  // is not in the list leaves the current index alone.
  FindEnumItem(descriptor, items, &setupFormat);
  const TW_UINT16 rc = OnEnumList(descriptor, items, cap, msg, condition);
  // Copies the selection back after every message, failed ones included. The items must be 16 bits
  // wide, as that many bytes are read.
  std::memcpy(&setupFormat, Item(descriptor, items, descriptor.CurrentIndex), sizeof setupFormat);
  return rc;
}
