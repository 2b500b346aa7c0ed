// Capability negotiation as an application sees it: containers out and in.
#include <cstring>
#include <vector>

#include "containers.h"
#include "source_fixture.h"

namespace {

class CapabilityTest : public SourceTest {
 protected:
  void SetUp() override {
    SourceTest::SetUp();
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

  TW_CAPABILITY OneValue(TW_UINT16 id, TW_UINT16 type, const void* value) {
    TW_CAPABILITY cap{id, 0, nullptr};
    EXPECT_EQ(hbTWSetOneValue(&cap, type, value), 0);
    owned_.push_back(cap.hContainer);
    return cap;
  }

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
    bytes.assign(p, p + GlobalSize(cap.hContainer));
    GlobalUnlock(cap.hContainer);
    return bytes;
  }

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

TEST_F(CapabilityTest, EnumerationsCarryTheWholeListWithTheirPositions) {
  struct Case {
    TW_UINT16 cap;
    std::vector<unsigned char> content;  // header and items
  };
  const Case cases[] = {
      {ICAP_PIXELTYPE, {4, 0, 3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 2, 0}},
      {ICAP_COMPRESSION, {4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {ICAP_UNITS, {4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {ICAP_XFERMECH, {4, 0, 3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 2, 0}},
      {ICAP_PIXELFLAVOR, {4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {ICAP_PLANARCHUNKY, {4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {ICAP_IMAGEFILEFORMAT, {4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    TW_CAPABILITY cap{c.cap, 0, nullptr};
    ASSERT_EQ(Ask(MSG_GET, cap), TWRC_SUCCESS);
    EXPECT_EQ(cap.ConType, TWON_ENUMERATION);
    auto bytes = Bytes(cap);
    ASSERT_GE(bytes.size(), c.content.size());
    bytes.resize(c.content.size());
    EXPECT_EQ(bytes, c.content);
  }
}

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
  EXPECT_EQ((Bytes(defaultValue) == std::vector<unsigned char>{4, 0, 2, 0, 0, 0}), true);
  TW_CAPABILITY reset{ICAP_PIXELTYPE, 0, nullptr};
  ASSERT_EQ(Ask(MSG_RESET, reset), TWRC_SUCCESS);
  EXPECT_EQ(reset.hContainer, nullptr);
  EXPECT_EQ(Current(ICAP_PIXELTYPE), TWPT_RGB);
}

// The capability and the file transfer setup are two views of one format: each follows the
// other, and TIFF comes back with a reset.
TEST_F(CapabilityTest, FileFormatIsTheFileTransferSetupsFormat) {
  EXPECT_EQ(Current(ICAP_IMAGEFILEFORMAT), TWFF_TIFF);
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
  EXPECT_EQ(Pictora().core.FileXferSetup.Format, TWFF_TIFF);
  setup.Format = TWFF_BMP;
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
  EXPECT_EQ(Current(ICAP_IMAGEFILEFORMAT), TWFF_BMP);
}

TEST_F(CapabilityTest, EnumerationSetTakesBothPositionsWhenInRange) {
  TW_CAPABILITY set = Enumeration(ICAP_UNITS, 1, 1);
  ASSERT_EQ(Ask(MSG_SET, set), TWRC_SUCCESS);
  EXPECT_EQ(Current(ICAP_UNITS), TWUN_CENTIMETERS);
  TW_CAPABILITY beyond = Enumeration(ICAP_UNITS, 0, 2);
  EXPECT_EQ(Ask(MSG_SET, beyond), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADVALUE);
  EXPECT_EQ(Current(ICAP_UNITS), TWUN_CENTIMETERS) << "a refused set changes neither position";
  TW_CAPABILITY reset{ICAP_UNITS, 0, nullptr};
  ASSERT_EQ(Ask(MSG_RESET, reset), TWRC_SUCCESS);
  EXPECT_EQ(Current(ICAP_UNITS), TWUN_CENTIMETERS) << "the default moved too";
}

TEST_F(CapabilityTest, SetRefusesWhatItCannotRead) {
  // An array of one TWTY_UINT16 item 1, as an application builds it.
  TW_CAPABILITY array{ICAP_UNITS, TWON_ARRAY, GlobalAlloc(GHND, 8)};
  ASSERT_NE(array.hContainer, nullptr);
  owned_.push_back(array.hContainer);
  const unsigned char content[8] = {4, 0, 1, 0, 0, 0, 1, 0};
  std::memcpy(GlobalLock(array.hContainer), content, sizeof content);
  GlobalUnlock(array.hContainer);
  TW_CAPABILITY empty{ICAP_UNITS, TWON_ONEVALUE, nullptr};
  TW_CAPABILITY emptyEnum{ICAP_UNITS, TWON_ENUMERATION, nullptr};
  TW_CAPABILITY emptyCount{CAP_XFERCOUNT, TWON_ONEVALUE, nullptr};
  for (TW_CAPABILITY* cap : {&array, &empty, &emptyEnum, &emptyCount}) {
    EXPECT_EQ(Ask(MSG_SET, *cap), TWRC_FAILURE);
    EXPECT_EQ(Condition(), TWCC_BADVALUE);
  }
  EXPECT_EQ(Current(ICAP_UNITS), TWUN_INCHES);
  EXPECT_EQ(Pictora().core.PendingXfers, -1);
}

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

TEST_F(CapabilityTest, XferCountIsThePendingCount) {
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
  EXPECT_EQ((Bytes(get) == std::vector<unsigned char>{1, 0, 3, 0, 0, 0}), true);
  TW_CAPABILITY fallback{CAP_XFERCOUNT, 0, nullptr};
  ASSERT_EQ(Ask(MSG_GETDEFAULT, fallback), TWRC_SUCCESS);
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
  const Case cases[] = {
      {kState5, ICAP_PIXELTYPE, MSG_GET, TWRC_SUCCESS, TWCC_SUCCESS},
      {kState7, CAP_XFERCOUNT, MSG_GETCURRENT, TWRC_SUCCESS, TWCC_SUCCESS},
      {kState5, ICAP_PIXELTYPE, MSG_SET, TWRC_FAILURE, TWCC_SEQERROR},
      {kState6, CAP_XFERCOUNT, MSG_RESET, TWRC_FAILURE, TWCC_SEQERROR},
      {kState4, ICAP_PIXELTYPE, MSG_QUERYSUPPORT, TWRC_FAILURE, TWCC_BADPROTOCOL},
      {kState4, CAP_XFERCOUNT, MSG_GETFIRST, TWRC_FAILURE, TWCC_BADPROTOCOL},
      {kState4, CAP_XFERCOUNT, MSG_GETNEXT, TWRC_FAILURE, TWCC_BADPROTOCOL},
      {kState4, ICAP_XRESOLUTION, MSG_GET, TWRC_FAILURE, TWCC_BADCAP},
      {kState4, ICAP_YRESOLUTION, MSG_GET, TWRC_FAILURE, TWCC_BADCAP},
      {kState4, CAP_SUPPORTEDCAPS, MSG_GET, TWRC_FAILURE, TWCC_BADCAP},
      {kState4, ICAP_BITDEPTH, MSG_RESET, TWRC_FAILURE, TWCC_BADCAP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << " cap 0x" << std::hex << c.cap << " msg " << c.msg);
    Pictora().core.SourceState = c.state;
    TW_CAPABILITY cap{c.cap, 0, nullptr};
    EXPECT_EQ(Ask(c.msg, cap), c.rc);
    EXPECT_EQ(Condition(), c.condition);
    EXPECT_EQ(cap.hContainer != nullptr, c.rc == TWRC_SUCCESS);
  }
}

TEST_F(CapabilityTest, PositionsSurviveClosing) {
  const TW_UINT16 bw = TWPT_BW;
  TW_CAPABILITY set = OneValue(ICAP_PIXELTYPE, TWTY_UINT16, &bw);
  ASSERT_EQ(Ask(MSG_SET, set), TWRC_SUCCESS);
  ASSERT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_SUCCESS);
  Open();
  EXPECT_EQ(Current(ICAP_PIXELTYPE), TWPT_BW);
}

TEST(FindEnumValue, FirstMatchOfTheLowSixteenBits) {
  TW_ENUMERATION_HEADER d{TWTY_UINT16, 3, 0, 0};
  const TW_UINT16 values[4] = {5, 7, 7, 9};
  EXPECT_EQ(FindEnumValue(d, values, 0x10007), 0);
  EXPECT_EQ(d.CurrentIndex, 1u);
  EXPECT_EQ(FindEnumValue(d, values, 9), 1) << "only NumItems entries are looked at";
  EXPECT_EQ(d.CurrentIndex, 1u);
}

}  // namespace
