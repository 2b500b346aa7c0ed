// Random sessions of an application and a user at once, under Wine: the application calls
// DS_Entry with random valid triplets and the usual misuses, the user clicks the real camera
// window and its palette (also while pictures are read and while the window's boxes are up), in
// demonstration mode with a stand-in capture library for the PC-camera mode. After every step:
// the state moved only as the TWAIN state table allows, the notifications came in states that
// allow them, every transfer delivered a picture of the announced list at most once, every
// acquisition ended with its list, no valid call failed with TWCC_SEQERROR; after every sequence
// no global memory block of the data source is left behind.
//
// PICTORA_SESSION_SEED, _FIRST, _SEQUENCES and _STEPS choose the sequences (each is seeded by the
// seed and its number); PICTORA_SESSION_MINUTES > 0 runs sequences from _FIRST on until that
// much time has passed (for long runs outside the suite); PICTORA_SESSION_VERBOSE=1 logs each step,
// PICTORA_SESSION_KEEP_GOING=1 goes on after a failed sequence.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "acquire_record.h"
#include "application.h"
#include "camera_monitor.h"
#include "camera_window.h"
#include "containers.h"
#include "image_info.h"
#include "picture_cell.h"
#include "picture_source.h"
#include "picture_table.h"
#include "picture_transfer.h"
#include "pictora_source.h"
#include "settings.h"
#include "video_window.h"

namespace {

unsigned long EnvNumber(const char* name, unsigned long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

// --- Global memory blocks of this program and the data source's libraries -------------------
// The import tables of the modules that allocate pictures are pointed at counting stand-ins, so
// every block they make and free is known.

std::map<HGLOBAL, SIZE_T> g_live;
decltype(&GlobalAlloc) g_globalAlloc = nullptr;
decltype(&GlobalReAlloc) g_globalReAlloc = nullptr;
decltype(&GlobalFree) g_globalFree = nullptr;

HGLOBAL WINAPI CountedAlloc(UINT flags, SIZE_T bytes) {
  const HGLOBAL h = g_globalAlloc(flags, bytes);
  if (h) g_live[h] = bytes;
  return h;
}
HGLOBAL WINAPI CountedReAlloc(HGLOBAL old, SIZE_T bytes, UINT flags) {
  const HGLOBAL h = g_globalReAlloc(old, bytes, flags);
  if (h && h != old && g_live.erase(old)) g_live[h] = bytes;
  return h;
}
HGLOBAL WINAPI CountedFree(HGLOBAL h) {
  const HGLOBAL rc = g_globalFree(h);
  if (!rc) g_live.erase(h);
  return rc;
}

void PatchImports(HMODULE module) {
  if (!module) return;
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "kernel32.dll") != 0) continue;
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char* name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
      void* counted = std::strcmp(name, "GlobalAlloc") == 0     ? reinterpret_cast<void*>(CountedAlloc)
                      : std::strcmp(name, "GlobalReAlloc") == 0 ? reinterpret_cast<void*>(CountedReAlloc)
                      : std::strcmp(name, "GlobalFree") == 0    ? reinterpret_cast<void*>(CountedFree)
                                                                : nullptr;
      if (!counted) continue;
      DWORD old = 0;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(counted);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
    }
  }
}

void CountGlobalMemory() {
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  g_globalAlloc = reinterpret_cast<decltype(&GlobalAlloc)>(reinterpret_cast<void*>(GetProcAddress(kernel, "GlobalAlloc")));
  g_globalReAlloc =
      reinterpret_cast<decltype(&GlobalReAlloc)>(reinterpret_cast<void*>(GetProcAddress(kernel, "GlobalReAlloc")));
  g_globalFree = reinterpret_cast<decltype(&GlobalFree)>(reinterpret_cast<void*>(GetProcAddress(kernel, "GlobalFree")));
  for (const char* name : {static_cast<const char*>(nullptr), "HBAPI32.dll", "HBUI32.dll", "HBTIFF32.dll"}) {
    PatchImports(GetModuleHandleA(name));
  }
}

// --- The demonstration pictures, the settings and the snapshot in a folder of this process ----

std::string ProgramFolder() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  const std::string file(path, n);
  return file.substr(0, file.find_last_of('\\'));
}

std::string MakeFolder() {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  const std::string folder = std::string(temp) + "session_random_test_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder.c_str(), nullptr);
  for (const char* sub : {"\\picture", "\\thumb"}) {
    CreateDirectoryA((folder + sub).c_str(), nullptr);
    for (int n = 0; n < kDemoPictureCount; ++n) {
      const std::string name = std::string(sub) + "\\" + std::to_string(n) + ".jpg";
      CopyFileA((ProgramFolder() + name).c_str(), (folder + name).c_str(), FALSE);
    }
  }
  return folder;
}

// --- The stand-in capture library: connects, keeps 320 x 240, saves a small frame ------------

constexpr char kCaptureClass[] = "SessionRandomCapture";

BOOL WINAPI CaptureDescription(UINT index, LPSTR name, INT nameLength, LPSTR version, INT versionLength) {
  if (index != 0 || nameLength <= 0 || versionLength <= 0) return FALSE;
  lstrcpynA(name, "Microsoft WDM Image Capture (Win32)", nameLength);
  lstrcpynA(version, "1.0", versionLength);
  return TRUE;
}

HWND WINAPI CaptureCreate(LPCSTR name, DWORD style, int x, int y, int width, int height, HWND parent, int id) {
  return CreateWindowExA(0, kCaptureClass, name, style, x, y, width, height, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleA(nullptr), nullptr);
}

// A black frame of 4 x 1 pixels as a bitmap file.
bool SaveFrame(const char* path) {
  const BITMAPINFOHEADER info{sizeof info, 4, 1, 1, 24, BI_RGB, 12, 0, 0, 0, 0};
  const BYTE row[12] = {};
  const DWORD offset = sizeof(BITMAPFILEHEADER) + sizeof info;
  const BITMAPFILEHEADER header{0x4D42, offset + sizeof row, 0, 0, offset};
  const HANDLE out = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(out, &header, sizeof header, &written, nullptr);
  ok = ok && WriteFile(out, &info, sizeof info, &written, nullptr);
  ok = ok && WriteFile(out, row, sizeof row, &written, nullptr);
  CloseHandle(out);
  return ok != FALSE;
}

LRESULT CALLBACK CaptureProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message < WM_USER || message > WM_USER + 0xFF) return DefWindowProcA(window, message, wParam, lParam);
  if (message == kCapGetVideoFormat && wParam >= sizeof(BITMAPINFOHEADER)) {
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(lParam);
    header->biWidth = kVideoWidth;
    header->biHeight = kVideoHeight;
  }
  if (message == kCapFileSaveDib) return SaveFrame(reinterpret_cast<const char*>(lParam));
  return 1;
}

const CaptureLibrary kCaptureLibrary{CaptureDescription, CaptureCreate};

// --- One run of sequences ---------------------------------------------------------------------

constexpr TW_INT16 kCounts[] = {-1, -1, 1, 2, 3, 7};
constexpr TW_UINT32 kMemoryLengths[] = {1, 7, 1919, 1920, 1921, 4097, 65535, 65536, 99999, 131072, 921601};
constexpr int kPaletteCommands[] = {kSelectAllCommand, kDeselectAllCommand, kAcquireCommand, kExitCommand,
                                    kControlCommand,   kSetupCommand,       kSnapshotCommand, kVideoCommand};

struct Session;
Session* g_session = nullptr;

struct Session {
  std::mt19937 random;
  std::ostringstream log;  // the steps of this sequence, shown when it fails
  std::vector<std::string> failures;
  TW_IDENTITY app{};

  // Notifications of the current step.
  int xferReady = 0;
  bool enablingWithoutInterface = false;

  // The acquisition announced last: its list, whether it is the video snapshot, its count.
  std::vector<int> list;
  bool snapshot = false;
  TW_INT16 announced = -1;
  std::set<int> delivered;
  int ends = 0;             // MSG_ENDXFER of this acquisition
  int fetched = -1;         // picture of the last read
  bool fetchedSnapshot = false;
  bool memoryInProgress = false;
  int boxDepth = 0;
  int retries = 0;
  bool closeRequested = false;  // until the application closes the source

  // Totals over the run.
  static inline long steps = 0, transfers = 0, userActions = 0, acquisitions = 0;

  int Pick(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }

  void Fail(const std::string& what) {
    failures.push_back(what);
    log << "  !! " << what << "\n";
  }

  TW_INT32 State() const { return Pictora().core.SourceState; }

  TW_UINT16 Call(TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return DS_Entry(&app, group, dat, msg, data);
  }
  TW_UINT16 Condition() {
    TW_STATUS status{};
    Call(DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    return status.ConditionCode;
  }

  // --- The user ---

  HWND Window() const { return Pictora().core.window; }
  bool Reachable(HWND w) const {
    return w && IsWindowVisible(w) && IsWindowEnabled(w) && IsWindowEnabled(GetAncestor(w, GA_ROOT));
  }

  void UserAction(bool boxUp) {
    CameraWindow* camera = TheCameraWindow();
    if (!camera || !IsWindowVisible(camera->window)) return;
    ++userActions;
    const int kind = boxUp ? 3 : Pick(5);
    if (kind <= 2) {
      const int k = Pick(kGridCells);
      const HWND cell = GridCellWindow(k);
      if (!Reachable(cell)) return;
      log << "    user " << (kind == 0 ? "click" : kind == 1 ? "shift-click" : "double-click") << " cell " << k << "\n";
      if (kind == 2) {
        SendMessageA(cell, WM_LBUTTONDBLCLK, 0, MAKELPARAM(5, 5));
      } else {
        SendMessageA(cell, WM_LBUTTONDOWN, kind == 1 ? MK_SHIFT : 0, MAKELPARAM(5, 5));
      }
    } else if (kind == 3) {
      const int command = kPaletteCommands[Pick(static_cast<int>(std::size(kPaletteCommands)))];
      const HWND button = camera->palette.ButtonFor(command);
      if (!Reachable(button)) return;
      log << "    user palette " << command << (boxUp ? " (a box is up)" : "") << "\n";
      SendMessageA(GetParent(button), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                   reinterpret_cast<LPARAM>(button));
    } else {
      const HMENU menu = GetSystemMenu(camera->window, FALSE);
      if (!Reachable(camera->window) || (GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED)) return;
      log << "    user close box\n";
      SendMessageA(camera->window, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
  }

  // The application's message loop: the source sees every message while it is enabled.
  void Pump() {
    MSG msg;
    for (int n = 0; n < 200 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++n) {
      if (InStates(Pictora().core, kState5, kState7)) {
        TW_EVENT event{&msg, MSG_NULL};
        if (Call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) == TWRC_DSEVENT) continue;
      }
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }

  // --- Checks ---

  void Announced() {
    ++acquisitions;
    list.assign(SelectedPictures, SelectedPictures + std::max(0, std::min(SelectedCount, kMaxSelectedPictures)));
    snapshot = SnapshotPending();
    announced = Pictora().core.PendingXfers;
    delivered.clear();
    ends = 0;
    memoryInProgress = false;
  }

  void Delivered() {
    ++transfers;
    if (snapshot) {
      if (!fetchedSnapshot) Fail("a snapshot acquisition delivered a camera picture");
      if (!delivered.empty()) Fail("a snapshot acquisition delivered twice");
      delivered.insert(-1);
      return;
    }
    if (fetchedSnapshot) Fail("a video snapshot delivered in place of picture " + std::to_string(fetched));
    if (std::find(list.begin(), list.end(), fetched) == list.end()) {
      Fail("delivered picture " + std::to_string(fetched) + " is not in the announced list");
    }
    if (!delivered.insert(fetched).second) Fail("picture " + std::to_string(fetched) + " delivered twice");
  }

  // The transitions of the TWAIN state table for what was done; `user` steps may only take the
  // source from 5 to 6, and only with the transfer-ready notification.
  enum class Op { Open, Close, EnableUi, EnableNoUi, Disable, Transfer, EndXfer, Reset, Other, User };
  void CheckTransition(Op op, TW_INT32 before, TW_INT32 after) {
    bool ok = after == before;
    switch (op) {
      case Op::Open: ok = ok || (before == kState3 && after == kState4); break;
      case Op::Close: ok = after == kState3; break;
      case Op::EnableUi: ok = ok || (before == kState4 && after == kState5); break;
      case Op::EnableNoUi: ok = ok || (before == kState4 && after == kState6 && xferReady == 1); break;
      case Op::Disable: ok = ok || (before >= kState5 && after == kState4); break;
      case Op::Transfer: ok = ok || (before == kState6 && after == kState7); break;
      case Op::EndXfer: ok = ok || (before >= kState6 && (after == kState5 || after == kState6)); break;
      case Op::Reset: ok = ok || (before >= kState6 && after == kState5); break;
      case Op::Other: break;
      case Op::User: ok = ok || (before == kState5 && after == kState6 && xferReady == 1); break;
    }
    if (!ok) Fail("state " + std::to_string(before) + " -> " + std::to_string(after));
    if (op != Op::EnableNoUi && op != Op::User && xferReady) Fail("transfer ready announced during an application call");
  }

  // A call that the TWAIN state table allows in the state the application knows.
  void CheckValid(const char* what, TW_UINT16 rc, bool valid) {
    if (rc != TWRC_FAILURE) return;
    const TW_UINT16 condition = Condition();
    log << "    -> failure " << condition << "\n";
    if (valid && condition == TWCC_SEQERROR) Fail(std::string(what) + " refused with TWCC_SEQERROR");
  }

  // --- The application ---

  void Enable(bool ui) {
    TW_USERINTERFACE record{static_cast<TW_BOOL>(ui), 0, nullptr};
    log << "app enable " << (ui ? "with" : "without") << " interface\n";
    const TW_INT32 before = State();
    enablingWithoutInterface = !ui;
    const TW_UINT16 rc = Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &record);
    enablingWithoutInterface = false;
    CheckTransition(ui ? Op::EnableUi : Op::EnableNoUi, before, State());
    CheckValid("MSG_ENABLEDS", rc, before == kState4);
  }

  void Disable() {
    const bool showUi = Chance(60);  // many applications send the record of the enable again
    TW_USERINTERFACE record{static_cast<TW_BOOL>(showUi), 0, nullptr};
    log << "app disable, ShowUI " << showUi << "\n";
    const TW_INT32 before = State();
    const TW_UINT16 rc = Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &record);
    CheckTransition(Op::Disable, before, State());
    CheckValid("MSG_DISABLEDS", rc, before == kState5);
  }

  void Close() {
    log << "app close\n";
    const TW_INT32 before = State();
    const TW_UINT16 rc = Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, nullptr);
    CheckTransition(Op::Close, before, State());
    CheckValid("MSG_CLOSEDS", rc, before == kState4);
    if (Window()) Fail("a window outlives MSG_CLOSEDS");
    closeRequested = false;
  }

  void Open() {
    log << "app open\n";
    TW_IDENTITY managed = Pictora().core.SourceIdentity;
    managed.Id = 3;
    const TW_INT32 before = State();
    const TW_UINT16 rc = Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &managed);
    CheckTransition(Op::Open, before, State());
    CheckValid("MSG_OPENDS", rc, before == kState3);
  }

  void SetCount() {
    const TW_INT16 count = kCounts[Pick(static_cast<int>(std::size(kCounts)))];
    log << "app CAP_XFERCOUNT " << count << "\n";
    TW_CAPABILITY cap{CAP_XFERCOUNT, 0, nullptr};
    if (hbTWSetOneValue(&cap, TWTY_INT16, &count) != 0) return;
    const HGLOBAL sent = cap.hContainer;
    const TW_INT32 before = State();
    const TW_UINT16 rc = Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    if (cap.hContainer && cap.hContainer != sent) GlobalFree(cap.hContainer);
    GlobalFree(sent);
    CheckTransition(Op::Other, before, State());
    CheckValid("CAP_XFERCOUNT MSG_SET", rc, before == kState4);
  }

  void EndXfer(bool reset) {
    log << "app " << (reset ? "reset" : "end transfer") << "\n";
    TW_PENDINGXFERS pending{};
    const TW_INT32 before = State();
    const TW_UINT16 rc = Call(DG_CONTROL, DAT_PENDINGXFERS, reset ? MSG_RESET : MSG_ENDXFER, &pending);
    log << "    -> count " << static_cast<TW_INT16>(pending.Count) << ", state " << State() << "\n";
    CheckTransition(reset ? Op::Reset : Op::EndXfer, before, State());
    CheckValid(reset ? "MSG_RESET" : "MSG_ENDXFER", rc, reset ? before == kState6 : before >= kState6);
    memoryInProgress = false;
    if (reset || rc != TWRC_SUCCESS || before < kState6) return;
    ++ends;
    // An acquisition ends with its list when no count was announced, else with its count (a
    // count beyond the list runs out with cancelled transfers).
    const int listed = snapshot ? 1 : static_cast<int>(list.size());
    const int bound = announced > 0 ? announced : listed;
    if (ends >= bound && State() != kState5) {
      Fail("the acquisition of " + std::to_string(listed) + " pictures (count " + std::to_string(announced) +
           ") goes on after " + std::to_string(ends) + " transfers");
    }
  }

  // An image triplet that only reads, allowed by the table when `valid` says so of the state.
  template <typename Record, typename Valid>
  void Read(const char* what, TW_UINT16 dat, Valid valid) {
    log << "app " << what << "\n";
    Record record{};
    const TW_INT32 before = State();
    const TW_UINT16 rc = Call(DG_IMAGE, dat, MSG_GET, &record);
    CheckTransition(Op::Other, before, State());
    CheckValid(what, rc, valid(before));
  }
  void Info() {
    // With the list used up there is no picture to describe.
    const int listed = snapshot ? 1 : static_cast<int>(list.size());
    Read<TW_IMAGEINFO>("DAT_IMAGEINFO", DAT_IMAGEINFO, [&](TW_INT32 st) { return st >= kState6 && ends < listed; });
  }
  void Layout() {
    Read<TW_IMAGELAYOUT>("DAT_IMAGELAYOUT", DAT_IMAGELAYOUT, [](TW_INT32 st) { return st >= kState4 && st <= kState6; });
  }

  void Transfer() {
    // A picture begun by memory strips goes on by memory strips.
    const int mech = memoryInProgress ? 1 : Pick(3);
    const TW_INT32 before = State();
    TW_UINT16 rc = TWRC_FAILURE;
    if (mech == 0) {
      log << "app native transfer\n";
      TW_HANDLE dib = nullptr;
      rc = Call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib);
      if (dib) GlobalFree(dib);
    } else if (mech == 1) {
      rc = MemoryStrips();
    } else {
      log << "app file transfer\n";
      TW_SETUPFILEXFER setup{};
      std::snprintf(setup.FileName, sizeof setup.FileName, "%s\\transfer.tif", folder.c_str());
      Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
      rc = Call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
    }
    log << "    -> " << rc << ", state " << State() << "\n";
    CheckTransition(Op::Transfer, before, State());
    CheckValid("a transfer", rc, before == kState6 || (before == kState7 && mech == 1 && memoryInProgress));
    if (rc == TWRC_XFERDONE) Delivered();
  }

  // Strips into buffers of odd sizes, by pointer or handle, until the picture is done or a
  // strip fails; sometimes the application stops half way.
  TW_UINT16 MemoryStrips() {
    const TW_UINT32 length = kMemoryLengths[Pick(static_cast<int>(std::size(kMemoryLengths)))];
    const bool handle = Chance(30);
    const int stopAfter = Chance(20) ? 1 + Pick(5) : 100000;
    log << "app memory transfer, " << length << " bytes by " << (handle ? "handle" : "pointer") << "\n";
    constexpr TW_UINT32 kGuard = 64;
    std::vector<BYTE> buffer(handle ? 0 : length + kGuard, 0xA5);
    TW_UINT16 rc = TWRC_SUCCESS;
    for (int strip = 0; strip < stopAfter && strip < 2000; ++strip) {
      TW_IMAGEMEMXFER xfer{};
      HGLOBAL block = handle ? GlobalAlloc(GMEM_MOVEABLE, length) : nullptr;
      xfer.Memory = TW_MEMORY{TWMF_APPOWNS | (handle ? TWMF_HANDLE : TWMF_POINTER), length,
                              handle ? static_cast<void*>(block) : buffer.data()};
      rc = Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
      if (block) GlobalFree(block);
      for (TW_UINT32 i = length; i < buffer.size(); ++i) {
        if (buffer[i] != 0xA5) {
          Fail("a memory strip wrote past its buffer of " + std::to_string(length));
          break;
        }
      }
      memoryInProgress = rc == TWRC_SUCCESS;
      if (rc != TWRC_SUCCESS) break;
    }
    return rc;
  }

  void ApplicationStep() {
    const TW_INT32 state = State();
    const int r = Pick(100);
    switch (state) {
      case kState3:
        if (r < 90) Open();
        else Close();
        break;
      case kState4:
        if (closeRequested && r < 70) Close();
        else if (r < 30) Enable(true);
        else if (r < 60) Enable(false);
        else if (r < 75) SetCount();
        else if (r < 80) Layout();
        else if (r < 88) Disable();
        else if (r < 94) EndXfer(Chance(50));  // misuse: nothing is pending
        else Close();
        break;
      case kState5:
        if (closeRequested && r < 60) {
          Disable();
        } else if (r < 70) {
          PumpStep();
        } else if (r < 82) {
          Disable();
        } else if (r < 88) {
          EndXfer(false);  // misuse: the count already reached 0
        } else if (r < 94) {
          Enable(Chance(50));  // misuse: enabled already
        } else {
          Close();  // misuse: from state 5
        }
        break;
      default:  // 6 and 7; after a whole picture only its end, a reset or a misuse
        if (closeRequested && r < 40) Disable();
        else if (memoryInProgress && r < 50) Transfer();
        else if (r < 15) Info();
        else if (r < 55 && (state == kState6 || memoryInProgress)) Transfer();
        else if (r < 55) EndXfer(false);
        else if (r < 80) EndXfer(false);
        else if (r < 87) EndXfer(true);
        else if (r < 92) PumpStep();
        else if (r < 97) Disable();  // misuse: from state 6 or 7
        else Close();  // misuse: from state 6 or 7
        break;
    }
  }

  void PumpStep() {
    const TW_INT32 before = State();
    log << "user and messages\n";
    for (int n = 1 + Pick(4); n > 0; --n) {
      UserAction(false);
      Pump();
    }
    Pump();
    CheckTransition(Op::User, before, State());
  }

  void Step() {
    ++steps;
    xferReady = 0;
    const TW_INT32 before = State();
    if (before == kState5 || before == kState4) {
      if (Chance(40)) {
        PumpStep();
        return;
      }
    }
    ApplicationStep();
  }

  std::string folder;
};

// The source manager the application is reached through.
TW_UINT16 WINAPI Manager(TW_IDENTITY*, TW_IDENTITY* destination, TW_UINT32, TW_UINT16, TW_UINT16 msg, TW_MEMREF) {
  Session& s = *g_session;
  const TW_INT32 state = s.State();
  s.log << "    manager " << (msg == MSG_XFERREADY ? "transfer ready" : "close request") << " in state " << state
        << "\n";
  if (!destination || destination->Id != s.app.Id) s.Fail("a notification for another application");
  if (msg == MSG_XFERREADY) {
    ++s.xferReady;
    const bool allowed = state == kState5 || (state == kState4 && s.enablingWithoutInterface);
    if (!allowed) s.Fail("transfer ready in state " + std::to_string(state));
    // The source moves to state 6 once this returns; the list is the one announced.
    s.Announced();
  } else if (msg == MSG_CLOSEDSREQ) {
    s.closeRequested = true;
    if (!InStates(Pictora().core, kState5, kState7)) s.Fail("close request in state " + std::to_string(state));
  }
  return TWRC_SUCCESS;
}

// Every box of the data source: the window's boxes must be owned by it (a real box disables its
// owner); while one is up the user may still reach the palette.
int Box(HWND owner, const char* text, const char*, UINT type) {
  Session& s = *g_session;
  s.log << "    box \"" << (text ? text : "") << "\"\n";
  const HWND window = s.Window();
  const bool question = (type & MB_TYPEMASK) == MB_YESNO;
  if (question && owner != window) s.Fail("the Exit question is not owned by the camera window");
  const bool disables = owner && IsWindowEnabled(owner);
  if (disables) EnableWindow(owner, FALSE);
  ++s.boxDepth;
  if (s.boxDepth > 1) s.Fail("a second box while one is up");
  for (int n = s.Pick(3); n > 0 && s.boxDepth == 1; --n) {
    s.UserAction(true);
    s.Pump();
  }
  --s.boxDepth;
  if (disables && IsWindow(owner)) EnableWindow(owner, TRUE);
  if (question) return s.Chance(50) ? IDYES : IDNO;
  if ((type & MB_TYPEMASK) == MB_RETRYCANCEL) return s.retries++ < 2 && s.Chance(50) ? IDRETRY : IDCANCEL;
  return IDOK;
}

// The real reader, with the user busy at the window while the camera is read.
LinkResult ReaderWithUser(HWND window, AcquireRecordData& record) {
  Session& s = *g_session;
  const TW_INT32 before = s.State();
  for (int n = s.Chance(30) ? 1 + s.Pick(3) : 0; n > 0; --n) {
    s.UserAction(false);
    s.Pump();
  }
  if (s.State() != before) s.Fail("the user changed the state during a read");
  s.fetchedSnapshot = SnapshotPending();
  s.fetched = record.pictureNumber;
  s.log << "    read picture " << record.pictureNumber << (s.fetchedSnapshot ? " (snapshot)" : "") << "\n";
  return ReadPictureForTransfer(window, record);
}

void SetUpDataSource(const std::string& folder) {
  TheApp().instance = GetModuleHandleA(nullptr);
  SetSettingsFileOverride((folder + "\\ds.ini").c_str());
  SetDataSourceDirectory(folder);
  SetSourceManagerEntry(Manager);
  SetMessageBoxProc(Box);
  SetVideoMessageBoxProc(Box);
  SetPictureReader(ReaderWithUser);
  SetPictureCounter(CountPicturesForTransfer);
  SetCameraWindowOpener(OpenCameraWindowAndConnect);
  SetCaptureLibrary(&kCaptureLibrary);
  InstallVideoCommands();
  WNDCLASSA cls{};
  cls.lpfnWndProc = CaptureProc;
  cls.hInstance = GetModuleHandleA(nullptr);
  cls.lpszClassName = kCaptureClass;
  RegisterClassA(&cls);
}

// One sequence, as one load of the data source: the steps, then the application closes it.
std::vector<std::string> RunSequence(unsigned long seed, unsigned long number, int steps, const std::string& folder,
                                     bool verbose) {
  ResetPictoraSource();
  ClearSnapshotPending();
  const std::string ini = folder + "\\ds.ini";
  DeleteFileA(ini.c_str());
  WritePrivateProfileStringA("DEVICE", "Demo", "1", ini.c_str());
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, ini.c_str());
  ReadAllSettings();
  const std::map<HGLOBAL, SIZE_T> before = g_live;

  Session s;
  s.random.seed(static_cast<std::mt19937::result_type>(seed * 1000003ul + number));
  s.app.Id = 7;
  s.folder = folder;
  g_session = &s;
  for (int step = 0; step < steps && s.failures.empty(); ++step) {
    s.log << "[" << step << "] ";
    s.Step();
  }
  // The application ends the session as it may: disable, close, and the last messages.
  s.xferReady = 0;
  if (s.State() > kState4) s.Disable();
  if (s.State() > kState3) s.Close();
  s.Pump();
  ClearSnapshotPending();
  for (const auto& [block, bytes] : g_live) {
    if (!before.count(block)) s.Fail("global memory block of " + std::to_string(bytes) + " bytes left behind");
  }
  g_live = before;
  if (verbose || !s.failures.empty()) std::fputs(s.log.str().c_str(), stdout);
  g_session = nullptr;
  return s.failures;
}

TEST(SessionRandomTest, ApplicationAndUserKeepTheTwainRules) {
  const unsigned long seed = EnvNumber("PICTORA_SESSION_SEED", 20261216);
  const unsigned long first = EnvNumber("PICTORA_SESSION_FIRST", 0);
  const unsigned long sequences = EnvNumber("PICTORA_SESSION_SEQUENCES", 16);
  const int steps = static_cast<int>(EnvNumber("PICTORA_SESSION_STEPS", 60));
  const unsigned long minutes = EnvNumber("PICTORA_SESSION_MINUTES", 0);
  const bool verbose = EnvNumber("PICTORA_SESSION_VERBOSE", 0) != 0;
  const bool keepGoing = EnvNumber("PICTORA_SESSION_KEEP_GOING", 0) != 0;

  CountGlobalMemory();
  const std::string folder = MakeFolder();
  SetUpDataSource(folder);
  const auto start = std::chrono::steady_clock::now();
  unsigned long run = 0;
  int failed = 0;
  for (unsigned long number = first;; ++number) {
    if (minutes > 0) {
      if (std::chrono::steady_clock::now() - start >= std::chrono::minutes(minutes)) break;
    } else if (run >= sequences) {
      break;
    }
    const std::vector<std::string> failures = RunSequence(seed, number, steps, folder, verbose);
    ++run;
    if (failures.empty()) continue;
    ++failed;
    ADD_FAILURE() << "sequence " << number << ": " << failures.front() << "\nreplay: PICTORA_SESSION_SEED=" << seed
                  << " PICTORA_SESSION_FIRST=" << number << " PICTORA_SESSION_SEQUENCES=1 PICTORA_SESSION_STEPS="
                  << steps << " build/win64/wine-test build/win64/bin/session_random_test.exe";
    if (!keepGoing) break;
  }
  std::printf("session_random_test: seed %lu, sequences %lu..%lu (%lu), %ld steps, %ld user actions, %ld acquisitions, "
              "%ld pictures delivered, %d failed; %zu counted global blocks live\n",
              seed, first, first + run - (run > 0 ? 1 : 0), run, Session::steps, Session::userActions, Session::acquisitions,
              Session::transfers, failed, g_live.size());
  SetSourceManagerEntry(nullptr);
  SetMessageBoxProc(nullptr);
  SetVideoMessageBoxProc(nullptr);
  SetPictureReader(nullptr);
  SetPictureCounter(nullptr);
  SetCaptureLibrary(nullptr);
  SetDataSourceDirectory("");
  SetSettingsFileOverride(nullptr);
}

}  // namespace
