// The camera's serial protocol: each request, the speed the host's line runs at, the reply
// behaviours the control channel selects, and the settle time after a speed change.
#include <gtest/gtest.h>

#include <algorithm>

#include "camera_fixture.h"
#include "serial_engine.h"

namespace camsim::camera {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class SerialEngineTest : public ::testing::Test {
 protected:
  Bytes Send(const Bytes& request, int hostSpeed = 38400, std::chrono::milliseconds at = 0ms) {
    Bytes reply = engine_.Receive(request, hostSpeed, start_ + at).bytes;
    engine_.Finish();
    return reply;
  }
  std::unique_ptr<CameraModel> model_ = test::MakeCamera(3, 5);
  SerialEngine engine_{*model_};
  SerialEngine::Clock::time_point start_ = SerialEngine::Clock::now();
};

TEST_F(SerialEngineTest, EachRequestAndItsReply) {
  struct Case {
    Bytes request;
    Bytes reply;
    int countAfter;
  };
  // One sequence on one camera: each step sees what the steps before it did.
  const Case cases[] = {
      {{0xFA}, {0xFA, 0, 0, 0, 3}, 3},
      {{0xFD}, {0xFD, 0xFF}, 4},
      {{0xFE, 0x00}, {0xFE, 0x00}, 4},
      {{0xFE, 0x03}, {0xFE, 0x03}, 4},
      {{0xFE, 0x01}, {0xFE, 0x01}, 4},
      {{0xFC, 0x10}, {0xFC, 0x10}, 3},
      {{0xFA, 0xFA}, {0xFA, 0, 0, 0, 3, 0xFA, 0, 0, 0, 3}, 3},  // two requests in one read
      {{0xFD, 0xFD}, {0xFD, 0xFF, 0xFD, 0xFF}, 5},
      {{0xFD}, {0xFD, 0x00}, 5},  // the memory is full at 5
      {{0x42, 0x00}, {}, 5},      // not requests
      {{0xFC, 0x07}, {}, 5},      // an unknown setup code
      {{0xFE, 0x09}, {}, 5},
      {{0xFC, 0x11}, {0xFC, 0x11}, 0},
      {{0xFC, 0x10}, {0xFC, 0x10}, 0},  // erasing nothing is still answered
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(c.request), c.reply) << "request " << HexBytes(c.request);
    EXPECT_EQ(model_->Count(), c.countAfter) << "request " << HexBytes(c.request);
  }
}

TEST_F(SerialEngineTest, LiveFrameAnnouncesItsLength) {
  const Bytes frame = model_->LiveFrame();
  ASSERT_GT(frame.size(), 100U);
  const auto reply = [&](std::uint32_t length) {
    // Sized once: GCC 12 at -O3 takes an insert after the six header bytes for a write past them.
    const std::size_t sent = std::min<std::size_t>(length, frame.size());
    Bytes r(6 + sent);
    r[0] = 0xFE;
    r[1] = 0x02;
    for (int k = 0; k < 4; ++k) {
      r[static_cast<std::size_t>(2 + k)] = static_cast<std::uint8_t>(length >> (24 - 8 * k));
    }
    std::copy_n(frame.begin(), sent, r.begin() + 6);
    return r;
  };
  EXPECT_EQ(Send({0xFE, 0x02}), reply(static_cast<std::uint32_t>(frame.size())));
  // A shorter announced length cuts the data; a longer one sends what there is.
  model_->SetLiveLength(10);
  EXPECT_EQ(Send({0xFE, 0x02}), reply(10));
  model_->SetLiveLength(0x00A00000);
  EXPECT_EQ(Send({0xFE, 0x02}), reply(0x00A00000));
  // The override is used once.
  EXPECT_EQ(Send({0xFE, 0x02}), reply(static_cast<std::uint32_t>(frame.size())));
}

// The frame is the scene the shutter takes next, shrunk, in the host's viewfinder layout; every
// FE 03 pans it one step, and a shot brings the next scene.
TEST_F(SerialEngineTest, LiveFramesShowTheNextSceneAndMoveWithEachCapture) {
  const auto expected = [](int shot, int pan) {
    const RgbImage scene = Resize(DrawnScene(shot, 320, 240), kLiveFrameWidth, kLiveFrameHeight);
    Bytes frame;
    for (int y = kLiveFrameHeight - 1; y >= 0; --y) {
      for (int x = 0; x < kLiveFrameWidth; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * kLiveFrameWidth + (x + pan) % kLiveFrameWidth) * 3;
        frame.insert(frame.end(), {scene.rgb[at + 2], scene.rgb[at + 1], scene.rgb[at]});
      }
    }
    return frame;
  };
  const auto frameOf = [](const Bytes& reply) {
    return Bytes(reply.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, reply.size())), reply.end());
  };
  const Bytes header = {0xFE, 0x02, 0, 0, 0x38, 0x40};  // 14400 bytes follow
  const Bytes first = Send({0xFE, 0x02});
  ASSERT_EQ(first.size(), 6 + kLiveFrameBytes);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 6), header);
  EXPECT_EQ(frameOf(first), expected(3, 0));
  EXPECT_EQ(Send({0xFE, 0x02}), first) << "no capture, no new frame";
  EXPECT_EQ(Send({0xFE, 0x03}), (Bytes{0xFE, 0x03}));
  const Bytes second = frameOf(Send({0xFE, 0x02}));
  EXPECT_EQ(second, expected(3, kLivePanStep));
  EXPECT_NE(second, frameOf(first));
  ASSERT_EQ(Send({0xFD}), (Bytes{0xFD, 0xFF}));
  EXPECT_EQ(frameOf(Send({0xFE, 0x02})), expected(4, kLivePanStep));
  // A full turn of the pan brings the first view back.
  for (int i = 1; i < kLiveFrameWidth / kLivePanStep; ++i) Send({0xFE, 0x03});
  EXPECT_EQ(frameOf(Send({0xFE, 0x02})), expected(4, 0));
}

TEST_F(SerialEngineTest, OnlyTheCamerasSpeedIsAnsweredAndEverythingIsLogged) {
  EXPECT_TRUE(Send({0xFA}, 9600).empty());
  EXPECT_TRUE(Send({0xFD}, 19200).empty());
  EXPECT_EQ(model_->Count(), 3);
  EXPECT_EQ(Send({0xFA}, 38400).size(), 5U);
  EXPECT_EQ(model_->SerialLog(), (std::vector<std::string>{"9600:fa", "19200:fd", "38400:fa"}));
  // A request's first byte at the right speed and its second at a wrong one: no request.
  EXPECT_TRUE(Send({0xFC}).empty());
  EXPECT_TRUE(Send({0x10}, 4800).empty());
  EXPECT_TRUE(Send({0x10}).empty());
  EXPECT_EQ(model_->Count(), 3);
  model_->ClearSerialLog();
  EXPECT_TRUE(model_->SerialLog().empty());
}

TEST_F(SerialEngineTest, RequestInTwoReadsAndAStaleFirstByte) {
  EXPECT_TRUE(Send({0xFE}, 38400, 0ms).empty());
  EXPECT_EQ(Send({0x03}, 38400, 50ms), (Bytes{0xFE, 0x03}));
  // A lone first byte the host gave up on does not swallow the next request's byte.
  EXPECT_TRUE(Send({0xFC}, 38400, 100ms).empty());
  EXPECT_TRUE(Send({0x11}, 38400, 400ms).empty());
  EXPECT_EQ(model_->Count(), 3);
  EXPECT_EQ(Send({0xFA}, 38400, 450ms).size(), 5U);
}

TEST_F(SerialEngineTest, SpeedChangeSettlesAfterHalfASecond) {
  struct Step {
    std::chrono::milliseconds at;
    int hostSpeed;
    bool answered;
  };
  EXPECT_EQ(Send({0xFC, 0x01}, 38400, 0ms), (Bytes{0xFC, 0x01}));  // the echo goes at the old speed
  for (const Step& s : {Step{100ms, 38400, false}, Step{200ms, 9600, false}, Step{499ms, 9600, false},
                        Step{500ms, 38400, false}, Step{501ms, 9600, true}, Step{600ms, 38400, false}}) {
    EXPECT_EQ(!Send({0xFA}, s.hostSpeed, s.at).empty(), s.answered) << s.at.count() << " ms at " << s.hostSpeed;
  }
  EXPECT_EQ(model_->Speed(), 9600);
  // Requests behind the speed change in the same read are not answered either.
  EXPECT_EQ(Send({0xFC, 0x00, 0xFA}, 9600, 700ms), (Bytes{0xFC, 0x00}));
  EXPECT_EQ(Send({0xFA}, 4800, 1200ms).size(), 5U);
  for (std::uint8_t code : {0, 1, 2, 3}) EXPECT_EQ(SpeedOfCode(code), 4800 << code);
  EXPECT_EQ(SpeedOfCode(4), 0);
}

TEST_F(SerialEngineTest, ReplyBehaviours) {
  model_->SetBehaviour(SerialBehaviour::ShortFa);
  EXPECT_EQ(Send({0xFA}), (Bytes{0xFA, 3}));
  EXPECT_EQ(Send({0xFE, 0x00}), (Bytes{0xFE, 0x00}));  // only the count is short

  model_->SetBehaviour(SerialBehaviour::Silent);
  EXPECT_TRUE(Send({0xFA}).empty());
  EXPECT_TRUE(Send({0xFD}).empty());
  EXPECT_EQ(model_->Count(), 4);  // a silent camera still does what it is told

  model_->SetBehaviour(SerialBehaviour::Garbage);
  // As long as the reply up to a frame's header, never its echo.
  for (const Bytes& request : {Bytes{0xFA}, Bytes{0xFC, 0x10}, Bytes{0xFE, 0x01}, Bytes{0xFE, 0x02}}) {
    const Bytes reply = Send(request);
    ASSERT_EQ(reply.size(), request[0] == 0xFA ? 5U : request[1] == 0x02 ? 6U : 2U);
    EXPECT_NE(reply[0], request[0]);
  }

  model_->SetBehaviour(SerialBehaviour::Pieces);
  const SerialReply pieces = engine_.Receive(Bytes{0xFA}, 38400, start_);
  EXPECT_TRUE(pieces.pieces);
  EXPECT_EQ(pieces.bytes, (Bytes{0xFA, 0, 0, 0, 3}));
  model_->SetBehaviour(SerialBehaviour::Normal);
  EXPECT_FALSE(engine_.Receive(Bytes{0xFA}, 38400, start_).pieces);
}

}  // namespace
}  // namespace camsim::camera
