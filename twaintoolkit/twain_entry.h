// The entry and triplet lookup of a TWAIN data source, with the session triplets every source
// answers the same way. A source supplies its state and its two tables in a SourceCore, so the
// data source and the toolkit's generic source build this one body with their own copies; the
// steps that differ (enabling, closing) are passed in by each source.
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
  // From a TWAIN 2 manager's DAT_ENTRYPOINT MSG_SET, until MSG_CLOSEDS; Size 0 under a 1.x one.
  TW_ENTRYPOINT manager{};
  HWND parent = nullptr;  // the application's window, from MSG_ENABLEDS
  // Notices the manager did not carry, oldest first (MSG_NULL: none): MSG_PROCESSEVENT hands them over.
  TW_UINT16 undelivered[2] = {MSG_NULL, MSG_NULL};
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

// DAT_IDENTITY: MSG_GET and MSG_OPENDS here, MSG_CLOSEDS by the source's own step.
TW_UINT16 OnIdentityWith(SourceCore& core, const OperationRecord& op, TW_UINT16* condition, TripletHandler closeDS);

// MSG_ENABLEDS in state 4 with the user-interface record.
using EnableStep = TW_UINT16 (*)(SourceCore& core, TW_USERINTERFACE& ui, TW_UINT16* condition);
// DAT_USERINTERFACE: the message and state checks, MSG_ENABLEDS by the source's own step.
TW_UINT16 OnUserInterfaceWith(SourceCore& core, const OperationRecord& op, TW_UINT16* condition, EnableStep enable);
// MSG_DISABLEDS from states 5-7; state 6 first resets the pending transfers through the source's
// own DAT_PENDINGXFERS handler. A window is hidden only when ShowUI is 0.
TW_UINT16 DisableDS(SourceCore& core, const TW_USERINTERFACE& ui, TW_UINT16* condition);

// DAT_PENDINGXFERS MSG_GET: states 4-7; the count is written when there is a record.
TW_UINT16 PendingXfersGet(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);

// Get messages (`get`) in states 4 to `lastGetState`, MSG_SET and MSG_RESET in state 4 only,
// any other message refused; then the record, when the triplet needs one.
TW_UINT16 CheckGetsAndSets(const SourceCore& core, const OperationRecord& op, TW_UINT16* condition, bool get,
                           TW_INT32 lastGetState, bool needsData = true);
// DAT_CAPABILITY: gets in states 4-7, MSG_SET and MSG_RESET in state 4, other messages refused;
// then the record itself. TWRC_SUCCESS when the handler may go on.
TW_UINT16 CheckCapability(const SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
// DG_IMAGE MSG_GET in states 6-7 (image information, transfers).
TW_UINT16 CheckImageGet(const SourceCore& core, const OperationRecord& op, TW_UINT16* condition,
                        bool needsData = true);
// The checks of a transfer and the move to state 7 before its body.
TW_UINT16 StartTransfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition, bool needsData = true);
// A file transfer: the stored setup gets the default name first when it has none, then as
// StartTransfer; the transfer carries no data.
TW_UINT16 StartFileTransfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
// DAT_IMAGELAYOUT: gets in states 4-6, MSG_SET and MSG_RESET in state 4, then the record.
TW_UINT16 CheckImageLayout(const SourceCore& core, const OperationRecord& op, TW_UINT16* condition);
// DAT_SETUPMEMXFER: MSG_GET only, in states 4-6, with a record.
TW_UINT16 CheckSetupMemXfer(const SourceCore& core, const OperationRecord& op, TW_UINT16* condition);

// The source manager's entry, for the notifications a source sends its application.
using DsmEntryProc = TW_UINT16(WINAPI*)(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);
// Sends msg (MSG_XFERREADY, MSG_CLOSEDSREQ) from the source to its application through `entry`,
// else the entry a TWAIN 2 manager gave, else TWAIN_32's. Within a session a notice the manager
// does not carry is kept for the application's next MSG_PROCESSEVENT, and its message loop is
// woken: the notification still succeeds. Without an application it fails with
// TWCC_OPERATIONERROR.
TW_UINT16 NotifySourceManager(SourceCore& core, TW_UINT16 msg, DsmEntryProc entry);
// The message that wakes the application's loop for a kept notice (WM_NULL with these).
inline constexpr WPARAM kNoticeWakeUp = 0x54574E31;

// A handle the application keeps (a capability container, a native picture), built in global
// memory: moved into the manager's memory when a TWAIN 2 manager gave its functions, so that the
// application frees it with DSM_MemFree; returned as it is otherwise. The global block is freed
// when moved; nullptr when the manager had no memory for it.
TW_HANDLE HandOverHandle(const SourceCore& core, TW_HANDLE global);
// Gives back the reference to TWAIN_32 the notifications took; MSG_CLOSEDS does it.
void ReleaseSourceManager();

// "<Windows directory>\TWAIN.TMP", TIFF, VRefNum -1.
TW_UINT16 SetFileXferDefaults(TW_SETUPFILEXFER& setup, TW_UINT16* condition);
