// Process-wide state of the Pictora data source and its triplet handlers.
#pragma once

#include <windows.h>

#include "capability_lists.h"
#include "twain_entry.h"

// One of the seven enumerated image capabilities: its list and its enumeration descriptor.
struct EnumCapability {
  TW_UINT16 cap;
  bool settable;
  TW_ENUMERATION_HEADER descriptor;
  TW_UINT16 values[3];
};

inline constexpr int kEnumCapabilityCount = 7;

struct PictoraSource {
  PictoraSource();

  SourceCore core;
  EnumCapability capabilities[kEnumCapabilityCount];
  TW_UINT16 threshold = kDefaultThreshold;  // ICAP_THRESHOLD: black and white from this grey up is white
};

// Dots per inch of every picture the camera delivers.
inline constexpr TW_INT16 kPictureResolution = 100;

// The one instance; ResetPictoraSource puts it back as a fresh load leaves it.
PictoraSource& Pictora();
void ResetPictoraSource();

extern const TripletPair ControlTable[];
extern const TripletPair ImageTable[];

TW_UINT16 OnCapability(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
TW_UINT16 OnIdentity(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
TW_UINT16 OnPendingXfers(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
TW_UINT16 OnSetupMemXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
TW_UINT16 OnUserInterface(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
TW_UINT16 OnImageInfo(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
TW_UINT16 OnImageLayout(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
TW_UINT16 OnImageMemXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
TW_UINT16 OnImageNativeXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
TW_UINT16 OnImageFileXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);

TW_UINT16 CloseDS(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
TW_UINT16 EnableDS(SourceCore& core, TW_USERINTERFACE& ui, TW_UINT16* condition);

// Checks the display and opens the camera window; TWRC_SUCCESS when a window exists.
TW_UINT16 CreateCameraWindow(HWND owner, int showCommand);

// Capability parts, by name for the tests.
TW_UINT16 OnEnumCapability(EnumCapability& capability, TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16* condition);
// 0 and CurrentIndex moved to the value's position, or 1 when the list lacks it.
int FindEnumValue(TW_ENUMERATION_HEADER& descriptor, const TW_UINT16* values, TW_UINT32 value);

extern "C" TW_UINT16 WINAPI DS_Entry(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                                     TW_MEMREF data);
