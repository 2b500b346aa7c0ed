/*
 * Routes TWAIN triplets between one application and the data sources it opens. DSM_Entry sorts
 * each call three ways: a source's notification, a request to the manager itself, or a triplet for
 * an open source. Opening the manager scans the source folders and gives each usable source an Id;
 * later calls find a source by that Id and go through its loaded DS_Entry. All paths share one
 * process-wide Manager, whose condition code holds the latest failure until it is read. The
 * required order is open manager, open source, close source, close manager.
 */
#include "source_manager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

#if defined(TWAINSM_TWAIN2)
// Being a constant, it leaves the TWAIN 2 branches compiled in both builds; only their outcome
// differs.
constexpr bool kTwain2 = true;
#else
constexpr bool kTwain2 = false;
#endif

// The memory functions hand out global memory, as applications expect of a Windows manager, and
// remember each live block so a test can tell where a handle came from.
struct ManagerMemory {
  std::mutex lock;
  // Holds exactly the handles MemAllocate returned and MemFree has not yet taken back; lock guards
  // every access.
  std::set<TW_HANDLE> live;
};

ManagerMemory& Memory() {
  static ManagerMemory memory;
  return memory;
}

TW_HANDLE WINAPI MemAllocate(TW_UINT32 size) {
  const HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  if (handle) {
    const std::lock_guard<std::mutex> hold(Memory().lock);
    Memory().live.insert(handle);
  }
  return handle;
}

// The handle leaves the set before the block is freed. In the other order another thread could be
// given the same handle value in between, and erasing it would then drop the record of a live
// block.
void WINAPI MemFree(TW_HANDLE handle) {
  if (!handle) return;
  {
    const std::lock_guard<std::mutex> hold(Memory().lock);
    Memory().live.erase(handle);
  }
  GlobalFree(handle);
}

TW_MEMREF WINAPI MemLock(TW_HANDLE handle) { return handle ? GlobalLock(handle) : nullptr; }

void WINAPI MemUnlock(TW_HANDLE handle) {
  if (handle) GlobalUnlock(handle);
}

TW_ENTRYPOINT ManagerEntryPoint() {
  return TW_ENTRYPOINT{sizeof(TW_ENTRYPOINT), DSM_Entry, MemAllocate, MemFree, MemLock, MemUnlock};
}

// Counts only accepted notifications and is not part of Manager, so closing the manager does not
// reset it.
DWORD notificationsCarried = 0;

struct Source {
  std::string path;
  TW_IDENTITY identity{};  // as the source reported it, with the Id we gave it
  HMODULE module = nullptr;
  DSENTRYPROC entry = nullptr;  // set while the source is open
  // Accepted but not yet handed over, oldest first; emptied on open and on a successful close.
  std::deque<TW_UINT16> notifications;
};

// One application per process, as the source manager of a 32-bit Windows application is.
struct Manager {
  bool open = false;
  TW_IDENTITY app{};
  HWND parent = nullptr;
  std::vector<Source> sources;
  // Index of the source the next MSG_GETNEXT returns; equal to the list's size once the end is
  // reached.
  std::size_t cursor = 0;
  TW_UINT16 condition = TWCC_SUCCESS;
};

Manager& TheManager() {
  static Manager manager;
  return manager;
}

// Records why the manager refused a call, for the next DAT_STATUS query. A later failure
// overwrites it. Failure codes returned by a source pass through SourceCall and CloseDs without
// touching it.
TW_UINT16 Fail(TW_UINT16 condition) {
  TheManager().condition = condition;
  return TWRC_FAILURE;
}

// The length test demands at least one character before the extension: "a.ds" passes, a file named
// just ".ds" does not.
bool EndsWithDs(const std::string& name) {
  return name.size() > 3 && _stricmp(name.c_str() + name.size() - 3, ".ds") == 0;
}

// The *.ds files of a folder and of its vendor subfolders.
void CollectSources(const std::string& folder, int depth, std::vector<std::string>& paths) {
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // The depth limits the recursion: started with 1, the scan enters direct subfolders with 0
      // and goes no deeper.
      if (depth > 0) CollectSources(path, depth - 1, paths);
    } else if (EndsWithDs(name)) {
      paths.push_back(path);
    }
  } while (FindNextFileA(find, &found));
  FindClose(find);
}

std::vector<std::string> SourceFolders() {
  std::vector<std::string> folders;
  char windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryA(windows, MAX_PATH);
  // On a buffer that is too small the call returns the size needed, so a result of MAX_PATH or
  // more means the buffer holds no usable path. The variable below is checked the same way, with 0
  // also covering an unset one.
  if (n > 0 && n < MAX_PATH) {
    folders.push_back(std::string(windows) + "\\twain_32");
    folders.push_back(std::string(windows) + "\\twain_64");
  }
  char extra[MAX_PATH];
  const DWORD e = GetEnvironmentVariableA(kSourceFolderVariable, extra, MAX_PATH);
  if (e > 0 && e < MAX_PATH) folders.emplace_back(extra);
  return folders;
}

// On success the caller owns one reference to the module and must free it; the entry pointer is
// valid only while that reference is held. A library without DS_Entry is unloaded here and
// reported as null.
HMODULE LoadSource(const std::string& path, DSENTRYPROC* entry) {
  // The source's own folder is searched for the libraries it links.
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return nullptr;
  *entry = reinterpret_cast<DSENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(module, "DS_Entry")));
  if (!*entry) {
    FreeLibrary(module);
    return nullptr;
  }
  return module;
}

// Loads each source once to ask its identity; sources that cannot be loaded here (the other
// width, a missing library) are left out.
void DiscoverSources(Manager& m) {
  std::vector<std::string> paths;
  for (const std::string& folder : SourceFolders()) CollectSources(folder, 1, paths);
  // Sorting without regard to case makes the order independent of the file system and brings equal
  // paths together, which the removal of duplicates below relies on. Duplicates arise when the
  // extra folder is also one of the Windows folders. The first entry after sorting also becomes
  // the default source.
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) < 0; });
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) == 0; }),
              paths.end());

  // The application has Id 1, so sources are numbered from 2. A source that fails to load or to
  // report its identity uses up no number, which keeps Ids unique and without gaps.
  TW_UINT32 nextId = m.app.Id + 1;
  for (const std::string& path : paths) {
    DSENTRYPROC entry = nullptr;
    HMODULE module = LoadSource(path, &entry);
    if (!module) continue;
    Source s;
    s.path = path;
    const TW_UINT16 rc = entry(&m.app, DG_CONTROL, DAT_IDENTITY, MSG_GET, &s.identity);
    // The identity was written into our own structure, so it outlives the module; the source is
    // loaded again when it is opened.
    FreeLibrary(module);
    if (rc != TWRC_SUCCESS) continue;
    s.identity.Id = nextId++;
    m.sources.push_back(std::move(s));
  }
}

Source* FindSource(Manager& m, TW_UINT32 id) {
  for (Source& s : m.sources) {
    if (s.identity.Id == id) return &s;
  }
  return nullptr;
}

// Finds a source only while it is open. Id 0 is never a match, and a known but closed source gives
// null just like an unknown one.
Source* OpenSource(Manager& m, TW_UINT32 id) {
  Source* s = id ? FindSource(m, id) : nullptr;
  return s && s->entry ? s : nullptr;
}

bool SameText(const char* a, const char* b, std::size_t size) {
  return _strnicmp(a, b, size) == 0;
}

// The source an OPENDS names: by Id, else by product name, else the default one.
Source* ChooseSource(Manager& m, const TW_IDENTITY& wanted) {
  // An Id that is given decides alone: if it is unknown, the product name is not tried.
  if (wanted.Id != 0) return FindSource(m, wanted.Id);
  if (wanted.ProductName[0] == '\0') return m.sources.empty() ? nullptr : &m.sources.front();
  for (Source& s : m.sources) {
    if (SameText(s.identity.ProductName, wanted.ProductName, sizeof wanted.ProductName)) return &s;
  }
  return nullptr;
}

TW_UINT16 OpenDs(Manager& m, TW_IDENTITY* origin, TW_IDENTITY* wanted) {
  Source* s = ChooseSource(m, *wanted);
  if (!s) return Fail(TWCC_NODS);
  if (s->entry) return Fail(TWCC_SEQERROR);
  DSENTRYPROC entry = nullptr;
  HMODULE module = LoadSource(s->path, &entry);
  if (!module) return Fail(TWCC_NODS);
  *wanted = s->identity;
  TW_UINT16 rc = TWRC_SUCCESS;
  // A TWAIN 2 source gets the memory functions before MSG_OPENDS, so it can already use them while
  // opening. If it refuses them, the open is skipped and handled as a failure below.
  if (kTwain2 && (s->identity.SupportedGroups & DF_DS2)) {
    TW_ENTRYPOINT given = ManagerEntryPoint();
    rc = entry(origin, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &given);
  }
  if (rc == TWRC_SUCCESS) rc = entry(origin, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, wanted);
  if (rc != TWRC_SUCCESS) {
    // The source's reason must be fetched before its library is unloaded. TWCC_BUMMER stands if
    // the source does not fill in the status.
    TW_STATUS status{TWCC_BUMMER, 0};
    entry(origin, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    FreeLibrary(module);
    return Fail(status.ConditionCode);
  }
  // Recorded only after the source accepted, so a failed open leaves it closed. Until here
  // OpenSource does not find it, and a notification sent from within MSG_OPENDS is refused with
  // TWCC_BADDEST.
  s->module = module;
  s->entry = entry;
  s->notifications.clear();
  return TWRC_SUCCESS;
}

TW_UINT16 CloseDs(Manager& m, TW_IDENTITY* origin, TW_IDENTITY* which) {
  Source* s = OpenSource(m, which->Id);
  if (!s) return Fail(TWCC_BADDEST);
  const TW_UINT16 rc = s->entry(origin, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, which);
  // If the source refuses to close, it stays loaded and open, and further triplets still reach it.
  if (rc == TWRC_SUCCESS) {
    FreeLibrary(s->module);
    s->module = nullptr;
    s->entry = nullptr;
    s->notifications.clear();
  }
  return rc;
}

TW_UINT16 CopyIdentity(const Source& s, TW_MEMREF data) {
  *static_cast<TW_IDENTITY*>(data) = s.identity;
  return TWRC_SUCCESS;
}

// Triplets addressed to the manager itself.
TW_UINT16 ManagerCall(Manager& m, TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                      TW_MEMREF data) {
  if (group != DG_CONTROL) return Fail(TWCC_BADPROTOCOL);
  // Answered before any check that the manager is open, so an application can learn why its open
  // or an early call failed. Reading also resets the condition.
  if (dat == DAT_STATUS) {
    if (msg != MSG_GET) return Fail(TWCC_BADPROTOCOL);
    if (!data) return Fail(TWCC_BADVALUE);
    *static_cast<TW_STATUS*>(data) = TW_STATUS{m.condition, 0};
    m.condition = TWCC_SUCCESS;
    return TWRC_SUCCESS;
  }
  if (dat == DAT_PARENT) {
    if (msg == MSG_OPENDSM) {
      if (m.open) return Fail(TWCC_SEQERROR);
      if (!data) return Fail(TWCC_BADVALUE);
      // Starts from a clean state, which also drops a condition left from before the open.
      m = Manager{};
      origin->Id = 1;
      if (kTwain2) origin->SupportedGroups |= DF_DSM2;  // the application may ask for the entry point
      // Copied after the Id and the DSM2 flag are set in the caller's identity, so sources asked
      // during discovery see both.
      m.app = *origin;
      m.parent = *static_cast<HWND*>(data);
      m.open = true;
      DiscoverSources(m);
      return TWRC_SUCCESS;
    }
    if (msg == MSG_CLOSEDSM) {
      if (!m.open || origin->Id != m.app.Id) return Fail(TWCC_SEQERROR);
      // Resetting the Manager while a source is open would lose its module handle and leave the
      // library loaded.
      if (std::any_of(m.sources.begin(), m.sources.end(), [](const Source& s) { return s.entry; })) {
        return Fail(TWCC_SEQERROR);  // close the sources first
      }
      m = Manager{};
      return TWRC_SUCCESS;
    }
    return Fail(TWCC_BADPROTOCOL);
  }
  if (kTwain2 && dat == DAT_ENTRYPOINT) {
    if (msg != MSG_GET) return Fail(TWCC_BADPROTOCOL);
    if (!m.open || origin->Id != m.app.Id) return Fail(TWCC_SEQERROR);
    auto* entry = static_cast<TW_ENTRYPOINT*>(data);
    // The caller must fill in Size first; a smaller structure is refused because the whole table
    // is written over it.
    if (!entry || entry->Size < sizeof(TW_ENTRYPOINT)) return Fail(TWCC_BADVALUE);
    *entry = ManagerEntryPoint();
    return TWRC_SUCCESS;
  }
  if (dat != DAT_IDENTITY) return Fail(TWCC_BADPROTOCOL);
  if (!m.open || origin->Id != m.app.Id) return Fail(TWCC_SEQERROR);
  if (!data) return Fail(TWCC_BADVALUE);
  switch (msg) {
    case MSG_GETFIRST:
      m.cursor = 0;
      if (m.sources.empty()) return Fail(TWCC_NODS);
      [[fallthrough]];
    case MSG_GETNEXT:
      // Straight after the manager opens the cursor is 0, so MSG_GETNEXT without MSG_GETFIRST
      // starts at the first source. Reaching the end is not a failure and sets no condition.
      if (m.cursor >= m.sources.size()) return TWRC_ENDOFLIST;
      return CopyIdentity(m.sources[m.cursor++], data);
    case MSG_GETDEFAULT:
    // No dialog is shown for a user selection; both messages return the first source in sorted
    // order.
    case MSG_USERSELECT:
      if (m.sources.empty()) return Fail(TWCC_NODS);
      return CopyIdentity(m.sources.front(), data);
    case MSG_OPENDS: return OpenDs(m, origin, static_cast<TW_IDENTITY*>(data));
    case MSG_CLOSEDS: return CloseDs(m, origin, static_cast<TW_IDENTITY*>(data));
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

// A source tells its application something: queue it and wake the application's message
// loop; the next MSG_PROCESSEVENT hands it over.
TW_UINT16 Notification(Manager& m, const TW_IDENTITY* origin, const TW_IDENTITY* destination, TW_UINT16 msg) {
  // The roles are reversed here: the origin is the sending source and the destination is the
  // application.
  Source* s = OpenSource(m, origin->Id);
  if (!s || !destination || destination->Id == 0 || destination->Id != m.app.Id) return Fail(TWCC_BADDEST);
  if (msg != MSG_XFERREADY && msg != MSG_CLOSEDSREQ && msg != MSG_CLOSEDSOK) return Fail(TWCC_BADPROTOCOL);
  char refuse[4] = "";
  // The call returns the length of the value, so only exactly "1" refuses; "10" gives 2 and does
  // not.
  if (GetEnvironmentVariableA(kRefuseNotificationsVariable, refuse, sizeof refuse) == 1 && refuse[0] == '1') {
    return Fail(TWCC_BADPROTOCOL);
  }
  s->notifications.push_back(msg);
  ++notificationsCarried;
  // WM_NULL does nothing in a window procedure; it only makes a waiting message loop return and
  // pass an event on. Without a parent window the notification waits for an event the source
  // consumes.
  if (m.parent) PostMessageA(m.parent, WM_NULL, 0, 0);
  return TWRC_SUCCESS;
}

bool IsWakeUp(const Manager& m, const TW_EVENT* event) {
  const auto* message = event ? static_cast<const MSG*>(event->pEvent) : nullptr;
  return message && message->message == WM_NULL && message->hwnd == m.parent;
}

TW_UINT16 SourceCall(Manager& m, TW_IDENTITY* origin, TW_IDENTITY* destination, TW_UINT32 group,
                     TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  if (!m.open || origin->Id != m.app.Id) return Fail(TWCC_SEQERROR);
  Source* s = OpenSource(m, destination->Id);
  if (!s) return Fail(TWCC_BADDEST);
  // The source sees every event first, wake-ups included. The queue is checked afterwards, so a
  // notification raised during this very call can go out with the same event.
  const TW_UINT16 rc = s->entry(origin, group, dat, msg, data);
  if (group == DG_CONTROL && dat == DAT_EVENT && msg == MSG_PROCESSEVENT && !s->notifications.empty()) {
    // Hand a notification over with an event the source consumed or with our own wake-up
    // message; any other event still belongs to the application.
    auto* event = static_cast<TW_EVENT*>(data);
    if (event && (rc == TWRC_DSEVENT || (rc == TWRC_NOTDSEVENT && IsWakeUp(m, event)))) {
      // One notification goes with each event, replacing the source's own TWMessage. If a consumed
      // event has already taken it, the later wake-up finds the queue empty and returns the
      // source's answer unchanged.
      event->TWMessage = s->notifications.front();
      s->notifications.pop_front();
      return TWRC_DSEVENT;
    }
  }
  return rc;
}

}  // namespace

extern "C" TW_UINT16 WINAPI DSM_Entry(TW_IDENTITY* origin, TW_IDENTITY* destination, TW_UINT32 group,
                                      TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  Manager& m = TheManager();
  if (!origin) return Fail(TWCC_BADVALUE);
  // Must come before the destination test: a notification with a null destination would otherwise
  // be treated as a request to the manager, and one with a destination as a triplet for a source.
  if (group == DG_CONTROL && dat == DAT_NULL) return Notification(m, origin, destination, msg);
  if (!destination) return ManagerCall(m, origin, group, dat, msg, data);
  return SourceCall(m, origin, destination, group, dat, msg, data);
}

extern "C" BOOL WINAPI TWAINSM_FromManagerMemory(TW_HANDLE handle) {
  const std::lock_guard<std::mutex> hold(Memory().lock);
  return Memory().live.count(handle) != 0;
}

extern "C" DWORD WINAPI TWAINSM_NotificationsCarried(void) { return notificationsCarried; }
