// The toolkit's generic data source: the same entry, states and condition codes as the data
// source, with every device step handed to a callback library named in HBTWDS.INI.
#pragma once

#include <windows.h>

#include "toolkit_exports.h"
#include "twain_entry.h"

// An enumerated capability of the toolkit: 16-bit or FIX32 items, at most eight.
struct ToolkitEnum {
  TW_UINT16 cap;
  TW_ENUMERATION_HEADER descriptor;
  TW_UINT8 items[8 * sizeof(TW_FIX32)];
};

inline constexpr int kToolkitEnumCount = 9;

struct ToolkitSource {
  ToolkitSource();

  SourceCore core;
  TW_UINT32 transferIndex = 0;  // the image within the current acquisition
  TW_BOOL feederEnabled = FALSE;
  TW_BOOL autoFeed = FALSE;
  ToolkitEnum enums[kToolkitEnumCount];
  HPALETTE currentPalette = nullptr;  // both made on first use, dropped at MSG_CLOSEDS
  HPALETTE defaultPalette = nullptr;
  HMODULE windowLibrary = nullptr;  // the callback library, held while its window lives
};

// The one instance; ResetToolkitSource puts it back as a fresh load leaves it.
ToolkitSource& Toolkit();
void ResetToolkitSource();

extern const TripletPair ToolkitControlTable[];
extern const TripletPair ToolkitImageTable[];

TW_UINT16 OnToolkitCapability(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
TW_UINT16 OnPalette8(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
// Deletes both palette objects and forgets them.
void DropPalettes();
// The current value of an enumerated capability (its first two bytes for 16-bit items, the
// FIX32 for the resolutions).
TW_UINT16 CurrentUInt16(TW_UINT16 cap);
TW_FIX32 CurrentFix32(TW_UINT16 cap);

// The source manager's entry used for the notifications; nullptr goes back to TWAIN_32's.
void SetToolkitSourceManagerEntry(DsmEntryProc entry);
