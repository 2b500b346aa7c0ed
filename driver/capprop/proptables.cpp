// Property sets announced to clients: ranges, defaults and the items of each set.
#include "zrcap.h"

namespace {

// The arguments go step first, then the two bounds, which is the order each range below is written
// in. Zeroing first leaves no stack garbage in a structure that is copied out whole.
KSPROPERTY_STEPPING_LONG Stepping(ULONG step, LONG min, LONG max) {
  KSPROPERTY_STEPPING_LONG s;
  RtlZeroMemory(&s, sizeof(s));
  s.SteppingDelta = step;
  s.Reserved = 0;
  s.Bounds.SignedMinimum = min;
  s.Bounds.SignedMaximum = max;
  return s;
}

// The ranges are named objects rather than temporaries because each later layer keeps only a
// pointer to the one before: member lists point here, values point to the lists, items to the
// values, and sets to the items. All of them must live as long as the tables.
const KSPROPERTY_STEPPING_LONG BrightnessRangeAndStep = Stepping(25, 0, 255);
const KSPROPERTY_STEPPING_LONG ContrastRangeAndStep = Stepping(12, 0, 127);
// The lower bound is not zero here: 63 is out of range, while 64 and 128 are both accepted.
const KSPROPERTY_STEPPING_LONG SaturationRangeAndStep = Stepping(8, 64, 128);
const KSPROPERTY_STEPPING_LONG SharpnessRangeAndStep = Stepping(6, 0, 63);
const KSPROPERTY_STEPPING_LONG WhiteBalanceRangeAndStep = Stepping(3, 1, 31);
const KSPROPERTY_STEPPING_LONG GammaRangeAndStep = Stepping(1, 0, 15);
const KSPROPERTY_STEPPING_LONG BacklightCompRangeAndStep = Stepping(1, 0, 1);
const KSPROPERTY_STEPPING_LONG ExposureRangeAndStep = Stepping(15, 0, 255);

// A raw array cannot be returned from a function, so the struct wraps the pair to let Members()
// hand it back by value.
struct MembersList {
  KSPROPERTY_MEMBERSLIST lists[2];
};

// One stepping range and one default value. The default is a single LONG: the list says so,
// so that a reader never walks past it.
MembersList Members(const KSPROPERTY_STEPPING_LONG* range, const LONG* defaultValue) {
  MembersList m;
  RtlZeroMemory(&m, sizeof(m));
  m.lists[0].MembersHeader.MembersFlags = KSPROPERTY_MEMBER_RANGES;
  m.lists[0].MembersHeader.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
  m.lists[0].MembersHeader.MembersCount = 1;
  m.lists[0].MembersHeader.Flags = 0;
  // Just the address is kept, so the range and the default must both outlive the list.
  m.lists[0].Members = range;
  m.lists[1].MembersHeader.MembersFlags = KSPROPERTY_MEMBER_VALUES;
  m.lists[1].MembersHeader.MembersSize = sizeof(LONG);
  m.lists[1].MembersHeader.MembersCount = 1;
  // This flag marks the single value as the default rather than as one entry in a list of
  // permitted values.
  m.lists[1].MembersHeader.Flags = KSPROPERTY_MEMBER_FLAG_DEFAULT;
  m.lists[1].Members = defaultValue;
  return m;
}

const MembersList BrightnessMembers = Members(&BrightnessRangeAndStep, &BrightnessDefault);
const MembersList ContrastMembers = Members(&ContrastRangeAndStep, &ContrastDefault);
const MembersList SaturationMembers = Members(&SaturationRangeAndStep, &SaturationDefault);
const MembersList SharpnessMembers = Members(&SharpnessRangeAndStep, &SharpnessDefault);
const MembersList WhiteBalanceMembers = Members(&WhiteBalanceRangeAndStep, &WhiteBalanceDefault);
const MembersList GammaMembers = Members(&GammaRangeAndStep, &GammaDefault);
const MembersList BacklightCompMembers = Members(&BacklightCompRangeAndStep, &BacklightCompDefault);
const MembersList ExposureMembers = Members(&ExposureRangeAndStep, &ExposureDefault);

// The result points into the argument's own array, so pass a named static object; a temporary
// would leave MembersList dangling.
KSPROPERTY_VALUES Values(const MembersList& members) {
  KSPROPERTY_VALUES v;
  RtlZeroMemory(&v, sizeof(v));
  v.PropTypeSet.Set = KSPROPTYPESETID_General;
  v.PropTypeSet.Id = VT_I4;
  v.PropTypeSet.Flags = 0;
  // Must equal the length of MembersList::lists, since PropertyValueInRange walks this many
  // entries.
  v.MembersListCount = 2;
  v.MembersList = members.lists;
  return v;
}

const KSPROPERTY_VALUES BrightnessValues = Values(BrightnessMembers);
const KSPROPERTY_VALUES ContrastValues = Values(ContrastMembers);
const KSPROPERTY_VALUES SaturationValues = Values(SaturationMembers);
const KSPROPERTY_VALUES SharpnessValues = Values(SharpnessMembers);
const KSPROPERTY_VALUES WhiteBalanceValues = Values(WhiteBalanceMembers);
const KSPROPERTY_VALUES GammaValues = Values(GammaMembers);
const KSPROPERTY_VALUES BacklightCompValues = Values(BacklightCompMembers);
const KSPROPERTY_VALUES ExposureValues = Values(ExposureMembers);

// One size serves as the minimum for both the property input and the data buffer. A null values
// pointer announces no range or default, and PropertyValueInRange then lets every value for that
// item through.
KSPROPERTY_ITEM Item(ULONG id, bool get, bool set, ULONG minSize, const KSPROPERTY_VALUES* values,
                     ULONG serializedSize) {
  KSPROPERTY_ITEM item;
  // GetSupported and SetSupported share unions with wider handler pointers in the ks.h layout, so
  // the bytes that a BOOLEAN store does not touch have to be zero already.
  RtlZeroMemory(&item, sizeof(item));
  item.PropertyId = id;
  item.GetSupported = get;
  item.MinProperty = minSize;
  item.MinData = minSize;
  item.SetSupported = set;
  item.Values = values;
  item.RelationsCount = 0;
  item.Relations = nullptr;
  item.SupportHandler = nullptr;
  item.SerializedSize = serializedSize;
  return item;
}

// These are the sizes of the whole request structures, KSPROPERTY header included, not of the LONG
// value alone.
constexpr ULONG kProcAmpSize = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
constexpr ULONG kCameraSize = sizeof(KSPROPERTY_CAMERACONTROL_S);

const KSPROPERTY_ITEM VideoProcAmpProperties[] = {
    Item(KSPROPERTY_VIDEOPROCAMP_CONTRAST, true, true, kProcAmpSize, &ContrastValues, sizeof(ULONG)),
    Item(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, true, true, kProcAmpSize, &BrightnessValues, sizeof(ULONG)),
    Item(KSPROPERTY_VIDEOPROCAMP_SATURATION, true, true, kProcAmpSize, &SaturationValues, sizeof(ULONG)),
    Item(KSPROPERTY_VIDEOPROCAMP_SHARPNESS, true, true, kProcAmpSize, &SharpnessValues, sizeof(ULONG)),
    Item(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, true, true, kProcAmpSize, &WhiteBalanceValues, sizeof(ULONG)),
    Item(KSPROPERTY_VIDEOPROCAMP_GAMMA, true, true, kProcAmpSize, &GammaValues, sizeof(ULONG)),
    Item(KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION, true, true, kProcAmpSize, &BacklightCompValues,
         sizeof(ULONG)),
};

const KSPROPERTY_ITEM CameraControlProperties[] = {
    Item(KSPROPERTY_CAMERACONTROL_EXPOSURE, true, true, kCameraSize, &ExposureValues, sizeof(ULONG)),
};

// The capabilities can only be read, while the mode can also be set. Neither carries a range.
const KSPROPERTY_ITEM VideoControlProperties[] = {
    Item(KSPROPERTY_VIDEOCONTROL_CAPS, true, false, sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S), nullptr, 0),
    Item(KSPROPERTY_VIDEOCONTROL_MODE, true, true, sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S), nullptr, 0),
};

const KSPROPERTY_ITEM VideoStreamCompressionProperties[] = {
    Item(KSPROPERTY_VIDEOCOMPRESSION_GETINFO, true, false, sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S),
         nullptr, 0),
    Item(KSPROPERTY_VIDEOCOMPRESSION_QUALITY, true, true, sizeof(KSPROPERTY_VIDEOCOMPRESSION_S), nullptr, 0),
};

const KSPROPERTY_ITEM VideoStreamConnectionProperties[] = {
    Item(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, true, false, sizeof(KSALLOCATOR_FRAMING), nullptr, 0),
};

const KSPROPERTY_ITEM VideoStreamDroppedFramesProperties[] = {
    Item(KSPROPERTY_DROPPEDFRAMES_CURRENT, true, false, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S), nullptr,
         0),
};

// N is deduced from the array, so adding an item to a table updates PropertiesCount by itself, and
// a bare pointer does not compile.
template <size_t N>
KSPROPERTY_SET Set(const GUID* set, const KSPROPERTY_ITEM (&items)[N]) {
  KSPROPERTY_SET s;
  RtlZeroMemory(&s, sizeof(s));
  s.Set = set;
  s.PropertiesCount = N;
  s.PropertyItem = items;
  s.FastIoCount = 0;
  s.FastIoTable = nullptr;
  return s;
}

}  // namespace

// The size constant and the number of entries must agree. An extra entry fails to compile, but a
// missing one leaves a zeroed set whose null Set pointer PropertyValueInRange would dereference.
const KSPROPERTY_SET AdapterPropertyTable[NUMBER_OF_ADAPTER_PROPERTY_SETS] = {
    Set(&PROPSETID_VIDCAP_VIDEOPROCAMP, VideoProcAmpProperties),
    Set(&PROPSETID_VIDCAP_CAMERACONTROL, CameraControlProperties),
    Set(&PROPSETID_VIDCAP_VIDEOCONTROL, VideoControlProperties),
    Set(&PROPSETID_VIDCAP_VIDEOCOMPRESSION, VideoStreamCompressionProperties),
};

// These sets are outside the range check, which walks AdapterPropertyTable alone. Their size
// constant must match the list in the same way.
const KSPROPERTY_SET VideoStreamProperties[NUMBER_OF_VIDEO_STREAM_PROPERTY_SETS] = {
    Set(&KSPROPSETID_Connection, VideoStreamConnectionProperties),
    Set(&PROPSETID_VIDCAP_DROPPEDFRAMES, VideoStreamDroppedFramesProperties),
};

// Answers FALSE only when a range is announced and the value lies outside it. An unknown set, an
// unknown id or an item without values gives TRUE, so TRUE does not mean that the property is
// supported. For contrast, 127 passes and 128 does not.
BOOLEAN PropertyValueInRange(const GUID& set, ULONG id, LONG value) {
  for (const KSPROPERTY_SET& entry : AdapterPropertyTable) {
    if (!IsEqualGUID(*entry.Set, set)) continue;
    for (ULONG i = 0; i < entry.PropertiesCount; ++i) {
      const KSPROPERTY_ITEM& item = entry.PropertyItem[i];
      if (item.PropertyId != id || item.Values == nullptr) continue;
      for (ULONG k = 0; k < item.Values->MembersListCount; ++k) {
        const KSPROPERTY_MEMBERSLIST& list = item.Values->MembersList[k];
        // The default's list must be skipped before the cast below: it points to a single LONG,
        // and reading it as a stepping range would run past its end.
        if (list.MembersHeader.MembersFlags != KSPROPERTY_MEMBER_RANGES) continue;
        const auto* range = static_cast<const KSPROPERTY_STEPPING_LONG*>(list.Members);
        // Both bounds are inclusive and compared as signed values. The step plays no part, so a
        // brightness of 7 passes although the step is 25.
        if (value < range->Bounds.SignedMinimum || value > range->Bounds.SignedMaximum) return FALSE;
      }
    }
  }
  return TRUE;
}
