#include <gtest/gtest.h>

#include <cstring>

#include "ks_video.h"
#include "strmini.h"

namespace {

TEST(KsIdentifiers, FourccSubtypeAndMediumInitialiser) {
  // A FOURCC subtype carries its four characters, in order, in its first field.
  EXPECT_EQ(memcmp(&MEDIASUBTYPE_IYUV.Data1, "IYUV", 4), 0);
  EXPECT_EQ(memcmp(&KSDATAFORMAT_TYPE_VIDEO.Data1, "vids", 4), 0);
  KSPIN_MEDIUM medium = {STATIC_KSMEDIUMSETID_Standard, 0, 0};
  EXPECT_TRUE(IsEqualGUID(medium.Set, KSMEDIUMSETID_Standard));
  const GUID* all[] = {&KSDATAFORMAT_TYPE_VIDEO, &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_IYUV,
                       &KSDATAFORMAT_SPECIFIER_VIDEOINFO, &KSDATAFORMAT_SPECIFIER_ANALOGVIDEO,
                       &KSCATEGORY_VIDEO, &KSCATEGORY_CAPTURE, &PINNAME_VIDEO_CAPTURE, &KSMEDIUMSETID_Standard,
                       &KSPROPSETID_Connection, &KSPROPTYPESETID_General, &PROPSETID_VIDCAP_VIDEOPROCAMP,
                       &PROPSETID_VIDCAP_CAMERACONTROL, &PROPSETID_VIDCAP_VIDEOCONTROL,
                       &PROPSETID_VIDCAP_VIDEOCOMPRESSION, &PROPSETID_VIDCAP_DROPPEDFRAMES};
  for (size_t i = 0; i < std::size(all); ++i) {
    for (size_t k = i + 1; k < std::size(all); ++k) EXPECT_FALSE(IsEqualGUID(*all[i], *all[k])) << i << " " << k;
  }
}

TEST(KsLayout, AFormatFollowedByItsVideoInfoHeaderIsOneRecord) {
  // The sizes a client computes for a format with a 40-byte bitmap header.
  EXPECT_EQ(sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER, bmiHeader) + sizeof(KS_BITMAPINFOHEADER), 152u);
  EXPECT_EQ(offsetof(KS_DATAFORMAT_VIDEOINFOHEADER, VideoInfoHeader), sizeof(KSDATAFORMAT));
  // The frame information a stream header carries right after itself.
  EXPECT_EQ(sizeof(KSSTREAM_HEADER) % alignof(KS_FRAME_INFO), 0u);
}

}  // namespace
