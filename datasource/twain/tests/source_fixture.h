// A freshly loaded data source with stand-ins for the source manager and the message box.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "application.h"
#include "pictora_source.h"

struct Notification {
  TW_UINT32 origin;
  TW_UINT32 destination;
  TW_UINT16 msg;
};

class SourceTest : public ::testing::Test {
 protected:
  static inline std::vector<Notification> notifications;
  static inline TW_UINT16 managerAnswer = TWRC_SUCCESS;
  static inline std::vector<UINT> boxes;  // styles of the boxes shown
  static inline int boxAnswer = IDOK;

  static TW_UINT16 WINAPI FakeManager(TW_IDENTITY* origin, TW_IDENTITY* destination, TW_UINT32 group,
                                      TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // The source is expected to call the manager only for notices, which carry no data; anything
    // else fails the running test.
    EXPECT_EQ(group, DG_CONTROL);
    EXPECT_EQ(dat, DAT_NULL);
    EXPECT_EQ(data, nullptr);
    // A null identity is recorded as 0xFFFFFFFF, which keeps it apart from an Id of 0.
    notifications.push_back({origin ? origin->Id : 0xFFFFFFFFu, destination ? destination->Id : 0xFFFFFFFFu, msg});
    return managerAnswer;
  }
  static int FakeBox(HWND, const char*, const char*, UINT type) {
    boxes.push_back(type);
    return boxAnswer;
  }
  // A fixed depth keeps results independent of the display of the machine running the tests.
  static int DeepDisplay() { return 24; }

  void SetUp() override {
    ResetPictoraSource();
    notifications.clear();
    boxes.clear();
    managerAnswer = TWRC_SUCCESS;
    boxAnswer = IDOK;
    SetSourceManagerEntry(FakeManager);
    SetMessageBoxProc(FakeBox);
    SetCameraWindowOpener(nullptr);
    SetPixelBitsProc(DeepDisplay);
    TheApp() = Application{};
    TheApp().instance = GetModuleHandleA(nullptr);
    BuildSourceIdentity(TheApp().instance, nullptr);
    app.Id = 7;
    stranger.Id = 8;
  }

  void TearDown() override {
    ResetPictoraSource();
    SetSourceManagerEntry(nullptr);
    SetMessageBoxProc(nullptr);
    SetPixelBitsProc(nullptr);
  }

  TW_UINT16 Call(TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, TW_IDENTITY* from = nullptr) {
    return DS_Entry(from ? from : &app, group, dat, msg, data);
  }
  TW_UINT16 Control(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) { return Call(DG_CONTROL, dat, msg, data); }

  // Reads and clears the condition code, as an application does.
  TW_UINT16 Condition() {
    // Filled with 0xFFFF so that a Reserved of 0 shows the source wrote the record.
    TW_STATUS status{0xFFFF, 0xFFFF};
    EXPECT_EQ(Control(DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    EXPECT_EQ(status.Reserved, 0);
    return status.ConditionCode;
  }

  TW_INT32 State() const { return Pictora().core.SourceState; }

  void Open() {
    // Passes a copy, with an Id set as a source manager would assign one.
    TW_IDENTITY managed = Pictora().core.SourceIdentity;
    managed.Id = 3;
    ASSERT_EQ(Control(DAT_IDENTITY, MSG_OPENDS, &managed), TWRC_SUCCESS);
  }

  // Opened by app, then placed in the given state as the later parts of a session would.
  void Enter(TW_INT32 state, TW_INT16 pending = -1) {
    // States above 3 need a connected application, and opening works only from state 3, so Open
    // comes first. The fields are then written directly: none of the steps that normally lead to
    // the state are run.
    if (state > kState3) Open();
    Pictora().core.SourceState = state;
    Pictora().core.PendingXfers = pending;
  }

  TW_IDENTITY app{};
  TW_IDENTITY stranger{};
};
