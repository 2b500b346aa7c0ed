// Kernel-streaming records and identifiers the capture driver uses: data formats and ranges,
// the video info header, stream headers and frame information, property sets and their
// descriptions, allocator framing, the video-capture property sets. Layouts are the x86_64
// ones, checked below.
#pragma once

#include "km.h"

// Declares a GUID constant with its value.
#define KS_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// Signed 64-bit time in units of 100 nanoseconds, so one second is 10,000,000. Frame intervals and
// durations below use the same unit.
typedef LONGLONG REFERENCE_TIME;

// Four 4-byte LONGs, 16 bytes with no padding. The asserted offsets of the video headers depend on
// that: two of these put dwBitRate at offset 32.
typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT;

typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE, *PSIZE;

// ---- Identifiers, properties and their descriptions.
// 8-byte aligned, as the system's union with a LONGLONG makes it.
typedef struct alignas(8) {
  // 16 bytes of GUID plus two ULONGs make 24. The alignment does not change that size, but it
  // carries over to every struct that embeds this one and rounds their sizes up to a multiple of
  // 8.
  GUID Set;
  ULONG Id;
  // For a property request this holds the KSPROPERTY_TYPE_ bits, that is, whether the caller wants
  // a get, a set or a support query.
  ULONG Flags;
} KSIDENTIFIER, *PKSIDENTIFIER;
// Property, method and event requests share one layout, so a handler taking PKSIDENTIFIER can
// receive any of them. The type alone does not tell them apart.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;

#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_RELATIONS 0x00000400
#define KSPROPERTY_TYPE_DEFAULTVALUES 0x00010000

// Request points at the identifier that starts the caller's request. A handler whose property has
// a longer request struct casts this pointer to it, which works because those structs keep the
// KSPROPERTY as their first member.
typedef NTSTATUS (*PFNKSHANDLER)(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);

typedef struct {
  ULONG MembersFlags;
  ULONG MembersSize;
  ULONG MembersCount;
  ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;

// These are values for MembersFlags, not bits to combine: 3 means a list of values, not ranges
// plus stepped ranges. Compare with ==, since a test with & 1 would also accept
// KSPROPERTY_MEMBER_VALUES.
#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES 0x00000003
// Goes in the Flags field of the members header, not in MembersFlags, where the same number 1
// would mean KSPROPERTY_MEMBER_RANGES.
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001

// Two views of the same 8 bytes; the property's variant type decides which one applies. A signed
// minimum of -10 reads as 4294967286 through the unsigned view, so mixing views breaks range
// checks. __extension__ lets the compiler accept the anonymous structs without a pedantic warning.
typedef union {
  __extension__ struct {
    LONG SignedMinimum;
    LONG SignedMaximum;
  };
  __extension__ struct {
    ULONG UnsignedMinimum;
    ULONG UnsignedMaximum;
  };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

typedef struct {
  // Distance between neighbouring legal values, counted from the minimum. Bounds of 0 to 255 with
  // a delta of 5 allow 0, 5, 10 and so on up to 255, which is 52 values.
  ULONG SteppingDelta;
  ULONG Reserved;
  KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;

typedef struct {
  KSPROPERTY_MEMBERSHEADER MembersHeader;
  // Untyped because the element type depends on MembersHeader.MembersFlags, for example
  // KSPROPERTY_STEPPING_LONG for stepped ranges. It is only a pointer, so the array must outlive
  // the list.
  const VOID* Members;
} KSPROPERTY_MEMBERSLIST, *PKSPROPERTY_MEMBERSLIST;

typedef struct {
  // Names the value's type: Set is KSPROPTYPESETID_General and Id a variant type such as VT_I4.
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  const KSPROPERTY_MEMBERSLIST* MembersList;
} KSPROPERTY_VALUES, *PKSPROPERTY_VALUES;

// What a basic-support query returns ahead of the member lists.
typedef struct {
  ULONG AccessFlags;
  // Bytes of the complete description, including the member lists that follow this 40-byte struct.
  // One list with a single stepped range gives 40 + 16 + 16 = 72.
  ULONG DescriptionSize;
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;

typedef struct {
  ULONG PropertyId;
  // Holds either a handler address or a plain yes/no. Positional aggregate initialisation fills
  // the first member, the pointer, so a table that only wants to state support must cast its TRUE
  // to PFNKSHANDLER or name GetSupported. Only read the member that the table's user expects: the
  // low byte of a real handler address can be zero.
  __extension__ union {
    PFNKSHANDLER GetPropertyHandler;
    BOOLEAN GetSupported;
  };
  // Smallest request size accepted, in bytes, counting the KSPROPERTY at its start. A property
  // using KSPROPERTY_VIDEOPROCAMP_S would give 40 here, not 24.
  ULONG MinProperty;
  // Smallest data buffer accepted, in bytes, separate from the request size above.
  ULONG MinData;
  __extension__ union {
    PFNKSHANDLER SetPropertyHandler;
    BOOLEAN SetSupported;
  };
  const KSPROPERTY_VALUES* Values;
  ULONG RelationsCount;
  const KSPROPERTY* Relations;
  PFNKSHANDLER SupportHandler;
  ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;

typedef struct {
  ULONG PropertyId;
  PVOID GetPropertyHandler;
  PVOID SetPropertyHandler;
} KSFASTPROPERTY_ITEM, *PKSFASTPROPERTY_ITEM;

// Each count must match the array its pointer leads to, as nothing else marks the end of a table.
// The set refers to its GUID and tables by address, so all of them need to live as long as the set
// does.
typedef struct {
  const GUID* Set;
  ULONG PropertiesCount;
  const KSPROPERTY_ITEM* PropertyItem;
  ULONG FastIoCount;
  const KSFASTPROPERTY_ITEM* FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;

typedef struct {
  ULONG EventId;
  ULONG DataInput;
  ULONG ExtraEntryData;
  PVOID AddHandler;
  PVOID RemoveHandler;
  PVOID SupportHandler;
} KSEVENT_ITEM, *PKSEVENT_ITEM;

typedef struct {
  const GUID* Set;
  ULONG EventsCount;
  const KSEVENT_ITEM* EventItem;
} KSEVENT_SET, *PKSEVENT_SET;

typedef struct {
  const GUID* Set;
  ULONG MethodsCount;
  // Left as an untyped pointer, so the compiler does not check what kind of table is placed here.
  const VOID* MethodItem;
  ULONG FastIoCount;
  const VOID* FastIoTable;
} KSMETHOD_SET, *PKSMETHOD_SET;

typedef struct {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

typedef struct {
  ULONG CategoriesCount;
  const GUID* Categories;  // an array of CategoriesCount GUIDs
  ULONG TopologyNodesCount;
  // Node numbers in the connections are indexes into this array, so reordering it means
  // renumbering KSTOPOLOGY_CONNECTION entries too. TopologyNodesNames runs parallel to it.
  const GUID* TopologyNodes;
  ULONG TopologyConnectionsCount;
  const KSTOPOLOGY_CONNECTION* TopologyConnections;
  const GUID* TopologyNodesNames;
  ULONG Reserved;
} KSTOPOLOGY, *PKSTOPOLOGY;

// ---- States, pins, data formats.
typedef enum { KSSTATE_STOP = 0, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN } KSSTATE, *PKSSTATE;
// Starts at 1, so a zero-filled pin description holds neither direction.
typedef enum { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT } KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

typedef struct alignas(8) {
  ULONG FormatSize;  // bytes of the whole format or range, this header included
  ULONG Flags;
  // Bytes of one sample, not of this struct; FormatSize above covers the struct.
  ULONG SampleSize;
  ULONG Reserved;
  GUID MajorFormat;
  GUID SubFormat;
  // Tells which block follows these 64 bytes. Check it, and that FormatSize is large enough,
  // before casting to a longer type: KSDATAFORMAT_SPECIFIER_VIDEOINFO goes with KS_VIDEOINFOHEADER
  // and needs at least 152 bytes in a format.
  GUID Specifier;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

#define KSDATAFORMAT_ATTRIBUTES 0x00000002

// ---- Stream headers.
typedef struct {
  // The time in 100-nanosecond units is Time * Numerator / Denominator. Time 3 with 10,000,000
  // over 30 gives 1,000,000, a tenth of a second. With 1 over 1, Time is already in those units;
  // Denominator must not be zero.
  LONGLONG Time;
  ULONG Numerator;
  ULONG Denominator;
} KSTIME, *PKSTIME;

typedef struct {
  ULONG Size;  // this header plus the media-specific extension that follows it
  ULONG TypeSpecificFlags;
  KSTIME PresentationTime;
  LONGLONG Duration;
  // FrameExtent is the capacity of the buffer at Data and DataUsed the number of valid bytes in
  // it, so DataUsed must not exceed FrameExtent.
  ULONG FrameExtent;
  ULONG DataUsed;
  PVOID Data;
  // Also says which time fields count: PresentationTime needs the TIMEVALID bit and Duration the
  // DURATIONVALID bit. Filling in the fields without the bits has no meaning for the reader.
  ULONG OptionsFlags;
  ULONG Reserved;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;

// Bits for OptionsFlags, combined with |. A frame with both a time and a duration carries 0x10 |
// 0x100 = 0x110. A splice point marks a sample that can be decoded without the ones before it,
// such as a key frame.
#define KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT 0x00000001
#define KSSTREAM_HEADER_OPTIONSF_PREROLL 0x00000002
#define KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY 0x00000004
#define KSSTREAM_HEADER_OPTIONSF_TYPECHANGED 0x00000008
#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID 0x00000010
#define KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY 0x00000040
#define KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE 0x00000080
#define KSSTREAM_HEADER_OPTIONSF_DURATIONVALID 0x00000100
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM 0x00000200
#define KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA 0x80000000

// ---- Allocator framing.
typedef struct {
  // Two names for the same ULONG, so writing one replaces the other.
  __extension__ union {
    ULONG OptionsFlags;
    ULONG RequirementsFlags;
  };
  ULONG PoolType;
  ULONG Frames;
  ULONG FrameSize;
  ULONG FileAlignment;
  ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;

#define KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER 0x00000001
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002
#define KSALLOCATOR_REQUIREMENTF_FRAME_INTEGRITY 0x00000004
#define KSALLOCATOR_REQUIREMENTF_MUST_ALLOCATE 0x00000008
#define KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY 0x80000000
#define FILE_BYTE_ALIGNMENT 0x00000000
// Alignments are masks, one less than the byte count: 3 asks for addresses that are multiples of
// 4, and 0 accepts any address.
#define FILE_LONG_ALIGNMENT 0x00000003

// These numbers are the Id of a request whose Set is KSPROPSETID_Connection. They are shared with
// the system, so new entries must not shift existing ones; DATAFORMAT has to stay 2 and
// ALLOCATORFRAMING 3.
typedef enum {
  KSPROPERTY_CONNECTION_STATE = 0,
  KSPROPERTY_CONNECTION_PRIORITY,
  KSPROPERTY_CONNECTION_DATAFORMAT,
  KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
  KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT,
  KSPROPERTY_CONNECTION_ACQUIREORDERING,
  KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX,
  KSPROPERTY_CONNECTION_STARTAT,
} KSPROPERTY_CONNECTION;

// ---- Video: bitmap header, video info header, data ranges, frame information.
typedef struct tagKS_BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  // For RGB a positive height means the bottom row comes first in memory and a negative one the
  // top row, so take the absolute value when computing sizes.
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  // Bytes of one image. RGB rows are padded to 4 bytes: 320 x 240 at 24 bits is 960 bytes a row
  // and 230,400 in all. The same picture in IYUV, at 12 bits a pixel, takes 115,200.
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} KS_BITMAPINFOHEADER, *PKS_BITMAPINFOHEADER;

#define KS_BI_RGB 0L
#define KS_BI_RLE8 1L
#define KS_BI_RLE4 2L
// With this value, three DWORD colour masks follow the 40-byte header, so pixel data or further
// fields cannot be assumed to start right after it.
#define KS_BI_BITFIELDS 3L

typedef struct tagKS_VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  // Bits, not bytes, per second: frames of 230,400 bytes at 30 a second give 55,296,000.
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  // Interval between frames rather than a rate, so a higher frame rate means a smaller number: 30
  // a second is about 333,333.
  REFERENCE_TIME AvgTimePerFrame;
  KS_BITMAPINFOHEADER bmiHeader;  // may be longer than 40 bytes (biSize)
} KS_VIDEOINFOHEADER, *PKS_VIDEOINFOHEADER;

// Single bits, so VideoStandard can name several standards at once: NTSC_M and PAL_B together are
// 0x11.
typedef enum {
  KS_AnalogVideo_None = 0x00000000,
  KS_AnalogVideo_NTSC_M = 0x00000001,
  KS_AnalogVideo_PAL_B = 0x00000010,
} KS_AnalogVideoStandard;

typedef struct _KS_VIDEO_STREAM_CONFIG_CAPS {
  GUID guid;
  ULONG VideoStandard;
  SIZE InputSize;
  SIZE MinCroppingSize;
  SIZE MaxCroppingSize;
  int CropGranularityX;
  int CropGranularityY;
  int CropAlignX;
  int CropAlignY;
  // Output sizes step from the minimum to the maximum by the granularity. A width of 160 to 320
  // with OutputGranularityX 80 allows 160, 240 and 320.
  SIZE MinOutputSize;
  SIZE MaxOutputSize;
  int OutputGranularityX;
  int OutputGranularityY;
  int StretchTapsX;
  int StretchTapsY;
  int ShrinkTapsX;
  int ShrinkTapsY;
  // The fields before this one end at offset 100; four bytes of padding bring the LONGLONG to 104.
  // The minimum interval is the fastest rate, so a range of 1 to 30 frames a second has about
  // 333,333 here and 10,000,000 as its maximum.
  LONGLONG MinFrameInterval;
  LONGLONG MaxFrameInterval;
  LONG MinBitsPerSecond;
  LONG MaxBitsPerSecond;
} KS_VIDEO_STREAM_CONFIG_CAPS, *PKS_VIDEO_STREAM_CONFIG_CAPS;

// The video info header sits at 64 + 16 + 128 = 208 here but at 64 in
// KS_DATAFORMAT_VIDEOINFOHEADER. Both begin with the same 64-byte type, so the compiler will not
// catch a range being read as a format.
typedef struct tagKS_DATARANGE_VIDEO {
  KSDATARANGE DataRange;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  DWORD StreamDescriptionFlags;
  DWORD MemoryAllocationFlags;
  KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
  KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATARANGE_VIDEO, *PKS_DATARANGE_VIDEO;

typedef struct tagKS_DATAFORMAT_VIDEOINFOHEADER {
  KSDATAFORMAT DataFormat;
  KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATAFORMAT_VIDEOINFOHEADER, *PKS_DATAFORMAT_VIDEOINFOHEADER;

typedef struct tagKS_ANALOGVIDEOINFO {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwActiveWidth;
  DWORD dwActiveHeight;
  REFERENCE_TIME AvgTimePerFrame;
} KS_ANALOGVIDEOINFO, *PKS_ANALOGVIDEOINFO;

typedef struct tagKS_DATARANGE_ANALOGVIDEO {
  KSDATARANGE DataRange;
  KS_ANALOGVIDEOINFO AnalogVideoInfo;
} KS_DATARANGE_ANALOGVIDEO, *PKS_DATARANGE_ANALOGVIDEO;

typedef struct tagKS_FRAME_INFO {
  // Size of this struct, which follows the stream header directly. On x86_64 KSSTREAM_HEADER.Size
  // is then 56 + 72 = 128, and on i386 56 + 64 = 120.
  ULONG ExtendedHeaderSize;
  DWORD dwFrameFlags;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  // The two handles are pointer-sized, which is why everything after them lies 8 bytes earlier on
  // i386.
  HANDLE hDirectDraw;
  HANDLE hSurfaceHandle;
  RECT DirectDrawRect;
  __extension__ union {
    LONG lSurfacePitch;
    DWORD Reserved1;
  };
  DWORD Reserved2;
  DWORD Reserved3;
  DWORD Reserved4;
} KS_FRAME_INFO, *PKS_FRAME_INFO;

// FRAME and I_FRAME are both zero, so testing them with & never succeeds. Mask the field bits
// (0x3) or the picture-type bits (0x30) and compare the result; 0x11 is field 1 of a P frame.
#define KS_VIDEO_FLAG_FRAME 0x0000L
#define KS_VIDEO_FLAG_FIELD1 0x0001L
#define KS_VIDEO_FLAG_FIELD2 0x0002L
#define KS_VIDEO_FLAG_I_FRAME 0x0000L
#define KS_VIDEO_FLAG_P_FRAME 0x0010L
#define KS_VIDEO_FLAG_B_FRAME 0x0020L

// ---- Video-capture property sets.
typedef enum {
  KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS = 0,
  KSPROPERTY_VIDEOPROCAMP_CONTRAST,
  KSPROPERTY_VIDEOPROCAMP_HUE,
  KSPROPERTY_VIDEOPROCAMP_SATURATION,
  KSPROPERTY_VIDEOPROCAMP_SHARPNESS,
  KSPROPERTY_VIDEOPROCAMP_GAMMA,
  KSPROPERTY_VIDEOPROCAMP_COLORENABLE,
  KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE,
  KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION,
  KSPROPERTY_VIDEOPROCAMP_GAIN,
} KSPROPERTY_VIDCAP_VIDEOPROCAMP;

typedef struct {
  KSPROPERTY Property;
  LONG Value;
  // Not the same as Property.Flags: that one carries the get or set verb, this one the AUTO or
  // MANUAL choice for the value.
  ULONG Flags;
  // Which of the AUTO and MANUAL modes the control offers; 3 means both. The members end at 36,
  // and the 8-byte alignment of Property pads the struct to 40.
  ULONG Capabilities;
} KSPROPERTY_VIDEOPROCAMP_S, *PKSPROPERTY_VIDEOPROCAMP_S;

#define KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO 0x0001L
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL 0x0002L

typedef enum {
  KSPROPERTY_CAMERACONTROL_PAN = 0,
  KSPROPERTY_CAMERACONTROL_TILT,
  KSPROPERTY_CAMERACONTROL_ROLL,
  KSPROPERTY_CAMERACONTROL_ZOOM,
  KSPROPERTY_CAMERACONTROL_EXPOSURE,
  KSPROPERTY_CAMERACONTROL_IRIS,
  KSPROPERTY_CAMERACONTROL_FOCUS,
} KSPROPERTY_VIDCAP_CAMERACONTROL;

// Identical in layout to KSPROPERTY_VIDEOPROCAMP_S, and the Ids of both sets start at 0. Only the
// GUID in Property.Set tells brightness from pan.
typedef struct {
  KSPROPERTY Property;
  LONG Value;
  ULONG Flags;
  ULONG Capabilities;
} KSPROPERTY_CAMERACONTROL_S, *PKSPROPERTY_CAMERACONTROL_S;

#define KSPROPERTY_CAMERACONTROL_FLAGS_AUTO 0x0001L
#define KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL 0x0002L
// Zero, so absolute is simply the absence of the RELATIVE bit and cannot be tested with &.
#define KSPROPERTY_CAMERACONTROL_FLAGS_ABSOLUTE 0x0000L
#define KSPROPERTY_CAMERACONTROL_FLAGS_RELATIVE 0x0010L

typedef enum {
  KSPROPERTY_VIDEOCONTROL_CAPS = 0,
  KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE,
  KSPROPERTY_VIDEOCONTROL_FRAME_RATES,
  KSPROPERTY_VIDEOCONTROL_MODE,
} KSPROPERTY_VIDCAP_VIDEOCONTROL;

// Bits that combine, both as capabilities and as a mode: flipping both ways is 0x0003.
typedef enum {
  KS_VideoControlFlag_FlipHorizontal = 0x0001,
  KS_VideoControlFlag_FlipVertical = 0x0002,
  KS_VideoControlFlag_ExternalTriggerEnable = 0x0004,
  KS_VideoControlFlag_Trigger = 0x0008,
} KS_VideoControlFlags;

typedef struct {
  KSPROPERTY Property;
  ULONG StreamIndex;
  ULONG VideoControlCaps;
} KSPROPERTY_VIDEOCONTROL_CAPS_S, *PKSPROPERTY_VIDEOCONTROL_CAPS_S;

typedef struct {
  KSPROPERTY Property;
  ULONG StreamIndex;
  // Signed here, while VideoControlCaps is unsigned; both carry KS_VideoControlFlags bits.
  LONG Mode;
} KSPROPERTY_VIDEOCONTROL_MODE_S, *PKSPROPERTY_VIDEOCONTROL_MODE_S;

typedef enum {
  KSPROPERTY_VIDEOCOMPRESSION_GETINFO = 0,
  KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE,
  KSPROPERTY_VIDEOCOMPRESSION_PFRAMES_PER_KEYFRAME,
  KSPROPERTY_VIDEOCOMPRESSION_QUALITY,
  KSPROPERTY_VIDEOCOMPRESSION_OVERRIDE_KEYFRAME,
  KSPROPERTY_VIDEOCOMPRESSION_OVERRIDE_FRAME_SIZE,
  KSPROPERTY_VIDEOCOMPRESSION_WINDOWSIZE,
} KSPROPERTY_VIDCAP_VIDEOCOMPRESSION;

typedef enum {
  KS_CompressCaps_CanQuality = 0x00000001,
  KS_CompressCaps_CanCrunch = 0x00000002,
  KS_CompressCaps_CanKeyFrame = 0x00000004,
  KS_CompressCaps_CanBFrame = 0x00000008,
  KS_CompressCaps_CanWindow = 0x00000010,
} KS_CompressionCaps;

typedef struct {
  KSPROPERTY Property;
  ULONG StreamIndex;
  LONG DefaultKeyFrameRate;
  LONG DefaultPFrameRate;
  LONG DefaultQuality;
  LONG NumberOfQualitySettings;
  // Takes KS_CompressCaps_ bits; quality plus key-frame control is 0x00000005.
  LONG Capabilities;
} KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S, *PKSPROPERTY_VIDEOCOMPRESSION_GETINFO_S;

typedef struct {
  KSPROPERTY Property;
  ULONG StreamIndex;
  LONG Value;
} KSPROPERTY_VIDEOCOMPRESSION_S, *PKSPROPERTY_VIDEOCOMPRESSION_S;

typedef enum {
  KSPROPERTY_DROPPEDFRAMES_CURRENT = 0,
} KSPROPERTY_VIDCAP_DROPPEDFRAMES;

typedef struct {
  KSPROPERTY Property;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  // Ends at offset 44, and the struct is padded to 48 to keep its LONGLONGs aligned in an array.
  ULONG AverageFrameSize;
} KSPROPERTY_DROPPEDFRAMES_CURRENT_S, *PKSPROPERTY_DROPPEDFRAMES_CURRENT_S;

// Variant type of a property value (KSPROPERTY_VALUES.PropTypeSet.Id).
#define VT_I4 3
// The variant type selects the matching view of KSPROPERTY_BOUNDS_LONG: VT_I4 the signed fields,
// VT_UI4 the unsigned ones.
#define VT_UI4 19

// ---- Identifiers.
KS_DEFINE_GUID(KSDATAFORMAT_TYPE_VIDEO, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71);
KS_DEFINE_GUID(MEDIASUBTYPE_RGB24, 0xe436eb7d, 0x524f, 0x11ce, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
// Differs from KSDATAFORMAT_TYPE_VIDEO only in the first field, which holds the format's
// four-character code; the same code serves as biCompression for this format.
KS_DEFINE_GUID(MEDIASUBTYPE_IYUV, 0x56555949, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71);
KS_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_VIDEOINFO, 0x05589f80, 0xc356, 0x11ce, 0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a);
KS_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_ANALOGVIDEO, 0x0482dde1, 0x7817, 0x11cf, 0x8a, 0x03, 0x00, 0xaa, 0x00, 0x6e, 0xcb, 0x65);
KS_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_NONE, 0x0f6417d6, 0xc318, 0x11d0, 0xa4, 0x3f, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96);
KS_DEFINE_GUID(KSCATEGORY_VIDEO, 0x6994ad05, 0x93ef, 0x11d0, 0xa3, 0xcc, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96);
KS_DEFINE_GUID(KSCATEGORY_CAPTURE, 0x65e8773d, 0x8f56, 0x11d0, 0xa3, 0xb9, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96);
KS_DEFINE_GUID(PINNAME_VIDEO_CAPTURE, 0xfb6c4281, 0x0353, 0x11d1, 0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba);
KS_DEFINE_GUID(KSMEDIUMSETID_Standard, 0x4747b320, 0x62ce, 0x11cf, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00);
// Shares its tail with KSMEDIUMSETID_Standard, and some capture sets below differ in a single
// byte, so compare whole GUIDs. As inline constants they have one address across the program,
// which suits the Set pointers in the tables.
KS_DEFINE_GUID(KSPROPSETID_Connection, 0x1d58c920, 0xac9b, 0x11cf, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00);
KS_DEFINE_GUID(KSPROPTYPESETID_General, 0x97e99ba0, 0xbdea, 0x11cf, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00);
KS_DEFINE_GUID(PROPSETID_VIDCAP_VIDEOPROCAMP, 0xc6e13360, 0x30ac, 0x11d0, 0xa1, 0x8c, 0x00, 0xa0, 0xc9, 0x11, 0x89, 0x56);
KS_DEFINE_GUID(PROPSETID_VIDCAP_CAMERACONTROL, 0xc6e13370, 0x30ac, 0x11d0, 0xa1, 0x8c, 0x00, 0xa0, 0xc9, 0x11, 0x89, 0x56);
KS_DEFINE_GUID(PROPSETID_VIDCAP_VIDEOCONTROL, 0x6a2e0670, 0x28e4, 0x11d0, 0xa1, 0x8c, 0x00, 0xa0, 0xc9, 0x11, 0x89, 0x56);
KS_DEFINE_GUID(PROPSETID_VIDCAP_VIDEOCOMPRESSION, 0xc6e13343, 0x30ac, 0x11d0, 0xa1, 0x8c, 0x00, 0xa0, 0xc9, 0x11, 0x89, 0x56);
KS_DEFINE_GUID(PROPSETID_VIDCAP_DROPPEDFRAMES, 0xc6e13344, 0x30ac, 0x11d0, 0xa1, 0x8c, 0x00, 0xa0, 0xc9, 0x11, 0x89, 0x56);

// A GUID initialiser, for aggregate initialisation of a KSPIN_MEDIUM.
#define STATIC_KSMEDIUMSETID_Standard \
  { 0x4747b320, 0x62ce, 0x11cf, { 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00 } }
// Id that goes with the GUID above in a KSPIN_MEDIUM. The initialiser repeats the value of the
// KSMEDIUMSETID_Standard constant, so the two must change together.
#define KSMEDIUMSETID_Standard_ID 0

// ---- Layouts, as the Windows kernel of each width has them (the same on both where not split).
static_assert(sizeof(KSIDENTIFIER) == 24);
// A mismatch in any of these checks stops the build, instead of letting the driver and the system
// read different fields at run time.
static_assert(sizeof(KSDATAFORMAT) == 64);
static_assert(offsetof(KSDATAFORMAT, MajorFormat) == 16 && offsetof(KSDATAFORMAT, Specifier) == 48);
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40);
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88);
static_assert(offsetof(KS_VIDEOINFOHEADER, AvgTimePerFrame) == 40);
static_assert(offsetof(KS_VIDEOINFOHEADER, bmiHeader) == 48);
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128);
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296);
static_assert(offsetof(KS_DATARANGE_VIDEO, ConfigCaps) == 80);
static_assert(offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) == 208);
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152);
static_assert(sizeof(KS_DATARANGE_ANALOGVIDEO) == 112);
static_assert(offsetof(KS_FRAME_INFO, PictureNumber) == 8 && offsetof(KS_FRAME_INFO, DropCount) == 16);
static_assert(sizeof(KSSTREAM_HEADER) == 56);
static_assert(offsetof(KSSTREAM_HEADER, PresentationTime) == 8 && offsetof(KSSTREAM_HEADER, Duration) == 24);
static_assert(offsetof(KSSTREAM_HEADER, FrameExtent) == 32 && offsetof(KSSTREAM_HEADER, DataUsed) == 36);
static_assert(offsetof(KSSTREAM_HEADER, Data) == 40);
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40);
static_assert(sizeof(KSPROPERTY_CAMERACONTROL_S) == 40);
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S) == 32);
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S) == 32);
static_assert(sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S) == 48);
static_assert(sizeof(KSPROPERTY_VIDEOCOMPRESSION_S) == 32);
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48);
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);
// Fields the driver reads and writes.
static_assert(offsetof(KS_BITMAPINFOHEADER, biCompression) == 16 && offsetof(KS_BITMAPINFOHEADER, biSizeImage) == 20);
static_assert(offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, MinFrameInterval) == 104);
static_assert(offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, MinBitsPerSecond) == 120);
static_assert(offsetof(KS_FRAME_INFO, dwFrameFlags) == 4);
static_assert(offsetof(KSALLOCATOR_FRAMING, FrameSize) == 12);
static_assert(offsetof(KSPROPERTY_VIDEOPROCAMP_S, Value) == 24 && offsetof(KSPROPERTY_VIDEOPROCAMP_S, Flags) == 28);
static_assert(offsetof(KSPROPERTY_CAMERACONTROL_S, Value) == 24 && offsetof(KSPROPERTY_CAMERACONTROL_S, Flags) == 28);
static_assert(offsetof(KSPROPERTY_VIDEOCONTROL_MODE_S, Mode) == 28);
static_assert(offsetof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S, DefaultKeyFrameRate) == 28);
static_assert(offsetof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S, PictureNumber) == 24);
static_assert(offsetof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S, AverageFrameSize) == 40);
#if defined(__x86_64__)
// Each pointer or handle takes 8 bytes here, and a ULONG before one is followed by 4 bytes of
// padding. That accounts for KSPROPERTY_SET: five members of 8 bytes each, against 4 each on i386.
static_assert(sizeof(KS_FRAME_INFO) == 72 && offsetof(KS_FRAME_INFO, DirectDrawRect) == 40);
static_assert(offsetof(KSSTREAM_HEADER, OptionsFlags) == 48);
static_assert(sizeof(KSPROPERTY_ITEM) == 72 && sizeof(KSPROPERTY_SET) == 40);
#elif defined(__i386__)
static_assert(sizeof(KS_FRAME_INFO) == 64 && offsetof(KS_FRAME_INFO, DirectDrawRect) == 32);
// Data is a 4-byte pointer, and the whole header still ends on an 8-byte boundary.
static_assert(offsetof(KSSTREAM_HEADER, OptionsFlags) == 44);
// Ten 4-byte members and five 4-byte members, with no padding.
static_assert(sizeof(KSPROPERTY_ITEM) == 40 && sizeof(KSPROPERTY_SET) == 20);
#endif
