// The I/O request rules: completion routines by status, the stack walk, reuse, cancellation,
// and the fatal checks that keep every IRP completed exactly once.
#include <gtest/gtest.h>

#include <functional>

#include "io_model.h"
#include "km_host.h"

namespace {

// A device object whose dispatch routine the test writes.
struct FakeTarget final : usbmodel::IrpTarget {
  // Must be set before the first IoCallDriver: calling an empty std::function throws.
  std::function<NTSTATUS(PIRP)> onDispatch;
  NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) override { return onDispatch(irp); }
};

// The object's ModelContext points at the target beside it, so a Device has to stay where it was
// built. A copy would still dispatch to the target of the original.
struct Device {
  FakeTarget target;
  DEVICE_OBJECT object{};
  explicit Device(CCHAR stackSize = 1) {
    object.StackSize = stackSize;
    object.ModelContext = static_cast<usbmodel::IrpTarget*>(&target);
  }
};

// The status goes in before IoCompleteRequest because completion routines run inside that call and
// read it. Afterwards the IRP may already be freed, so the function returns its own argument and
// doesn't touch the IRP again.
NTSTATUS CompleteNow(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The device starts as a non-null dummy, so a null passed by the completion differs from a routine
// that never ran. The default answer stops completion at this routine and leaves the IRP with the
// test, which must then free it.
struct Seen {
  int calls = 0;
  PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
  NTSTATUS answer = STATUS_MORE_PROCESSING_REQUIRED;
};

NTSTATUS Record(PDEVICE_OBJECT device, PIRP, PVOID context) {
  auto* seen = static_cast<Seen*>(context);
  seen->calls++;
  seen->device = device;
  return seen->answer;
}

TEST(IoRequests, CompletionRoutinesRunForTheStatusesTheyAskFor) {
  // Every row picks a status and the conditions the routine is registered for. In the last row
  // STATUS_CANCELLED is also an error status, but onError is false, so only the Cancel flag
  // together with onCancel can lead to the call.
  struct Case {
    const char* name;
    NTSTATUS status;
    bool cancel;
    bool onSuccess, onError, onCancel;
    bool called;
  } cases[] = {
      {"success, asked for success", STATUS_SUCCESS, false, true, false, false, true},
      {"success, asked for errors only", STATUS_SUCCESS, false, false, true, true, false},
      {"error, asked for errors", STATUS_UNSUCCESSFUL, false, false, true, false, true},
      {"error, asked for success only", STATUS_UNSUCCESSFUL, false, true, false, false, false},
      {"cancelled, asked for cancel only", STATUS_CANCELLED, true, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev;
    dev.target.onDispatch = [&](PIRP irp) {
      // Set by hand because no IoCancelIrp is involved here; the flag has to be in place before
      // the completion looks at it.
      irp->Cancel = c.cancel;
      return CompleteNow(irp, c.status);
    };
    // A threaded request, so that a routine not called lets it complete to the top.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x1234, &dev.object, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    Seen seen;
    // Completion has to continue past the routine. With the default answer it would stop there,
    // and neither iosb nor the event would be filled in.
    seen.answer = STATUS_SUCCESS;
    IoSetCompletionRoutine(irp, Record, &seen, c.onSuccess, c.onError, c.onCancel);
    EXPECT_EQ(IoCallDriver(&dev.object, irp), c.status) << "completed inside the call";
    EXPECT_EQ(seen.calls, c.called ? 1 : 0);
    if (c.called) {
      EXPECT_EQ(seen.device, nullptr) << "the owner's level has no device object";
    }
    EXPECT_EQ(iosb.Status, c.status);
    EXPECT_NE(KeReadStateEvent(&event), 0);
  }
  // Counted after the loop, so a block left behind by a called or by a skipped routine would show
  // up.
  EXPECT_EQ(km::Pool(0x20707249).liveBlocks, 0u) << "threaded requests are freed at the top";
}

// With two stack locations CurrentLocation starts at 3, is 2 in the middle driver and 1 in the
// lower one, and returns to 3 as the completion climbs back.
TEST(IoRequests, TheStackWalksDownAndBackUpThroughEveryLevel) {
  Device lower;
  Device middle(2);
  lower.target.onDispatch = [](PIRP irp) {
    EXPECT_EQ(irp->CurrentLocation, 1);
    return CompleteNow(irp, STATUS_SUCCESS);
  };
  Seen middleSeen;
  // Success lets the completion climb on to the owner's routine; STATUS_MORE_PROCESSING_REQUIRED
  // would end it at the middle level.
  middleSeen.answer = STATUS_SUCCESS;
  middle.target.onDispatch = [&](PIRP irp) {
    EXPECT_EQ(irp->CurrentLocation, 2);
    // The owner wrote this marker into its next location, which is the middle driver's current one
    // after the call.
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1, &middle);
    // The copy has to come before the routine is set, because it clears the control flags of the
    // next location and would disable a routine already there.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Record, &middleSeen, TRUE, TRUE, TRUE);
    return IoCallDriver(&lower.object, irp);
  };
  PIRP irp = IoAllocateIrp(2, FALSE);
  ASSERT_NE(irp, nullptr);
  Seen ownerSeen;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &middle;
  // This routine keeps the default answer, so the IRP outlives its completion and can be reused
  // and freed below.
  IoSetCompletionRoutine(irp, Record, &ownerSeen, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(&middle.object, irp), STATUS_SUCCESS);
  EXPECT_EQ(middleSeen.calls, 1);
  EXPECT_EQ(middleSeen.device, &middle.object) << "the middle routine gets its own device object";
  EXPECT_EQ(ownerSeen.calls, 1);
  EXPECT_EQ(irp->CurrentLocation, 3) << "back with its owner";

  // Reuse resets the IRP but keeps its stack size, so the location is again one past the top: 2 +
  // 1 = 3.
  IoReuseIrp(irp, STATUS_SUCCESS);
  EXPECT_EQ(irp->CurrentLocation, 3);
  EXPECT_EQ(irp->StackCount, 2);
  IoFreeIrp(irp);
}

// The rounds field counts the sends still to complete, including the one in flight.
struct Again {
  PDEVICE_OBJECT target;
  int rounds;
};

// Starting from 3 rounds, the first completion leaves 2 and sends again, the second leaves 1 and
// sends again, and the third leaves 0 and stops, which makes three dispatches. The target
// completes inside the call, so each resend nests in the completion before it. The answer must
// keep the IRP from the outer completion, which no longer owns it after a resend.
NTSTATUS Resend(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* again = static_cast<Again*>(context);
  if (--again->rounds > 0) {
    // A completion routine serves one send only, so it is registered again each time.
    IoSetCompletionRoutine(irp, Resend, again, TRUE, TRUE, TRUE);
    IoCallDriver(again->target, irp);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(IoRequests, ACompletionRoutineMaySendItsIrpAgain) {
  Device dev;
  int dispatched = 0;
  dev.target.onDispatch = [&](PIRP irp) {
    ++dispatched;
    return CompleteNow(irp, STATUS_SUCCESS);
  };
  Again again{&dev.object, 3};
  PIRP irp = IoAllocateIrp(1, FALSE);
  IoSetCompletionRoutine(irp, Resend, &again, TRUE, TRUE, TRUE);
  IoCallDriver(&dev.object, irp);
  EXPECT_EQ(dispatched, 3);
  EXPECT_EQ(again.rounds, 0);
  IoFreeIrp(irp);
}

TEST(IoRequests, CancelCallsTheCancelRoutineUnderTheCancelLock) {
  Device dev;
  // Static because the cancel routine is a plain function pointer and its lambda can't capture
  // anything. The counter is reset below since statics keep their value when the test is repeated
  // in one process.
  static KIRQL seenIrql;
  static int cancelled;
  cancelled = 0;
  dev.target.onDispatch = [](PIRP irp) {
    // The IRP is marked pending before it can be completed elsewhere, and the dispatch routine
    // then has to return STATUS_PENDING to match.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelledIrp) {
      seenIrql = KeGetCurrentIrql();
      ++cancelled;
      // IoCancelIrp enters the routine with the cancel lock held. It is released before
      // completing, so that completion routines don't run under it, and CancelIrql brings back the
      // caller's level, which the PASSIVE_LEVEL check at the end relies on.
      IoReleaseCancelSpinLock(cancelledIrp->CancelIrql);
      CompleteNow(cancelledIrp, STATUS_CANCELLED);
    });
    return STATUS_PENDING;
  };
  PIRP irp = IoAllocateIrp(1, FALSE);
  Seen seen;
  IoSetCompletionRoutine(irp, Record, &seen, FALSE, FALSE, TRUE);
  EXPECT_EQ(IoCallDriver(&dev.object, irp), STATUS_PENDING);
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(seenIrql, DISPATCH_LEVEL);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
  // The first cancel took the cancel routine out of the IRP, so a second one finds nothing to
  // call. The IRP is still valid here because Record kept it.
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  IoFreeIrp(irp);
}

TEST(IoRequests, AllocationFailsWhenThePoolDoes) {
  // An argument of 1 makes the very next allocation fail and 0 switches the failure off again, so
  // the second IoAllocateIrp can succeed.
  km::FailNthAllocation(1);
  EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
  km::FailNthAllocation(0);
  PIRP irp = IoAllocateIrp(1, FALSE);
  ASSERT_NE(irp, nullptr);
  IoFreeIrp(irp);
}

using IoRequestsDeathTest = ::testing::Test;

TEST_F(IoRequestsDeathTest, BrokenRulesAreFatal) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // so threads of the parent can't disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  } cases[] = {
      {"completed twice",
       [] {
         Device dev;
         dev.target.onDispatch = [](PIRP irp) {
           CompleteNow(irp, STATUS_SUCCESS);
           return CompleteNow(irp, STATUS_SUCCESS);
         };
         PIRP irp = IoAllocateIrp(1, FALSE);
         Seen seen;
         // Record stops the first completion and keeps the IRP allocated, so the second completion
         // meets a finished request and not freed memory.
         IoSetCompletionRoutine(irp, Record, &seen, TRUE, TRUE, TRUE);
         IoCallDriver(&dev.object, irp);
       },
       "not in flight"},
      {"freed while in flight",
       [] {
         Device dev;
         // Pending without a later completion leaves the IRP with the target, so its owner may not
         // free it yet.
         dev.target.onDispatch = [](PIRP) { return STATUS_PENDING; };
         PIRP irp = IoAllocateIrp(1, FALSE);
         IoCallDriver(&dev.object, irp);
         IoFreeIrp(irp);
       },
       "still in flight"},
      {"allocated IRP completed to the top",
       [] {
         Device dev;
         // No completion routine is set, so nothing hands the IRP back to its owner before the
         // top.
         dev.target.onDispatch = [](PIRP irp) { return CompleteNow(irp, STATUS_SUCCESS); };
         IoCallDriver(&dev.object, IoAllocateIrp(1, FALSE));
       },
       "completed to the top"},
      {"completed with STATUS_PENDING",
       [] {
         Device dev;
         dev.target.onDispatch = [](PIRP irp) { return CompleteNow(irp, STATUS_PENDING); };
         IoCallDriver(&dev.object, IoAllocateIrp(1, FALSE));
       },
       "no final status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.run(), c.message);
  }
}

}  // namespace
