// Controls of the kernel model for hosts and tests: time scale, IRQL of the calling thread,
// pool accounting and failure injection, the trace sink, the registry store, thread names, the
// stall bound, and waiting for the DPC and worker threads to go idle. Never used by driver code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "km.h"

namespace km {

// ---- Time scale: every timer, wait, delay and stall runs `factor` times faster, and system
// time and the performance counter advance `factor` times faster than the wall clock.
// Changing it keeps model time continuous; waits in progress follow the new scale.
void SetTimeScale(double factor);
double TimeScale();

// Model time in 100 ns units since the model started (same clock as KeQueryInterruptTime).
LONGLONG Now();

// ---- IRQL of the calling thread (a test thread starts at PASSIVE_LEVEL).
// RAII: the thread runs at `irql` until the guard ends, e.g. to call a routine as a DPC would.
class IrqlGuard {
 public:
  explicit IrqlGuard(KIRQL irql);
  ~IrqlGuard();
  IrqlGuard(const IrqlGuard&) = delete;
  IrqlGuard& operator=(const IrqlGuard&) = delete;

 private:
  KIRQL old_;
};

// Spin locks the calling thread holds now.
int HeldSpinLocks();

// Fatal assertions (IRQL rules, double frees, wait rules, ASSERT) print a line beginning
// "KM FATAL: " on stderr and abort. With counting on, ASSERT failures are only traced and
// counted (the other fatal checks stay fatal).
void SetAssertsFatal(bool fatal);
int AssertFailures();

// ---- Pool accounting, per tag (tag 0 = all tags).
struct PoolStats {
  uint64_t liveBlocks = 0;
  uint64_t liveBytes = 0;
  uint64_t allocations = 0;  // successful, since start or ResetPoolCounters
  uint64_t failures = 0;     // failed by the hook
  uint64_t frees = 0;
};
PoolStats Pool(ULONG tag = 0);
void ResetPoolCounters();  // allocations, failures and frees back to 0 (live blocks stay)
// One line per live block: tag, size, pool type.
std::string PoolLeakReport(ULONG tag = 0);
// The Nth allocation from now (1 = the next one) fails and returns null; 0 turns the hook off.
// With a tag, only allocations with that tag count.
void FailNthAllocation(uint64_t n, ULONG tag = 0);
// Allocations still to go before the armed failure, 0 when none is armed.
uint64_t PendingAllocationFailure();

// ---- Trace sink: DbgPrint output split into lines (each thread builds its own line).
std::vector<std::string> TraceLines();
void ClearTrace();
// The lines so far, removed from the sink in the same step (for a reader that polls).
std::vector<std::string> TakeTraceLines();
// Number of lines containing `text`.
size_t TraceCount(std::string_view text);
bool TraceContains(std::string_view text);
// Echo each line to stderr as well (also on when the environment has KM_TRACE=1).
void SetTraceEcho(bool echo);
// Lines kept (oldest dropped beyond this); default 100000.
void SetTraceCapacity(size_t lines);

// ---- Registry store. Paths are absolute ("\Registry\Machine\..."), case-insensitive.
void RegClear();
void RegCreateKey(std::wstring_view path);  // with every missing parent
bool RegKeyExists(std::wstring_view path);
void RegSetValue(std::wstring_view path, std::wstring_view name, ULONG type, const void* data, size_t length);
void RegSetDword(std::wstring_view path, std::wstring_view name, ULONG value);
// False when the key or the value is missing.
bool RegGetValue(std::wstring_view path, std::wstring_view name, ULONG* type, std::vector<uint8_t>* data);
bool RegGetDword(std::wstring_view path, std::wstring_view name, ULONG* value);
bool RegDeleteValue(std::wstring_view path, std::wstring_view name);
// Persist the store in `file`: loads it now when it exists (replacing the store) and writes it
// back after every change. An empty name stops persisting. False when the file cannot be read.
bool RegSetBackingFile(const std::string& file);
bool RegSave(const std::string& file);
bool RegLoad(const std::string& file);
// Key handles opened with ZwOpenKey or ZwCreateKey and not closed yet.
size_t OpenKeyHandles();

// ---- Threads. Reports (deadlocks, starved work queues, stuck flushes) name threads: the
// model's own are "DPC 0", "DPC 1", "timer", "critical worker 0" ...; others show their id
// unless they name themselves here.
void SetThreadName(std::string_view name);  // of the calling thread

// DPCs run on this many threads ("processors") at once.
int DpcProcessors();

// ---- Stall bound, in real seconds (default 10): a work queue whose items wait longer while all
// its workers are busy is starved, and a flush waiting longer is stuck. Both are fatal, naming
// what every busy worker or DPC thread runs.
void SetStallBound(double seconds);

// ---- Idle points for hosts and tests (PASSIVE_LEVEL).
// Waits until every DPC queued or running at the call has run, on every DPC thread.
void FlushDpcs();
// Waits until no work item is queued or running, in any queue.
void FlushWorkItems();
// Timers currently set.
size_t PendingTimers();

}  // namespace km
