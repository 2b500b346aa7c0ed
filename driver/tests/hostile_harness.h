// The hostile client's harness: text helpers, crash reports that name the sequence and the
// steps running, the watchdog that bounds every step, and the thread that lets cameras go.
// Used by hostile_test.cpp alone.
#pragma once

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "km.h"
#include "usb_camera.h"

namespace drvtest::hostile {

using Clock = std::chrono::steady_clock;
using camsim::usbcam::UsbCamera;

template <class... Parts>
std::string Str(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

inline std::string Hex(uint64_t value, int digits = 8) {
  std::ostringstream out;
  out << "0x" << std::hex << std::setw(digits) << std::setfill('0') << value;
  return out.str();
}

inline std::string StatusText(NTSTATUS status) { return Hex(static_cast<uint32_t>(status)); }

inline std::string Fixed(double value, int decimals) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Crash reports name the sequence and the steps running: sanitizer deaths, a model fault's
// abort and ThreadSanitizer reports (which do not end the process). The handlers take no locks.

inline constexpr int kSlots = 8;  // threads of a sequence: clients, device events, teardown
inline std::array<std::array<char, 256>, kSlots> gActivities{};
inline std::array<char, 1024> gReplayBuffers[2];
inline std::atomic<const char*> gReplay{""};
inline std::atomic<int> gRaceReports{0};

inline void SetReplay(const std::string& line) {
  char* next = gReplayBuffers[0].data() == gReplay.load() ? gReplayBuffers[1].data() : gReplayBuffers[0].data();
  snprintf(next, gReplayBuffers[0].size(), "hostile: replay: %s\n", line.c_str());
  gReplay.store(next);
}

inline void WriteReplay() {
  for (const auto& activity : gActivities) {
    if (activity[0] == '\0') continue;
    if (write(STDERR_FILENO, activity.data(), strnlen(activity.data(), activity.size())) < 0) return;
  }
  const char* line = gReplay.load();
  if (write(STDERR_FILENO, line, strlen(line)) < 0) return;
}

inline void OnAbort(int) {
  WriteReplay();
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

// Each sanitizer runtime loaded (ASan and UBSan come as two) keeps its own death callback.
inline int SetDeathCallback(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "san") == nullptr) return 0;
  if (void* library = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD)) {
    using SetFn = void (*)(void (*)(void));
    if (auto set = reinterpret_cast<SetFn>(dlsym(library, "__sanitizer_set_death_callback"))) set(WriteReplay);
    dlclose(library);
  }
  return 0;
}

inline void InstallCrashReports() {
  static std::once_flag once;
  std::call_once(once, [] {
    signal(SIGABRT, OnAbort);
    dl_iterate_phdr(SetDeathCallback, nullptr);
  });
}

// ---- Bounds: every step (and every call of the teardown) registers while it runs; a thread of
// its own reports any that runs past its bound, or a sequence past its own, then calls the
// sequence's rescue (which lets a camera busy for ever go). One still stuck a bound after that
// ends the process: nothing else could.

class Watchdog {
 public:
  Watchdog(double stepSeconds, double sequenceSeconds)
      : bound_(stepSeconds), sequenceBound_(sequenceSeconds), thread_([this] { Loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // `rescue` frees a camera busy for ever and answers what the sequence did, for the report.
  void Begin(std::string replay, std::function<std::string()> rescue) {
    std::lock_guard lock(mu_);
    inSequence_ = true;
    sequenceStart_ = Clock::now();
    replay_ = std::move(replay);
    rescue_ = std::move(rescue);
    hangs_.clear();
    rescued_ = false;
  }
  void End() {
    std::unique_lock lock(mu_);
    rescueDone_.wait(lock, [&] { return !rescuing_; });  // the rescue uses the sequence
    inSequence_ = false;
    rescue_ = nullptr;
  }
  void Enter(int slot, std::string what) {
    std::array<char, 256>& line = gActivities[static_cast<size_t>(slot)];
    snprintf(line.data(), line.size(), "hostile: running: %s\n", what.c_str());
    std::lock_guard lock(mu_);
    slots_[static_cast<size_t>(slot)] = {true, std::move(what), Clock::now()};
  }
  void Leave(int slot) {
    gActivities[static_cast<size_t>(slot)][0] = '\0';
    std::lock_guard lock(mu_);
    slots_[static_cast<size_t>(slot)].busy = false;
  }
  std::string Hangs() const {
    std::lock_guard lock(mu_);
    return hangs_;
  }

 private:
  struct Slot {
    bool busy = false;
    std::string what;
    Clock::time_point since;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(100));
      if (!inSequence_) continue;
      bool over = SecondsSince(sequenceStart_) > sequenceBound_;
      bool dead = false;
      for (const Slot& s : slots_) {
        if (!s.busy) continue;
        over = over || SecondsSince(s.since) > bound_;
        // After the rescue, a step gets one more bound from then on.
        dead = dead || (rescued_ && SecondsSince(std::max(s.since, rescuedAt_)) > bound_);
      }
      if (dead) {
        fprintf(stderr, "hostile: still stuck after the camera's faults were cleared:\n%shostile: replay: %s\n",
                Busy().c_str(), replay_.c_str());
        fflush(stderr);
        std::abort();
      }
      if (!over || rescued_) continue;
      std::string report = Str("hang: past the bound of ", Fixed(bound_, 0), " s a step (sequence running ",
                               Fixed(SecondsSince(sequenceStart_), 1), " s); busy:\n", Busy());
      rescued_ = true;
      rescuedAt_ = Clock::now();
      rescuing_ = true;
      std::function<std::string()> rescue = rescue_;
      lock.unlock();
      if (rescue) report += rescue();
      lock.lock();
      rescuing_ = false;
      rescueDone_.notify_all();
      fprintf(stderr, "hostile: %s", report.c_str());
      fflush(stderr);
      hangs_ += report;
    }
  }
  std::string Busy() const {
    std::string text;
    for (const Slot& s : slots_) {
      if (s.busy) text += Str("  ", s.what, ", for ", Fixed(SecondsSince(s.since), 1), " s\n");
    }
    return text;
  }

  const double bound_, sequenceBound_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool inSequence_ = false;
  Clock::time_point sequenceStart_;
  std::array<Slot, kSlots> slots_;
  std::string replay_;
  std::function<std::string()> rescue_;
  std::string hangs_;
  bool rescued_ = false, rescuing_ = false;
  std::condition_variable rescueDone_;
  Clock::time_point rescuedAt_;
  std::thread thread_;
};

class Activity {
 public:
  Activity(Watchdog& dog, int slot, std::string what) : dog_(dog), slot_(slot) { dog_.Enter(slot_, std::move(what)); }
  ~Activity() { dog_.Leave(slot_); }
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

 private:
  Watchdog& dog_;
  int slot_;
};

// A camera goes away only once the picture it is encoding is done, which takes long under the
// sanitizers: cameras no longer plugged are let go on a thread of their own (and the picture
// stays for the next cameras).
class CameraReaper {
 public:
  static constexpr size_t kBehind = 8;  // cameras waiting to go, at most

  CameraReaper() : thread_([this] { Loop(); }) {}
  ~CameraReaper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Take(std::shared_ptr<UsbCamera> camera) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return queue_.size() < kBehind; });
    queue_.push_back(std::move(camera));
    wake_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::shared_ptr<UsbCamera> camera = std::move(queue_.front());
      lock.unlock();
      camera.reset();
      lock.lock();
      queue_.pop_front();
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<std::shared_ptr<UsbCamera>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace drvtest::hostile
