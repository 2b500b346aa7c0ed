// Every pool allocation of initialisation, open and the property paths failed in turn: each
// request still completes once with a status, and nothing is left allocated.
#include <functional>
#include <set>

#include "driver_fixture.h"

namespace drvtest {
namespace {

// The driver's own blocks, the IRPs it allocates and the select-configuration URB the USB
// library builds for it.
constexpr ULONG kIrpTag = 0x20707249;   // "Irp "
constexpr ULONG kUsbdTag = 0x44425355;  // "USBD"
constexpr ULONG kTags[] = {ZRCAP_POOL_TAG, kIrpTag, kUsbdTag};

class FaultTest : public DriverTest {
 protected:
  // Fails the n-th allocation with `tag` from now, runs `step`; true when the failure was hit.
  static bool FailNth(ULONG tag, uint64_t n, const std::function<void()>& step) {
    uint64_t before = km::Pool(tag).failures;
    km::FailNthAllocation(n, tag);
    step();
    bool hit = km::Pool(tag).failures > before;
    km::FailNthAllocation(0);
    return hit;
  }
  uint64_t Live() const { return km::Pool(ZRCAP_POOL_TAG).liveBlocks; }
};

TEST_F(FaultTest, Initialisation) {
  for (ULONG tag : kTags) {
    std::set<NTSTATUS> seen;
    uint64_t n = 1;
    for (;; ++n) {
      SCOPED_TRACE(testing::Message() << std::hex << tag << std::dec << " allocation " << n);
      Plug();
      NTSTATUS status = STATUS_PENDING;
      bool hit = FailNth(tag, n, [&] { status = Initialize(); });
      // Failures past the device start only lose what they would have read.
      EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES ||
                  status == STATUS_UNSUCCESSFUL)
          << std::hex << status;
      if (n == 1 && tag != kIrpTag) {
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);  // the descriptor URB, the configuration URB
      }
      seen.insert(status);
      TearDown();  // uninitialises, checks faults and leaks
      if (!hit) break;
    }
    EXPECT_GT(n, tag == kUsbdTag ? 1u : 10u);
    EXPECT_EQ(seen.count(STATUS_SUCCESS), 1u);
  }
}

TEST_F(FaultTest, Open) {
  Plug();
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  const uint64_t baseline = Live();
  for (ULONG tag : {ZRCAP_POOL_TAG, kIrpTag}) {
    uint64_t n = 1;
    for (;; ++n) {
      SCOPED_TRACE(testing::Message() << std::hex << tag << std::dec << " allocation " << n);
      NTSTATUS status = STATUS_PENDING;
      bool hit = FailNth(tag, n, [&] { status = Open(); });
      if (NT_SUCCESS(status)) {
        EXPECT_NE(Dev()->pStrmEx[0], nullptr);
        ASSERT_EQ(Close(), STATUS_SUCCESS);
      } else {
        EXPECT_TRUE(status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_UNSUCCESSFUL)
            << std::hex << status;
        EXPECT_EQ(Dev()->pStrmEx[0], nullptr);
        EXPECT_EQ(Dev()->ActualInstances[0], 0);
      }
      if (n == 1 && tag == ZRCAP_POOL_TAG) {
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);  // the format copy
      }
      EXPECT_EQ(Live(), baseline) << km::PoolLeakReport(ZRCAP_POOL_TAG);
      EXPECT_EQ(km::Pool(kIrpTag).liveBlocks, 0u);
      EXPECT_EQ(Host().FaultReport(), "");
      if (!hit) break;
    }
    EXPECT_GT(n, 2u);
  }
}

TEST_F(FaultTest, Properties) {
  Plug();
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  const uint64_t baseline = Live();
  const std::function<NTSTATUS()> operations[] = {
      [&] { return SetProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 100, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL); },
      [&] { return SetProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, 20, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL); },
      [&] {
        KSPROPERTY_VIDEOPROCAMP_S s{};
        return GetProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, &s);
      },
      [&] { return SetExposure(100, KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL); },
      [&] {
        KSPROPERTY_CAMERACONTROL_S s{};
        return GetExposure(&s);
      },
      [&] {
        ApplyRegistrySettings(Dev());
        return STATUS_SUCCESS;
      },
  };
  for (ULONG tag : {ZRCAP_POOL_TAG, kIrpTag}) {
    for (size_t op = 0; op < std::size(operations); ++op) {
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << std::hex << tag << std::dec << " operation " << op
                                        << ", allocation " << n);
        NTSTATUS status = STATUS_PENDING;
        bool hit = FailNth(tag, n, [&] { status = operations[op](); });
        // The camera's answers are judged by the driver; the request itself succeeds.
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(Live(), baseline) << km::PoolLeakReport(ZRCAP_POOL_TAG);
        EXPECT_EQ(km::Pool(kIrpTag).liveBlocks, 0u);
        if (!hit) {
          EXPECT_GT(n, 1u);
          break;
        }
      }
    }
  }
  EXPECT_EQ(Host().FaultReport(), "");
}

}  // namespace
}  // namespace drvtest
