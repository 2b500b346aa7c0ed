// IRQL bookkeeping, fatal assertions, spin locks and the small runtime helpers.
#include <sched.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "km_host.h"
#include "km_internal.h"

namespace km::detail {

namespace {
// Each thread carries its own level. Raising it only changes this number and does not hold off
// other threads, so exclusion comes from the lock words alone.
thread_local KIRQL tIrql = PASSIVE_LEVEL;
thread_local int tSpinLocks = 0;
thread_local char tLockToken;  // its address identifies the thread as a lock owner
std::atomic<bool> gAssertsFatal{true};
std::atomic<int> gAssertFailures{0};
}  // namespace

// Does not return, so callers go on as if the condition they checked holds. A message longer than
// the buffer is cut, and the flush comes first because abort need not write out buffered output.
void Fatal(const char* format, ...) {
  char text[4096];  // room for a report naming every busy thread
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  fprintf(stderr, "KM FATAL: %s\n", text);
  fflush(stderr);
  abort();
}

void RequireIrqlAtMost(KIRQL max, const char* what) {
  if (tIrql > max) Fatal("%s at IRQL %d (allowed up to %d)", what, tIrql, max);
}

// The level must match exactly, since a lower one is as wrong as a higher one. A DPC routine that
// keeps a lock taken with KeAcquireSpinLockAtDpcLevel still returns at DISPATCH_LEVEL, so only the
// lock count exposes it.
void RequireIrqlAfter(KIRQL irql, const char* what) {
  if (tIrql != irql) Fatal("%s returned at IRQL %d, entered at %d", what, tIrql, irql);
  if (tSpinLocks != 0) Fatal("%s returned holding %d spin lock(s)", what, tSpinLocks);
}

}  // namespace km::detail

using km::detail::Fatal;

KIRQL KeGetCurrentIrql() { return km::detail::tIrql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  KIRQL current = km::detail::tIrql;
  // An equal level passes, which lets a second spin lock be taken at DISPATCH_LEVEL; its release
  // then restores DISPATCH_LEVEL.
  if (NewIrql < current) Fatal("KeRaiseIrql to %d below the current IRQL %d", NewIrql, current);
  *OldIrql = current;
  km::detail::tIrql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
  KIRQL current = km::detail::tIrql;
  if (NewIrql > current) Fatal("KeLowerIrql to %d above the current IRQL %d", NewIrql, current);
  km::detail::tIrql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

void RtlAssert(PCSTR FailedAssertion, PCSTR FileName, ULONG LineNumber, PCSTR Message) {
  DbgPrint("*** Assertion failed: %s%s\n", Message ? Message : "", FailedAssertion);
  DbgPrint("***   Source File: %s, line %u\n", FileName, static_cast<unsigned>(LineNumber));
  // Counted before the fatal check. With fatal assertions off, this returns and the caller runs on
  // past the failed condition.
  km::detail::gAssertFailures.fetch_add(1);
  if (km::detail::gAssertsFatal.load()) {
    Fatal("assertion failed: %s (%s:%u)", FailedAssertion, FileName, static_cast<unsigned>(LineNumber));
  }
}

void DbgBreakPoint() { Fatal("DbgBreakPoint"); }

void KmListCorrupted(PLIST_ENTRY Entry) {
  Fatal("list entry %p has corrupted neighbour links", static_cast<void*>(Entry));
}

// Answers how many leading bytes agree, not an ordering: Length when all match, 2 for "abcd"
// against "abxd".
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
  auto* a = static_cast<const UCHAR*>(Source1);
  auto* b = static_cast<const UCHAR*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  // The characters are not copied, so the source must outlive the descriptor.
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  if (SourceString == nullptr) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    return;
  }
  size_t chars = 0;
  while (SourceString[chars] != 0) ++chars;
  // Lengths are 16-bit byte counts; a longer string is cut to what fits.
  size_t maxChars = (0xFFFE / sizeof(WCHAR)) - 1;
  // With 2-byte characters the cap is 65534 / 2 - 1 = 32766, giving Length 65532 and MaximumLength
  // 65534, which counts the terminator too.
  if (chars > maxChars) chars = maxChars;
  DestinationString->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  DestinationString->MaximumLength = static_cast<USHORT>((chars + 1) * sizeof(WCHAR));
}

// ---- Spin locks: the lock word holds the owning thread's token while held.
namespace {
ULONG_PTR MyToken() { return reinterpret_cast<ULONG_PTR>(&km::detail::tLockToken); }

void SpinAcquire(PKSPIN_LOCK SpinLock) {
  ULONG_PTR me = MyToken();
  // Only this thread ever stores its own token, so a relaxed read is enough. Without the check, a
  // second acquire would spin forever.
  if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == me) {
    Fatal("spin lock %p acquired again by the thread that holds it", static_cast<void*>(SpinLock));
  }
  for (;;) {
    // Reset on every pass, because a failed exchange writes the holder's token here and the next
    // try would then match it and take a held lock.
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(SpinLock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
    sched_yield();
  }
  ++km::detail::tSpinLocks;
}

void SpinRelease(PKSPIN_LOCK SpinLock) {
  if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) != MyToken()) {
    Fatal("spin lock %p released by a thread that does not hold it", static_cast<void*>(SpinLock));
  }
  --km::detail::tSpinLocks;
  // Pairs with the acquire in SpinAcquire, so the next holder sees the writes made under the lock.
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}
}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
  // The old level reaches OldIrql only once the lock is held. If threads share that storage, a
  // waiter writing earlier would overwrite the level the holder must restore.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  SpinAcquire(SpinLock);
  *OldIrql = old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  if (km::detail::tIrql != DISPATCH_LEVEL) Fatal("KeReleaseSpinLock at IRQL %d", km::detail::tIrql);
  SpinRelease(SpinLock);
  KeLowerIrql(NewIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  if (km::detail::tIrql < DISPATCH_LEVEL) Fatal("KeAcquireSpinLockAtDpcLevel at IRQL %d", km::detail::tIrql);
  SpinAcquire(SpinLock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  if (km::detail::tIrql < DISPATCH_LEVEL) Fatal("KeReleaseSpinLockFromDpcLevel at IRQL %d", km::detail::tIrql);
  SpinRelease(SpinLock);
}

namespace {
// Inserts under the lock; answers the entry that was at that end before, or null.
PLIST_ENTRY InsertLocked(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock, bool tail) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  // Read before linking, since afterwards that end is ListEntry itself. With A and B listed, a
  // tail insert answers B and a head insert A.
  PLIST_ENTRY previous = IsListEmpty(ListHead) ? nullptr : (tail ? ListHead->Blink : ListHead->Flink);
  if (tail) {
    InsertTailList(ListHead, ListEntry);
  } else {
    InsertHeadList(ListHead, ListEntry);
  }
  KeReleaseSpinLock(Lock, old);
  return previous;
}
}  // namespace

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
  return InsertLocked(ListHead, ListEntry, Lock, false);
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
  return InsertLocked(ListHead, ListEntry, Lock, true);
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
  KeReleaseSpinLock(Lock, old);
  return entry;
}

namespace km {

// Sets the level without the checks of KeRaiseIrql, so it can also lower it. Nested guards must
// end in reverse order to restore the right level.
IrqlGuard::IrqlGuard(KIRQL irql) : old_(detail::tIrql) { detail::tIrql = irql; }
IrqlGuard::~IrqlGuard() { detail::tIrql = old_; }

int HeldSpinLocks() { return detail::tSpinLocks; }

void SetAssertsFatal(bool fatal) { detail::gAssertsFatal.store(fatal); }
int AssertFailures() { return detail::gAssertFailures.load(); }

}  // namespace km
