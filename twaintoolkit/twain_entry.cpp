#include "twain_entry.h"

#include <cstring>

namespace {

// Each source signs its wake-ups: with two sources open, one must not spend the other's.
LPARAM WakeUpSignature(const SourceCore& core) { return reinterpret_cast<LPARAM>(&core); }

bool IsNoticeWakeUp(const SourceCore& core, const MSG* message) {
  return message && message->message == WM_NULL && message->wParam == kNoticeWakeUp &&
         message->lParam == WakeUpSignature(core);
}

TW_UINT16 TakeUndelivered(SourceCore& core) {
  const TW_UINT16 msg = core.undelivered[0];
  core.undelivered[0] = core.undelivered[1];
  core.undelivered[1] = MSG_NULL;
  return msg;
}

void ForgetUndelivered(SourceCore& core) { core.undelivered[0] = core.undelivered[1] = MSG_NULL; }

// The user interface is a modeless dialog: its keyboard navigation comes through here. A kept
// notice goes out with our own wake-up or with an event the source consumed, never with one that
// belongs to the application.
TW_UINT16 ProcessEvent(SourceCore& core, TW_MEMREF data) {
  if (!InStates(core, kState5, kState7)) return Fail(&core.LastConditionCode, TWCC_SEQERROR);
  auto* event = static_cast<TW_EVENT*>(data);
  if (!event) return Fail(&core.LastConditionCode, TWCC_BADVALUE);
  auto* message = static_cast<MSG*>(event->pEvent);
  if (IsNoticeWakeUp(core, message)) {
    event->TWMessage = TakeUndelivered(core);
    return TWRC_DSEVENT;
  }
  if (core.window && message && IsDialogMessageA(core.window, message)) {
    event->TWMessage = TakeUndelivered(core);
    return TWRC_DSEVENT;
  }
  return TWRC_NOTDSEVENT;
}

// DAT_ENTRYPOINT MSG_SET: a TWAIN 2 manager gives its entry and memory functions before MSG_OPENDS.
TW_UINT16 SetEntryPoint(SourceCore& core, TW_UINT16 msg, TW_MEMREF data) {
  TW_UINT16* condition = &core.LastConditionCode;
  if (msg != MSG_SET) return Fail(condition, TWCC_BADPROTOCOL);
  if (core.SourceState != kState3) return Fail(condition, TWCC_SEQERROR);
  const auto* given = static_cast<const TW_ENTRYPOINT*>(data);
  if (!given || given->Size < sizeof(TW_ENTRYPOINT) || !given->DSM_Entry) return Fail(condition, TWCC_BADVALUE);
  core.manager = *given;
  core.manager.Size = sizeof core.manager;
  // Memory functions are used all four or not at all.
  if (!given->DSM_MemAllocate || !given->DSM_MemFree || !given->DSM_MemLock || !given->DSM_MemUnlock) {
    core.manager.DSM_MemAllocate = nullptr;
    core.manager.DSM_MemFree = nullptr;
    core.manager.DSM_MemLock = nullptr;
    core.manager.DSM_MemUnlock = nullptr;
  }
  return Succeed(condition);
}

// The handle slot of an answer that hands the application a handle of the source's making.
TW_HANDLE* HandedHandle(const OperationRecord& op, TW_UINT16 rc) {
  if (!op.data) return nullptr;
  if (op.group == DG_CONTROL && op.dat == DAT_CAPABILITY && (rc == TWRC_SUCCESS || rc == TWRC_CHECKSTATUS)) {
    return &static_cast<TW_CAPABILITY*>(op.data)->hContainer;
  }
  if (op.group == DG_IMAGE && op.dat == DAT_IMAGENATIVEXFER && rc == TWRC_XFERDONE) return static_cast<TW_HANDLE*>(op.data);
  return nullptr;
}

// Handles the source made for the application go into the manager's memory when it has some: the
// one place every container and native picture passes, whoever built it.
TW_UINT16 HandOverAnswer(SourceCore& core, const OperationRecord& op, TW_HANDLE sent, TW_UINT16 rc) {
  TW_HANDLE* slot = HandedHandle(op, rc);
  if (!slot || !*slot || *slot == sent) return rc;  // nothing new, or the application's own container
  *slot = HandOverHandle(core, *slot);
  if (!*slot) return Fail(&core.LastConditionCode, TWCC_LOWMEMORY);
  return rc;
}

}  // namespace

TW_UINT16 CheckGetsAndSets(const SourceCore& core, const OperationRecord& op, TW_UINT16* condition, bool get,
                           TW_INT32 lastGetState, bool needsData) {
  if (get) {
    if (!InStates(core, kState4, lastGetState)) return Fail(condition, TWCC_SEQERROR);
  } else if (op.msg == MSG_SET || op.msg == MSG_RESET) {
    if (core.SourceState != kState4) return Fail(condition, TWCC_SEQERROR);
  } else {
    return Fail(condition, TWCC_BADPROTOCOL);
  }
  if (needsData && !op.data) return Fail(condition, TWCC_BADVALUE);
  return TWRC_SUCCESS;
}

TW_UINT16 EntryPoint(SourceCore& core, TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                     TW_MEMREF data) {
  // Only the connected application may talk to us; nothing else is looked at.
  if (core.AppIdentity.Id != 0 && (!origin || origin->Id != core.AppIdentity.Id)) {
    return Fail(&core.LastConditionCode, TWCC_BADDEST);
  }
  if (msg == MSG_PROCESSEVENT) return ProcessEvent(core, data);
  if (group == DG_CONTROL && dat == DAT_ENTRYPOINT) return SetEntryPoint(core, msg, data);
  if (group != DG_CONTROL) core.LastConditionCode = TWCC_SUCCESS;

  const OperationRecord op{origin, group, dat, msg, data};
  TripletTable table = nullptr;
  if (group == DG_CONTROL) {
    table = core.controlTable;
  } else if (group == DG_IMAGE) {
    table = core.imageTable;
  }
  if (!table) return Fail(&core.LastConditionCode, TWCC_BADPROTOCOL);
  const TW_HANDLE* before = HandedHandle(op, dat == DAT_CAPABILITY ? TWRC_SUCCESS : TWRC_XFERDONE);
  const TW_HANDLE sent = before ? *before : nullptr;
  return HandOverAnswer(core, op, sent, FindTripletHandler(core, op, table, &core.LastConditionCode));
}

TW_UINT16 FindTripletHandler(SourceCore& core, const OperationRecord& op, TripletTable table,
                             TW_UINT16* condition) {
  for (const TripletPair* pair = table; pair->handler; ++pair) {
    if (pair->dat == op.dat) return pair->handler(core, op, condition);
  }
  return Fail(condition, TWCC_BADPROTOCOL);
}

TW_UINT16 OnStatus(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (op.msg != MSG_GET) return Fail(condition, TWCC_BADPROTOCOL);
  auto* status = static_cast<TW_STATUS*>(op.data);
  if (!status) return Fail(condition, TWCC_BADVALUE);
  status->ConditionCode = core.LastConditionCode;
  status->Reserved = core.reserved;
  return Succeed(condition);
}

TW_UINT16 SetFileXferDefaults(TW_SETUPFILEXFER& setup, TW_UINT16* condition) {
  char windows[sizeof setup.FileName];
  const UINT n = GetWindowsDirectoryA(windows, sizeof windows);
  static constexpr char kName[] = "\\TWAIN.TMP";
  std::memset(setup.FileName, 0, sizeof setup.FileName);
  // A directory too long for the record leaves the bare name rather than a cut path.
  if (n > 0 && n + sizeof kName <= sizeof setup.FileName) {
    std::memcpy(setup.FileName, windows, n);
    std::memcpy(setup.FileName + n, kName, sizeof kName);
  } else {
    std::memcpy(setup.FileName, kName + 1, sizeof kName - 1);
  }
  setup.Format = TWFF_TIFF;
  setup.VRefNum = -1;
  return Succeed(condition);
}

namespace {

HMODULE sourceManager = nullptr;  // TWAIN_32, referenced from the first notification on

// An unnamed setup gets the default name; the format already asked for stays.
void NameUnnamedSetup(TW_SETUPFILEXFER& setup) {
  if (setup.FileName[0] != '\0') return;
  const TW_UINT16 format = setup.Format;
  TW_UINT16 ignored = TWCC_SUCCESS;
  SetFileXferDefaults(setup, &ignored);
  setup.Format = format;
}

}  // namespace

TW_UINT16 OnSetupFileXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (!InStates(core, kState4, kState6)) return Fail(condition, TWCC_SEQERROR);
  auto* setup = static_cast<TW_SETUPFILEXFER*>(op.data);
  switch (op.msg) {
    case MSG_GET:
      if (!setup) return Fail(condition, TWCC_BADVALUE);
      NameUnnamedSetup(core.FileXferSetup);
      std::memcpy(setup, &core.FileXferSetup, sizeof *setup);
      return Succeed(condition);
    case MSG_GETDEFAULT:
      if (!setup) return Fail(condition, TWCC_BADVALUE);
      return SetFileXferDefaults(*setup, condition);
    case MSG_SET:
      if (!setup) return Fail(condition, TWCC_BADVALUE);
      // Only the formats a file transfer writes; any other would be TIFF under another name.
      if (setup->Format != TWFF_TIFF && setup->Format != TWFF_BMP) return Fail(condition, TWCC_BADVALUE);
      std::memcpy(&core.FileXferSetup, setup, sizeof *setup);
      // The name is used as a C string later: keep it terminated.
      core.FileXferSetup.FileName[sizeof core.FileXferSetup.FileName - 1] = '\0';
      return Succeed(condition);
    case MSG_RESET:
      return SetFileXferDefaults(core.FileXferSetup, condition);
    default:
      return Fail(condition, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 OnXferGroup(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (op.msg != MSG_GET && op.msg != MSG_GETCURRENT && op.msg != MSG_GETDEFAULT && op.msg != MSG_RESET) {
    return Fail(condition, TWCC_BADPROTOCOL);
  }
  if (!InStates(core, kState4, kState6)) return Fail(condition, TWCC_SEQERROR);
  if (!op.data) return Fail(condition, TWCC_BADVALUE);
  const TW_UINT32 group = DG_IMAGE;
  std::memcpy(op.data, &group, sizeof group);
  return Succeed(condition);
}

TW_UINT16 OpenDS(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (core.SourceState != kState3) return Fail(condition, TWCC_SEQERROR);
  if (core.AppIdentity.Id != 0) return Fail(condition, TWCC_MAXCONNECTIONS);
  if (!op.origin || !op.data) return Fail(condition, TWCC_BADVALUE);
  std::memcpy(&core.AppIdentity, op.origin, sizeof core.AppIdentity);
  std::memcpy(&core.SourceIdentity, op.data, sizeof core.SourceIdentity);
  core.SourceState = kState4;
  return Succeed(condition);
}

TW_UINT16 OnIdentityWith(SourceCore& core, const OperationRecord& op, TW_UINT16* condition, TripletHandler closeDS) {
  switch (op.msg) {
    case MSG_GET:
      if (!InStates(core, kState3, kState7)) return Fail(condition, TWCC_SEQERROR);
      if (!op.data) return Fail(condition, TWCC_BADVALUE);
      std::memcpy(op.data, &core.SourceIdentity, sizeof core.SourceIdentity);
      return Succeed(condition);
    case MSG_OPENDS: return OpenDS(core, op, condition);
    case MSG_CLOSEDS: {
      const TW_UINT16 rc = closeDS(core, op, condition);
      // Closed, the source sends no more notifications and the manager unloads it next.
      if (core.SourceState == kState3) {
        ReleaseSourceManager();
        core.manager = TW_ENTRYPOINT{};
        core.parent = nullptr;
        ForgetUndelivered(core);
      }
      return rc;
    }
    default: return Fail(condition, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 OnUserInterfaceWith(SourceCore& core, const OperationRecord& op, TW_UINT16* condition, EnableStep enable) {
  if (op.msg != MSG_ENABLEDS && op.msg != MSG_DISABLEDS) return Fail(condition, TWCC_BADPROTOCOL);
  auto* ui = static_cast<TW_USERINTERFACE*>(op.data);
  if (op.msg == MSG_ENABLEDS) {
    if (core.SourceState != kState4) return Fail(condition, TWCC_SEQERROR);
    if (!ui) return Fail(condition, TWCC_BADVALUE);
    core.parent = static_cast<HWND>(ui->hParent);
    ForgetUndelivered(core);
    return enable(core, *ui, condition);
  }
  if (core.SourceState == kState4) return Succeed(condition);
  if (!InStates(core, kState5, kState7)) return Fail(condition, TWCC_SEQERROR);
  if (!ui) return Fail(condition, TWCC_BADVALUE);
  return DisableDS(core, *ui, condition);
}

TW_UINT16 DisableDS(SourceCore& core, const TW_USERINTERFACE& ui, TW_UINT16* condition) {
  if (core.SourceState == kState4) return Succeed(condition);
  if (core.SourceState == kState7) core.SourceState = kState6;
  if (core.SourceState == kState6) {
    const OperationRecord reset{nullptr, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, nullptr};
    FindTripletHandler(core, reset, core.controlTable, condition);
    core.SourceState = kState5;
  }
  if (core.SourceState != kState5) return Fail(condition, TWCC_SEQERROR);
  if (core.window && !ui.ShowUI) ShowWindow(core.window, SW_HIDE);
  core.SourceState = kState4;
  ForgetUndelivered(core);  // the application no longer waits for them
  return Succeed(condition);
}

TW_UINT16 PendingXfersGet(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (!InStates(core, kState4, kState7)) return Fail(condition, TWCC_SEQERROR);
  if (auto* pending = static_cast<TW_PENDINGXFERS*>(op.data)) pending->Count = static_cast<TW_UINT16>(core.PendingXfers);
  return Succeed(condition);
}

TW_UINT16 CheckCapability(const SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  const bool get = op.msg == MSG_GET || op.msg == MSG_GETCURRENT || op.msg == MSG_GETDEFAULT;
  return CheckGetsAndSets(core, op, condition, get, kState7);
}

TW_UINT16 CheckImageGet(const SourceCore& core, const OperationRecord& op, TW_UINT16* condition, bool needsData) {
  if (op.msg != MSG_GET) return Fail(condition, TWCC_BADPROTOCOL);
  if (!InStates(core, kState6, kState7)) return Fail(condition, TWCC_SEQERROR);
  if (needsData && !op.data) return Fail(condition, TWCC_BADVALUE);
  return TWRC_SUCCESS;
}

TW_UINT16 StartTransfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition, bool needsData) {
  if (const TW_UINT16 rc = CheckImageGet(core, op, condition, needsData); rc != TWRC_SUCCESS) return rc;
  core.SourceState = kState7;
  return TWRC_SUCCESS;
}

TW_UINT16 StartFileTransfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (op.msg == MSG_GET && InStates(core, kState6, kState7)) NameUnnamedSetup(core.FileXferSetup);
  return StartTransfer(core, op, condition, false);
}

TW_UINT16 CheckImageLayout(const SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  return CheckGetsAndSets(core, op, condition, op.msg == MSG_GET || op.msg == MSG_GETDEFAULT, kState6);
}

TW_UINT16 CheckSetupMemXfer(const SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (op.msg != MSG_GET) return Fail(condition, TWCC_BADPROTOCOL);
  if (!InStates(core, kState4, kState6)) return Fail(condition, TWCC_SEQERROR);
  if (!op.data) return Fail(condition, TWCC_BADVALUE);
  return TWRC_SUCCESS;
}

namespace {

// Wakes the application's message loop: through the source's window, which the application offers
// the source first, else the application's own, else its thread.
void KeepUndelivered(SourceCore& core, TW_UINT16 msg) {
  if (core.undelivered[0] != msg && core.undelivered[1] != msg) {
    if (core.undelivered[0] == MSG_NULL) {
      core.undelivered[0] = msg;
    } else {
      core.undelivered[1] = msg;  // at most the transfer and the close request are ever waiting
    }
  }
  const HWND target = core.window ? core.window : core.parent;
  const LPARAM signature = WakeUpSignature(core);
  if (!target || !PostMessageA(target, WM_NULL, kNoticeWakeUp, signature)) {
    PostThreadMessageA(GetCurrentThreadId(), WM_NULL, kNoticeWakeUp, signature);
  }
}

}  // namespace

TW_UINT16 NotifySourceManager(SourceCore& core, TW_UINT16 msg, DsmEntryProc entry) {
  // A TWAIN 2 manager's own entry: any TWAIN_32 in the process knows nothing of the session.
  if (!entry && core.manager.Size != 0) entry = core.manager.DSM_Entry;
  if (!entry) {
    // The manager that loaded the source is already in the process; this only takes a
    // reference. A lookup that failed is made again at the next notification.
    if (!sourceManager) sourceManager = LoadLibraryA("TWAIN_32.dll");
    if (sourceManager) {
      entry = reinterpret_cast<DsmEntryProc>(
          reinterpret_cast<void*>(GetProcAddress(sourceManager, MAKEINTRESOURCEA(1))));
    }
  }
  const TW_UINT16 rc =
      entry ? entry(&core.SourceIdentity, &core.AppIdentity, DG_CONTROL, DAT_NULL, msg, nullptr) : TWRC_FAILURE;
  if (rc == TWRC_SUCCESS) return Succeed(&core.LastConditionCode);
  if (core.AppIdentity.Id == 0) return Fail(&core.LastConditionCode, TWCC_OPERATIONERROR);
  // A session never fails for a lost notice: the application polls MSG_PROCESSEVENT anyway.
  KeepUndelivered(core, msg);
  return Succeed(&core.LastConditionCode);
}

TW_HANDLE HandOverHandle(const SourceCore& core, TW_HANDLE global) {
  const TW_ENTRYPOINT& m = core.manager;
  if (m.Size == 0 || !m.DSM_MemAllocate || !global) return global;
  const SIZE_T size = GlobalSize(global);
  TW_HANDLE moved = size > 0 && size <= 0xFFFFFFFFu ? m.DSM_MemAllocate(static_cast<TW_UINT32>(size)) : nullptr;
  void* to = moved ? m.DSM_MemLock(moved) : nullptr;
  const void* from = to ? GlobalLock(global) : nullptr;
  if (from) {
    std::memcpy(to, from, size);
    GlobalUnlock(global);
  }
  if (to) m.DSM_MemUnlock(moved);
  if (moved && !from) {
    m.DSM_MemFree(moved);
    moved = nullptr;
  }
  GlobalFree(global);
  return moved;
}

void ReleaseSourceManager() {
  if (sourceManager) FreeLibrary(sourceManager);
  sourceManager = nullptr;
}
