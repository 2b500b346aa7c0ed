// The simulated camera's state, shared by everything that talks to it: the serial port, the
// still-picture channel, the control channel and (later) the USB video device. Thread-safe:
// every member takes the model's lock, and nothing calls back into the model while holding it.
//
// What a USB video device needs from it: `Plugged`/`SetPlugged` and `PlugGeneration` (a handle
// opened before an unplug stays dead after a replug, as on a real bus), `Mode`/`SetMode` (in
// video mode the camera enumerates as a PC camera, so the still interface is absent),
// `AddConnectionListener` to hear of both, and `Scenes` for what the sensor sees.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rgb_image.h"
#include "zr_format.h"

namespace camsim::camera {

// One picture in the camera's flash memory.
struct StoredPicture {
  StillSize size = StillSize::Vga;
  bool mirror = false;                // encoded for a decoder with this mirror flag
  std::uint8_t information = 0;       // the information byte reported with it
  std::vector<std::uint8_t> transport;  // the compressed stream in its 8-byte transport units
  RgbImage source;                    // what was encoded, at the stream size
};

// Encodes a picture as the camera stores it: resized to the stream size of `size` if needed,
// quality 2, 4:2:0, mirrored for a decoder whose mirror flag is set. Empty transport on failure.
StoredPicture EncodeStoredPicture(const RgbImage& source, StillSize size, bool mirror);

// Gives the picture the shutter takes next: the n-th scene (0, 1, 2 ...) at width x height.
using SceneSource = std::function<RgbImage(int n, int width, int height)>;

// The viewfinder frame of the serial live mode.
inline constexpr int kLiveFrameWidth = 80;
inline constexpr int kLiveFrameHeight = 60;
inline constexpr std::size_t kLiveFrameBytes = std::size_t{kLiveFrameWidth} * kLiveFrameHeight * 3;
// Columns the picture moves between two captures.
inline constexpr int kLivePanStep = 4;

enum class SerialBehaviour { Normal, Silent, Garbage, ShortFa, Pieces };

enum class CameraMode { Still, Video };

// A pipe read fault armed from the control channel; it applies to the next pipe read only.
struct PipeFault {
  enum class Kind { None, Truncate, Corrupt, Disconnect } kind = Kind::None;
  std::uint32_t bytes = 0;  // Truncate: bytes returned
};

class CameraModel {
 public:
  struct Options {
    int limit = 24;
    int speed = 38400;
    bool plugged = true;
    SceneSource scenes;  // required
    // The shutter takes its pictures at these sizes in turn; VGA and QVGA both decode at the
    // size they were taken.
    std::vector<StillSize> shotSizes = {StillSize::Vga, StillSize::Qvga};
  };
  explicit CameraModel(Options options);
  CameraModel(const CameraModel&) = delete;
  CameraModel& operator=(const CameraModel&) = delete;
  ~CameraModel();

  // --- Flash memory -----------------------------------------------------------------------
  enum class StoreResult { Stored, Full, Failed };
  // The shutter: the next scene, at the size cycle the camera is set to. Quick when the
  // picture was prepared, else it is encoded now.
  StoreResult Shoot();
  // Encodes the shutter's next picture ahead (slow; nothing if it is ready), so that the
  // camera can answer a shot at once with the picture stored. Call it when nobody waits.
  void PrepareShot();
  // PrepareShot on a thread of the model's own; returns at once.
  void PrepareShotSoon();
  // A given picture, stored at the size its dimensions match (else VGA, resized).
  StoreResult Store(const RgbImage& source);
  int Count() const;
  int Limit() const;
  void SetLimit(int limit);
  bool Full() const;
  // As the camera's buttons: false when there was nothing to erase.
  bool EraseLast();
  void EraseAll();
  // A copy of one picture, encoded for the present mirror flag; nullopt for an index out of range.
  std::optional<StoredPicture> Picture(int index);
  bool Mirror() const;
  // Stored pictures follow the flag (re-encoded when next used), so that a decoder given the
  // flag shows them upright.
  void SetMirror(bool mirror);
  // Called with the index and picture after every store (outside the lock).
  void SetStoreListener(std::function<void(int, const StoredPicture&)> listener);

  // --- Connection -------------------------------------------------------------------------
  bool Plugged() const;
  void SetPlugged(bool plugged);
  // Changes on every unplug; a handle remembers the generation it was opened in.
  std::uint64_t PlugGeneration() const;
  CameraMode Mode() const;
  void SetMode(CameraMode mode);
  // True while the still interface can be opened: plugged and in still mode.
  bool StillInterfacePresent() const;
  // Called (outside the lock, on the thread that made the change) after every change of the
  // plug state or the mode. Remove a listener before whatever it calls goes away.
  using ConnectionListener = std::function<void(bool plugged, CameraMode mode)>;
  int AddConnectionListener(ConnectionListener listener);
  void RemoveConnectionListener(int id);
  // The scenes the shutter takes, for anyone else who needs the camera's view (video frames).
  const SceneSource& Scenes() const { return options_.scenes; }

  // --- Still channel: transfer and faults ---------------------------------------------------
  // Start of a picture transfer: the pipe's next reads return this picture's transport bytes.
  bool ArmTransfer(int index);
  // Up to `want` bytes of the armed transfer from where the last read ended; nullopt when none
  // is armed. The transfer ends once all its bytes are read.
  std::optional<std::vector<std::uint8_t>> ReadTransfer(std::uint32_t want);
  void SetBusy(int n);
  void SetStatusOverride(std::uint8_t status, int n);
  // The status the next status reply carries instead of the real one (busy first), if any.
  std::optional<std::uint8_t> TakeStatusOverride();
  void SetFullFault(bool on);
  bool FullFault() const;
  void SetSizeField(std::uint32_t value);
  std::optional<std::uint32_t> TakeSizeField();
  void SetInfoByte(std::uint8_t value);
  std::optional<std::uint8_t> TakeInfoByte();
  void SetPipeFault(PipeFault fault);
  PipeFault TakePipeFault();
  void SetFailIoctl(int n);
  bool TakeIoctlFailure();
  // Every Control request, before anything else is decided about it.
  void NoteControlRequest(std::span<const std::uint8_t> input);
  std::uint64_t ControlRequests() const;
  std::vector<std::uint8_t> LastControlInput() const;
  void ResetCounters();

  // --- Serial side ------------------------------------------------------------------------
  int Speed() const;
  void SetSpeed(int bps);
  SerialBehaviour Behaviour() const;
  void SetBehaviour(SerialBehaviour behaviour);
  void SetLiveLength(std::uint32_t length);
  std::optional<std::uint32_t> TakeLiveLength();
  // The viewfinder's frame as the host shows it: the scene the shutter takes next shrunk to
  // kLiveFrameWidth x kLiveFrameHeight, 3 bytes a pixel (blue, green, red), bottom row first,
  // panned sideways a step with every capture so that the picture is seen to be live.
  std::vector<std::uint8_t> LiveFrame();
  // The live mode's capture request: the next frame is one pan step further.
  void CaptureLiveFrame();
  void LogSerial(int speed, std::span<const std::uint8_t> bytes);
  // "<speed>:<hex>" records, oldest first.
  std::vector<std::string> SerialLog() const;
  void ClearSerialLog();

 private:
  StoreResult StoreEncoded(StoredPicture picture);
  StillSize NextShotSize() const;
  StoredPicture EncodeShot(int n, StillSize size, bool mirror) const;
  StoredPicture& Current(std::size_t index);  // lock held
  void NotifyConnection();

  mutable std::mutex lock_;
  std::mutex preparerLock_;
  std::thread preparer_;
  std::atomic<bool> preparing_{false};
  Options options_;
  std::vector<StoredPicture> pictures_;
  int shots_ = 0;
  std::optional<StoredPicture> prepared_;  // the picture of shot number preparedFor_
  int preparedFor_ = -1;
  int preparingFor_ = -1;  // the shot being encoded ahead, if any
  std::condition_variable preparedCv_;
  bool mirror_ = false;
  bool plugged_ = true;
  std::uint64_t generation_ = 1;
  CameraMode mode_ = CameraMode::Still;
  std::vector<std::pair<int, ConnectionListener>> connectionListeners_;
  int nextListenerId_ = 1;
  std::function<void(int, const StoredPicture&)> storeListener_;

  int transferIndex_ = -1;
  std::vector<std::uint8_t> transfer_;
  std::size_t transferPos_ = 0;
  int busy_ = 0;
  int statusCount_ = 0;
  std::uint8_t status_ = 0;
  bool fullFault_ = false;
  std::optional<std::uint32_t> sizeField_;
  std::optional<std::uint8_t> infoByte_;
  PipeFault pipeFault_;
  int failIoctl_ = 0;
  std::uint64_t controlRequests_ = 0;
  std::vector<std::uint8_t> lastControl_;

  int speed_ = 38400;
  SerialBehaviour behaviour_ = SerialBehaviour::Normal;
  std::optional<std::uint32_t> liveLength_;
  RgbImage liveScene_;        // the shrunk scene of shot number liveSceneFor_
  int liveSceneFor_ = -1;
  std::uint32_t liveCaptures_ = 0;
  std::vector<std::string> serialLog_;
};

// Lower-case hex of bytes, no separators.
std::string HexBytes(std::span<const std::uint8_t> bytes);

}  // namespace camsim::camera
