// Pool allocation with per-tag accounting, checks on every free and a failure hook.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "km_host.h"
#include "km_internal.h"

using km::detail::Fatal;

namespace {

constexpr ULONG kDefaultTag = 0x656E6F4E;  // "None" in memory
constexpr unsigned char kFreshFill = 0xA5;  // pool contents are not zeroed
constexpr unsigned char kFreedFill = 0xDD;

// What FreeBlock needs to check and undo an allocation; the type is kept for the leak report
// alone.
struct Block {
  size_t size;
  ULONG tag;
  POOL_TYPE type;
};

// One lock guards everything here. Each perTag entry and total are updated together, so total
// stays the sum over the tags.
struct PoolState {
  std::mutex lock;
  std::unordered_map<void*, Block> blocks;
  std::map<ULONG, km::PoolStats> perTag;
  km::PoolStats total;
  uint64_t failCountdown = 0;
  ULONG failTag = 0;
};

// The state is allocated once and never destroyed, so pool calls made during static destruction
// still find it.
PoolState& State() {
  static PoolState* state = new PoolState;
  return *state;
}

// The lowest byte comes first, as the tag lies in little-endian memory: 0x656E6F4E gives 4E 6F 6E
// 65, "None". Unprintable bytes show as dots.
std::string TagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

const char* TypeName(POOL_TYPE type) { return (type & 1) ? "PagedPool" : "NonPagedPool"; }

}  // namespace

// Failure injection is decided first, then the memory is obtained and filled outside the lock, and
// the block is registered last.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "ExAllocatePoolWithTag");
  if ((PoolType & 1) != 0) km::detail::RequireIrqlAtMost(APC_LEVEL, "paged pool allocation");
  PoolState& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Must-succeed requests and those with another tag do not use up the countdown. A failTag of 0
    // matches every tag.
    if (s.failCountdown > 0 && PoolType != NonPagedPoolMustSucceed && (s.failTag == 0 || s.failTag == Tag)) {
      // With a countdown of 3, two matching requests pass and the third fails. The countdown then
      // stays at 0, which disarms the hook.
      if (--s.failCountdown == 0) {
        ++s.perTag[Tag].failures;
        ++s.total.failures;
        return nullptr;
      }
    }
  }
  // malloc(0) may return null, which would look like a failure, so an empty request gets one byte.
  // The accounting still records size 0.
  void* p = malloc(NumberOfBytes == 0 ? 1 : NumberOfBytes);
  if (p == nullptr) {
    if (PoolType == NonPagedPoolMustSucceed) Fatal("must-succeed allocation of %zu bytes failed", NumberOfBytes);
    return nullptr;
  }
  memset(p, kFreshFill, NumberOfBytes == 0 ? 1 : NumberOfBytes);
  std::lock_guard<std::mutex> guard(s.lock);
  s.blocks[p] = Block{NumberOfBytes, Tag, PoolType};
  for (km::PoolStats* stats : {&s.perTag[Tag], &s.total}) {
    ++stats->liveBlocks;
    stats->liveBytes += NumberOfBytes;
    ++stats->allocations;
  }
  return p;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return ExAllocatePoolWithTag(PoolType, NumberOfBytes, kDefaultTag);
}

namespace {
// A null `tag` skips the tag comparison, which is how ExFreePool releases a block of whatever tag.
void FreeBlock(PVOID P, const ULONG* tag) {
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "ExFreePool");
  if (P == nullptr) Fatal("ExFreePool of a null pointer");
  PoolState& s = State();
  Block block;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.blocks.find(P);
    if (it == s.blocks.end()) Fatal("ExFreePool of %p: not a pool block, or freed already", P);
    block = it->second;
    if (tag != nullptr && *tag != block.tag) {
      Fatal("ExFreePoolWithTag of %p with tag '%s', allocated with '%s'", P, TagText(*tag).c_str(),
            TagText(block.tag).c_str());
    }
    // The entry must go before free(): afterwards another thread's malloc may return the same
    // address and register it, and a late erase would drop that new block.
    s.blocks.erase(it);
    for (km::PoolStats* stats : {&s.perTag[block.tag], &s.total}) {
      --stats->liveBlocks;
      stats->liveBytes -= block.size;
      ++stats->frees;
    }
  }
  memset(P, kFreedFill, block.size == 0 ? 1 : block.size);
  free(P);
}
}  // namespace

void ExFreePoolWithTag(PVOID P, ULONG Tag) { FreeBlock(P, &Tag); }
void ExFreePool(PVOID P) { FreeBlock(P, nullptr); }

namespace km {

// Tag 0 asks for the total. A tag never used gives empty statistics, and find() avoids adding an
// entry for it.
PoolStats Pool(ULONG tag) {
  PoolState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (tag == 0) return s.total;
  auto it = s.perTag.find(tag);
  return it == s.perTag.end() ? PoolStats{} : it->second;
}

// The live counts are kept, because blocks still allocated will be subtracted from them when
// freed.
void ResetPoolCounters() {
  PoolState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  for (auto& [tag, stats] : s.perTag) stats.allocations = stats.failures = stats.frees = 0;
  s.total.allocations = s.total.failures = s.total.frees = 0;
}

// Gives one line per live block, in no fixed order, and an empty string when nothing matches. Tag
// 0 reports every block.
std::string PoolLeakReport(ULONG tag) {
  PoolState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::ostringstream out;
  for (const auto& [p, block] : s.blocks) {
    if (tag != 0 && block.tag != tag) continue;
    out << "'" << TagText(block.tag) << "' " << block.size << " bytes " << TypeName(block.type) << " at " << p << "\n";
  }
  return out.str();
}

// Replaces an earlier setting: 1 fails the next matching request, 0 turns the hook off.
void FailNthAllocation(uint64_t n, ULONG tag) {
  PoolState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.failCountdown = n;
  s.failTag = tag;
}

uint64_t PendingAllocationFailure() {
  PoolState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.failCountdown;
}

}  // namespace km
