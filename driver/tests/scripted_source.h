// The camera's isochronous payload scripted by a test: whole frames cut into full packets,
// short and bad packets and failed transfers in the order pushed; filler when nothing waits.
// Frames are real compressed pictures of one grey level, so a delivered frame tells by its
// decoded pixels which one it was.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <tuple>
#include <vector>

#include "driver_fixture.h"
#include "rgb_image.h"
#include "zr_encoder.h"

namespace drvtest {

class ScriptedSource final : public camsim::usbcam::PacketSource {
 public:
  void PushFrame(std::vector<uint8_t> bytes) { Push(Item{Item::Frame, std::move(bytes), 0}); }
  // A non-empty packet shorter than the packet size, of data units.
  void PushShortPacket(uint32_t length) { Push(Item{Item::Short, {}, length}); }
  void PushBadPacket() { Push(Item{Item::Bad, {}, 0}); }
  void PushFailedTransfer() { Push(Item{Item::Fail, {}, 0}); }

  // Packets handed to the bus so far, and whether everything pushed has gone out.
  uint64_t Emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  bool Drained() const {
    std::lock_guard lock(mu_);
    return items_.empty();
  }

  usbmodel::IsoPacketReply Fill(const camsim::usbcam::StreamSettings& settings, uint32_t frame,
                                std::span<uint8_t> packet) override {
    (void)frame;
    std::lock_guard lock(mu_);
    ++emitted_;
    usbmodel::IsoPacketReply reply;
    std::fill(packet.begin(), packet.end(), 0);
    if (!settings.streaming) return reply;
    reply.length = static_cast<uint32_t>(packet.size());
    if (items_.empty()) return reply;  // filler
    Item& item = items_.front();
    switch (item.kind) {
      case Item::Frame: {
        size_t n = std::min(packet.size(), item.bytes.size() - offset_);
        std::memcpy(packet.data(), item.bytes.data() + offset_, n);
        offset_ += n;
        if (offset_ < item.bytes.size()) return reply;
        break;
      }
      case Item::Short:
        reply.length = std::min<uint32_t>(item.length, static_cast<uint32_t>(packet.size()) - 8);
        std::fill_n(packet.begin(), reply.length, uint8_t{0xA5});
        break;
      case Item::Bad:
        reply.length = 0;
        reply.status = USBD_STATUS_CRC;
        break;
      case Item::Fail:
        reply.length = 0;
        reply.status = USBD_STATUS_DEV_NOT_RESPONDING;
        reply.failTransfer = true;
        break;
    }
    items_.pop_front();
    offset_ = 0;
    return reply;
  }

 private:
  struct Item {
    enum Kind { Frame, Short, Bad, Fail } kind;
    std::vector<uint8_t> bytes;
    uint32_t length;
  };
  void Push(Item item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }

  mutable std::mutex mu_;
  std::deque<Item> items_;
  size_t offset_ = 0;
  uint64_t emitted_ = 0;
};

// A test that runs the stream on a scripted camera.
class StreamTest : public DriverTest {
 protected:
  template <class F>
  static bool WaitFor(F done) {
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  // Ready, open with the first format, the scripted source in place, and running.
  void Run(const Rig& setup = {}) {
    Ready(setup);
    source_ = std::make_shared<ScriptedSource>();
    Camera().SetPacketSource(source_);
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    ASSERT_EQ(Host().SetState(0, KSSTATE_PAUSE)->Status(), STATUS_SUCCESS);
    ASSERT_EQ(Host().SetState(0, KSSTATE_RUN)->Status(), STATUS_SUCCESS);
  }

  ULONG FrameBytes() { return Stream()->pVideoInfoHeader->bmiHeader.biSizeImage; }
  sc::RequestPtr Read() { return Host().Read(0, FrameBytes()); }

  // A frame of the camera's format showing one grey level, as the camera would send it now.
  std::vector<uint8_t> GreyFrame(uint8_t level, int number = 1) {
    camsim::usbcam::StreamSettings settings = Camera().Settings();
    // Encoding is slow under the sanitizers: each frame is made once per test program.
    static std::map<std::tuple<int, int, int, int, int>, std::vector<uint8_t>> made;
    std::vector<uint8_t>& stream = made[{level, number, settings.width, settings.height, settings.qGain}];
    if (!stream.empty()) return stream;
    camsim::RgbImage picture;
    picture.width = settings.width;
    picture.height = settings.height;
    picture.rgb.assign(static_cast<size_t>(picture.width) * picture.height * 3, level);
    camsim::EncodeOptions options;
    options.width = settings.width;
    options.height = settings.height;
    options.quality = settings.qGain;
    options.frameNumber = number;
    EXPECT_EQ(camsim::EncodePicture(picture, options, stream), camsim::EncodeError::None);
    // Data units only: the driver drops units that start with four zero bytes.
    stream.resize((stream.size() + 7) / 8 * 8, 0xFF);
    for (size_t i = 0; i < stream.size(); i += 8) {
      uint32_t head;
      std::memcpy(&head, &stream[i], 4);
      EXPECT_NE(head, 0u) << "unit " << i / 8 << " of the test frame would be dropped";
    }
    return stream;
  }

  // Waits until the driver has looked at every packet the source sent after all pushed went out.
  void WaitConsumed() {
    ASSERT_TRUE(WaitFor([&] { return source_->Drained(); }));
    uint64_t sent = source_->Emitted();
    StrmEx* stream = Stream();
    ASSERT_TRUE(WaitFor([&] { return static_cast<uint64_t>(InterlockedCompareExchange(&stream->TotalPackets, 0, 0)) >= sent; }));
  }

  // Mean of the delivered RGB bytes: the grey level of the frame the request got.
  static int MeanLevel(const sc::RequestPtr& read) {
    const std::vector<uint8_t>& data = read->Buffer();
    if (data.empty()) return -1;
    uint64_t sum = std::accumulate(data.begin(), data.end(), uint64_t{0});
    return static_cast<int>(sum / data.size());
  }

  // The request completed with a whole picture of `level`.
  void ExpectPicture(const sc::RequestPtr& read, int level) {
    ASSERT_TRUE(read->Wait());
    EXPECT_EQ(read->Status(), STATUS_SUCCESS);
    EXPECT_EQ(read->DataUsed(), FrameBytes());
    EXPECT_NEAR(MeanLevel(read), level, 8);
    EXPECT_EQ(read->CompletionCount(), 1);
  }

  std::shared_ptr<ScriptedSource> source_;
};

}  // namespace drvtest
