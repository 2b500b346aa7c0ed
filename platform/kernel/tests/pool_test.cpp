/*
 * Checks the model's pool allocator through the driver-facing ExAllocatePoolWithTag and free
 * calls, and reads the outcome through the km:: counters and leak report. The counters and the
 * armed failure belong to the whole process and outlive a test, so each test frees what it
 * allocated and either compares differences or resets first. Misuse ends the process, so those
 * cases run as death tests.
 */
#include <functional>

#include "km_test_util.h"

namespace {

constexpr ULONG kTagA = 0x41414141;  // "AAAA"
constexpr ULONG kTagB = 0x42424242;  // "BBBB"

TEST(Pool, AccountsLiveBlocksAndBytesPerTag) {
  // Totals are compared with these snapshots, so blocks already live do not disturb the result.
  km::PoolStats a0 = km::Pool(kTagA);
  km::PoolStats all0 = km::Pool();
  PVOID p1 = ExAllocatePoolWithTag(NonPagedPool, 10, kTagA);
  PVOID p2 = ExAllocatePoolWithTag(NonPagedPool, 20, kTagA);
  // A zero-byte request still yields a block: the tag gains three blocks but 10 + 20 + 0 = 30
  // bytes, and 37 over both tags.
  PVOID p3 = ExAllocatePoolWithTag(PagedPool, 0, kTagA);
  PVOID p4 = ExAllocatePoolWithTag(NonPagedPool, 7, kTagB);
  ASSERT_TRUE(p1 && p2 && p3 && p4);
  km::PoolStats a1 = km::Pool(kTagA);
  EXPECT_EQ(a1.liveBlocks - a0.liveBlocks, 3u);
  EXPECT_EQ(a1.liveBytes - a0.liveBytes, 30u);
  EXPECT_EQ(km::Pool().liveBytes - all0.liveBytes, 37u);
  EXPECT_NE(km::PoolLeakReport(kTagB).find("'BBBB' 7 bytes NonPagedPool"), std::string::npos);
  ExFreePoolWithTag(p1, kTagA);
  // Freeing without a tag still credits the tag used at allocation, which is why three frees are
  // counted below.
  ExFreePool(p2);
  ExFreePoolWithTag(p3, kTagA);
  ExFreePool(p4);
  km::PoolStats a2 = km::Pool(kTagA);
  EXPECT_EQ(a2.liveBlocks, a0.liveBlocks);
  EXPECT_EQ(a2.liveBytes, a0.liveBytes);
  EXPECT_EQ(a2.frees - a0.frees, 3u);
  EXPECT_EQ(km::PoolLeakReport(kTagB), "");
}

TEST(Pool, FreshBlocksAreNotZeroed) {
  auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 16, kTagA));
  ASSERT_NE(p, nullptr);
  int zeros = 0;
  for (int i = 0; i < 16; ++i) zeros += p[i] == 0;
  EXPECT_EQ(zeros, 0);
  ExFreePool(p);
}

TEST(Pool, FailsTheNthAllocationFromNow) {
  // Clears earlier failures, so the failure counts below can be absolute.
  km::ResetPoolCounters();
  km::FailNthAllocation(3);
  EXPECT_EQ(km::PendingAllocationFailure(), 3u);
  PVOID first = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
  PVOID second = ExAllocatePoolWithTag(NonPagedPool, 8, kTagB);
  // Both tags advance the countdown: 3 falls to 1 after two requests, the third fails, and the
  // hook is then spent.
  EXPECT_EQ(km::PendingAllocationFailure(), 1u);
  PVOID third = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
  PVOID fourth = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(third, nullptr);
  EXPECT_NE(fourth, nullptr);
  EXPECT_EQ(km::PendingAllocationFailure(), 0u);
  EXPECT_EQ(km::Pool(kTagA).failures, 1u);
  EXPECT_EQ(km::Pool().failures, 1u);
  for (PVOID p : {first, second, fourth}) ExFreePool(p);
}

TEST(Pool, FailureHookCanCountOneTagOnly) {
  km::FailNthAllocation(2, kTagB);
  PVOID others[3];
  // These three requests carry the other tag and leave the countdown of 2 alone; b1 uses one step,
  // the must-succeed request none, and b2 fails.
  for (PVOID& p : others) p = ExAllocatePoolWithTag(NonPagedPool, 4, kTagA);
  PVOID b1 = ExAllocatePoolWithTag(NonPagedPool, 4, kTagB);
  // Must-succeed requests never fail on purpose.
  PVOID must = ExAllocatePoolWithTag(NonPagedPoolMustSucceed, 4, kTagB);
  PVOID b2 = ExAllocatePoolWithTag(NonPagedPool, 4, kTagB);
  for (PVOID p : others) EXPECT_NE(p, nullptr);
  EXPECT_NE(b1, nullptr);
  EXPECT_NE(must, nullptr);
  EXPECT_EQ(b2, nullptr);
  for (PVOID p : others) ExFreePool(p);
  ExFreePool(b1);
  ExFreePool(must);
}

TEST(Pool, MisuseIsFatal) {
  UseThreadsafeDeathTests();
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* message;
  } cases[] = {
      {"double free",
       [] {
         PVOID p = ExAllocatePoolWithTag(NonPagedPool, 4, kTagA);
         ExFreePool(p);
         ExFreePool(p);
       },
       "not a pool block, or freed already"},
      {"foreign pointer",
       [] {
         // A valid address that the pool never handed out.
         static int notPool;
         ExFreePool(&notPool);
       },
       "not a pool block"},
      {"wrong tag",
       [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 4, kTagA), kTagB); },
       "with tag 'BBBB', allocated with 'AAAA'"},
      {"paged pool at dispatch",
       [] {
         km::IrqlGuard g(DISPATCH_LEVEL);
         ExAllocatePoolWithTag(PagedPool, 4, kTagA);
       },
       "paged pool allocation at IRQL 2"},
      {"null free", [] { ExFreePool(nullptr); }, "null pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body dies in a child process, so its leaked blocks and raised IRQL never reach this one.
    EXPECT_DEATH(c.body(), std::string("KM FATAL: .*") + c.message);
  }
}

}  // namespace
