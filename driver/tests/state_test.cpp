// Stream states of the capture pin: what each transition keeps or clears, what the state
// query answers, read requests in stop, and the master clock.
#include <atomic>
#include <thread>
#include <vector>

#include "scripted_source.h"

namespace drvtest {
namespace {

class StateTest : public DriverTest {
 protected:
  // Stream 0 open with the bus clock held, so a running stream delivers no frames that would
  // move the counters under the test.
  void ReadyAndOpen() {
    Rig rig;
    rig.manualClock = true;
    Ready(rig);
    ASSERT_EQ(Open(), STATUS_SUCCESS);
  }

  // Counters as a stream that delivered frames leaves them.
  void Seed() {
    StrmEx* s = Stream();
    s->FrameInfo.PictureNumber = 7;
    s->FrameInfo.DropCount = 3;
    s->FrameInfo.dwFrameFlags = 1;
    __atomic_store_n(&s->FrameCounter, 5, __ATOMIC_RELEASE);
    s->NeedStartTime = FALSE;
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&s->FrameDiscontinuity), 1);
  }
};

TEST_F(StateTest, OnlyPauseFromAStoppedStreamStartsTheCountersAgain) {
  ReadyAndOpen();
  struct Step {
    KSSTATE state;
    bool reset;  // picture number, drop count, flags and frame counter cleared, start time wanted
  } steps[] = {
      {KSSTATE_PAUSE, true},  {KSSTATE_RUN, false},   {KSSTATE_PAUSE, false}, {KSSTATE_RUN, false},
      {KSSTATE_STOP, false},  {KSSTATE_ACQUIRE, false}, {KSSTATE_PAUSE, true}, {KSSTATE_STOP, false},
      {KSSTATE_PAUSE, true},  {KSSTATE_STOP, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.state));
    Seed();
    // The engine's own result (a start may fail here) is not this test's business.
    Host().SetState(0, step.state);
    StrmEx* s = Stream();
    EXPECT_EQ(s->KSState, step.state);
    EXPECT_EQ(s->FrameInfo.PictureNumber, step.reset ? 0 : 7);
    EXPECT_EQ(s->FrameInfo.DropCount, step.reset ? 0 : 3);
    EXPECT_EQ(s->FrameInfo.dwFrameFlags, step.reset ? 0u : 1u);
    EXPECT_EQ(s->FrameCounter, step.reset ? 0u : 5u);
    EXPECT_EQ(s->NeedStartTime, step.reset ? TRUE : FALSE);
    // Running again reports no gap from before.
    EXPECT_EQ(s->FrameDiscontinuity, step.state == KSSTATE_RUN ? 0u : 1u);
  }
}

TEST_F(StateTest, StateQueryAnswersNoDataInPause) {
  ReadyAndOpen();
  struct Case {
    KSSTATE state;
    NTSTATUS status;
  } cases[] = {{KSSTATE_ACQUIRE, STATUS_SUCCESS},
               {KSSTATE_PAUSE, STATUS_NO_DATA_DETECTED},
               {KSSTATE_RUN, STATUS_SUCCESS},
               {KSSTATE_PAUSE, STATUS_NO_DATA_DETECTED},
               {KSSTATE_STOP, STATUS_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    Host().SetState(0, c.state);
    auto query = Host().GetState(0);
    EXPECT_EQ(query->Status(), c.status);
    EXPECT_EQ(query->Srb()->CommandData.StreamState, c.state);
    EXPECT_EQ(query->BytesReturned(), sizeof(KSSTATE));
  }
}

// Reads sent while the stream stops, from another thread: each one is cancelled with the queue
// or sees the stop and comes back at once; none is left waiting once both are over.
TEST_F(StateTest, AReadRacingAStopIsNeverLeftPending) {
  ReadyAndOpen();
  for (int round = 0; round < 150 && !HasFailure(); ++round) {
    ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
    std::atomic<bool> stopped{false};
    std::atomic<int> sent{0};
    std::vector<sc::RequestPtr> reads;  // the client's until it is joined
    std::thread client([&] {
      while (!stopped.load()) {
        reads.push_back(Host().Read(0, 4096));
        sent.fetch_add(1);
      }
    });
    while (sent.load() == 0) std::this_thread::yield();
    ASSERT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
    stopped = true;
    client.join();
    for (const sc::RequestPtr& read : reads) ASSERT_TRUE(read->Completed()) << "round " << round;
    EXPECT_EQ(Dev()->StreamSrbCount[0], 0);
    Host().ForgetCompleted();
  }
}

TEST_F(StateTest, ReadsInStopCompleteAtOnceAndStopCancelsTheQueuedOnes) {
  ReadyAndOpen();
  auto early = Host().Read(0, 4096);
  ASSERT_TRUE(early->Completed());
  EXPECT_EQ(early->Status(), STATUS_SUCCESS);
  EXPECT_EQ(early->DataUsed(), 0u);
  EXPECT_EQ(Dev()->StreamSrbCount[0], 0);

  ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
  auto waiting = Host().Read(0, 4096);
  EXPECT_FALSE(waiting->Completed());
  EXPECT_EQ(Dev()->StreamSrbCount[0], 1);
  ASSERT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
  ASSERT_TRUE(waiting->Completed());
  EXPECT_EQ(waiting->Status(), STATUS_CANCELLED);
  EXPECT_EQ(waiting->DataUsed(), 0u);
  EXPECT_EQ(Dev()->StreamSrbCount[0], 0);
}

TEST_F(StateTest, StreamTimeComesFromTheMasterClockWhileOneIsGiven) {
  ReadyAndOpen();
  EXPECT_EQ(GetStreamTime(Stream(), nullptr), 0);
  ASSERT_EQ(Host().IndicateMasterClock(0, true)->Status(), STATUS_SUCCESS);
  EXPECT_EQ(Stream()->hMasterClock, Host().MasterClockHandle());
  Host().SetMasterClockTime(123456789);
  LONGLONG time = GetStreamTime(Stream(), nullptr);
  EXPECT_GE(time, 123456789);
  EXPECT_LE(time, Host().MasterClockTime());
  ASSERT_EQ(Host().IndicateMasterClock(0, false)->Status(), STATUS_SUCCESS);
  EXPECT_EQ(Stream()->hMasterClock, nullptr);
  EXPECT_EQ(GetStreamTime(Stream(), nullptr), 0);
}


// Through the engine on the scripted camera: pause between runs leaves the camera streaming and
// the pictures counting on; only a stop starts the count again.
TEST_F(StreamTest, PauseBetweenRunsKeepsTheCameraStreamingAndThePictureCount) {
  constexpr LONGLONG kSecond = 10000000;
  Run();
  ASSERT_EQ(Host().IndicateMasterClock(0, true)->Status(), STATUS_SUCCESS);
  auto switchedOn = [&] {
    size_t n = 0;
    for (const auto& r : Requests(VND_VIDEO_STREAMING)) n += r.setup.wValue == 1;
    return n;
  };
  ASSERT_EQ(switchedOn(), 1u);
  auto first = Read();
  for (uint8_t level : {40, 90, 140}) source_->PushFrame(GreyFrame(level));
  ExpectPicture(first, 90);
  WaitConsumed();  // 140 is collected whole, waiting for the next frame start
  const LONGLONG firstNumber = first->FrameInfo()->PictureNumber;
  const ULONGLONG frames = Stream()->FrameCounter;

  ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
  Host().SetMasterClockTime(Host().MasterClockTime() + kSecond);
  EXPECT_EQ(Stream()->FrameCounter, frames);
  ASSERT_EQ(Host().SetState(0, KSSTATE_RUN)->Status(), STATUS_SUCCESS);
  EXPECT_EQ(switchedOn(), 1u);
  EXPECT_TRUE(Stream()->IsoStreamStarted);
  // 140 was collected before the pause: the camera kept sending meanwhile, so what follows the
  // resume may belong to another frame. The first picture is one collected after the resume.
  auto second = Read();
  for (uint8_t level : {190, 230}) source_->PushFrame(GreyFrame(level));
  ExpectPicture(second, 190);
  EXPECT_GE(second->FrameInfo()->PictureNumber, firstNumber + 30);

  // Stop, pause, run: the camera is switched on again and the count starts from this run.
  ASSERT_EQ(Host().SetState(0, KSSTATE_STOP)->Status(), STATUS_SUCCESS);
  Host().SetMasterClockTime(Host().MasterClockTime() + 1000 * kSecond);
  ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
  ASSERT_EQ(Host().SetState(0, KSSTATE_RUN)->Status(), STATUS_SUCCESS);
  EXPECT_EQ(switchedOn(), 2u);
  auto third = Read();
  for (uint8_t level : {40, 90, 140}) source_->PushFrame(GreyFrame(level));
  ExpectPicture(third, 90);
  EXPECT_LT(third->FrameInfo()->PictureNumber, 1000);
}

}  // namespace
}  // namespace drvtest
