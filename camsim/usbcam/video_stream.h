// The camera's compressed video on the isochronous pipe: frames of the moving scene encoded at
// the size and Q gain the driver set, cut into packets of the selected alternate setting's
// size, one packet per bus frame.
//
// A frame opens a packet with its header (byte 0 = 0, byte 1 = the frame number, 1..63 then 1
// again); its 8-byte units follow packet after packet, a filler unit (first four bytes 0) goes
// in front of any unit that would open a packet and read as a frame start, and filler completes
// the frame's last packet. Between frames the packets are filler. The format itself keeps data
// units from reading as filler (only block terminators are zero bytes, never two in a row); a
// frame that broke this would be refused rather than sent.
//
// Frames start as soon as the previous one is out, but no sooner than the nominal rate allows
// (in bus time: 1 ms per packet). Frames are encoded on the stream's own thread one frame
// ahead, and the 63 pictures of a cycle are kept for the last few settings, so the host's
// completion thread only copies bytes. A frame due before its encoding is ready waits,
// sending filler. Nothing is lost while the host does not poll: the camera holds its data.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <thread>
#include <vector>

#include "usb_camera.h"

namespace camsim::usbcam {

// A fault of the stream. It hits the frame that starts after `afterFrames` other frames have
// started (counted from when it is armed); packet faults hit packet `packet` of that frame
// (0 opens it), or its last packet when the frame is shorter.
struct StreamFault {
  enum class Kind {
    PacketError,   // the packet carries `status`; its data is lost
    ShortPacket,   // the packet is cut to `length` bytes (0: half of it, in whole units)
    FailTransfer,  // the transfer in progress ends at this packet with `status` (URB error)
    Oversize,      // the frame's data runs on past 142,240 bytes with extra data units
    Unplug,        // the packet and all after it are empty; the unplug handler runs
    Button,        // the button is held down (key 4) from this frame on for `frames` frames
  };
  Kind kind = Kind::PacketError;
  int afterFrames = 0;
  uint32_t packet = 1;
  USBD_STATUS status = USBD_STATUS_CRC;
  uint32_t length = 0;
  int frames = 1;
};

// One frame as the camera sent it.
struct SentFrame {
  int number = 0;  // 1..63
  // The frame's units in order, filler left out: what a receiver collects. The encoded stream
  // is completed to whole units with 0xFF bytes (after the last macroblock, never decoded).
  std::shared_ptr<const std::vector<uint8_t>> data;
  StreamSettings settings;  // in force when it started
  bool oversize = false;
  uint32_t startBusFrame = 0;
  uint32_t packets = 0;
};

struct StreamCounters {
  uint64_t framesStarted = 0;
  uint64_t framesSent = 0;     // frames whose last packet went out
  int lastFrameNumber = 0;     // of the last frame sent; 0 before the first
  uint64_t dataPackets = 0;    // packets carrying frame data
  uint64_t fillerPackets = 0;  // full packets of filler alone
  uint64_t lateFrames = 0;     // frames that were due before their encoding was ready
  uint64_t refusedFrames = 0;  // frames that could not be encoded or sent (skipped)
  uint64_t faultsApplied = 0;
};

class VideoStream final : public PacketSource {
 public:
  // `pressKey` sets the camera's button state (for the button fault).
  explicit VideoStream(double framesPerSecond = 30.0, std::function<void(uint8_t)> pressKey = {});
  ~VideoStream() override;
  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

  // Nominal frame rate in bus time; 0 or less: as fast as the packets allow.
  void SetFrameRate(double framesPerSecond);
  // False when the fault cannot act (an unplug without a handler).
  bool ArmFault(const StreamFault& fault);
  void ClearFaults();
  // Runs on the stream's own thread, never on the host's, so it may unplug the camera.
  void SetUnplugHandler(std::function<void()> handler);
  // Runs on the host's completion thread after a frame's last packet; must not block.
  void SetFrameListener(std::function<void(const SentFrame&)> listener);

  StreamCounters Counters() const;
  // The last frame sent with this number since streaming was switched on.
  std::optional<SentFrame> Frame(int number) const;
  // Waits until `count` frames have been sent since the camera was made; false at the deadline.
  bool WaitForFrames(uint64_t count, std::chrono::milliseconds timeout) const;

  // The units the camera sends for frame `number` under these settings (no faults); empty
  // when the settings cannot be encoded.
  static std::vector<uint8_t> EncodeFrame(const StreamSettings& settings, int number);

  usbmodel::IsoPacketReply Fill(const StreamSettings& settings, uint32_t frame, std::span<uint8_t> packet) override;

 private:
  struct Key {
    uint16_t width = 0, height = 0;
    uint8_t qGain = 0;
    bool mirror = false, biomorphic = false;
    bool operator==(const Key&) const = default;
  };
  using Data = std::shared_ptr<const std::vector<uint8_t>>;
  struct Job {
    Key key;
    int number = 0;
  };

  static std::optional<Key> KeyOf(const StreamSettings& settings);
  static Data Encode(const Key& key, int number);
  void Worker();
  void Wake();  // under mu_
  void Want(const Key& key, int number);  // under mu_
  void Restart(uint32_t frame);           // under mu_
  bool StartFrame(const StreamSettings& settings, uint32_t frame, std::vector<std::function<void()>>& after);
  usbmodel::IsoPacketReply SendPacket(std::span<uint8_t> packet, std::vector<std::function<void()>>& after);

  mutable std::mutex mu_;
  mutable std::condition_variable sent_;  // framesSent grew
  std::condition_variable work_;          // a job, an unplug or the end for the worker
  std::function<void(uint8_t)> pressKey_;
  double period_ = 0;  // bus frames per video frame

  // Pictures encoded so far, shared by every camera of the process (tests make many cameras
  // with the same settings); an empty picture marks one that cannot be sent.
  static std::deque<std::pair<Key, std::array<Data, 64>>>& Store();  // under the store's mutex
  static Data Cached(const Key& key, int number);
  static void Keep(const Key& key, int number, Data data);

  // Encoder thread; its jobs are for the settings in force.
  std::thread worker_;
  bool stop_ = false;
  std::deque<Job> jobs_;
  Key jobsKey_;
  std::function<void()> unplugHandler_;
  bool unplugDue_ = false;

  // What goes out.
  uint32_t seenStarts_ = 0;
  bool dead_ = false;  // unplugged: nothing more until streaming is switched on again
  double nextDue_ = 0;
  int nextNumber_ = 1;
  bool waiting_ = false;  // the due frame waits for its encoding
  bool inFrame_ = false;
  SentFrame current_;
  size_t cursor_ = 0;
  uint32_t packetIndex_ = 0;
  std::vector<StreamFault> armed_, hits_;  // armed for later frames; hitting the current one
  int buttonFrames_ = 0;

  StreamCounters counters_;
  std::array<std::optional<SentFrame>, 64> sentFrames_{};
  std::function<void(const SentFrame&)> listener_;
};

}  // namespace camsim::usbcam
