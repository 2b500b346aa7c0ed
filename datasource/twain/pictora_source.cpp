/*
 * Takes TWAIN calls in at DS_Entry and passes them to EntryPoint with the one shared source core,
 * whose two tables pair a data type with its handler. The handlers check the TWAIN state, do their
 * part and store the next state in core.SourceState. A session enables at state 4, transfers
 * pictures in states 6 and 7, falls back to 5 when none are left and closes to 3. PendingXfers,
 * PictureCursor and the selection carry the progress between calls, so a path that ends an
 * acquisition has to put them back together.
 */
#include "pictora_source.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "acquire_record.h"
#include "application.h"
#include "image_info.h"
#include "pixel_types.h"
#include "transfers.h"

namespace {

// Command of the camera window's Acquire button.
constexpr WPARAM kAcquireCommand = 1062;

PictoraSource& Instance() {
  static PictoraSource source;
  return source;
}

// One index serves as both current and default position: ICAP_PIXELTYPE with count 3 and index 2
// starts at TWPT_RGB and resets to it. Values left out stay 0 and lie beyond count.
EnumCapability MakeEnum(TW_UINT16 cap, bool settable, TW_UINT32 count, TW_UINT32 index,
                        TW_UINT16 a, TW_UINT16 b = 0, TW_UINT16 c = 0) {
  return EnumCapability{cap, settable, TW_ENUMERATION_HEADER{TWTY_UINT16, count, index, index}, {a, b, c}};
}

}  // namespace

// The core receives a bare pointer without a length, so the row with the null handler marks the
// end; new rows go above it.
const TripletPair ControlTable[] = {
    {DAT_CAPABILITY, OnCapability},
    {DAT_IDENTITY, OnIdentity},
    {DAT_PENDINGXFERS, OnPendingXfers},
    {DAT_SETUPMEMXFER, OnSetupMemXfer},
    {DAT_SETUPFILEXFER, OnSetupFileXfer},
    {DAT_STATUS, OnStatus},
    {DAT_USERINTERFACE, OnUserInterface},
    {DAT_XFERGROUP, OnXferGroup},
    {0, nullptr},
};

const TripletPair ImageTable[] = {
    {DAT_IMAGEINFO, OnImageInfo},
    {DAT_IMAGELAYOUT, OnImageLayout},
    {DAT_IMAGEMEMXFER, OnImageMemXfer},
    {DAT_IMAGENATIVEXFER, OnImageNativeXfer},
    {DAT_IMAGEFILEXFER, OnImageFileXfer},
    {0, nullptr},
};

// The list must hold kEnumCapabilityCount entries: a missing one would compile and leave a zeroed
// capability with no items.
PictoraSource::PictoraSource()
    : capabilities{
          MakeEnum(ICAP_COMPRESSION, true, 1, 0, TWCP_NONE),
          MakeEnum(ICAP_PIXELTYPE, true, 3, 2, TWPT_BW, TWPT_GRAY, TWPT_RGB),
          // Resolutions and sizes are in inches; other units are refused rather than ignored.
          MakeEnum(ICAP_UNITS, true, 1, 0, TWUN_INCHES),
          MakeEnum(ICAP_XFERMECH, true, 3, 2, TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY),
          MakeEnum(ICAP_PIXELFLAVOR, true, 2, 0, TWPF_CHOCOLATE, TWPF_VANILLA),
          MakeEnum(ICAP_PLANARCHUNKY, false, 2, 0, TWPC_CHUNKY, TWPC_PLANAR),
          MakeEnum(ICAP_IMAGEFILEFORMAT, true, 2, 0, TWFF_TIFF, TWFF_BMP),
      } {
  core.controlTable = ControlTable;
  core.imageTable = ImageTable;
}

PictoraSource& Pictora() { return Instance(); }

// The window goes first, because the assignment overwrites the only handle to it kept here.
void ResetPictoraSource() {
  PictoraSource& s = Instance();
  if (s.core.window) DestroyWindow(s.core.window);
  s = PictoraSource{};
  DropCurrentPicture();
  ResetAcquisition();
  ForgetAcquisition();
}

extern "C" TW_UINT16 WINAPI DS_Entry(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                                     TW_MEMREF data) {
  StartSourceOnce();
  return EntryPoint(Pictora().core, origin, group, dat, msg, data);
}

// CloseDS is handed over as a callback, so the general identity handling can run this source's own
// teardown.
TW_UINT16 OnIdentity(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  return OnIdentityWith(core, op, condition, CloseDS);
}

// Unwinds one level at a time: from state 7 or 6 the picture is dropped and 5 reached, then the
// source is disabled to 4, then closed to 3. Closing a source already in state 3 succeeds; other
// states below 4 are a sequence error. The capabilities are not touched.
TW_UINT16 CloseDS(SourceCore& core, const OperationRecord&, TW_UINT16* condition) {
  if (core.SourceState == kState3) return Succeed(condition);
  if (!InStates(core, kState4, kState7)) return Fail(condition, TWCC_SEQERROR);
  if (core.SourceState >= kState6) {
    DropCurrentPicture();
    core.SourceState = kState5;  // no pending-transfer reset here
  }
  if (core.SourceState == kState5) {
    const TW_USERINTERFACE hide{0, 0, nullptr};
    DisableDS(core, hide, condition);
    core.SourceState = kState4;
  }
  ForgetSelection();
  core.AppIdentity.Id = 0;
  if (core.window) {
    DestroyWindow(core.window);
    // Cleared so that the next EnableDS creates a window instead of showing a destroyed one.
    core.window = nullptr;
  }
  core.SourceState = kState3;
  return Succeed(condition);
}

TW_UINT16 OnUserInterface(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  const TW_UINT16 rc = OnUserInterfaceWith(core, op, condition, EnableDS);
  if (op.msg == MSG_DISABLEDS && rc == TWRC_SUCCESS) ForgetSelection();
  return rc;
}

// Without a user interface the pictures are chosen at once and the application is told that a
// transfer is ready. With one, the camera window is shown and the source waits in state 5 for the
// user.
TW_UINT16 EnableDS(SourceCore& core, TW_USERINTERFACE& ui, TW_UINT16* condition) {
  if (!ui.ShowUI) {
    const TW_INT16 announced = core.PendingXfers;
    PictureCursor = 0;
    SelectAllPicturesIfNone(core.PendingXfers);
    const TW_UINT16 rc = NotifyXferReady();
    if (rc != TWRC_SUCCESS) {
      // Nobody transfers: the next enable chooses again, with the count the application set.
      core.PendingXfers = announced;
      ForgetSelection();
    }
    return rc;
  }
  ui.ModalUI = 0;  // the camera window is modeless
  TW_UINT16 rc = TWRC_SUCCESS;
  if (core.window) {
    ShowWindow(core.window, SW_SHOWNORMAL);
  } else {
    rc = CreateCameraWindow(nullptr, SW_SHOWNORMAL);
  }
  if (!core.window) {
    *condition = TWCC_LOWMEMORY;
    // A display below 8 bits gives TWRC_CANCEL, which passes through; a missing window is not
    // reported as success.
    return rc == TWRC_SUCCESS ? TWRC_FAILURE : rc;
  }
  core.SourceState = kState5;
  return Succeed(condition);
}

// The handle is left in the shared core.window, where EnableDS looks for it; owner serves only the
// error box.
TW_UINT16 CreateCameraWindow(HWND owner, int showCommand) {
  if (DisplayPixelBits() < 8) {
    ShowErrorBox(owner, -10, MB_OK);
    return TWRC_CANCEL;
  }
  SourceCore& core = Pictora().core;
  const HCURSOR previous = SetCursor(LoadCursor(nullptr, IDC_WAIT));
  core.window = OpenCameraWindow(showCommand);
  // SetCursor returns null when no cursor was shown before, hence the arrow as a fallback.
  SetCursor(previous ? previous : LoadCursor(nullptr, IDC_ARROW));
  // Posted, not sent, so the command runs from the message loop after this function has returned.
  if (core.window && TheApp().qa) PostMessageA(core.window, WM_COMMAND, kAcquireCommand, 0);
  return core.window ? TWRC_SUCCESS : TWRC_FAILURE;
}

// A count of 2 goes to 1 and stays in state 6, then to 0, which stores -1 again and returns to
// state 5. With -1, meaning no announced count, and three pictures selected, the cursor decides:
// at 1 and 2 the count stays -1, at 3 it becomes 0.
TW_UINT16 OnPendingXfers(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  auto* pending = static_cast<TW_PENDINGXFERS*>(op.data);
  switch (op.msg) {
    case MSG_GET:
      return PendingXfersGet(core, op, condition);
    case MSG_ENDXFER:
      if (!InStates(core, kState6, kState7)) return Fail(condition, TWCC_SEQERROR);
      if (!pending) return Fail(condition, TWCC_BADVALUE);
      DropCurrentPicture();
      if (core.PendingXfers != 0) ++PictureCursor;
      if (core.PendingXfers > 0) --core.PendingXfers;
      // Without an announced count the acquisition still ends with its last picture; else every
      // later transfer would find the cursor past the list, or the same picture again.
      if (core.PendingXfers < 0 && PictureCursor >= SelectedCount) core.PendingXfers = 0;
      // An unknown count of -1 leaves as 65535, which is how TWAIN says that more may follow.
      pending->Count = static_cast<TW_UINT16>(core.PendingXfers);
      if (core.PendingXfers != 0) {
        core.SourceState = kState6;
      } else {
        core.PendingXfers = -1;
        ForgetSelection();
        core.SourceState = kState5;
        // Skipping the last picture finishes no transfer: the window must still leave its busy state.
        EndAcquisitionOnce();
        if (core.window && IsWindowVisible(core.window)) BringWindowToTop(core.window);
      }
      return Succeed(condition);
    case MSG_RESET:
      if (!InStates(core, kState6, kState7)) return Fail(condition, TWCC_SEQERROR);
      // A reset works without a structure to fill, unlike MSG_ENDXFER, which must report the
      // remaining count.
      if (pending) pending->Count = 0;
      DropCurrentPicture();
      core.PendingXfers = -1;
      ForgetSelection();
      core.SourceState = kState5;
      EndAcquisitionOnce();
      return Succeed(condition);
    default:
      return Fail(condition, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 OnSetupMemXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = CheckSetupMemXfer(core, op, condition); rc != TWRC_SUCCESS) return rc;
  auto* setup = static_cast<TW_SETUPMEMXFER*>(op.data);
  // The picture in the negotiated pixels, rows padded to 4 bytes as the strips carry them; a
  // grey or black and white picture can need less than the usual buffer.
  // The size comes from the settings file until a picture is fetched: kept within 16 bits each.
  const auto side = [](std::int32_t v) { return static_cast<std::uint64_t>(std::clamp(v, 0, 0xFFFF)); };
  // Bits are rounded up to whole 32-bit words: 800 pixels take 2400 bytes in colour and 100 in
  // black and white.
  const std::uint64_t row = (side(AcquireRecord.width) * BitsPerPixel(CurrentPixels().pixelType) + 31) / 32 * 4;
  // The product needs 64 bits: 65535 by 65535 pixels in colour come to about 12.9 thousand million
  // bytes, so the result is capped to fit the 32-bit fields.
  const std::uint64_t whole = std::min<std::uint64_t>(row * side(AcquireRecord.height), 0xFFFFFFFF);
  setup->MaxBufSize = static_cast<TW_UINT32>(whole);
  // For 800 x 592 in colour the maximum is 1420800, the minimum 65535 and the preferred size
  // 131072. In black and white all three are 59200, so the minimum never exceeds the maximum.
  setup->MinBufSize = static_cast<TW_UINT32>(std::min<std::uint64_t>(0xFFFF, whole));
  setup->Preferred = static_cast<TW_UINT32>(std::min<std::uint64_t>(0x20000, whole));
  return Succeed(condition);
}

TW_UINT16 OnImageInfo(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = CheckImageGet(core, op, condition); rc != TWRC_SUCCESS) return rc;
  return ImageInfo(*static_cast<TW_IMAGEINFO*>(op.data), condition);
}

TW_UINT16 OnImageLayout(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = CheckImageLayout(core, op, condition); rc != TWRC_SUCCESS) return rc;
  return ImageLayout(op.msg, *static_cast<TW_IMAGELAYOUT*>(op.data), condition);
}

TW_UINT16 OnImageMemXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = StartTransfer(core, op, condition); rc != TWRC_SUCCESS) return rc;
  return MemoryTransfer(*static_cast<TW_IMAGEMEMXFER*>(op.data), condition);
}

TW_UINT16 OnImageNativeXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  if (const TW_UINT16 rc = StartTransfer(core, op, condition); rc != TWRC_SUCCESS) return rc;
  return NativeTransfer(static_cast<TW_HANDLE*>(op.data), condition);
}

TW_UINT16 OnImageFileXfer(SourceCore& core, const OperationRecord& op, TW_UINT16* condition) {
  // The file transfer carries no data: the name comes from the stored setup, which the
  // application set unchecked, so it is read no further than its 256 bytes.
  if (const TW_UINT16 rc = StartFileTransfer(core, op, condition); rc != TWRC_SUCCESS) return rc;
  const TW_STR255& stored = core.FileXferSetup.FileName;
  // The copy adds the terminator that a full 256-byte name would lack, so c_str() ends in every
  // case.
  const std::string name(stored, strnlen(stored, sizeof stored));
  return FileTransfer(name.c_str(), core.FileXferSetup.Format, condition);
}
