// The driver hosted in a Windows process: frames of the simulated camera through ZRCap2, format
// changes, live properties, and the driver's registry values where the camera window's monitor
// reads them.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "video_host.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 60s;  // generous: CI runs Wine suites in parallel on two cores

const wchar_t* kParameters = L"System\\CurrentControlSet\\Services\\ZRCAP2\\Parameters";

// A DWORD of the driver's parameters key in the real registry; -1 when missing.
long long RegistryDword(const wchar_t* name) {
  DWORD value = 0, size = sizeof(value);
  LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, kParameters, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
  return status == ERROR_SUCCESS ? static_cast<long long>(value) : -1;
}

bool WaitForRegistry(const wchar_t* name, long long value) {
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (RegistryDword(name) != value) {
    if (std::chrono::steady_clock::now() > until) return false;
    Sleep(20);
  }
  return true;
}

class VideoHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    host_ = capture::CreateDriverHost(error);
    ASSERT_NE(host_, nullptr) << error;
    host_->SetFrameCallback([this](const capture::Frame& frame) {
      // A client may look at the stream from here, even while Stop waits for this thread.
      capture::VideoFormat format = host_->CurrentFormat();
      bool running = host_->Running();
      std::lock_guard<std::mutex> lock(mu_);
      if (format.width != frame.width || format.height != frame.height || !running) ++mismatches_;
      frames_.push_back(frame);
      if (frames_.size() > 8) frames_.erase(frames_.begin());
      ++count_;
      cv_.notify_all();
    });
  }
  void TearDown() override {
    if (host_) host_->Stop();
    EXPECT_EQ(mismatches_, 0u) << "frames delivered in another format than the current one, or after Stop";
  }

  // Waits until `more` frames beyond those seen so far arrived; answers the newest.
  capture::Frame NextFrames(size_t more) {
    std::unique_lock<std::mutex> lock(mu_);
    size_t target = count_ + more;
    EXPECT_TRUE(cv_.wait_for(lock, kDeadline, [&] { return count_ >= target; })) << "no frame came";
    return frames_.empty() ? capture::Frame{} : frames_.back();
  }

  static void ExpectBody(const capture::Frame& frame, uint32_t width, uint32_t height) {
    EXPECT_EQ(frame.width, width);
    EXPECT_EQ(frame.height, height);
    EXPECT_EQ(frame.bgr.size(), static_cast<size_t>((width * 3 + 3) & ~3u) * height);
  }

  std::unique_ptr<capture::VideoHost> host_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<capture::Frame> frames_;
  size_t count_ = 0;
  size_t mismatches_ = 0;
};

TEST_F(VideoHostTest, StreamsChangingFramesAtTheDefaultSize) {
  capture::VideoFormat current = host_->CurrentFormat();
  EXPECT_EQ(current.width, 320u);
  EXPECT_EQ(current.height, 240u);
  EXPECT_EQ(current.compression, 0u);
  EXPECT_EQ(current.bitCount, 24);
  capture::Frame none;
  EXPECT_FALSE(host_->LatestFrame(none));

  ASSERT_TRUE(host_->Start());
  EXPECT_TRUE(host_->Running());
  capture::Frame first = NextFrames(1);
  ExpectBody(first, 320, 240);
  // The scene moves: a later frame differs, and the picture is not blank.
  capture::Frame later = NextFrames(10);
  ExpectBody(later, 320, 240);
  EXPECT_GT(later.number, first.number);
  EXPECT_NE(first.bgr, later.bgr);
  EXPECT_NE(std::count(later.bgr.begin(), later.bgr.end(), 0), static_cast<long>(later.bgr.size()));
  capture::Frame latest;
  EXPECT_TRUE(host_->LatestFrame(latest));
  EXPECT_GE(latest.number, later.number);

  host_->Stop();
  EXPECT_FALSE(host_->Running());
}

// Every format offered is one the driver's ranges admit, in the driver's order (RGB24 first).
TEST_F(VideoHostTest, OffersTheDriverRangesSizes) {
  std::vector<capture::VideoFormat> formats = host_->Formats();
  ASSERT_FALSE(formats.empty());
  EXPECT_EQ(formats.front().compression, 0u);
  bool rgb320 = false, iyuv = false;
  for (const capture::VideoFormat& f : formats) {
    if (f.compression == 0 && f.width == 320 && f.height == 240) rgb320 = true;
    if (f.compression == 0x56555949) {
      iyuv = true;
      EXPECT_EQ(f.bitCount, 12);
      EXPECT_EQ(f.imageSize, f.width * f.height * 3 / 2);
    } else {
      EXPECT_EQ(f.imageSize, ((f.width * 3 + 3) & ~3u) * f.height);
    }
  }
  EXPECT_TRUE(rgb320);
  EXPECT_TRUE(iyuv);
}

TEST_F(VideoHostTest, FormatChangeDeliversTheNewSize) {
  std::vector<capture::VideoFormat> formats = host_->Formats();
  ASSERT_TRUE(host_->Start());
  NextFrames(1);
  // A change while running restarts the stream; both colour formats arrive as BGR pictures.
  struct Case {
    uint32_t width, height, compression;
  } cases[] = {{640, 480, 0}, {160, 120, 0x56555949}, {320, 240, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto it = std::find_if(formats.begin(), formats.end(), [&](const capture::VideoFormat& f) {
      return f.width == c.width && f.height == c.height && f.compression == c.compression;
    });
    ASSERT_NE(it, formats.end()) << "not offered";
    ASSERT_TRUE(host_->SetFormat(*it));
    EXPECT_TRUE(host_->Running());
    EXPECT_EQ(host_->CurrentFormat().width, c.width);
    capture::Frame frame = NextFrames(2);
    ExpectBody(frame, c.width, c.height);
  }
  capture::VideoFormat odd = formats.front();
  odd.width = 328;
  EXPECT_FALSE(host_->SetFormat(odd));
  EXPECT_EQ(host_->CurrentFormat().width, 320u);
}

TEST_F(VideoHostTest, PropertiesCarryTheDriverRangesAndSetLive) {
  std::vector<capture::PropertyInfo> properties = host_->Properties();
  ASSERT_EQ(properties.size(), 8u);
  EXPECT_EQ(properties[0].name, "Brightness");
  EXPECT_EQ(properties[0].maximum, 255);
  EXPECT_EQ(properties[2].minimum, 64);  // saturation starts above 0
  EXPECT_EQ(properties[7].name, "Exposure");
  ASSERT_TRUE(host_->Start());
  NextFrames(1);
  for (size_t i = 0; i < properties.size(); ++i) {
    const capture::PropertyInfo& p = properties[i];
    SCOPED_TRACE(p.name);
    EXPECT_LT(p.minimum, p.maximum);
    EXPECT_GE(p.defaultValue, p.minimum);
    EXPECT_LE(p.defaultValue, p.maximum);
    long wanted = p.defaultValue == p.maximum ? p.minimum : p.maximum;
    ASSERT_TRUE(host_->SetProperty(i, wanted));
    long value = -1;
    ASSERT_TRUE(host_->GetProperty(i, value));
    EXPECT_EQ(value, wanted);
    EXPECT_FALSE(host_->SetProperty(i, p.maximum + 1));
  }
  EXPECT_FALSE(host_->SetProperty(properties.size(), 0));
  NextFrames(2);  // still streaming
  // The driver keeps what was set in the prefix's registry for the next start: back to the defaults.
  for (size_t i = 0; i < properties.size(); ++i) EXPECT_TRUE(host_->SetProperty(i, properties[i].defaultValue));
}

TEST_F(VideoHostTest, StreamRunningAndTheButtonReachTheRealRegistry) {
  ASSERT_TRUE(host_->Start());
  NextFrames(1);
  EXPECT_TRUE(WaitForRegistry(L"StreamRunning", 1));
  EXPECT_EQ(RegistryDword(L"TriggerEvent"), 0);
  host_->PressButton();
  EXPECT_TRUE(WaitForRegistry(L"TriggerEvent", 1));
  host_->Stop();
  EXPECT_TRUE(WaitForRegistry(L"StreamRunning", 0));
}

}  // namespace
