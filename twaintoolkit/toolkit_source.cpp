#include "toolkit_source.h"

#include <cstdint>
#include <cstring>

#include "callback_library.h"

namespace {

DsmEntryProc dsmOverride = nullptr;

ToolkitSource& Instance() {
  static ToolkitSource source;
  return source;
}

TW_UINT16 Notify(TW_UINT16 msg) { return NotifySourceManager(Toolkit().core, msg, dsmOverride); }

// DS_CreateUI and DS_DestroyUI may take a while: the wait cursor shows meanwhile.
class WaitCursor {
 public:
  WaitCursor() : previous_(SetCursor(LoadCursor(nullptr, IDC_WAIT))) {}
  ~WaitCursor() { SetCursor(previous_ ? previous_ : LoadCursor(nullptr, IDC_ARROW)); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;

 private:
  HCURSOR previous_;
};

// The library that made the window stays loaded as long as the window: its window procedure
// may be the library's own.
TW_UINT16 CreateUI(SourceCore& core, HWND parent, int show) {
  const WaitCursor wait;
  CallbackLibrary library;
  const TW_UINT16 rc = CallCallbackOf(library, "DS_CreateUI", &core.window, parent, show);
  if (core.window) Toolkit().windowLibrary = library.Keep();
  return rc;
}

void ReleaseWindowLibrary() {
  ToolkitSource& source = Toolkit();
  if (source.windowLibrary) FreeLibrary(source.windowLibrary);
  source.windowLibrary = nullptr;
}

// A window already there is shown or hidden; otherwise the callback library makes one.
TW_UINT16 EnableDS(SourceCore& core, TW_USERINTERFACE& ui, TW_UINT16* condition) {
  ui.ModalUI = 0;
  const int show = ui.ShowUI ? 1 : 0;
  TW_UINT16 rc = TWRC_SUCCESS;
  if (core.window) {
    ShowWindow(core.window, show ? SW_SHOWNORMAL : SW_HIDE);
  } else {
    rc = CreateUI(core, static_cast<HWND>(ui.hParent), show);
  }
  if (!core.window) {
    *condition = TWCC_LOWMEMORY;
    // A window that did not come is a failure whatever the callback said.
    return rc == TWRC_SUCCESS ? TWRC_FAILURE : rc;
  }
  core.SourceState = kState5;
  Succeed(condition);
  if (!show) CallCallback("DS_Acquire");  // expected to call TWDS_NotifyXferReady
  return TWRC_SUCCESS;
}

TW_UINT16 CloseDS(SourceCore& core, const OperationRecord&, TW_UINT16* condition) {
  // Closed already: success at once, unless a window the library refused to close at the last
  // attempt is still ours; the library is asked again, so no window outlives a successful close.
  if (core.SourceState == kState3 && !core.window) return Succeed(condition);
  if (core.SourceState != kState3) {
    if (!InStates(core, kState4, kState7)) return Fail(condition, TWCC_SEQERROR);
    if (core.SourceState >= kState6) core.SourceState = kState5;  // no pending-transfer reset here
    if (core.SourceState == kState5) {
      const TW_USERINTERFACE hide{0, 0, nullptr};
      DisableDS(core, hide, condition);
      core.SourceState = kState4;
    }
    core.AppIdentity.Id = 0;
  }
  TW_UINT16 rc = Succeed(condition);
  if (core.window) {
    const WaitCursor wait;
    // A window the library could not close stays ours to try again; the application hears of it.
    if (CallCallback("DS_DestroyUI", core.window) == 0) {
      core.window = nullptr;
      ReleaseWindowLibrary();
    } else {
      rc = Fail(condition, TWCC_OPERATIONERROR);
    }
  }
  DropPalettes();
  core.SourceState = kState3;
  return rc;
}

TW_UINT16 OnIdentity(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  return OnIdentityWith(core, op, condition, CloseDS);
}

TW_UINT16 OnUserInterface(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  return OnUserInterfaceWith(core, op, condition, EnableDS);
}

TW_UINT16 OnPendingXfers(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  ToolkitSource& source = Toolkit();
  auto* pending = static_cast<TW_PENDINGXFERS*>(op.data);
  switch (op.msg) {
    case MSG_GET:
      return PendingXfersGet(core, op, condition);
    case MSG_ENDXFER:
      if (!InStates(core, kState6, kState7)) return Fail(condition, TWCC_SEQERROR);
      if (!pending) return Fail(condition, TWCC_BADVALUE);
      ++source.transferIndex;
      if (core.PendingXfers != 0 && core.PendingXfers != -1) --core.PendingXfers;
      // "As many as the device has" is one page without the feeder: the flatbed's.
      if (core.PendingXfers == -1 && !source.feederEnabled) core.PendingXfers = 0;
      pending->Count = static_cast<TW_UINT16>(core.PendingXfers);
      if (core.PendingXfers != 0) {
        core.SourceState = kState6;
      } else {
        source.transferIndex = 0;
        core.SourceState = kState5;
      }
      return Succeed(condition);
    case MSG_RESET:
      if (!InStates(core, kState6, kState7)) return Fail(condition, TWCC_SEQERROR);
      if (pending) pending->Count = 0;
      source.transferIndex = 0;
      core.PendingXfers = -1;
      core.SourceState = kState5;
      return Succeed(condition);
    default:
      return Fail(condition, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 OnSetupMemXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = CheckSetupMemXfer(core, op, condition); rc != TWRC_SUCCESS) return rc;
  auto* setup = static_cast<TW_SETUPMEMXFER*>(op.data);
  const TW_UINT16 rc = CallCallback("DS_SetupMemXfer", setup);
  Succeed(condition);
  if (rc != 1) return rc;
  // No library to ask: any buffer from one strip row up will do.
  setup->MinBufSize = 0xFFFF;
  setup->MaxBufSize = 0xFFFFFFFF;
  setup->Preferred = 0xFFFFFFFF;
  return TWRC_SUCCESS;
}

TW_UINT16 OnImageInfo(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = CheckImageGet(core, op, condition); rc != TWRC_SUCCESS) return rc;
  auto& info = *static_cast<TW_IMAGEINFO*>(op.data);
  const TW_UINT16 rc = CallCallback("DS_ImageInfoGet", &info, Toolkit().transferIndex);
  // The samples follow from the bits per pixel, whatever the library said about them.
  if (info.BitsPerPixel > 23) {
    info.SamplesPerPixel = 3;
    info.BitsPerSample[0] = info.BitsPerSample[1] = info.BitsPerSample[2] = 8;
  } else {
    info.SamplesPerPixel = 1;
    info.BitsPerSample[0] = info.BitsPerPixel;
  }
  Succeed(condition);
  return rc;
}

TW_UINT16 OnImageLayout(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = CheckImageLayout(core, op, condition); rc != TWRC_SUCCESS) return rc;
  auto* layout = static_cast<TW_IMAGELAYOUT*>(op.data);
  const char* name = op.msg == MSG_GET          ? "DS_ImageLayoutGet"
                     : op.msg == MSG_GETDEFAULT ? "DS_ImageLayoutGetDef"
                     : op.msg == MSG_SET        ? "DS_ImageLayoutSet"
                                                : "DS_ImageLayoutReset";
  const TW_UINT16 rc = CallCallback(name, layout);
  Succeed(condition);
  return rc;
}

TW_UINT16 OnImageMemXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = StartTransfer(core, op, condition); rc != TWRC_SUCCESS) return rc;
  auto& xfer = *static_cast<TW_IMAGEMEMXFER*>(op.data);
  const TW_UINT32 length = xfer.Memory.Length;
  const TW_UINT16 rc = CallCallback("DS_ImageMemXfer", &xfer, Toolkit().transferIndex);
  // A strip the library claims beyond the application's buffer is never handed on as good.
  if ((rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) &&
      (xfer.BytesWritten > length || std::uint64_t{xfer.Rows} * xfer.BytesPerRow > length)) {
    return Fail(condition, TWCC_OPERATIONERROR);
  }
  Succeed(condition);
  return rc;
}

TW_UINT16 OnImageNativeXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = StartTransfer(core, op, condition); rc != TWRC_SUCCESS) return rc;
  auto* handle = static_cast<TW_HANDLE*>(op.data);
  const TW_UINT16 rc = CallCallback("DS_ImageNativeXfer", handle, Toolkit().transferIndex);
  // A finished transfer without a picture is no finished transfer.
  if (rc == TWRC_XFERDONE && !*handle) return Fail(condition, TWCC_OPERATIONERROR);
  Succeed(condition);
  return rc;
}

TW_UINT16 OnImageFileXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = StartFileTransfer(core, op, condition); rc != TWRC_SUCCESS) return rc;
  // The application set the name unchecked: the library gets it terminated within its 256 bytes.
  core.FileXferSetup.FileName[sizeof core.FileXferSetup.FileName - 1] = '\0';
  const TW_UINT16 rc = CallCallback("DS_ImageFileXfer", &core.FileXferSetup, Toolkit().transferIndex);
  Succeed(condition);
  return rc;
}

// Kinds of colour data the toolkit does not offer.
TW_UINT16 Unsupported(SourceCore&, const OperationRecord&, TW_UINT16* condition) {
  return Fail(condition, TWCC_BADPROTOCOL);
}

ToolkitEnum MakeUInt16Enum(TW_UINT16 cap, TW_UINT32 index, std::initializer_list<TW_UINT16> values) {
  ToolkitEnum e{cap, TW_ENUMERATION_HEADER{TWTY_UINT16, static_cast<TW_UINT32>(values.size()), index, index}, {}};
  std::memcpy(e.items, values.begin(), values.size() * sizeof(TW_UINT16));
  return e;
}

// 100 to 800 dots, 100 current and default.
ToolkitEnum MakeResolution(TW_UINT16 cap) {
  ToolkitEnum e{cap, TW_ENUMERATION_HEADER{TWTY_FIX32, 8, 0, 0}, {}};
  for (TW_INT16 i = 0; i < 8; ++i) {
    const TW_FIX32 value{static_cast<TW_INT16>(100 * (i + 1)), 0};
    std::memcpy(e.items + i * sizeof value, &value, sizeof value);
  }
  return e;
}

}  // namespace

const TripletPair ToolkitControlTable[] = {
    {DAT_CAPABILITY, OnToolkitCapability},
    {DAT_IDENTITY, OnIdentity},
    {DAT_PENDINGXFERS, OnPendingXfers},
    {DAT_SETUPMEMXFER, OnSetupMemXfer},
    {DAT_SETUPFILEXFER, OnSetupFileXfer},
    {DAT_STATUS, OnStatus},
    {DAT_USERINTERFACE, OnUserInterface},
    {DAT_XFERGROUP, OnXferGroup},
    {0, nullptr},
};

const TripletPair ToolkitImageTable[] = {
    {DAT_IMAGEINFO, OnImageInfo},
    {DAT_IMAGELAYOUT, OnImageLayout},
    {DAT_IMAGEMEMXFER, OnImageMemXfer},
    {DAT_IMAGENATIVEXFER, OnImageNativeXfer},
    {DAT_IMAGEFILEXFER, OnImageFileXfer},
    {DAT_CIECOLOR, Unsupported},
    {DAT_GRAYRESPONSE, Unsupported},
    {DAT_RGBRESPONSE, Unsupported},
    {DAT_JPEGCOMPRESSION, Unsupported},
    {DAT_PALETTE8, OnPalette8},
    {0, nullptr},
};

ToolkitSource::ToolkitSource()
    : enums{
          MakeUInt16Enum(ICAP_COMPRESSION, 0, {TWCP_NONE}),
          MakeUInt16Enum(ICAP_PIXELTYPE, 1, {TWPT_BW, TWPT_GRAY}),
          // Resolutions and sizes are in inches; other units are refused rather than ignored.
          MakeUInt16Enum(ICAP_UNITS, 0, {TWUN_INCHES}),
          MakeUInt16Enum(ICAP_XFERMECH, 2, {TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY}),
          MakeUInt16Enum(ICAP_IMAGEFILEFORMAT, 0, {TWFF_TIFF, TWFF_BMP}),
          MakeResolution(ICAP_XRESOLUTION),
          MakeResolution(ICAP_YRESOLUTION),
          // The callbacks cannot learn the flavour: 0 is black, as they deliver it.
          MakeUInt16Enum(ICAP_PIXELFLAVOR, 0, {TWPF_CHOCOLATE}),
          MakeUInt16Enum(ICAP_PLANARCHUNKY, 0, {TWPC_CHUNKY, TWPC_PLANAR}),
      } {
  core.controlTable = ToolkitControlTable;
  core.imageTable = ToolkitImageTable;
}

ToolkitSource& Toolkit() { return Instance(); }

void ResetToolkitSource() {
  DropPalettes();
  ToolkitSource& s = Instance();
  if (s.core.window) DestroyWindow(s.core.window);
  ReleaseWindowLibrary();
  s = ToolkitSource{};
}

void SetToolkitSourceManagerEntry(DsmEntryProc entry) { dsmOverride = entry; }

extern "C" TW_UINT16 WINAPI TWDS_Entry(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                                       TW_MEMREF data) {
  return EntryPoint(Toolkit().core, origin, group, dat, msg, data);
}

extern "C" TW_UINT16 WINAPI TWDS_SetIdentity(const TW_IDENTITY* source, const TW_IDENTITY* app) {
  SourceCore& core = Toolkit().core;
  if (source) {
    std::memcpy(&core.SourceIdentity, source, sizeof core.SourceIdentity);
    core.SourceIdentity.SupportedGroups |= DF_DS2;  // the toolkit takes a TWAIN 2 manager's entry point
  }
  if (app) std::memcpy(&core.AppIdentity, app, sizeof core.AppIdentity);
  return 0;
}

extern "C" TW_UINT16 WINAPI TWDS_NotifyCloseDSReq(void) { return Notify(MSG_CLOSEDSREQ); }

extern "C" TW_UINT16 WINAPI TWDS_NotifyXferReady(void) {
  // Only an enabled source waiting for its transfer announces one: a second click, or one after
  // the application disabled the source, would move it to state 6 behind the application's back.
  SourceCore& core = Toolkit().core;
  if (core.SourceState != kState5) return Fail(&core.LastConditionCode, TWCC_SEQERROR);
  const TW_UINT16 rc = Notify(MSG_XFERREADY);
  if (rc == TWRC_SUCCESS) Toolkit().core.SourceState = kState6;
  return rc;
}

extern "C" TW_UINT16 WINAPI TWDS_CapGetCurrentPixelType(void) { return CurrentUInt16(ICAP_PIXELTYPE); }

extern "C" TW_UINT16 WINAPI TWDS_CapGetCurrentResolutionX(void) {
  return static_cast<TW_UINT16>(CurrentFix32(ICAP_XRESOLUTION).Whole);
}

extern "C" TW_UINT16 WINAPI TWDS_CapGetCurrentResolutionY(void) {
  return static_cast<TW_UINT16>(CurrentFix32(ICAP_YRESOLUTION).Whole);
}
