// A small TWAIN application: opens the source manager, lists the sources, opens one by name,
// negotiates the pixel type, the resolution and the transfer count, enables it, routes every message through
// MSG_PROCESSEVENT and answers the source's notifications (with --ui, until the source asks to
// be closed). With --xfer it transfers every
// pending picture, natively (kept as a bitmap file), by memory (strips assembled into a PPM,
// PGM or PBM file by the picture's depth) or by file (the source writes a TIFF, or with
// --file-format bmp a bitmap file), each file named by the picture's number in
// the session; without it the acquisition ends without pictures, as --end says. Every triplet
// is logged with its return and condition codes and the application's TWAIN state. With
// --press it works the source's own window as a user would: once the window shows, it clicks
// the given commands (WM_COMMAND ids) one after another, each as soon as the window enables it
// and at least --pause milliseconds after the one before, acquires what the source announces
// meanwhile, and ends the session that long after the last click.
//   twacquire [--dsm DLL] [--source NAME] [--list] [--ui] [--pixeltype N] [--resolution DPI] [--count N]
//             [--end reset|endxfer] [--xfer native|memory|file] [--file-format tiff|bmp] [--out DIR]
//             [--buffer BYTES] [--handle] [--timeout MS] [--press ID[,ID...]] [--pause MS]
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "picture_files.h"
#include "twain_types.h"

namespace {

using DsmEntry = TW_UINT16(WINAPI*)(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);

struct Named {
  TW_UINT16 value;
  const char* name;
};

const Named kDats[] = {
    {DAT_NULL, "DAT_NULL"},           {DAT_CAPABILITY, "DAT_CAPABILITY"},     {DAT_EVENT, "DAT_EVENT"},
    {DAT_IDENTITY, "DAT_IDENTITY"},   {DAT_PARENT, "DAT_PARENT"},             {DAT_PENDINGXFERS, "DAT_PENDINGXFERS"},
    {DAT_STATUS, "DAT_STATUS"},       {DAT_USERINTERFACE, "DAT_USERINTERFACE"},
    {DAT_SETUPMEMXFER, "DAT_SETUPMEMXFER"}, {DAT_SETUPFILEXFER, "DAT_SETUPFILEXFER"},
    {DAT_IMAGEINFO, "DAT_IMAGEINFO"}, {DAT_IMAGELAYOUT, "DAT_IMAGELAYOUT"},
    {DAT_IMAGEMEMXFER, "DAT_IMAGEMEMXFER"}, {DAT_IMAGENATIVEXFER, "DAT_IMAGENATIVEXFER"},
    {DAT_IMAGEFILEXFER, "DAT_IMAGEFILEXFER"}, {DAT_ENTRYPOINT, "DAT_ENTRYPOINT"},
};
const Named kMsgs[] = {
    {MSG_GET, "MSG_GET"},           {MSG_GETCURRENT, "MSG_GETCURRENT"}, {MSG_GETFIRST, "MSG_GETFIRST"},
    {MSG_GETNEXT, "MSG_GETNEXT"},   {MSG_SET, "MSG_SET"},               {MSG_RESET, "MSG_RESET"},
    {MSG_OPENDSM, "MSG_OPENDSM"},   {MSG_CLOSEDSM, "MSG_CLOSEDSM"},     {MSG_OPENDS, "MSG_OPENDS"},
    {MSG_CLOSEDS, "MSG_CLOSEDS"},   {MSG_DISABLEDS, "MSG_DISABLEDS"},   {MSG_ENABLEDS, "MSG_ENABLEDS"},
    {MSG_PROCESSEVENT, "MSG_PROCESSEVENT"}, {MSG_ENDXFER, "MSG_ENDXFER"}, {MSG_XFERREADY, "MSG_XFERREADY"},
    {MSG_CLOSEDSREQ, "MSG_CLOSEDSREQ"}, {MSG_NULL, "MSG_NULL"},
};
const char* const kReturnCodes[] = {"TWRC_SUCCESS",  "TWRC_FAILURE",    "TWRC_CHECKSTATUS", "TWRC_CANCEL",
                                    "TWRC_DSEVENT",  "TWRC_NOTDSEVENT", "TWRC_XFERDONE",    "TWRC_ENDOFLIST"};

template <std::size_t N>
std::string NameOf(const Named (&table)[N], TW_UINT16 value) {
  for (const Named& n : table) {
    if (n.value == value) return n.name;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

std::string ReturnName(TW_UINT16 rc) {
  return rc < std::size(kReturnCodes) ? kReturnCodes[rc] : "TWRC_" + std::to_string(rc);
}

struct Options {
  std::string dsm = "TWAIN_32.dll";
  std::string source;
  bool list = false;
  bool ui = false;
  int pixelType = -1;
  int resolution = 0;  // dots per inch, both directions; 0: the source's own
  int count = 0;
  bool countGiven = false;
  bool endWithEndXfer = false;
  std::string xfer;  // native, memory or file; empty: no pictures
  bool bmpFile = false;  // file transfers ask for TWFF_BMP instead of TWFF_TIFF
  std::string out = ".";
  int buffer = 0;  // memory transfer buffer; 0: the source's preferred size
  bool handle = false;  // memory buffers as global memory handles instead of pointers
  int timeout = 10000;
  std::vector<int> press;  // commands to click in the source's window
  int pause = 1000;
};

// The child of Pictora's camera window that shows the PC camera's live video.
constexpr int kLiveVideoChildId = 7648;

// True unless the window paints only black: a live video window shows a picture once its first
// frame has come.
bool PaintsAPicture(HWND window) {
  RECT r;
  GetClientRect(window, &r);
  if (r.right <= 0 || r.bottom <= 0) return false;
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), r.right, -r.bottom, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  const HDC dc = CreateCompatibleDC(nullptr);
  void* bits = nullptr;
  const HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool painted = false;
  if (bitmap && bits) {
    const HGDIOBJ old = SelectObject(dc, bitmap);
    SendMessageA(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    GdiFlush();
    const auto* pixel = static_cast<const std::uint32_t*>(bits);
    for (long i = 0; i < static_cast<long>(r.right) * r.bottom && !painted; ++i) painted = (pixel[i] & 0xFFFFFF) != 0;
    SelectObject(dc, old);
  }
  if (bitmap) DeleteObject(bitmap);
  DeleteDC(dc);
  return painted;
}

// Clicks commands in the source's window: the visible window of this thread (the source runs
// on it) that has a control for the command, which is how its hidden command buttons show. A
// user clicks once the command is enabled and, while live video shows, once it shows a picture.
class Presser {
 public:
  Presser(const std::vector<int>& ids, DWORD pause) : ids_(ids), pause_(pause) {}

  // One look, from a timer: clicks the next command when its time has come. True once every
  // command is clicked and the pause after the last one has passed.
  bool Tick() {
    const DWORD now = GetTickCount();
    if (next_ > 0 && now - last_ < pause_) return false;
    if (next_ == ids_.size()) return true;
    const int id = ids_[next_];
    const HWND window = FindWindowWith(id);
    const HWND button = window ? GetDlgItem(window, id) : nullptr;
    if (!button || !IsWindowEnabled(button)) return false;
    const HWND video = GetDlgItem(window, kLiveVideoChildId);
    if (video && IsWindowVisible(video) && !PaintsAPicture(video)) return false;
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    std::printf("pressed %d\n", id);
    std::fflush(stdout);
    last_ = now;
    ++next_;
    return false;
  }

 private:
  struct Search {
    int id;
    HWND found;
  };
  static BOOL CALLBACK Visit(HWND window, LPARAM data) {
    auto* s = reinterpret_cast<Search*>(data);
    if (!IsWindowVisible(window) || !GetDlgItem(window, s->id)) return TRUE;
    s->found = window;
    return FALSE;
  }
  static HWND FindWindowWith(int id) {
    Search search{id, nullptr};
    EnumThreadWindows(GetCurrentThreadId(), Visit, reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  std::vector<int> ids_;
  DWORD pause_;
  std::size_t next_ = 0;
  DWORD last_ = 0;
};

// "1007,1004": command ids, each 1 to 65535.
bool ParseIds(const char* text, std::vector<int>& ids) {
  ids.clear();
  std::string list = text;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    int id = 0;
    if (!camsim::ParseInt(list.substr(start, comma - start).c_str(), 1, 65535, id)) return false;
    ids.push_back(id);
    start = comma + 1;
  }
  return !ids.empty();
}

// The manager's memory functions once a TWAIN 2 manager gave them; global memory before. A
// Windows manager's memory is global memory, so its size is the system's to tell.
class AppMemory {
 public:
  void Use(const TW_ENTRYPOINT& entry) {
    if (entry.DSM_MemFree && entry.DSM_MemLock && entry.DSM_MemUnlock) entry_ = entry;
  }
  const void* Lock(TW_HANDLE h) const { return entry_.DSM_MemLock ? entry_.DSM_MemLock(h) : GlobalLock(h); }
  void Unlock(TW_HANDLE h) const { entry_.DSM_MemUnlock ? entry_.DSM_MemUnlock(h) : static_cast<void>(GlobalUnlock(h)); }
  void Free(TW_HANDLE h) const { entry_.DSM_MemFree ? entry_.DSM_MemFree(h) : static_cast<void>(GlobalFree(h)); }
  bool manager() const { return entry_.DSM_MemFree != nullptr; }

 private:
  TW_ENTRYPOINT entry_{};
};

// Our own manager says where a handle came from and how many notifications it carried; others
// do not, and then nothing is counted.
using FromManagerMemoryProc = BOOL(WINAPI*)(TW_HANDLE);
using NotificationsCarriedProc = DWORD(WINAPI*)();

class Session {
 public:
  Session(DsmEntry dsm, HMODULE manager, HWND window) : dsm_(dsm), window_(window) {
    fromManager_ = reinterpret_cast<FromManagerMemoryProc>(
        reinterpret_cast<void*>(GetProcAddress(manager, "TWAINSM_FromManagerMemory")));
    carried_ = reinterpret_cast<NotificationsCarriedProc>(
        reinterpret_cast<void*>(GetProcAddress(manager, "TWAINSM_NotificationsCarried")));
    app_.Version.MajorNum = 1;
    app_.Version.Language = TWLG_ENGLISH_USA;
    app_.Version.Country = TWCY_USA;
    std::strcpy(app_.Version.Info, "twacquire");
    app_.ProtocolMajor = 1;
    app_.ProtocolMinor = 5;
    app_.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
    std::strcpy(app_.Manufacturer, "Pictora tools");
    std::strcpy(app_.ProductFamily, "TWAIN tools");
    std::strcpy(app_.ProductName, "twacquire");
  }

  // One triplet, logged; a failure asks for the condition code from whoever failed.
  TW_UINT16 Call(TW_IDENTITY* destination, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    const TW_UINT16 rc = dsm_(&app_, destination, group, dat, msg, data);
    std::string condition;
    if (rc == TWRC_FAILURE) {
      TW_STATUS status{0xFFFF, 0};
      dsm_(&app_, destination, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
      condition = " cc=" + std::to_string(status.ConditionCode);
    }
    std::printf("%s %s %s %s -> %s%s\n", destination ? "DS " : "DSM", group == DG_IMAGE ? "DG_IMAGE" : "DG_CONTROL",
                NameOf(kDats, dat).c_str(), NameOf(kMsgs, msg).c_str(), ReturnName(rc).c_str(), condition.c_str());
    std::fflush(stdout);
    return rc;
  }

  void State(int state) {
    state_ = state;
    std::printf("state %d\n", state);
    std::fflush(stdout);
  }
  int state() const { return state_; }

  bool OpenManager() {
    if (Call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &window_) != TWRC_SUCCESS) return false;
    State(3);
    // A TWAIN 2 manager marks us; what its sources hand over is then freed with its functions.
    if (app_.SupportedGroups & DF_DSM2) {
      TW_ENTRYPOINT entry{};
      entry.Size = sizeof entry;
      if (Call(nullptr, DG_CONTROL, DAT_ENTRYPOINT, MSG_GET, &entry) == TWRC_SUCCESS) memory_.Use(entry);
    }
    return true;
  }

  // Where the handles the source handed over came from, and the notifications the manager carried.
  void Report() const {
    if (fromManager_ && memory_.manager()) {
      std::printf("handles from the manager's memory: %d of %d\n", fromManagerCount_, handles_);
    }
    if (carried_) std::printf("notifications carried by the manager: %lu\n", static_cast<unsigned long>(carried_()));
  }

  void ListSources() {
    TW_IDENTITY s{};
    for (TW_UINT16 rc = Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &s); rc == TWRC_SUCCESS;
         rc = Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &s)) {
      PrintIdentity("source", s);
    }
  }

  bool OpenSource(const std::string& name) {
    std::strncpy(source_.ProductName, name.c_str(), sizeof source_.ProductName - 1);
    if (Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_) != TWRC_SUCCESS) return false;
    PrintIdentity("opened", source_);
    State(4);
    return true;
  }

  // GET shows the list, SET with a one value, GETCURRENT shows what the source kept.
  bool Negotiate(TW_UINT16 id, TW_UINT16 type, int value) {
    TW_CAPABILITY cap{id, 0, nullptr};
    if (Call(&source_, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap) == TWRC_SUCCESS) PrintContainer(id, cap);
    cap = TW_CAPABILITY{id, TWON_ONEVALUE, GlobalAlloc(GHND, 8)};
    if (!cap.hContainer) return false;
    auto* p = static_cast<unsigned char*>(GlobalLock(cap.hContainer));
    std::memcpy(p, &type, 2);
    const auto item = static_cast<TW_UINT16>(value);
    std::memcpy(p + 2, &item, 2);
    GlobalUnlock(cap.hContainer);
    const TW_UINT16 rc = Call(&source_, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    GlobalFree(cap.hContainer);
    cap = TW_CAPABILITY{id, 0, nullptr};
    if (Call(&source_, DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &cap) == TWRC_SUCCESS) PrintContainer(id, cap);
    return rc == TWRC_SUCCESS;
  }

  bool Enable(bool ui) {
    TW_USERINTERFACE request{static_cast<TW_BOOL>(ui ? 1 : 0), 0, window_};
    if (Call(&source_, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &request) != TWRC_SUCCESS) return false;
    State(5);
    return true;
  }

  // Every message goes to the source first; the rest is ours to dispatch.
  bool Pump(const Options& options) {
    const UINT_PTR timer = SetTimer(nullptr, 0, static_cast<UINT>(options.timeout), nullptr);
    Presser presser(options.press, static_cast<DWORD>(options.pause));
    const UINT_PTR pressTimer = options.press.empty() ? 0 : SetTimer(nullptr, 0, 50, nullptr);
    MSG msg;
    bool done = false, ok = false;
    while (!done && GetMessageA(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_TIMER && msg.wParam == timer) {
        std::printf("timed out waiting for the source\n");
        ok = false;
        break;
      }
      // Between acquisitions only: the notifications come before any timer.
      if (pressTimer != 0 && msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == pressTimer) {
        if (presser.Tick()) {
          done = true;
          ok = true;
        }
        continue;
      }
      TW_EVENT event{&msg, MSG_NULL};
      const TW_UINT16 rc = Call(&source_, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
      if (rc == TWRC_DSEVENT && event.TWMessage != MSG_NULL) {
        std::printf("TWMessage %s\n", NameOf(kMsgs, event.TWMessage).c_str());
        if (event.TWMessage == MSG_XFERREADY) {
          State(6);
          ok = Finish(options);
          // A source showing its user interface stays enabled for further acquisitions after
          // the transfers: the session ends when it asks to be closed, or after the clicks.
          done = !ok || (!options.ui && options.press.empty());
        } else if (event.TWMessage == MSG_CLOSEDSREQ) {
          done = true;
          ok = true;
        }
      } else if (rc == TWRC_NOTDSEVENT) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      } else if (rc == TWRC_FAILURE) {
        break;
      }
    }
    KillTimer(nullptr, timer);
    if (pressTimer != 0) KillTimer(nullptr, pressTimer);
    return ok;
  }

  // The acquisition ends without pictures: by the pending-transfer reset, or by one ENDXFER.
  bool Finish(const Options& options) {
    TW_PENDINGXFERS pending{};
    if (Call(&source_, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending) == TWRC_SUCCESS) {
      std::printf("pending %d\n", static_cast<TW_INT16>(pending.Count));
    }
    if (!options.xfer.empty()) return TransferAll(options);
    const TW_UINT16 msg = options.endWithEndXfer ? MSG_ENDXFER : MSG_RESET;
    if (Call(&source_, DG_CONTROL, DAT_PENDINGXFERS, msg, &pending) != TWRC_SUCCESS) return false;
    std::printf("pending %d\n", static_cast<TW_INT16>(pending.Count));
    State(pending.Count == 0 || msg == MSG_RESET ? 5 : 6);
    return true;
  }

  // One picture after another until the source has none pending. A count of -1 never goes
  // down, so after one picture such an acquisition is ended with the reset.
  bool TransferAll(const Options& options) {
    for (int number = 1;; ++number) {
      // Timed from the first question about the picture: a source may read it from the
      // camera as soon as it is asked for its size.
      LARGE_INTEGER frequency{}, start{}, stop{};
      QueryPerformanceFrequency(&frequency);
      QueryPerformanceCounter(&start);
      TW_IMAGEINFO info{};
      if (Call(&source_, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) == TWRC_SUCCESS) {
        std::printf("info %ldx%ld %d bits %d samples resolution %d\n", static_cast<long>(info.ImageWidth),
                    static_cast<long>(info.ImageLength), info.BitsPerPixel, info.SamplesPerPixel,
                    info.XResolution.Whole);
      }
      TW_IMAGELAYOUT layout{};
      if (Call(&source_, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout) == TWRC_SUCCESS) {
        std::printf("layout %.2f x %.2f inches\n", Inches(layout.Frame.Right), Inches(layout.Frame.Bottom));
      }
      const std::string base = options.out + "\\picture" + std::to_string(number);
      const TW_UINT16 rc = options.xfer == "native" ? NativeTransfer(base + ".bmp")
                           : options.xfer == "memory" ? MemoryTransfer(options, info.BitsPerPixel ? info.BitsPerPixel : 24, base)
                                                      : FileTransfer(base, options.bmpFile);
      QueryPerformanceCounter(&stop);
      if (rc == TWRC_XFERDONE && frequency.QuadPart > 0) {
        // The picture's bytes over the time to its last strip or file: what an application
        // waits for (reading the camera included).
        const double ms = 1000.0 * static_cast<double>(stop.QuadPart - start.QuadPart) /
                          static_cast<double>(frequency.QuadPart);
        const double bytes = static_cast<double>(info.ImageWidth) * static_cast<double>(info.ImageLength) *
                             info.BitsPerPixel / 8.0;
        std::printf("transfer %d: %.0f bytes in %.1f ms, %.2f MB/s\n", number, bytes, ms,
                    ms > 0 ? bytes / ms / 1000.0 : 0.0);
      }
      if (rc != TWRC_FAILURE) State(7);
      TW_PENDINGXFERS pending{};
      const TW_UINT16 end = rc == TWRC_FAILURE ? MSG_RESET : MSG_ENDXFER;
      if (Call(&source_, DG_CONTROL, DAT_PENDINGXFERS, end, &pending) != TWRC_SUCCESS) return false;
      const auto count = static_cast<TW_INT16>(pending.Count);
      std::printf("pending %d\n", count);
      if (end == MSG_RESET || count == 0) {
        State(5);
        return rc != TWRC_FAILURE;
      }
      if (count < 0) {
        State(Call(&source_, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending) == TWRC_SUCCESS ? 5 : 6);
        return true;
      }
      State(6);
    }
  }

  TW_UINT16 NativeTransfer(const std::string& path) {
    TW_HANDLE dib = nullptr;
    const TW_UINT16 rc = Call(&source_, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib);
    if (rc == TWRC_XFERDONE && dib) {
      Received(dib);
      const auto* bytes = static_cast<const std::uint8_t*>(memory_.Lock(dib));
      Saved(path, bytes && twacquire::WriteDibAsBitmapFile(bytes, GlobalSize(dib), path));
      if (bytes) memory_.Unlock(dib);
    }
    if (dib) memory_.Free(dib);  // ours once handed over
    return rc;
  }

  // Whether a grey or 1-bit pixel of 0 is black: the source's pixel flavor, chocolate (0 black)
  // when it does not say.
  bool ZeroIsBlack() {
    TW_CAPABILITY cap{ICAP_PIXELFLAVOR, 0, nullptr};
    if (Call(&source_, DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &cap) != TWRC_SUCCESS || !cap.hContainer) return true;
    bool chocolate = true;
    Received(cap.hContainer);
    const auto* p = static_cast<const unsigned char*>(memory_.Lock(cap.hContainer));
    if (p && cap.ConType == TWON_ONEVALUE && GlobalSize(cap.hContainer) >= 4) chocolate = (p[2] | p[3] << 8) == TWPF_CHOCOLATE;
    if (p) memory_.Unlock(cap.hContainer);
    memory_.Free(cap.hContainer);
    return chocolate;
  }

  // `bits` is the depth the source announced; the file takes the extension of its format.
  TW_UINT16 MemoryTransfer(const Options& options, int bits, const std::string& base) {
    TW_UINT32 size = static_cast<TW_UINT32>(options.buffer);
    if (size == 0) {
      TW_SETUPMEMXFER setup{};
      size = Call(&source_, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup) == TWRC_SUCCESS ? setup.Preferred : 65536;
    }
    const HGLOBAL block = options.handle ? GlobalAlloc(GMEM_MOVEABLE, size) : nullptr;
    std::vector<std::uint8_t> memory(options.handle ? 0 : size);
    twacquire::StripPicture picture(bits);
    const std::string path = base + picture.Extension();
    const bool zeroIsBlack = bits == 24 || ZeroIsBlack();
    TW_UINT16 rc = TWRC_SUCCESS;
    bool fits = true;
    while (rc == TWRC_SUCCESS) {
      TW_IMAGEMEMXFER strip{};
      strip.Memory = TW_MEMORY{TWMF_APPOWNS | (block ? TWMF_HANDLE : TWMF_POINTER), size,
                               block ? static_cast<TW_MEMREF>(block) : memory.data()};
      rc = Call(&source_, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
      if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) break;
      std::printf("strip rows %lu at %lu, %lu bytes a row\n", static_cast<unsigned long>(strip.Rows),
                  static_cast<unsigned long>(strip.YOffset), static_cast<unsigned long>(strip.BytesPerRow));
      const auto* bytes = block ? static_cast<const std::uint8_t*>(GlobalLock(block)) : memory.data();
      fits = bytes && picture.Add(bytes, size,
                                  {strip.BytesPerRow, strip.Columns, strip.Rows, strip.XOffset, strip.YOffset}) &&
             fits;
      if (block && bytes) GlobalUnlock(block);
    }
    if (rc == TWRC_XFERDONE) {
      if (!fits || picture.MissingRows() != 0) std::printf("strips do not make a whole picture\n");
      Saved(path, fits && picture.MissingRows() == 0 && picture.WritePnm(path, zeroIsBlack));
    }
    if (block) GlobalFree(block);
    return rc;
  }

  TW_UINT16 FileTransfer(const std::string& base, bool bmp) {
    const std::string path = base + (bmp ? ".bmp" : ".tif");
    TW_SETUPFILEXFER setup{};
    path.copy(setup.FileName, sizeof setup.FileName - 1);
    setup.Format = bmp ? TWFF_BMP : TWFF_TIFF;
    if (Call(&source_, DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup) != TWRC_SUCCESS) return TWRC_FAILURE;
    const TW_UINT16 rc = Call(&source_, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
    if (rc == TWRC_XFERDONE) Saved(path, GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES);
    return rc;
  }

  static double Inches(const TW_FIX32& value) { return value.Whole + value.Frac / 65536.0; }

  static void Saved(const std::string& path, bool ok) {
    std::printf("%s %s\n", ok ? "saved" : "could not save", path.c_str());
    std::fflush(stdout);
  }

  void Close() {
    if (state_ >= 5) {
      TW_USERINTERFACE request{0, 0, window_};
      if (Call(&source_, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &request) == TWRC_SUCCESS) State(4);
    }
    if (state_ >= 4 && Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_) == TWRC_SUCCESS) State(3);
    if (state_ >= 3 && Call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &window_) == TWRC_SUCCESS) State(2);
  }

 private:
  static void PrintIdentity(const char* what, const TW_IDENTITY& s) {
    std::printf("%s: Id %lu \"%s\" \"%s\" \"%s\" version %u.%u \"%s\" protocol %u.%u groups %lu\n", what,
                static_cast<unsigned long>(s.Id), s.ProductName, s.Manufacturer, s.ProductFamily, s.Version.MajorNum,
                s.Version.MinorNum, s.Version.Info, s.ProtocolMajor, s.ProtocolMinor,
                static_cast<unsigned long>(s.SupportedGroups));
  }

  // The answer's container is ours: print the 16-bit items and free it.
  void PrintContainer(TW_UINT16 id, TW_CAPABILITY& cap) {
    if (!cap.hContainer) return;
    Received(cap.hContainer);
    const SIZE_T size = GlobalSize(cap.hContainer);
    const auto* p = static_cast<const unsigned char*>(memory_.Lock(cap.hContainer));
    auto word = [&](SIZE_T at) -> unsigned long {
      return at + 2 <= size ? static_cast<unsigned long>(p[at] | p[at + 1] << 8) : 0ul;
    };
    auto dword = [&](SIZE_T at) -> unsigned long { return word(at) | word(at + 2) << 16; };
    const bool fix32 = p && word(0) == TWTY_FIX32;
    if (p && cap.ConType == TWON_ONEVALUE) {
      const auto value = static_cast<TW_INT16>(word(2));
      std::printf("cap 0x%04X one value type %lu value %ld", id, word(0), static_cast<long>(value));
      if (fix32 && word(4) != 0) std::printf(" and %lu/65536", word(4));
      std::printf("\n");
    } else if (p && cap.ConType == TWON_ENUMERATION) {
      const unsigned long count = dword(2);
      std::printf("cap 0x%04X enumeration type %lu current %lu default %lu items", id, word(0), dword(6), dword(10));
      // FIX32 items take four bytes; the whole part is what a reader wants.
      const SIZE_T step = fix32 ? 4 : 2;
      for (unsigned long i = 0; i < count && 14 + step * i + 2 <= size; ++i) {
        std::printf(" %ld", fix32 ? static_cast<long>(static_cast<TW_INT16>(word(14 + step * i)))
                                  : static_cast<long>(word(14 + step * i)));
      }
      std::printf("\n");
    }
    if (p) memory_.Unlock(cap.hContainer);
    memory_.Free(cap.hContainer);
    cap.hContainer = nullptr;
  }

  void Received(TW_HANDLE h) {
    ++handles_;
    if (fromManager_ && fromManager_(h)) ++fromManagerCount_;
  }

  DsmEntry dsm_;
  AppMemory memory_;
  FromManagerMemoryProc fromManager_ = nullptr;
  NotificationsCarriedProc carried_ = nullptr;
  int handles_ = 0;
  int fromManagerCount_ = 0;
  HWND window_;
  TW_IDENTITY app_{};
  TW_IDENTITY source_{};
  int state_ = 1;
};

bool ReadOptions(int argc, char** argv, Options& o) {
  std::string end = "reset";
  camsim::CommandLineForm form;
  form.tool = "twacquire";
  form.usage = "[--dsm DLL] [--source NAME] [--list] [--ui] [--pixeltype N] [--resolution DPI] [--count N] "
               "[--end reset|endxfer] "
               "[--xfer native|memory|file] [--file-format tiff|bmp] [--out DIR] [--buffer BYTES] [--handle] [--timeout MS] [--press ID[,ID...]] "
               "[--pause MS]";
  form.values["--dsm"] = [&](const char* v) { return !(o.dsm = v).empty(); };
  form.values["--source"] = [&](const char* v) { return !(o.source = v).empty(); };
  form.values["--pixeltype"] = [&](const char* v) { return camsim::ParseInt(v, 0, 65535, o.pixelType); };
  form.values["--resolution"] = [&](const char* v) { return camsim::ParseInt(v, 1, 32767, o.resolution); };
  form.values["--count"] = [&](const char* v) { return o.countGiven = camsim::ParseInt(v, -1, 32767, o.count); };
  form.values["--end"] = [&](const char* v) { return (end = v) == "reset" || end == "endxfer"; };
  form.values["--xfer"] = [&](const char* v) {
    return (o.xfer = v) == "native" || o.xfer == "memory" || o.xfer == "file";
  };
  std::string fileFormat = "tiff";
  form.values["--file-format"] = [&](const char* v) { return (fileFormat = v) == "tiff" || fileFormat == "bmp"; };
  form.values["--out"] = [&](const char* v) { return !(o.out = v).empty(); };
  form.values["--buffer"] = [&](const char* v) { return camsim::ParseInt(v, 1, 0x1000000, o.buffer); };
  form.values["--timeout"] = [&](const char* v) { return camsim::ParseInt(v, 1, 600000, o.timeout); };
  form.values["--press"] = [&](const char* v) { return ParseIds(v, o.press); };
  form.values["--pause"] = [&](const char* v) { return camsim::ParseInt(v, 0, 600000, o.pause); };
  form.flags["--list"] = &o.list;
  form.flags["--ui"] = &o.ui;
  form.flags["--handle"] = &o.handle;
  std::vector<const char*> args;
  if (camsim::ParseCommandLine(argc, argv, form, args) != camsim::CommandLineResult::Ok) return false;
  o.endWithEndXfer = end == "endxfer";
  o.bmpFile = fileFormat == "bmp";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ReadOptions(argc, argv, options)) return 2;
  const HMODULE dll = LoadLibraryA(options.dsm.c_str());
  const auto dsm = dll ? reinterpret_cast<DsmEntry>(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(1))))
                       : nullptr;
  if (!dsm) {
    std::fprintf(stderr, "twacquire: cannot load DSM_Entry of %s\n", options.dsm.c_str());
    return 1;
  }
  // Hidden: it only owns the message queue the source manager wakes.
  const HWND window = CreateWindowA("STATIC", "twacquire", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  Session session(dsm, dll, window);
  bool ok = session.OpenManager();
  if (ok) {
    session.ListSources();
    if (!options.list) {
      ok = session.OpenSource(options.source);
      if (ok && options.pixelType >= 0) ok = session.Negotiate(ICAP_PIXELTYPE, TWTY_UINT16, options.pixelType);
      // A whole number of dots per inch: the fraction of the source's FIX32 stays 0.
      if (ok && options.resolution > 0) ok = session.Negotiate(ICAP_XRESOLUTION, TWTY_FIX32, options.resolution);
      if (ok && options.resolution > 0) ok = session.Negotiate(ICAP_YRESOLUTION, TWTY_FIX32, options.resolution);
      if (ok && options.countGiven) ok = session.Negotiate(CAP_XFERCOUNT, TWTY_INT16, options.count);
      if (ok) ok = session.Enable(options.ui) && session.Pump(options);
    }
    session.Close();
    session.Report();
  }
  DestroyWindow(window);
  FreeLibrary(dll);
  std::printf("%s\n", ok ? "done" : "failed");
  return ok ? 0 : 1;
}
