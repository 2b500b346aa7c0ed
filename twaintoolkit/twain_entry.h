// The entry and triplet lookup of a TWAIN data source, with the session triplets every source
// answers the same way. A source supplies its state and its two tables in a SourceCore, so the
// data source and the toolkit's generic source build this one body with their own copies.
#pragma once

#include <windows.h>

#include "twain_types.h"

// TWAIN states, times 100 as the source keeps them.
inline constexpr TW_INT32 kState3 = 300;  // loaded
inline constexpr TW_INT32 kState4 = 400;  // open
inline constexpr TW_INT32 kState5 = 500;  // enabled
inline constexpr TW_INT32 kState6 = 600;  // transfer ready
inline constexpr TW_INT32 kState7 = 700;  // transferring

// One call of the entry, as the handler sees it.
struct OperationRecord {
  TW_IDENTITY* origin;
  TW_UINT32 group;
  TW_UINT16 dat;
  TW_UINT16 msg;
  TW_MEMREF data;
};

struct SourceCore;

// A handler sets *condition and returns a TWRC code.
using TripletHandler = TW_UINT16 (*)(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);

struct TripletPair {
  TW_UINT16 dat;
  TripletHandler handler;
};

// Ordered pairs, ended by a pair whose handler is empty.
using TripletTable = const TripletPair*;

struct SourceCore {
  TW_INT32 SourceState = kState3;
  TW_UINT16 LastConditionCode = TWCC_SUCCESS;
  TW_UINT16 reserved = 0;  // handed out as TW_STATUS.Reserved
  TW_IDENTITY AppIdentity{};
  TW_IDENTITY SourceIdentity{};
  HWND window = nullptr;  // the user interface (the data source's CameraWindowHandle), if one is open
  TW_INT16 PendingXfers = -1;  // also the value of CAP_XFERCOUNT
  TW_SETUPFILEXFER FileXferSetup{};
  TripletTable controlTable = nullptr;
  TripletTable imageTable = nullptr;
};

// The whole of DS_Entry over one source's core.
TW_UINT16 EntryPoint(SourceCore& core, TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                     TW_MEMREF data);

TW_UINT16 FindTripletHandler(SourceCore& core, const OperationRecord& op, TripletTable table,
                             TW_UINT16* condition);

// Small helpers of every handler.
inline TW_UINT16 Fail(TW_UINT16* condition, TW_UINT16 code) {
  *condition = code;
  return TWRC_FAILURE;
}
inline TW_UINT16 Succeed(TW_UINT16* condition) {
  *condition = TWCC_SUCCESS;
  return TWRC_SUCCESS;
}
inline bool InStates(const SourceCore& core, TW_INT32 low, TW_INT32 high) {
  return core.SourceState >= low && core.SourceState <= high;
}

// Handlers that do not depend on the device.
TW_UINT16 OnStatus(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
TW_UINT16 OnSetupFileXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
TW_UINT16 OnXferGroup(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
// MSG_OPENDS of DAT_IDENTITY.
TW_UINT16 OpenDS(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);

// "<Windows directory>\TWAIN.TMP", TIFF, VRefNum -1.
TW_UINT16 SetFileXferDefaults(TW_SETUPFILEXFER& setup, TW_UINT16* condition);
