// Adapter request dispatch: serialisation, open and close, the read queue's cancellation,
// and the time-out handler.
#include <chrono>
#include <thread>

#include "driver_fixture.h"

namespace drvtest {
namespace {


class DispatchTest : public DriverTest {
 protected:
  // A failed ASSERT returns from this helper only, not from the test that called it, so the test's
  // own checks still run after a bad start.
  void ReadyAndOpen(const Rig& setup = {}) {
    Ready(setup);
    ASSERT_EQ(Open(), STATUS_SUCCESS);
  }
  // Polls (real time) until `done` or a generous guard runs out.
  template <class F>
  static bool Eventually(F done) {
    // 2000 rounds of 5 ms give at least ten seconds of real time, whatever the model time scale
    // is.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
  }
};

TEST_F(DispatchTest, SecondOpenOfTheStreamFails) {
  ReadyAndOpen();
  EXPECT_EQ(Dev()->ActualInstances[0], 1);
  // A format built from the driver's own range is one that a first open accepts, so the refusal
  // below comes from the stream being open already and not from the format.
  auto format = FormatFromRange(Host().StreamInfo(0)->StreamFormatsArray[0]);
  auto second = Host().OpenStream(0, &format, sizeof(format));
  EXPECT_EQ(second->Status(), STATUS_INVALID_PARAMETER);
  // Still 1: the refused open must neither count as an instance nor disturb the open stream, which
  // the Close below then takes back to 0.
  EXPECT_EQ(Dev()->ActualInstances[0], 1);
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  EXPECT_EQ(Dev()->ActualInstances[0], 0);
  EXPECT_EQ(Dev()->pStrmEx[0], nullptr);
}

TEST_F(DispatchTest, OpenRefusesFormatsItCannotCheck) {
  Plug();
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  ASSERT_EQ(Host().GetStreamInfo()->Status(), STATUS_SUCCESS);
  auto good = FormatFromRange(Host().StreamInfo(0)->StreamFormatsArray[0]);

  auto unknown = good;
  unknown.DataFormat.SubFormat = KSDATAFORMAT_SPECIFIER_NONE;
  auto truncated = good;
  // Only the size field shrinks, to 8 bytes past the KSDATAFORMAT; the length passed to OpenStream
  // stays whole, so the driver has to judge by the field itself.
  truncated.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + 8;
  auto shortHeader = good;
  // 12 is below the 40 bytes of a BITMAPINFOHEADER.
  shortHeader.VideoInfoHeader.bmiHeader.biSize = 12;
  auto longHeader = good;
  longHeader.VideoInfoHeader.bmiHeader.biSize = 4000;  // past the format's end
  // Each variant differs from the good format in a single field, so a refusal can be traced to
  // that field.
  for (const auto* format : {&unknown, &truncated, &shortHeader, &longHeader}) {
    EXPECT_EQ(Host().OpenStream(0, format, sizeof(*format))->Status(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Dev()->pStrmEx[0], nullptr);
  }
}

TEST_F(DispatchTest, OpenThatCannotSetVideoModeLeavesNothingOpen) {
  Plug();
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  // The stall is armed for one request only: it hits the first Open, and the second Open at the
  // end finds the camera answering again and shows that no leftover state blocks it.
  Camera().ArmFault(MakeFault(Fault::Kind::Stall, VND_SET_VIDEO_MODE, 1));
  EXPECT_EQ(Open(), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(km::TraceContains("TestCap: IsoUsb_PrepareStream() fail"));
  EXPECT_EQ(Dev()->pStrmEx[0], nullptr);
  EXPECT_EQ(Dev()->ActualInstances[0], 0);
  EXPECT_EQ(Open(), STATUS_SUCCESS);
}

TEST_F(DispatchTest, AdapterRequestsCompleteOneAtATimeInArrivalOrder) {
  Plug();
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  // The first request holds the adapter: the camera never answers its register read.
  Camera().ArmFault(MakeFault(Fault::Kind::Timeout, VND_REGISTER_READ, 1));
  // Both logs start empty here, so the register read seen below is the blocker's and the first
  // completion recorded is its property request.
  Camera().ClearLog();
  Host().ClearCompletions();
  // The property call holds its caller while the camera read is pending, so it needs a thread of
  // its own; the test thread goes on to send the power requests meanwhile.
  std::thread blocker([this] {
    KSPROPERTY_VIDEOPROCAMP_S s{};
    Host().GetProperty(-1, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, s);
  });
  // The camera logs a request even when it never answers it. Once the read is in the log, the
  // property request has reached the driver, and whatever is sent afterwards has to queue behind
  // it.
  bool blocked = Eventually([this] { return !Requests(VND_REGISTER_READ).empty(); });
  // ASSERT_TRUE leaves the test on failure, and destroying a std::thread that is still joinable
  // ends the whole program, so the join comes first.
  if (!blocked) blocker.join();
  ASSERT_TRUE(blocked);

  // Four different states ending in D0: the final check of DevicePowerState holds only if the last
  // request sent was also the last one carried out.
  const DEVICE_POWER_STATE states[] = {PowerDeviceD1, PowerDeviceD2, PowerDeviceD3, PowerDeviceD0};
  std::vector<sc::RequestPtr> queued;
  // With false the request comes back without being waited for, which lets all four pile up behind
  // the blocked one.
  for (DEVICE_POWER_STATE state : states) queued.push_back(Host().ChangePowerState(state, false));
  for (const auto& request : queued) EXPECT_FALSE(request->Completed());
  blocker.join();
  for (const auto& request : queued) ASSERT_TRUE(request->Wait());

  auto done = Host().Completions();
  ASSERT_EQ(done.size(), 1 + std::size(states));
  EXPECT_EQ(done[0].command, SRB_GET_DEVICE_PROPERTY);
  for (size_t i = 0; i < std::size(states); ++i) {
    EXPECT_EQ(done[i + 1].request, queued[i]) << i;
  }
  EXPECT_EQ(Dev()->DevicePowerState, static_cast<ULONG>(PowerDeviceD0));
}

TEST_F(DispatchTest, ConcurrentSendersEachSeeTheirOrder) {
  Plug();
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  Host().ClearCompletions();
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  // Sized before the threads start, so each thread appends to its own inner vector and no lock is
  // needed.
  std::vector<std::vector<sc::RequestPtr>> sent(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &sent] {
      for (int i = 0; i < kEach; ++i) {
        // The value runs through 1 to 4, PowerDeviceD0 to PowerDeviceD3, shifted by thread: thread
        // 2 begins with 3, PowerDeviceD2.
        sent[t].push_back(Host().ChangePowerState(static_cast<DEVICE_POWER_STATE>(1 + (i + t) % 4), false));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& list : sent) {
    for (auto& request : list) ASSERT_TRUE(request->Wait());
  }
  auto done = Host().Completions();
  ASSERT_EQ(done.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    // Looks for the thread's requests as a subsequence of all completions: next moves on only when
    // the expected one turns up. Completions A0 B0 A1 take thread A to 2, while A1 before A0 would
    // leave it at 1. Interleaving between threads is allowed.
    size_t next = 0;
    for (const auto& completion : done) {
      if (next < sent[t].size() && completion.request == sent[t][next]) ++next;
    }
    EXPECT_EQ(next, sent[t].size()) << "thread " << t << " saw its requests out of order";
    for (auto& request : sent[t]) EXPECT_EQ(request->CompletionCount(), 1);
  }
}

TEST_F(DispatchTest, CommandsWithoutWork) {
  Plug();
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  const struct {
    SRB_COMMAND command;
    NTSTATUS status;
  } cases[] = {
      {SRB_OPEN_DEVICE_INSTANCE, STATUS_NOT_IMPLEMENTED},
      {SRB_CLOSE_DEVICE_INSTANCE, STATUS_NOT_IMPLEMENTED},
      {SRB_UNKNOWN_DEVICE_COMMAND, STATUS_NOT_IMPLEMENTED},
      {SRB_PAGING_OUT_DRIVER, STATUS_SUCCESS},
      {SRB_INITIALIZATION_COMPLETE, STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Host().DeviceCommand(c.command)->Status(), c.status) << c.command;
  }
  EXPECT_EQ(Host().ChangePowerState(PowerDeviceD3)->Status(), STATUS_SUCCESS);
  EXPECT_EQ(Dev()->DevicePowerState, static_cast<ULONG>(PowerDeviceD3));
}

TEST_F(DispatchTest, ReadQueueCancelAndClose) {
  ReadyAndOpen();
  // The stream has not left the stop state since it was opened, so the read is answered at once,
  // successfully and with no data, instead of being queued.
  auto stopped = Host().Read(0, 1024);
  ASSERT_TRUE(stopped->Wait());
  EXPECT_EQ(stopped->Status(), STATUS_SUCCESS);
  EXPECT_EQ(stopped->DataUsed(), 0u);

  // From pause on, reads stay in the queue until a frame, a cancel or a close takes them.
  ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
  auto first = Host().Read(0, 1024);
  auto second = Host().Read(0, 1024);
  auto third = Host().Read(0, 1024);
  EXPECT_EQ(Dev()->StreamSrbCount[0], 3);
  // The middle request is cancelled, so removal has to work inside the queue and leave both
  // neighbours in it.
  Host().Cancel(second);
  ASSERT_TRUE(second->Wait());
  EXPECT_EQ(second->Status(), STATUS_CANCELLED);
  EXPECT_TRUE(km::TraceContains("Succeeded=1"));
  EXPECT_EQ(Dev()->StreamSrbCount[0], 2);

  ASSERT_EQ(Close(), STATUS_SUCCESS);
  // Completed is checked without a Wait: the close itself must have answered the reads before it
  // returned, and each of them just once.
  for (const auto& read : {first, third}) {
    ASSERT_TRUE(read->Completed());
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    EXPECT_EQ(read->CompletionCount(), 1);
  }
  EXPECT_TRUE(km::TraceContains("TestCap: Outstanding SRBs at stream close!!!"));
}

TEST_F(DispatchTest, ReadWithoutItsFrameBufferIsAnsweredAtOnce) {
  ReadyAndOpen();
  ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
  // Armed after the open and the state change, so the next allocation with the driver's tag is the
  // read's frame buffer. TearDown disarms it.
  km::FailNthAllocation(1, ZRCAP_POOL_TAG);
  auto read = Host().Read(0, 1024);
  ASSERT_TRUE(read->Wait());
  EXPECT_EQ(read->Status(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Dev()->StreamSrbCount[0], 0);
  EXPECT_TRUE(km::TraceContains("Capvideo: RawFrameBuffer allocation error!"));
}

}  // namespace
}  // namespace drvtest
