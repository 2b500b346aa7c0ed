#include "containers.h"

#include <cstring>
#include <limits>

namespace {

constexpr TW_UINT16 kOk = 0;
constexpr TW_UINT16 kFailed = 1;
constexpr std::size_t kOneValueMinimum = 6;  // ItemType + a 32-bit Item, the standard record

// A container locked for the lifetime of the object; the size is the block's real size, so
// every offset an application's header claims is checked against it.
class LockedBlock {
 public:
  explicit LockedBlock(HGLOBAL h) : h_(h), p_(h ? static_cast<BYTE*>(GlobalLock(h)) : nullptr) {
    if (p_) size_ = GlobalSize(h_);
  }
  ~LockedBlock() {
    if (p_) GlobalUnlock(h_);
  }
  LockedBlock(const LockedBlock&) = delete;
  LockedBlock& operator=(const LockedBlock&) = delete;

  BYTE* data() const { return p_; }
  // True when [offset, offset + bytes) lies inside the block.
  bool Holds(std::uint64_t offset, std::uint64_t bytes) const {
    return p_ && offset <= size_ && bytes <= size_ - offset;
  }
  TW_UINT16 U16(std::size_t at) const {
    TW_UINT16 v;
    std::memcpy(&v, p_ + at, sizeof v);
    return v;
  }
  TW_UINT32 U32(std::size_t at) const {
    TW_UINT32 v;
    std::memcpy(&v, p_ + at, sizeof v);
    return v;
  }

 private:
  HGLOBAL h_;
  BYTE* p_;
  std::size_t size_ = 0;
};

// Allocates a movable block of `bytes`, stores it in the record and fills it through `fill`.
// Any failure leaves the record without a container.
template <typename Fill>
TW_UINT16 BuildContainer(TW_CAPABILITY* cap, TW_UINT16 conType, std::uint64_t bytes, Fill fill) {
  cap->hContainer = nullptr;
  if (bytes > std::numeric_limits<DWORD>::max() / 2) return kFailed;  // larger than any real list
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<SIZE_T>(bytes));
  if (!h) return kFailed;
  auto* p = static_cast<BYTE*>(GlobalLock(h));
  if (!p) {
    GlobalFree(h);
    return kFailed;
  }
  fill(p);
  GlobalUnlock(h);
  cap->hContainer = h;
  cap->ConType = conType;
  return kOk;
}

// Builds an enumeration or array container from a descriptor (the container's header: both
// begin with ItemType and NumItems) and the packed items.
TW_UINT16 SetList(TW_CAPABILITY* cap, TW_UINT16 conType, const void* descriptor, std::size_t headerBytes,
                  const void* items) {
  if (!cap) return kFailed;
  cap->hContainer = nullptr;
  if (!descriptor) return kFailed;
  TW_ARRAY_HEADER head;
  std::memcpy(&head, descriptor, sizeof head);
  const std::uint64_t itemBytes = std::uint64_t{TWItemSize(head.ItemType)} * head.NumItems;
  if (TWItemSize(head.ItemType) == 0 || (itemBytes > 0 && !items)) return kFailed;
  // One spare byte after the items, as the containers have always been allocated.
  return BuildContainer(cap, conType, headerBytes + itemBytes + 1, [&](BYTE* p) {
    std::memcpy(p, descriptor, headerBytes);
    if (itemBytes > 0) std::memcpy(p + headerBytes, items, static_cast<std::size_t>(itemBytes));
  });
}

// Copies item `index` of a list container whose items start at `itemsAt`.
TW_UINT16 GetListItem(const TW_CAPABILITY* cap, void* value, TW_UINT32 index, std::size_t itemsAt) {
  if (!cap || !value) return kFailed;
  const LockedBlock block(cap->hContainer);
  if (!block.Holds(0, itemsAt)) return kFailed;
  const TW_UINT32 size = TWItemSize(block.U16(0));
  const std::uint64_t at = itemsAt + std::uint64_t{index} * size;
  if (size == 0 || index >= block.U32(2) || !block.Holds(at, size)) return kFailed;
  std::memcpy(value, block.data() + at, size);
  return kOk;
}

TW_UINT16 GetEnumIndex(const TW_CAPABILITY* cap, TW_UINT32* index, std::size_t at) {
  if (!cap || !index) return kFailed;
  const LockedBlock block(cap->hContainer);
  if (!block.Holds(at, sizeof(TW_UINT32))) return kFailed;
  *index = block.U32(at);
  return kOk;
}

}  // namespace

extern "C" TW_UINT16 WINAPI hbTWSetOneValue(TW_CAPABILITY* cap, TW_UINT16 itemType, const void* value) {
  if (!cap) return kFailed;
  cap->hContainer = nullptr;
  const TW_UINT32 size = TWItemSize(itemType);
  if (size == 0 || !value) return kFailed;
  const std::size_t bytes = sizeof(TW_UINT16) + size;
  return BuildContainer(cap, TWON_ONEVALUE, bytes < kOneValueMinimum ? kOneValueMinimum : bytes,
                        [&](BYTE* p) {
                          std::memcpy(p, &itemType, sizeof itemType);
                          std::memcpy(p + sizeof itemType, value, size);
                        });
}

extern "C" TW_UINT16 WINAPI hbTWSetEnumValue(TW_CAPABILITY* cap, const TW_ENUMERATION_HEADER* descriptor,
                                             const void* items) {
  return SetList(cap, TWON_ENUMERATION, descriptor, sizeof(TW_ENUMERATION_HEADER), items);
}

extern "C" TW_UINT16 WINAPI hbTWSetArrayValue(TW_CAPABILITY* cap, const TW_ARRAY_HEADER* descriptor,
                                              const void* items) {
  return SetList(cap, TWON_ARRAY, descriptor, sizeof(TW_ARRAY_HEADER), items);
}

extern "C" TW_UINT16 WINAPI hbTWGetOneValue(const TW_CAPABILITY* cap, void* value) {
  if (!cap || !value) return kFailed;
  const LockedBlock block(cap->hContainer);
  if (!block.Holds(0, sizeof(TW_UINT16))) return kFailed;
  const TW_UINT32 size = TWItemSize(block.U16(0));
  if (size == 0 || !block.Holds(sizeof(TW_UINT16), size)) return kFailed;
  std::memcpy(value, block.data() + sizeof(TW_UINT16), size);
  return kOk;
}

extern "C" TW_UINT16 WINAPI hbTWGetEnumValue(const TW_CAPABILITY* cap, void* value, TW_UINT32 index) {
  return GetListItem(cap, value, index, sizeof(TW_ENUMERATION_HEADER));
}

extern "C" TW_UINT16 WINAPI hbTWGetArrayValue(const TW_CAPABILITY* cap, void* value, TW_UINT32 index) {
  return GetListItem(cap, value, index, sizeof(TW_ARRAY_HEADER));
}

extern "C" TW_UINT16 WINAPI hbTWGetEnumCurrentIndex(const TW_CAPABILITY* cap, TW_UINT32* index) {
  return GetEnumIndex(cap, index, offsetof(TW_ENUMERATION_HEADER, CurrentIndex));
}

extern "C" TW_UINT16 WINAPI hbTWGetEnumDefaultIndex(const TW_CAPABILITY* cap, TW_UINT32* index) {
  return GetEnumIndex(cap, index, offsetof(TW_ENUMERATION_HEADER, DefaultIndex));
}
