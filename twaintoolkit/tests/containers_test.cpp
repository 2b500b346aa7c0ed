// Capability containers under Wine, in real movable global memory.
#include "containers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace {

// The record as an application would hand it over; frees whatever container it ends up with.
struct Capability : TW_CAPABILITY {
  // ConType starts at 0, so the container kind that the setter tests read later can only have been
  // written by the helper under test.
  Capability() : TW_CAPABILITY{0x1001, 0, nullptr} {}
  // Runs on the early return of a failed ASSERT too. The record is the single owner of its handle,
  // so a test must not free the container itself.
  ~Capability() {
    if (hContainer) GlobalFree(hContainer);
  }
  std::vector<BYTE> Bytes() const {
    const auto* p = static_cast<const BYTE*>(GlobalLock(hContainer));
    // GlobalSize may report more than was asked for, so the setter tests check a minimum size and
    // compare only the leading bytes.
    std::vector<BYTE> b(p, p + GlobalSize(hContainer));
    GlobalUnlock(hContainer);
    return b;
  }
};

// A container as an application might send it, header claims and all.
HGLOBAL Block(const std::vector<BYTE>& bytes) {
  // Movable memory yields a handle, not a pointer, hence the lock around the copy. The byte list
  // must not be empty, because a zero-size movable block has no memory to lock. The caller owns
  // the returned handle.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
  GlobalUnlock(h);
  return h;
}

TEST(SetOneValue, BuildsTheRecordForEveryItemType) {
  struct Case {
    TW_UINT16 type;
    std::size_t size;
  };
  const Case cases[] = {{TWTY_INT8, 1},   {TWTY_INT16, 2},  {TWTY_INT32, 4},   {TWTY_UINT8, 1},
                        {TWTY_UINT16, 2}, {TWTY_UINT32, 4}, {TWTY_BOOL, 2},    {TWTY_FIX32, 4},
                        {TWTY_FRAME, 16}, {TWTY_STR32, 34}, {TWTY_STR64, 66},  {TWTY_STR128, 130},
                        {TWTY_STR255, 256}};
  std::array<BYTE, 256> value;
  // Gives 1, 2, 3 and so on up to 255, with the last byte wrapping to 0. Up to the 130-byte item,
  // the byte just after the item is therefore non-zero, and copying it by mistake would show.
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(i + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(TWItemSize(c.type), c.size);
    Capability cap;
    ASSERT_EQ(hbTWSetOneValue(&cap, c.type, value.data()), 0);
    EXPECT_EQ(cap.ConType, TWON_ONEVALUE);
    const auto b = cap.Bytes();
    // The item follows a 2-byte type and has at least 4 bytes reserved: an INT8 needs 6 bytes
    // rather than 3, a STR255 needs 2 + 256 = 258.
    ASSERT_GE(b.size(), std::max<std::size_t>(6, 2 + c.size));
    EXPECT_EQ(b[0] | b[1] << 8, c.type);
    EXPECT_EQ(std::memcmp(b.data() + 2, value.data(), c.size), 0);

    // Zeroed and larger than the biggest item, so out[c.size] exists even for 256 bytes and stays
    // 0 unless the getter copies too much.
    std::array<BYTE, 260> out{};
    ASSERT_EQ(hbTWGetOneValue(&cap, out.data()), 0);
    EXPECT_EQ(std::memcmp(out.data(), value.data(), c.size), 0);
    EXPECT_EQ(out[c.size], 0) << "copied more than one item";
  }
}

TEST(SetOneValue, Uint16TwoIsTheClassicRecord) {
  Capability cap;
  const TW_UINT16 two = 2;
  ASSERT_EQ(hbTWSetOneValue(&cap, TWTY_UINT16, &two), 0);
  const auto b = cap.Bytes();
  ASSERT_GE(b.size(), 6u);
  // Stops after four bytes because a 2-byte item leaves the last two of the six unspecified here.
  EXPECT_EQ((std::vector<BYTE>(b.begin(), b.begin() + 4)), (std::vector<BYTE>{0x04, 0x00, 0x02, 0x00}));
}

TEST(SetHelpers, FailuresLeaveNoContainer) {
  const TW_UINT32 value = 7;
  const TW_UINT16 items[3] = {1, 2, 3};
  const TW_ENUMERATION_HEADER badType{13, 3, 0, 0};
  // At 256 bytes an item this comes to almost 2^40 bytes, beyond a 32-bit size. The setter has to
  // refuse before copying, since the source array passed with it holds just 6 bytes.
  const TW_ARRAY_HEADER huge{TWTY_STR255, 0xFFFFFFFFu};
  const TW_ARRAY_HEADER three{TWTY_UINT16, 3};
  const std::pair<const char*, std::function<TW_UINT16(TW_CAPABILITY*)>> cases[] = {
      {"item type 13", [&](TW_CAPABILITY* c) { return hbTWSetOneValue(c, 13, &value); }},
      {"no value", [&](TW_CAPABILITY* c) { return hbTWSetOneValue(c, TWTY_UINT32, nullptr); }},
      {"enumeration of type 13", [&](TW_CAPABILITY* c) { return hbTWSetEnumValue(c, &badType, items); }},
      {"no descriptor", [&](TW_CAPABILITY* c) { return hbTWSetEnumValue(c, nullptr, items); }},
      {"4 billion strings", [&](TW_CAPABILITY* c) { return hbTWSetArrayValue(c, &huge, items); }},
      {"items missing", [&](TW_CAPABILITY* c) { return hbTWSetArrayValue(c, &three, nullptr); }},
  };
  for (const auto& [what, call] : cases) {
    // A plain TW_CAPABILITY, because the Capability destructor would hand 0x1234 to GlobalFree if
    // a helper left it in place. The null check below shows that a failing setter clears the
    // handle as well as returning 1.
    TW_CAPABILITY cap{0x1001, 0, reinterpret_cast<TW_HANDLE>(0x1234)};  // stale value from the caller
    EXPECT_EQ(call(&cap), 1) << what;
    EXPECT_EQ(cap.hContainer, nullptr) << what;
  }
  EXPECT_EQ(hbTWSetOneValue(nullptr, TWTY_UINT32, &value), 1);
  EXPECT_EQ(hbTWSetArrayValue(nullptr, &three, items), 1);
}

TEST(Enumeration, HeaderItemsAndIndexes) {
  const TW_UINT16 items[3] = {0x0A0B, 0x0C0D, 0x0E0F};
  // Indexes are copied as given, even past the list: checking them is the caller's business.
  const TW_ENUMERATION_HEADER descriptor{TWTY_UINT16, 3, 7, 9};
  Capability cap;
  ASSERT_EQ(hbTWSetEnumValue(&cap, &descriptor, items), 0);
  EXPECT_EQ(cap.ConType, TWON_ENUMERATION);
  const auto b = cap.Bytes();
  ASSERT_GE(b.size(), 20u);
  // Packed little-endian layout: type at 0, item count at 2, current index at 6, default index at
  // 10, items from 14. Three 2-byte items end at 20.
  const std::vector<BYTE> expected{0x04, 0, 3, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 0x0B, 0x0A, 0x0D, 0x0C, 0x0F, 0x0E};
  EXPECT_EQ(std::vector<BYTE>(b.begin(), b.begin() + 20), expected);

  TW_UINT32 index = 0;
  ASSERT_EQ(hbTWGetEnumCurrentIndex(&cap, &index), 0);
  EXPECT_EQ(index, 7u);
  ASSERT_EQ(hbTWGetEnumDefaultIndex(&cap, &index), 0);
  EXPECT_EQ(index, 9u);
  for (TW_UINT32 i = 0; i < 3; ++i) {
    TW_UINT16 item = 0;
    ASSERT_EQ(hbTWGetEnumValue(&cap, &item, i), 0);
    EXPECT_EQ(item, items[i]);
  }
  // A marker value: a refused read must leave the destination as it was.
  TW_UINT16 untouched = 0x5555;
  EXPECT_EQ(hbTWGetEnumValue(&cap, &untouched, 3), 1) << "index equal to NumItems";
  EXPECT_EQ(untouched, 0x5555);
}

TEST(Array, HeaderAndItems) {
  // Frac counts 65536ths, so the second item is -1 + 0.5 = -0.5.
  const TW_FIX32 items[2] = {{300, 0}, {-1, 0x8000}};
  const TW_ARRAY_HEADER descriptor{TWTY_FIX32, 2};
  Capability cap;
  ASSERT_EQ(hbTWSetArrayValue(&cap, &descriptor, items), 0);
  EXPECT_EQ(cap.ConType, TWON_ARRAY);
  const auto b = cap.Bytes();
  ASSERT_GE(b.size(), 6u + 8u);
  EXPECT_EQ((std::vector<BYTE>(b.begin(), b.begin() + 6)), (std::vector<BYTE>{7, 0, 2, 0, 0, 0}));
  TW_FIX32 item{};
  // Index 1 rather than 0 exercises the item stride: the read starts at 6 + 1 * 4 = 10.
  ASSERT_EQ(hbTWGetArrayValue(&cap, &item, 1), 0);
  EXPECT_EQ(item.Whole, -1);
  EXPECT_EQ(item.Frac, 0x8000);
  EXPECT_EQ(hbTWGetArrayValue(&cap, &item, 2), 1);
}

TEST(GetHelpers, ReadOnlyWhatTheBlockHolds) {
  struct Case {
    const char* what;
    std::vector<BYTE> block;
    // A plain function pointer suffices because the lambdas below capture nothing.
    TW_UINT16 (*call)(const TW_CAPABILITY*, void*);
    TW_UINT16 result;
    std::size_t copied;  // bytes written into the destination on success
  };
  auto one = [](const TW_CAPABILITY* c, void* d) { return hbTWGetOneValue(c, d); };
  auto enum5 = [](const TW_CAPABILITY* c, void* d) { return hbTWGetEnumValue(c, d, 5); };
  auto array1 = [](const TW_CAPABILITY* c, void* d) { return hbTWGetArrayValue(c, d, 1); };
  auto current = [](const TW_CAPABILITY* c, void* d) { return hbTWGetEnumCurrentIndex(c, static_cast<TW_UINT32*>(d)); };
  // The enumeration claims 0x03E8 items, but its 18 bytes hold two; item 5 would occupy bytes 24
  // and 25. In the array cases item 1 occupies bytes 8 and 9, so 10 bytes are enough and 9 are
  // not.
  const Case cases[] = {
      {"INT32 one value", {2, 0, 0x11, 0x22, 0x33, 0x44}, one, 0, 4},
      {"unknown item type", {13, 0, 1, 2, 3, 4}, one, 1, 0},
      {"one value cut short", {5, 0, 1, 2}, one, 1, 0},
      {"one-byte block", {5}, one, 1, 0},
      {"enumeration claiming 1000 items", {4, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0}, enum5, 1, 0},
      {"array item 1 present", {1, 0, 2, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}, array1, 0, 2},
      {"array item 1 past the block", {1, 0, 2, 0, 0, 0, 0xAA, 0xBB, 0xCC}, array1, 1, 0},
      {"enumeration header cut at 8 bytes", {4, 0, 1, 0, 0, 0, 7, 0}, current, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capability cap;
    // The record takes ownership of the block. ConType stays 0, yet two cases expect success, so
    // the getters must not depend on it.
    cap.hContainer = Block(c.block);
    std::array<BYTE, 8> out;
    out.fill(0xEE);
    EXPECT_EQ(c.call(&cap, out.data()), c.result);
    // With copied at 0 this covers the whole buffer, so a failing getter may not write even part
    // of an item.
    for (std::size_t i = c.copied; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i;
  }
}

TEST(GetHelpers, MissingRecordOrDestination) {
  Capability cap;
  const TW_UINT32 value = 1;
  ASSERT_EQ(hbTWSetOneValue(&cap, TWTY_UINT32, &value), 0);
  TW_UINT32 out = 0;
  EXPECT_EQ(hbTWGetOneValue(nullptr, &out), 1);
  EXPECT_EQ(hbTWGetOneValue(&cap, nullptr), 1);
  EXPECT_EQ(hbTWGetEnumCurrentIndex(&cap, nullptr), 1);
  const TW_CAPABILITY empty{0x1001, TWON_ONEVALUE, nullptr};
  EXPECT_EQ(hbTWGetOneValue(&empty, &out), 1);
  EXPECT_EQ(hbTWGetArrayValue(&empty, &out, 0), 1);
  EXPECT_EQ(hbTWGetEnumDefaultIndex(&empty, &out), 1);
}

TEST(HbTwds32Dll, ExportsAnswerByOrdinal) {
  HMODULE dll = LoadLibraryA("HBTWDS32.dll");
  ASSERT_NE(dll, nullptr) << GetLastError();
  // The order matters: names[i] must be the export with ordinal 10 + i, giving 10 to 17.
  const char* names[] = {"hbTWSetOneValue",  "hbTWSetEnumValue",  "hbTWSetArrayValue",       "hbTWGetOneValue",
                         "hbTWGetEnumValue", "hbTWGetArrayValue", "hbTWGetEnumCurrentIndex", "hbTWGetEnumDefaultIndex"};
  for (WORD i = 0; i < 8; ++i) {
    FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(10 + i));
    ASSERT_NE(byOrdinal, nullptr) << names[i];
    EXPECT_EQ(byOrdinal, GetProcAddress(dll, names[i])) << names[i];
  }
  using SetOne = TW_UINT16(WINAPI*)(TW_CAPABILITY*, TW_UINT16, const void*);
  using GetOne = TW_UINT16(WINAPI*)(const TW_CAPABILITY*, void*);
  const auto set = reinterpret_cast<SetOne>(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(10))));
  // Ordinal 13 is names[3], hbTWGetOneValue. The pointer types must keep WINAPI, as a mismatched
  // calling convention would corrupt the stack in a 32-bit process.
  const auto get = reinterpret_cast<GetOne>(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(13))));
  Capability cap;
  // As 0xFFFE1DC0 it has significant bits in both halves, so a 16-bit truncation would show.
  const TW_INT32 in = -123456;
  ASSERT_EQ(set(&cap, TWTY_INT32, &in), 0);
  TW_INT32 out = 0;
  ASSERT_EQ(get(&cap, &out), 0);
  EXPECT_EQ(out, in);
  // The record's container is freed after this, at the end of the scope. That works because global
  // memory belongs to the process, not to the DLL that allocated it.
  FreeLibrary(dll);
}

}  // namespace
