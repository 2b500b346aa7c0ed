// The capture pin's format lists, its registration blocks and the format checks.
#include <cstddef>
#include <cstdlib>

#include "zrcap.h"
#include "zrtrace.h"

namespace {

// Builds the capture pin's video data ranges, groups them into three lists of two, and answers
// format questions against whichever list is selected. MakeRange expands compact rows of numbers
// into full ranges, and Streams0Info holds the pointer to the current list. SelectStream0Formats
// swaps that pointer, which changes at once what AdapterVerifyFormat accepts and what
// AdapterFormatFromRange offers. Both of these walk the list, match by GUIDs first and only then
// look at the video info part. The header, stream information and stream object blocks are filled
// once from constants and describe stream 0.
constexpr ULONG kFourccIYUV = 0x56555949;  // 'IYUV'
constexpr ULONG kAnalogRangeBytes = 112;

// Holds the numbers that differ from range to range; MakeRange supplies the rest. The rows below
// are positional initialisers, so inserting or moving a field here shifts their values, silently
// where the types agree.
struct RangeSpec {
  const GUID* subFormat;
  LONG inW, inH;        // camera size
  LONG outW, outH;      // default output
  WORD bits;
  ULONG compression;
  // Bytes of one image at the default output size, with the same padding rule as ImageSize:
  // 320x240 at 24 bits is 960 * 240 = 230400.
  ULONG sampleSize;
  // Used twice by MakeRange, as the cropping limits and as the output limits.
  LONG minW, minH, maxW, maxH;
  LONG granX, granY;
  LONG taps;
  // Bits per second. In the RGB24 rows the lower limit is 160 * 120 * 24 * 30 = 13824000, and the
  // default rate is the default size at 30 frames.
  ULONG minBps, maxBps, bitRate;
};

KS_DATARANGE_VIDEO MakeRange(const RangeSpec& r) {
  KS_DATARANGE_VIDEO range;
  // Fields not set below must read as 0, and IntersectVideoInfo compares ConfigCaps byte for byte,
  // so padding has to be cleared as well.
  RtlZeroMemory(&range, sizeof(range));
  // AdapterFormatFromRange requires a caller's range to have exactly this size before it casts it
  // to the video type.
  range.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
  range.DataRange.Flags = 0;
  range.DataRange.SampleSize = r.sampleSize;
  range.DataRange.Reserved = 0;
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  range.DataRange.SubFormat = *r.subFormat;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  range.bFixedSizeSamples = TRUE;
  range.bTemporalCompression = TRUE;
  range.StreamDescriptionFlags = 0;
  range.MemoryAllocationFlags = 0;

  KS_VIDEO_STREAM_CONFIG_CAPS& caps = range.ConfigCaps;
  caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  caps.VideoStandard = KS_AnalogVideo_None;
  caps.InputSize = {r.inW, r.inH};
  caps.MinCroppingSize = {r.minW, r.minH};
  caps.MaxCroppingSize = {r.maxW, r.maxH};
  caps.CropGranularityX = 8;
  caps.CropGranularityY = 1;
  caps.CropAlignX = 8;
  caps.CropAlignY = 1;
  caps.MinOutputSize = {r.minW, r.minH};
  caps.MaxOutputSize = {r.maxW, r.maxH};
  caps.OutputGranularityX = r.granX;
  caps.OutputGranularityY = r.granY;
  caps.StretchTapsX = r.taps;
  caps.StretchTapsY = r.taps;
  caps.ShrinkTapsX = r.taps;
  caps.ShrinkTapsY = r.taps;
  // Intervals are in 100 ns units: 333333 is 30 frames per second, 1666667 is about 6.
  caps.MinFrameInterval = 333333;
  caps.MaxFrameInterval = 1666667;
  caps.MinBitsPerSecond = static_cast<LONG>(r.minBps);
  caps.MaxBitsPerSecond = static_cast<LONG>(r.maxBps);

  KS_VIDEOINFOHEADER& vih = range.VideoInfoHeader;
  vih.dwBitRate = r.bitRate;
  vih.dwBitErrorRate = 0;
  vih.AvgTimePerFrame = 333333;
  vih.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = r.outW;
  vih.bmiHeader.biHeight = r.outH;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = r.bits;
  vih.bmiHeader.biCompression = r.compression;
  vih.bmiHeader.biSizeImage = r.sampleSize;
  return range;
}

KS_DATARANGE_VIDEO StreamFormatRGB24Bpp_Capture = MakeRange(
    {&MEDIASUBTYPE_RGB24, 640, 480, 320, 240, 24, KS_BI_RGB, 230400, 160, 120, 640, 480, 16, 8, 0,
     13824000, 221184000, 55296000});
// At 12 bits per pixel a 320 pixel row takes 480 bytes, so 240 rows give the 115200. Output sizes
// move in steps of 160x120, against 16x8 for RGB24.
KS_DATARANGE_VIDEO StreamFormatUYU2_Capture = MakeRange(
    {&MEDIASUBTYPE_IYUV, 640, 480, 320, 240, 12, kFourccIYUV, 115200, 160, 120, 640, 480, 160, 120,
     2, 9216000, 147456000, 27648000});
// Raises the maximum to 800x600 but keeps the 320x240 default, so the sample size equals that of
// the 640x480 range.
KS_DATARANGE_VIDEO svgaStreamFormatRGB24Bpp_Capture = MakeRange(
    {&MEDIASUBTYPE_RGB24, 800, 600, 320, 240, 24, KS_BI_RGB, 230400, 160, 120, 800, 600, 16, 8, 0,
     13824000, 345600000, 55296000});
// Here the default output is also the maximum, so the default and maximum bit rates are equal: 352
// * 288 * 24 * 30 = 72990720.
KS_DATARANGE_VIDEO cifStreamFormatRGB24Bpp_Capture = MakeRange(
    {&MEDIASUBTYPE_RGB24, 352, 288, 352, 288, 24, KS_BI_RGB, 304128, 160, 120, 352, 288, 16, 8, 0,
     13824000, 72990720, 72990720});
KS_DATARANGE_VIDEO cifStreamFormatUYU2_Capture = MakeRange(
    {&MEDIASUBTYPE_IYUV, 352, 288, 352, 288, 12, kFourccIYUV, 152064, 176, 144, 352, 288, 176, 144,
     2, 12165120, 48660480, 36495360});

const GUID kCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE};

// Two categories, with no nodes and no connections between them.
const KSTOPOLOGY Topology = {2, kCategories, 0, nullptr, 0, nullptr, nullptr, 0};

KSPIN_MEDIUM StandardMedium = [] {
  KSPIN_MEDIUM m;
  RtlZeroMemory(&m, sizeof(m));
  m.Set = KSMEDIUMSETID_Standard;
  m.Id = KSMEDIUMSETID_Standard_ID;
  m.Flags = 0;
  return m;
}();

// Image bytes of a bitmap header: rows padded to 4 bytes, saturated at 32 bits.
ULONG ImageSize(const KS_BITMAPINFOHEADER& bmi) {
  // A negative biHeight marks a top-down bitmap, so sizes use the magnitude. The 64-bit llabs also
  // copes with the smallest LONG, which has no positive 32-bit counterpart.
  ULONGLONG width = static_cast<ULONGLONG>(std::llabs(bmi.biWidth));
  ULONGLONG height = static_cast<ULONGLONG>(std::llabs(bmi.biHeight));
  // Rounds the bits up to whole 32-bit units: 5 pixels at 24 bits give (120 + 31) / 8 = 18, masked
  // to 16, which holds the 15 bytes of pixels.
  ULONGLONG row = ((width * bmi.biBitCount + 31) / 8) & ~3ULL;
  ULONGLONG bytes = row * height;
  return bytes > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<ULONG>(bytes);
}

// Decides whether a caller's range is one of ours, apart from its VideoInfoHeader, which may
// differ because it carries the size the caller wants. Call it after the FormatSize values have
// been compared equal.
bool IntersectVideoInfo(const KS_DATARANGE_VIDEO* caller,
                        const KS_DATARANGE_VIDEO* ours) {
  if (caller->bFixedSizeSamples != ours->bFixedSizeSamples ||
      caller->bTemporalCompression != ours->bTemporalCompression ||
      caller->StreamDescriptionFlags != ours->StreamDescriptionFlags ||
      caller->MemoryAllocationFlags != ours->MemoryAllocationFlags ||
      RtlCompareMemory(&caller->ConfigCaps, &ours->ConfigCaps, sizeof(ours->ConfigCaps)) !=
          sizeof(ours->ConfigCaps)) {
    return false;
  }
  // The caller's bitmap header must lie inside its range.
  ULONG biSize = caller->VideoInfoHeader.bmiHeader.biSize;
  // Equal format sizes keep this subtraction from wrapping below zero. The result is the number of
  // bytes from the bitmap header to the end of the range.
  ULONG room = caller->DataRange.FormatSize -
               static_cast<ULONG>(offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader.bmiHeader));
  // The caller's biSize later sets how many bytes are copied, so it needs a lower and an upper
  // bound.
  return biSize >= sizeof(KS_BITMAPINFOHEADER) && biSize <= room;
}

}  // namespace

// Each list needs exactly two entries, because Streams0Info keeps its count of 2 when the list is
// swapped.
PKSDATAFORMAT Stream0Formats[2] = {
    reinterpret_cast<PKSDATAFORMAT>(&StreamFormatRGB24Bpp_Capture),
    reinterpret_cast<PKSDATAFORMAT>(&StreamFormatUYU2_Capture)};
// Shares its IYUV range with the default list; just the RGB24 entry reaches 800x600.
PKSDATAFORMAT svgaStream0Formats[2] = {
    reinterpret_cast<PKSDATAFORMAT>(&svgaStreamFormatRGB24Bpp_Capture),
    reinterpret_cast<PKSDATAFORMAT>(&StreamFormatUYU2_Capture)};
PKSDATAFORMAT cifStream0Formats[2] = {
    reinterpret_cast<PKSDATAFORMAT>(&cifStreamFormatRGB24Bpp_Capture),
    reinterpret_cast<PKSDATAFORMAT>(&cifStreamFormatUYU2_Capture)};

// The const_casts are needed because the structure's pointer members are not const, while the
// tables they point to are.
const HW_STREAM_HEADER StreamHeader = [] {
  HW_STREAM_HEADER h;
  RtlZeroMemory(&h, sizeof(h));
  h.NumberOfStreams = DRIVER_STREAM_COUNT;
  h.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
  h.NumDevPropArrayEntries = NUMBER_OF_ADAPTER_PROPERTY_SETS;
  h.DevicePropertiesArray = const_cast<PKSPROPERTY_SET>(AdapterPropertyTable);
  h.Topology = const_cast<PKSTOPOLOGY>(&Topology);
  return h;
}();

// Not const, since SelectStream0Formats rewrites StreamFormatsArray at run time. The remaining
// fields keep the values given here.
HW_STREAM_INFORMATION Streams0Info = [] {
  HW_STREAM_INFORMATION s;
  RtlZeroMemory(&s, sizeof(s));
  s.NumberOfPossibleInstances = 1;
  s.DataFlow = KSPIN_DATAFLOW_OUT;
  s.DataAccessible = TRUE;
  s.NumberOfFormatArrayEntries = 2;
  s.StreamFormatsArray = Stream0Formats;
  s.NumStreamPropArrayEntries = NUMBER_OF_VIDEO_STREAM_PROPERTY_SETS;
  s.StreamPropertiesArray = const_cast<PKSPROPERTY_SET>(VideoStreamProperties);
  s.Category = &PINNAME_VIDEO_CAPTURE;
  s.Name = &PINNAME_VIDEO_CAPTURE;
  s.MediumsCount = 1;
  s.Mediums = &StandardMedium;
  s.BridgeStream = FALSE;
  return s;
}();

// A constant pattern for stream 0 that names the two packet handlers and asks for programmed I/O
// instead of DMA.
const HW_STREAM_OBJECT Stream0ObjectTemplate = [] {
  HW_STREAM_OBJECT o;
  RtlZeroMemory(&o, sizeof(o));
  o.SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
  o.StreamNumber = 0;
  o.ReceiveDataPacket = VideoReceiveDataPacket;
  o.ReceiveControlPacket = VideoReceiveCtrlPacket;
  o.Dma = FALSE;
  o.Pio = TRUE;
  // Reserves room for a KS_FRAME_INFO behind the stream header of each buffer.
  o.StreamHeaderMediaSpecific = sizeof(KS_FRAME_INFO);
  o.StreamHeaderWorkspace = 0;
  o.Allocator = FALSE;
  return o;
}();

// Takes the pointer without copying, so the array must outlive its use, and it must hold two
// entries to match the unchanged count.
void SelectStream0Formats(PKSDATAFORMAT* formats) { Streams0Info.StreamFormatsArray = formats; }

PKSDATAFORMAT* CurrentStream0Formats() { return Streams0Info.StreamFormatsArray; }

// Compares the three GUIDs and, on request, the sizes. Sizes matter when both sides are data
// ranges; a data format is a different structure from a range, so AdapterVerifyFormat leaves them
// out.
BOOLEAN AdapterCompareGUIDsAndFormatSize(const KSDATARANGE* DataRange1,
                                         const KSDATARANGE* DataRange2, BOOLEAN fCompareFormatSize) {
  return IsEqualGUID(DataRange1->MajorFormat, DataRange2->MajorFormat) &&
         IsEqualGUID(DataRange1->SubFormat, DataRange2->SubFormat) &&
         IsEqualGUID(DataRange1->Specifier, DataRange2->Specifier) &&
         (!fCompareFormatSize || DataRange1->FormatSize == DataRange2->FormatSize);
}

BOOLEAN AdapterVerifyFormat(PKSDATAFORMAT pFormat, int StreamNumber) {
  if (StreamNumber != 0 || pFormat == nullptr) return FALSE;
  DbgPrint("TestCap: AdapterVerifyFormat, Stream=%d\n", StreamNumber);
  PKSDATAFORMAT* formats = CurrentStream0Formats();
  for (ULONG i = 0; i < Streams0Info.NumberOfFormatArrayEntries; ++i) {
    // Both list entries share major type and specifier, so in practice the subtype picks the
    // entry.
    if (!AdapterCompareGUIDsAndFormatSize(pFormat, formats[i], FALSE)) continue;
    if (IsEqualGUID(pFormat->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
      // Only a format that carries its whole video info header can be looked at.
      if (pFormat->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return FALSE;
      const KS_BITMAPINFOHEADER& bmi =
          reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(pFormat)->VideoInfoHeader.bmiHeader;
      DbgPrint("TestCap: Width=%d  Height=%d  BitCount=%d\n", static_cast<int>(bmi.biWidth),
               static_cast<int>(bmi.biHeight), static_cast<int>(bmi.biBitCount));
      return TRUE;
    }
    if (IsEqualGUID(pFormat->Specifier, KSDATAFORMAT_SPECIFIER_ANALOGVIDEO)) return TRUE;
  }
  return FALSE;
}

// Answers a data intersection: finds the range the caller matches and returns a concrete format
// built from it. Failures set Status and return FALSE, while success leaves Status as it came in.
BOOLEAN AdapterFormatFromRange(PHW_STREAM_REQUEST_BLOCK pSrb) {
  PSTREAM_DATA_INTERSECT_INFO info = pSrb->CommandData.IntersectInfo;
  pSrb->ActualBytesTransferred = 0;
  if (info->StreamNumber != 0) {
    pSrb->Status = STATUS_NOT_IMPLEMENTED;
    return FALSE;
  }
  const KSDATARANGE* callerRange = info->DataRange;
  ULONG outSize = info->SizeOfDataFormatBuffer;
  PKSDATAFORMAT* formats = CurrentStream0Formats();
  for (ULONG i = 0; i < Streams0Info.NumberOfFormatArrayEntries; ++i) {
    const KSDATARANGE* ours = formats[i];
    // Equal FormatSize is what allows the casts to KS_DATARANGE_VIDEO further down.
    if (!AdapterCompareGUIDsAndFormatSize(callerRange, ours, TRUE)) continue;
    ULONG size;
    if (IsEqualGUID(ours->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
      auto* caller = reinterpret_cast<const KS_DATARANGE_VIDEO*>(callerRange);
      if (!IntersectVideoInfo(caller, reinterpret_cast<const KS_DATARANGE_VIDEO*>(ours))) continue;
      ULONG vihSize = static_cast<ULONG>(offsetof(KS_VIDEOINFOHEADER, bmiHeader)) +
                      caller->VideoInfoHeader.bmiHeader.biSize;
      // The size follows the caller's biSize: with a plain 40 byte bitmap header it is 64 + 48 +
      // 40 = 152.
      size = sizeof(KSDATAFORMAT) + vihSize;
      // A buffer of exactly one ULONG is a size query: the caller gets the needed length and asks
      // again. This test must precede the too-small test, which would otherwise reject the query.
      if (outSize == sizeof(ULONG)) {
        *static_cast<PULONG>(info->DataFormatBuffer) = size;
        pSrb->ActualBytesTransferred = sizeof(ULONG);
        return TRUE;
      }
      if (outSize < size) {
        pSrb->Status = STATUS_BUFFER_TOO_SMALL;
        return FALSE;
      }
      auto* out = static_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(info->DataFormatBuffer);
      RtlCopyMemory(&out->DataFormat, &caller->DataRange, sizeof(KSDATAFORMAT));
      // The copied header still carries the size of a range, which is larger than the format being
      // returned.
      out->DataFormat.FormatSize = size;
      RtlCopyMemory(&out->VideoInfoHeader, &caller->VideoInfoHeader, vihSize);
      // Recomputed from the requested dimensions: a caller asking for 640x480 RGB24 gets 1920 *
      // 480 = 921600, not the 230400 of our default.
      ULONG image = ImageSize(out->VideoInfoHeader.bmiHeader);
      out->DataFormat.SampleSize = image;
      out->VideoInfoHeader.bmiHeader.biSizeImage = image;
    } else if (IsEqualGUID(ours->Specifier, KSDATAFORMAT_SPECIFIER_ANALOGVIDEO)) {
      size = kAnalogRangeBytes;
      if (outSize == sizeof(ULONG)) {
        *static_cast<PULONG>(info->DataFormatBuffer) = size;
        pSrb->ActualBytesTransferred = sizeof(ULONG);
        return TRUE;
      }
      if (outSize < size || ours->FormatSize < size) {
        pSrb->Status = STATUS_BUFFER_TOO_SMALL;
        return FALSE;
      }
      RtlCopyMemory(info->DataFormatBuffer, ours, size);
      static_cast<PKSDATAFORMAT>(info->DataFormatBuffer)->FormatSize = size;
    } else {
      pSrb->Status = STATUS_NO_MATCH;
      return FALSE;
    }
    pSrb->ActualBytesTransferred = size;
    return TRUE;
  }
  pSrb->Status = STATUS_NO_MATCH;
  return FALSE;
}
