// The message pump the transport runs while it waits.
#include <gtest/gtest.h>

#include <windows.h>

#include "serial_port.h"

namespace {

int dispatched = 0;
int restored = 0;
constexpr UINT kPing = WM_APP + 7;

LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == kPing) {
    ++dispatched;
    return 0;
  }
  return DefWindowProcA(window, message, w, l);
}

class PumpTest : public testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSA wc{};
    wc.lpfnWndProc = CountingProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "LinkPumpTest";
    RegisterClassA(&wc);
    // A message-only window gets posted messages without ever being visible, which is all the pump
    // needs here.
    window_ = CreateWindowA("LinkPumpTest", "", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
    // The counters outlive each test, so they start again at zero before the restorer can raise
    // them.
    dispatched = restored = 0;
    SetWaitCursorRestorer([] { ++restored; });
  }
  void TearDown() override {
    SetWaitCursorRestorer(nullptr);
    SetCameraWindowHandle(nullptr);
    DestroyWindow(window_);
  }
  HWND window_ = nullptr;
};

TEST_F(PumpTest, PumpDispatchesEverythingWaitingThenRestoresTheCursor) {
  PostMessageA(window_, kPing, 0, 0);
  PostMessageA(window_, kPing, 0, 0);
  PumpMessages(nullptr);
  EXPECT_EQ(dispatched, 2);
  EXPECT_EQ(restored, 1);
  // With the queue now empty nothing is dispatched, yet the cursor is restored again: once for
  // each call, not for each message.
  PumpMessages(nullptr);
  EXPECT_EQ(dispatched, 2);
  EXPECT_EQ(restored, 2);
}

TEST_F(PumpTest, WaitPumpingZeroReturnsWithoutPumping) {
  PostMessageA(window_, kPing, 0, 0);
  WaitPumping(0);
  EXPECT_EQ(dispatched, 0);
  EXPECT_EQ(restored, 0);
  MSG msg;
  // PM_NOREMOVE leaves the message queued, so the wait below can still dispatch it.
  EXPECT_TRUE(PeekMessageA(&msg, window_, kPing, kPing, PM_NOREMOVE));
  WaitPumping(2);
  EXPECT_EQ(dispatched, 1);
  // How often a timed wait pumps depends on the machine, so only a minimum is checked.
  EXPECT_GE(restored, 1);
}

}  // namespace
