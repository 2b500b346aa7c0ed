// Capability answers both sources give the same way: the pending count behind CAP_XFERCOUNT and
// an enumerated capability kept as a descriptor beside its packed item list. The containers
// are built and read with the helpers of containers.h, whichever library provides them.
#pragma once

#include "twain_types.h"

// A one value of any item type lands here; the largest item is a TWTY_STR255.
struct OneValueBytes {
  TW_UINT8 bytes[256] = {};
};

// CAP_XFERCOUNT over the source's pending count: a TWTY_INT16 one value, -1 by default; MSG_SET
// takes the low 16 bits of a one value unchecked.
TW_UINT16 OnXferCount(TW_INT16& pending, TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16* condition);

// One enumerated capability: MSG_GET the whole enumeration, MSG_GETCURRENT and MSG_GETDEFAULT a
// one value, MSG_SET an enumeration's two positions or a one value found in the list, MSG_RESET
// the default. `items` holds NumItems items of the descriptor's item type, packed.
TW_UINT16 OnEnumList(TW_ENUMERATION_HEADER& descriptor, const void* items, TW_CAPABILITY& cap, TW_UINT16 msg,
                     TW_UINT16* condition);

// Looks for `value` (an item of the descriptor's type) among the first NumItems items: the
// first equal one becomes CurrentIndex and the result is 0; none gives 1. Items compare byte for
// byte, so a 16-bit item matches the low 16 bits and a FIX32 both its whole and fraction.
int FindEnumItem(TW_ENUMERATION_HEADER& descriptor, const void* items, const void* value);

// A capability that only reports: the three get messages answer one value of `itemType`, MSG_SET
// and MSG_RESET fail with TWCC_BADPROTOCOL.
TW_UINT16 OnReadOnlyValue(TW_UINT16 itemType, const void* value, TW_CAPABILITY& cap, TW_UINT16 msg,
                          TW_UINT16* condition);

// CAP_SUPPORTEDCAPS: an array of the `count` capabilities the source answers, read only.
TW_UINT16 OnSupportedCaps(const TW_UINT16* caps, TW_UINT32 count, TW_CAPABILITY& cap, TW_UINT16 msg,
                          TW_UINT16* condition);

// A capability with one possible value, which follows from others (the bit depth of the pixel
// type, the resolution the pictures carry): answered as an enumeration of that one item; MSG_SET
// takes only that value and MSG_RESET keeps it.
TW_UINT16 OnOnlyValue(TW_UINT16 itemType, const void* value, TW_CAPABILITY& cap, TW_UINT16 msg,
                      TW_UINT16* condition);

// ICAP_THRESHOLD over `threshold` (0..255, 128 by default): a TWTY_FIX32 one value. MSG_SET
// takes 0..255; a fraction is rounded to the nearest whole level and answered with
// TWRC_CHECKSTATUS; anything outside fails with TWCC_BADVALUE.
TW_UINT16 OnThreshold(TW_UINT16& threshold, TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16* condition);
inline constexpr TW_UINT16 kDefaultThreshold = 128;

// ICAP_IMAGEFILEFORMAT over the formats a file transfer writes (`items`, 16-bit): the current
// one is the format of the file transfer setup, whichever of the two set it.
TW_UINT16 OnFileFormat(TW_ENUMERATION_HEADER& descriptor, const void* items, TW_UINT16& setupFormat,
                       TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16* condition);
