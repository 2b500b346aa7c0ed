// Capability negotiation as an application sees it: containers out and in.
#include <algorithm>
#include <cstring>
#include <vector>

#include "containers.h"
#include "source_fixture.h"

namespace {

// Gives the tests an open source in state 4 and helpers that build containers as an application
// would. The usual path is to build a container, send it with Ask, then compare the codes, the
// condition and the bytes that come back.
class CapabilityTest : public SourceTest {
 protected:
  void SetUp() override {
    SourceTest::SetUp();
    // Negotiation belongs to state 4: the state table further down expects a sequence error for
    // sets and resets in later states.
    Enter(kState4);
  }
  void TearDown() override {
    for (HGLOBAL h : owned_) GlobalFree(h);
    SourceTest::TearDown();
  }

  // Sends one triplet; the answer's container is the application's, freed at the end.
  TW_UINT16 Ask(TW_UINT16 msg, TW_CAPABILITY& cap) {
    const TW_UINT16 rc = Control(DAT_CAPABILITY, msg, &cap);
    if (cap.hContainer) owned_.push_back(cap.hContainer);
    return rc;
  }

  // The value is passed by address, so it must point to at least as many bytes as the item type
  // needs.
  TW_CAPABILITY OneValue(TW_UINT16 id, TW_UINT16 type, const void* value) {
    TW_CAPABILITY cap{id, 0, nullptr};
    EXPECT_EQ(hbTWSetOneValue(&cap, type, value), 0);
    owned_.push_back(cap.hContainer);
    return cap;
  }

  // The items are fixed at 0 and 1, but the positions are the caller's, so a test can send one
  // outside the list, such as 2.
  TW_CAPABILITY Enumeration(TW_UINT16 id, TW_UINT32 current, TW_UINT32 fallback) {
    const TW_ENUMERATION_HEADER header{TWTY_UINT16, 2, current, fallback};
    const TW_UINT16 items[2] = {0, 1};
    TW_CAPABILITY cap{id, 0, nullptr};
    EXPECT_EQ(hbTWSetEnumValue(&cap, &header, items), 0);
    owned_.push_back(cap.hContainer);
    return cap;
  }

  // The bytes of the container an answer carries.
  std::vector<unsigned char> Bytes(const TW_CAPABILITY& cap) {
    std::vector<unsigned char> bytes;
    if (!cap.hContainer) return bytes;
    const auto* p = static_cast<const unsigned char*>(GlobalLock(cap.hContainer));
    // GlobalSize may report more than was asked for, so the result can have extra bytes after the
    // container's content.
    bytes.assign(p, p + GlobalSize(cap.hContainer));
    GlobalUnlock(cap.hContainer);
    return bytes;
  }

  // The answer's container type and the bytes its container begins with.
  void ExpectAnswer(const TW_CAPABILITY& cap, TW_UINT16 conType, const std::vector<unsigned char>& content) {
    EXPECT_EQ(cap.ConType, conType);
    auto bytes = Bytes(cap);
    // Must come before the resize, which would otherwise fill a short answer with zeros and could
    // make it look right.
    ASSERT_GE(bytes.size(), content.size());
    bytes.resize(content.size());
    EXPECT_EQ(bytes, content);
  }

  // Goes through MSG_GETCURRENT instead of reading the source's fields, so the tests see the value
  // an application would get.
  TW_UINT32 Current(TW_UINT16 id) {
    TW_CAPABILITY cap{id, 0, nullptr};
    EXPECT_EQ(Ask(MSG_GETCURRENT, cap), TWRC_SUCCESS);
    EXPECT_EQ(cap.ConType, TWON_ONEVALUE);
    TW_UINT32 value = 0;
    EXPECT_EQ(hbTWGetOneValue(&cap, &value), 0);
    return value;
  }

  std::vector<HGLOBAL> owned_;
};

// A fresh source must answer with its full lists and starting positions, not only with the current
// value.
TEST_F(CapabilityTest, EnumerationsCarryTheWholeListWithTheirPositions) {
  struct Case {
    TW_UINT16 cap;
    std::vector<unsigned char> content;  // header and items
  };
  // The bytes are little-endian and unpadded: a 2-byte item type, then 4 bytes each for count,
  // current and default position, then 2 bytes an item. Pixel type thus has 3 items, both
  // positions at 2 and the items 0, 1 and 2, in 14 + 6 = 20 bytes.
  const Case cases[] = {
      {ICAP_PIXELTYPE, {4, 0, 3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 2, 0}},
      {ICAP_COMPRESSION, {4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {ICAP_UNITS, {4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {ICAP_XFERMECH, {4, 0, 3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 2, 0}},
      {ICAP_PIXELFLAVOR, {4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {ICAP_PLANARCHUNKY, {4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {ICAP_IMAGEFILEFORMAT, {4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    TW_CAPABILITY cap{c.cap, 0, nullptr};
    ASSERT_EQ(Ask(MSG_GET, cap), TWRC_SUCCESS);
    ExpectAnswer(cap, TWON_ENUMERATION, c.content);
  }
}

// A one value moves the current position and leaves the default alone, so a reset still finds
// colour. A value missing from the list is refused and the earlier choice stays.
TEST_F(CapabilityTest, PixelTypeSetByOneValueAndReset) {
  const TW_UINT16 gray = TWPT_GRAY, palette = TWPT_PALETTE;
  TW_CAPABILITY set = OneValue(ICAP_PIXELTYPE, TWTY_UINT16, &gray);
  ASSERT_EQ(Ask(MSG_SET, set), TWRC_SUCCESS);
  EXPECT_EQ(Current(ICAP_PIXELTYPE), TWPT_GRAY);
  TW_CAPABILITY bad = OneValue(ICAP_PIXELTYPE, TWTY_UINT16, &palette);
  EXPECT_EQ(Ask(MSG_SET, bad), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADVALUE);
  EXPECT_EQ(Current(ICAP_PIXELTYPE), TWPT_GRAY);
  TW_CAPABILITY defaultValue{ICAP_PIXELTYPE, 0, nullptr};
  ASSERT_EQ(Ask(MSG_GETDEFAULT, defaultValue), TWRC_SUCCESS);
  // Type 4, then the value 2, which is TWPT_RGB, although grey is current here; the 2-byte item
  // takes 4 bytes.
  EXPECT_EQ((Bytes(defaultValue) == std::vector<unsigned char>{4, 0, 2, 0, 0, 0}), true);
  TW_CAPABILITY reset{ICAP_PIXELTYPE, 0, nullptr};
  ASSERT_EQ(Ask(MSG_RESET, reset), TWRC_SUCCESS);
  // A reset answers with its return code alone and hands out no container.
  EXPECT_EQ(reset.hContainer, nullptr);
  EXPECT_EQ(Current(ICAP_PIXELTYPE), TWPT_RGB);
}

// The capability and the file transfer setup are two views of one format: each follows the
// other, and TIFF comes back with a reset.
TEST_F(CapabilityTest, FileFormatIsTheFileTransferSetupsFormat) {
  EXPECT_EQ(Current(ICAP_IMAGEFILEFORMAT), TWFF_TIFF);
  // The list holds TIFF and BMP, so 4 stands for a format the source does not offer.
  const TW_UINT16 bmp = TWFF_BMP, jfif = 4;
  TW_CAPABILITY set = OneValue(ICAP_IMAGEFILEFORMAT, TWTY_UINT16, &bmp);
  ASSERT_EQ(Ask(MSG_SET, set), TWRC_SUCCESS);
  EXPECT_EQ(Current(ICAP_IMAGEFILEFORMAT), TWFF_BMP);
  TW_SETUPFILEXFER setup{};
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_GET, &setup), TWRC_SUCCESS);
  EXPECT_EQ(setup.Format, TWFF_BMP) << "the default name does not bring TIFF back";
  TW_CAPABILITY bad = OneValue(ICAP_IMAGEFILEFORMAT, TWTY_UINT16, &jfif);
  EXPECT_EQ(Ask(MSG_SET, bad), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADVALUE);
  TW_CAPABILITY reset{ICAP_IMAGEFILEFORMAT, 0, nullptr};
  ASSERT_EQ(Ask(MSG_RESET, reset), TWRC_SUCCESS);
  EXPECT_EQ(Current(ICAP_IMAGEFILEFORMAT), TWFF_TIFF);
  // Looks at the stored setup itself, to show that the reset reached it and not just the
  // capability.
  EXPECT_EQ(Pictora().core.FileXferSetup.Format, TWFF_TIFF);
  // Reuses the structure filled by MSG_GET above, so the file name sent back is the source's own
  // and just the format differs.
  setup.Format = TWFF_BMP;
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
  EXPECT_EQ(Current(ICAP_IMAGEFILEFORMAT), TWFF_BMP);
}

// Unlike a one value, an enumeration also moves the default position.
TEST_F(CapabilityTest, EnumerationSetTakesBothPositionsWhenInRange) {
  TW_CAPABILITY set = Enumeration(ICAP_PIXELFLAVOR, 1, 1);
  ASSERT_EQ(Ask(MSG_SET, set), TWRC_SUCCESS);
  EXPECT_EQ(Current(ICAP_PIXELFLAVOR), TWPF_VANILLA);
  // Current position 0 would be valid, but default position 2 is outside two items. Both have to
  // be checked before either is stored, or the flavour would change to chocolate here.
  TW_CAPABILITY beyond = Enumeration(ICAP_PIXELFLAVOR, 0, 2);
  EXPECT_EQ(Ask(MSG_SET, beyond), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADVALUE);
  EXPECT_EQ(Current(ICAP_PIXELFLAVOR), TWPF_VANILLA) << "a refused set changes neither position";
  TW_CAPABILITY reset{ICAP_PIXELFLAVOR, 0, nullptr};
  ASSERT_EQ(Ask(MSG_RESET, reset), TWRC_SUCCESS);
  EXPECT_EQ(Current(ICAP_PIXELFLAVOR), TWPF_VANILLA) << "the default moved too";
}

// Two kinds of bad input are covered: a container type that cannot set an enumeration, and a
// missing container for types that otherwise can.
TEST_F(CapabilityTest, SetRefusesWhatItCannotRead) {
  // An array of one TWTY_UINT16 item 1, as an application builds it.
  TW_CAPABILITY array{ICAP_PIXELFLAVOR, TWON_ARRAY, GlobalAlloc(GHND, 8)};
  ASSERT_NE(array.hContainer, nullptr);
  owned_.push_back(array.hContainer);
  // Item type 4 in two bytes, a count of 1 in four, then the item 1 in two: 8 bytes in all. The
  // item itself is a valid flavour, so the refusal comes from the container being an array.
  const unsigned char content[8] = {4, 0, 1, 0, 0, 0, 1, 0};
  std::memcpy(GlobalLock(array.hContainer), content, sizeof content);
  GlobalUnlock(array.hContainer);
  TW_CAPABILITY empty{ICAP_PIXELFLAVOR, TWON_ONEVALUE, nullptr};
  TW_CAPABILITY emptyEnum{ICAP_PIXELFLAVOR, TWON_ENUMERATION, nullptr};
  TW_CAPABILITY emptyCount{CAP_XFERCOUNT, TWON_ONEVALUE, nullptr};
  for (TW_CAPABILITY* cap : {&array, &empty, &emptyEnum, &emptyCount}) {
    EXPECT_EQ(Ask(MSG_SET, *cap), TWRC_FAILURE);
    EXPECT_EQ(Condition(), TWCC_BADVALUE);
  }
  // The refused sets must leave no trace: the flavour is still the starting one and the count
  // still unannounced.
  EXPECT_EQ(Current(ICAP_PIXELFLAVOR), TWPF_CHOCOLATE);
  EXPECT_EQ(Pictora().core.PendingXfers, -1);
}

// TWPC_PLANAR is in the list, so the refusal is not about the value. It comes from the capability
// not being settable, which is why the condition is TWCC_BADCAP and a reset fails too.
TEST_F(CapabilityTest, PlanarChunkyIsReadOnly) {
  const TW_UINT16 planar = TWPC_PLANAR;
  TW_CAPABILITY set = OneValue(ICAP_PLANARCHUNKY, TWTY_UINT16, &planar);
  EXPECT_EQ(Ask(MSG_SET, set), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADCAP);
  TW_CAPABILITY reset{ICAP_PLANARCHUNKY, 0, nullptr};
  EXPECT_EQ(Ask(MSG_RESET, reset), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADCAP);
  EXPECT_EQ(Current(ICAP_PLANARCHUNKY), TWPC_CHUNKY);
}

// CAP_XFERCOUNT has no storage of its own: a set must show up in DAT_PENDINGXFERS, and a reset
// must put -1 back in the core.
TEST_F(CapabilityTest, XferCountIsThePendingCount) {
  // The count takes a one value; an enumeration is refused even though its positions are in range.
  TW_CAPABILITY byEnum = Enumeration(CAP_XFERCOUNT, 0, 0);
  EXPECT_EQ(Ask(MSG_SET, byEnum), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADVALUE);
  const TW_INT16 three = 3;
  TW_CAPABILITY set = OneValue(CAP_XFERCOUNT, TWTY_INT16, &three);
  ASSERT_EQ(Ask(MSG_SET, set), TWRC_SUCCESS);
  TW_PENDINGXFERS pending{};
  ASSERT_EQ(Control(DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_SUCCESS);
  EXPECT_EQ(pending.Count, 3);
  TW_CAPABILITY get{CAP_XFERCOUNT, 0, nullptr};
  ASSERT_EQ(Ask(MSG_GET, get), TWRC_SUCCESS);
  // The item type is 1, TWTY_INT16, followed by the count 3.
  EXPECT_EQ((Bytes(get) == std::vector<unsigned char>{1, 0, 3, 0, 0, 0}), true);
  TW_CAPABILITY fallback{CAP_XFERCOUNT, 0, nullptr};
  ASSERT_EQ(Ask(MSG_GETDEFAULT, fallback), TWRC_SUCCESS);
  // The default is -1, stored as 0xFFFF in 16 bits, and the count of 3 set above does not alter
  // it.
  EXPECT_EQ((Bytes(fallback) == std::vector<unsigned char>{1, 0, 0xFF, 0xFF, 0, 0}), true);
  TW_CAPABILITY reset{CAP_XFERCOUNT, 0, nullptr};
  ASSERT_EQ(Ask(MSG_RESET, reset), TWRC_SUCCESS);
  EXPECT_EQ(Pictora().core.PendingXfers, -1);
  // A wider item keeps its low 16 bits.
  const TW_UINT32 wide = 0x00050002;
  TW_CAPABILITY widened = OneValue(CAP_XFERCOUNT, TWTY_UINT32, &wide);
  ASSERT_EQ(Ask(MSG_SET, widened), TWRC_SUCCESS);
  EXPECT_EQ(Pictora().core.PendingXfers, 2);
  // The largest item an application can send is read without overrunning.
  char text[256];
  // All 256 bytes are filled, so there is no terminator to stop at. The letter is 0x61, and the
  // first two bytes read as a 16-bit number give the 0x6161 expected below.
  std::memset(text, 'a', sizeof text);
  TW_CAPABILITY string = OneValue(CAP_XFERCOUNT, TWTY_STR255, text);
  ASSERT_EQ(Ask(MSG_SET, string), TWRC_SUCCESS);
  EXPECT_EQ(Pictora().core.PendingXfers, 0x6161);
}

TEST_F(CapabilityTest, MessagesStatesAndUnknownCapabilities) {
  struct Case {
    TW_INT32 state;
    TW_UINT16 cap;
    TW_UINT16 msg;
    TW_UINT16 rc;
    TW_UINT16 condition;
  };
  // Gets succeed from state 4 to 7, while sets and resets outside state 4 are sequence errors. The
  // sets carry no container and still expect TWCC_SEQERROR, so the state has to be checked before
  // the container.
  const Case cases[] = {
      {kState5, ICAP_PIXELTYPE, MSG_GET, TWRC_SUCCESS, TWCC_SUCCESS},
      {kState7, CAP_XFERCOUNT, MSG_GETCURRENT, TWRC_SUCCESS, TWCC_SUCCESS},
      {kState5, ICAP_PIXELTYPE, MSG_SET, TWRC_FAILURE, TWCC_SEQERROR},
      {kState6, CAP_XFERCOUNT, MSG_RESET, TWRC_FAILURE, TWCC_SEQERROR},
      {kState4, ICAP_PIXELTYPE, MSG_QUERYSUPPORT, TWRC_FAILURE, TWCC_BADPROTOCOL},
      {kState4, CAP_XFERCOUNT, MSG_GETFIRST, TWRC_FAILURE, TWCC_BADPROTOCOL},
      {kState4, CAP_XFERCOUNT, MSG_GETNEXT, TWRC_FAILURE, TWCC_BADPROTOCOL},
      {kState4, ICAP_ORIENTATION, MSG_GET, TWRC_FAILURE, TWCC_BADCAP},
      {kState4, CAP_FEEDERENABLED, MSG_RESET, TWRC_FAILURE, TWCC_BADCAP},
      {kState5, ICAP_XRESOLUTION, MSG_GET, TWRC_SUCCESS, TWCC_SUCCESS},
      {kState5, ICAP_THRESHOLD, MSG_SET, TWRC_FAILURE, TWCC_SEQERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << " cap 0x" << std::hex << c.cap << " msg " << c.msg);
    // The state is written directly, so a row can start in state 6 or 7 without a real
    // acquisition.
    Pictora().core.SourceState = c.state;
    TW_CAPABILITY cap{c.cap, 0, nullptr};
    EXPECT_EQ(Ask(c.msg, cap), c.rc);
    EXPECT_EQ(Condition(), c.condition);
    // The successful rows are all gets, so a container must come back exactly when the call
    // succeeds.
    EXPECT_EQ(cap.hContainer != nullptr, c.rc == TWRC_SUCCESS);
  }
}

// What each capability answers, in order on one source: the answer's return and condition
// codes, its container and the bytes it begins with (item type, then the value or header).
using ByteList = std::vector<unsigned char>;
// The two set fields matter only in MSG_SET rows; conType and content are compared only for gets.
struct CapCase {
  TW_UINT16 cap;
  TW_UINT16 msg;
  TW_UINT16 setType;  // MSG_SET: a one value of this item type ...
  ByteList setValue;  // ... holding these bytes
  TW_UINT16 rc;
  TW_UINT16 condition;
  TW_UINT16 conType;  // of the answer; 0 for none
  ByteList content;   // the answer's first bytes
};

// Short names keep a table row on one line. CHECK is for a value that was accepted but changed, as
// when a threshold is rounded.
constexpr TW_UINT16 S = TWRC_SUCCESS, F = TWRC_FAILURE, CHECK = TWRC_CHECKSTATUS;
constexpr TW_UINT16 ONE = TWON_ONEVALUE, ENUM = TWON_ENUMERATION, ARRAY = TWON_ARRAY;
constexpr TW_UINT16 FIX = TWTY_FIX32, U16 = TWTY_UINT16;

// The rows share one source, so a set affects the rows after it: the bit depth answers 24, then 8,
// then 1 as the pixel type changes. Moving or removing a row can break later ones.
TEST_F(CapabilityTest, WhatEachCapabilityAnswers) {
  // A FIX32 is a signed 16-bit whole part followed by a fraction in 65536ths. The height's
  // fraction 0xEB85 is 60293, and 60293 / 65536 is 0.92, giving 5.92. A fraction of 0x8000 is one
  // half: 100.5 is refused as a resolution but rounded to 101 as a threshold. The threshold rows
  // also try 256, -1 and values just below 32768, where rounding up would leave the signed 16-bit
  // range.
  const CapCase cases[] = {
      {CAP_SUPPORTEDCAPS, MSG_GET, 0, {}, S, TWCC_SUCCESS, ARRAY, {4, 0, 16, 0, 0, 0, 1, 0, 5, 0x10, 0x0E, 0x10}},
      {CAP_SUPPORTEDCAPS, MSG_SET, U16, {1, 0}, F, TWCC_BADPROTOCOL, 0, {}},
      {CAP_UICONTROLLABLE, MSG_GETCURRENT, 0, {}, S, TWCC_SUCCESS, ONE, {6, 0, 1, 0}},
      {CAP_UICONTROLLABLE, MSG_SET, TWTY_BOOL, {0, 0}, F, TWCC_BADPROTOCOL, 0, {}},
      {CAP_UICONTROLLABLE, MSG_RESET, 0, {}, F, TWCC_BADPROTOCOL, 0, {}},
      // The camera's largest picture, 800 x 592, at 100 dots per inch: 8.00 x 5.92 inches.
      {ICAP_PHYSICALWIDTH, MSG_GET, 0, {}, S, TWCC_SUCCESS, ONE, {7, 0, 8, 0, 0, 0}},
      {ICAP_PHYSICALHEIGHT, MSG_GETDEFAULT, 0, {}, S, TWCC_SUCCESS, ONE, {7, 0, 5, 0, 0x85, 0xEB}},
      {ICAP_PHYSICALHEIGHT, MSG_SET, FIX, {5, 0, 0, 0}, F, TWCC_BADPROTOCOL, 0, {}},
      // Resolutions and the physical size are in inches: centimetres are refused, not ignored.
      {ICAP_UNITS, MSG_SET, U16, {TWUN_CENTIMETERS, 0}, F, TWCC_BADVALUE, 0, {}},
      {ICAP_UNITS, MSG_GETCURRENT, 0, {}, S, TWCC_SUCCESS, ONE, {4, 0, TWUN_INCHES, 0}},
      {ICAP_UNITS, MSG_SET, U16, {TWUN_INCHES, 0}, S, TWCC_SUCCESS, 0, {}},
      // Every picture carries 100 dots per inch; nothing else can be had.
      {ICAP_XRESOLUTION, MSG_GET, 0, {}, S, TWCC_SUCCESS, ENUM, {7, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0}},
      {ICAP_YRESOLUTION, MSG_GETCURRENT, 0, {}, S, TWCC_SUCCESS, ONE, {7, 0, 100, 0, 0, 0}},
      {ICAP_XRESOLUTION, MSG_SET, FIX, {100, 0, 0, 0}, S, TWCC_SUCCESS, 0, {}},
      {ICAP_XRESOLUTION, MSG_SET, FIX, {0x2C, 1, 0, 0}, F, TWCC_BADVALUE, 0, {}},
      {ICAP_YRESOLUTION, MSG_SET, FIX, {100, 0, 0, 0x80}, F, TWCC_BADVALUE, 0, {}},
      {ICAP_YRESOLUTION, MSG_RESET, 0, {}, S, TWCC_SUCCESS, 0, {}},
      {ICAP_XRESOLUTION, MSG_GETDEFAULT, 0, {}, S, TWCC_SUCCESS, ONE, {7, 0, 100, 0, 0, 0}},
      // The bit depth is the pixel type's.
      {ICAP_BITDEPTH, MSG_GET, 0, {}, S, TWCC_SUCCESS, ENUM, {4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 0}},
      {ICAP_BITDEPTH, MSG_SET, U16, {8, 0}, F, TWCC_BADVALUE, 0, {}},
      {ICAP_PIXELTYPE, MSG_SET, U16, {TWPT_GRAY, 0}, S, TWCC_SUCCESS, 0, {}},
      {ICAP_BITDEPTH, MSG_GETCURRENT, 0, {}, S, TWCC_SUCCESS, ONE, {4, 0, 8, 0}},
      {ICAP_BITDEPTH, MSG_SET, U16, {8, 0}, S, TWCC_SUCCESS, 0, {}},
      {ICAP_PIXELTYPE, MSG_SET, U16, {TWPT_BW, 0}, S, TWCC_SUCCESS, 0, {}},
      {ICAP_BITDEPTH, MSG_GETDEFAULT, 0, {}, S, TWCC_SUCCESS, ONE, {4, 0, 1, 0}},
      {ICAP_BITDEPTH, MSG_SET, U16, {8, 0}, F, TWCC_BADVALUE, 0, {}},
      {ICAP_BITDEPTH, MSG_RESET, 0, {}, S, TWCC_SUCCESS, 0, {}},
      // The black and white threshold: whole levels 0..255, a fraction rounded and said so.
      {ICAP_THRESHOLD, MSG_GET, 0, {}, S, TWCC_SUCCESS, ONE, {7, 0, 128, 0, 0, 0}},
      {ICAP_THRESHOLD, MSG_SET, FIX, {200, 0, 0, 0}, S, TWCC_SUCCESS, 0, {}},
      {ICAP_THRESHOLD, MSG_GETCURRENT, 0, {}, S, TWCC_SUCCESS, ONE, {7, 0, 200, 0, 0, 0}},
      {ICAP_THRESHOLD, MSG_SET, FIX, {100, 0, 0, 0x80}, CHECK, TWCC_SUCCESS, 0, {}},
      {ICAP_THRESHOLD, MSG_GETCURRENT, 0, {}, S, TWCC_SUCCESS, ONE, {7, 0, 101, 0, 0, 0}},
      {ICAP_THRESHOLD, MSG_SET, FIX, {0, 1, 0, 0}, F, TWCC_BADVALUE, 0, {}},
      {ICAP_THRESHOLD, MSG_SET, FIX, {0xFF, 0xFF, 0, 0}, F, TWCC_BADVALUE, 0, {}},
      {ICAP_THRESHOLD, MSG_SET, FIX, {0xFF, 0x7F, 0x00, 0x80}, F, TWCC_BADVALUE, 0, {}},
      {ICAP_THRESHOLD, MSG_SET, FIX, {0xFF, 0x7F, 0xFF, 0xFF}, F, TWCC_BADVALUE, 0, {}},
      {ICAP_THRESHOLD, MSG_SET, U16, {50, 0}, F, TWCC_BADVALUE, 0, {}},
      {ICAP_THRESHOLD, MSG_GETDEFAULT, 0, {}, S, TWCC_SUCCESS, ONE, {7, 0, 128, 0, 0, 0}},
      {ICAP_THRESHOLD, MSG_GETCURRENT, 0, {}, S, TWCC_SUCCESS, ONE, {7, 0, 101, 0, 0, 0}},
      {ICAP_THRESHOLD, MSG_RESET, 0, {}, S, TWCC_SUCCESS, 0, {}},
      {ICAP_THRESHOLD, MSG_GETCURRENT, 0, {}, S, TWCC_SUCCESS, ONE, {7, 0, 128, 0, 0, 0}},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "cap 0x" << std::hex << c.cap << " msg " << c.msg);
    TW_CAPABILITY cap{c.cap, 0, nullptr};
    if (c.msg == MSG_SET) cap = OneValue(c.cap, c.setType, c.setValue.data());
    // Noted before the call, because Ask lets the source write to the same structure. It is null
    // for a get, so the later comparison also proves that a container came back.
    const HGLOBAL given = cap.hContainer;
    EXPECT_EQ(Ask(c.msg, cap), c.rc);
    EXPECT_EQ(Condition(), c.condition);
    // Sets and resets are judged by their codes alone; after a set the structure may still hold
    // the container the test built.
    if (c.msg == MSG_SET || c.msg == MSG_RESET) continue;
    EXPECT_NE(cap.hContainer, given);
    ExpectAnswer(cap, c.conType, c.content);
  }
}

// Every capability the source lists answers all three get messages, and none is listed twice.
TEST_F(CapabilityTest, EverySupportedCapabilityAnswers) {
  TW_CAPABILITY supported{CAP_SUPPORTEDCAPS, 0, nullptr};
  ASSERT_EQ(Ask(MSG_GET, supported), TWRC_SUCCESS);
  ASSERT_EQ(supported.ConType, TWON_ARRAY);
  const ByteList bytes = Bytes(supported);
  ASSERT_GE(bytes.size(), 6u);
  // The count follows the 2-byte item type. Its low 16 bits are enough here: 16 capabilities need
  // 6 + 2 * 16 = 38 bytes.
  const TW_UINT32 count = bytes[2] | bytes[3] << 8;
  // Stops the test before the loop below could read past the end of a short container.
  ASSERT_GE(bytes.size(), 6u + 2 * count);
  std::vector<TW_UINT16> caps;
  for (TW_UINT32 i = 0; i < count; ++i) caps.push_back(static_cast<TW_UINT16>(bytes[6 + 2 * i] | bytes[7 + 2 * i] << 8));
  for (const TW_UINT16 listed : caps) {
    EXPECT_EQ(std::count(caps.begin(), caps.end(), listed), 1) << std::hex << listed;
    for (const TW_UINT16 msg : {MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT}) {
      TW_CAPABILITY cap{listed, 0, nullptr};
      EXPECT_EQ(Ask(msg, cap), TWRC_SUCCESS) << "cap 0x" << std::hex << listed << " msg " << msg;
    }
  }
  // The loop above checks only what is listed, so a capability dropped from the list would pass it
  // unnoticed; these must be there by name.
  for (const TW_UINT16 required : {CAP_XFERCOUNT, ICAP_XRESOLUTION, ICAP_YRESOLUTION, ICAP_BITDEPTH,
                                   CAP_UICONTROLLABLE, ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT, ICAP_IMAGEFILEFORMAT}) {
    EXPECT_NE(std::find(caps.begin(), caps.end(), required), caps.end()) << std::hex << required;
  }
}

// Closing ends the session but keeps what was negotiated: CloseDS leaves the capabilities alone,
// and the source lives as long as the process. Black and white is used because it differs from the
// starting value, colour.
TEST_F(CapabilityTest, PositionsSurviveClosing) {
  const TW_UINT16 bw = TWPT_BW;
  TW_CAPABILITY set = OneValue(ICAP_PIXELTYPE, TWTY_UINT16, &bw);
  ASSERT_EQ(Ask(MSG_SET, set), TWRC_SUCCESS);
  ASSERT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_SUCCESS);
  Open();
  EXPECT_EQ(Current(ICAP_PIXELTYPE), TWPT_BW);
}

// 0x10007 is 7 in its low 16 bits. The value 7 stands at positions 1 and 2, and the first one
// wins.
TEST(FindEnumValue, FirstMatchOfTheLowSixteenBits) {
  TW_ENUMERATION_HEADER d{TWTY_UINT16, 3, 0, 0};
  const TW_UINT16 values[4] = {5, 7, 7, 9};
  EXPECT_EQ(FindEnumValue(d, values, 0x10007), 0);
  EXPECT_EQ(d.CurrentIndex, 1u);
  // The 9 stands at position 3, outside the three counted items, so it is not found. The miss
  // leaves CurrentIndex at 1 from the search before.
  EXPECT_EQ(FindEnumValue(d, values, 9), 1) << "only NumItems entries are looked at";
  EXPECT_EQ(d.CurrentIndex, 1u);
}

}  // namespace
