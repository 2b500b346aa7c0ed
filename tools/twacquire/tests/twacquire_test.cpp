// twacquire drives Pictora.ds through our TWAIN_32.dll, the way an imaging application would:
// the source sits in a folder of its own with the ds.ini the test writes.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "twacquire_run.h"

namespace {

class TwacquireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    folder_ = std::string(temp) + "twacquire_" + testing::UnitTest::GetInstance()->current_test_info()->name();
    CreateDirectoryA(folder_.c_str(), nullptr);
    // The source and the libraries it binds by ordinal.
    for (const char* name : kSourceFiles) {
      ASSERT_TRUE(CopyFileA((ProgramFolder() + name).c_str(), (folder_ + name).c_str(), FALSE)) << name;
    }
    const std::string ini = folder_ + "\\ds.ini";
    WritePrivateProfileStringA("TWAIN", "ProductName", "Pictora Test", ini.c_str());
    WritePrivateProfileStringA("TWAIN", "Version", "2.3", ini.c_str());
    SetEnvironmentVariableA("TWAINSM_SOURCE_DIR", folder_.c_str());
  }
  void TearDown() override {
    for (const std::string& file : thumbnails_) DeleteFileA(file.c_str());
    RemoveDirectoryA((folder_ + "\\thumb").c_str());
    for (const char* name : kSourceFiles) DeleteFileA((folder_ + name).c_str());
    DeleteFileA((folder_ + "\\ds.ini").c_str());
    for (int run = 0; run < runs_; ++run) DeleteFileA(LogFile(run).c_str());
    RemoveDirectoryA(folder_.c_str());
  }

  // Runs twacquire with its output in a file; returns the exit code.
  DWORD Run(const std::string& arguments) {
    // A file per run: the last run's child may still be letting go of its own.
    return RunTwacquire(arguments, LogFile(runs_++), log_);
  }

  void ExpectInOrder(const std::vector<std::string>& lines) { ExpectLinesInOrder(log_, lines); }

  // The five sample thumbnails the window shows in demonstration mode, beside the source.
  void CopyThumbnails() {
    CreateDirectoryA((folder_ + "\\thumb").c_str(), nullptr);
    for (int n = 0; n < 5; ++n) {
      const std::string name = "\\thumb\\" + std::to_string(n) + ".jpg";
      ASSERT_TRUE(CopyFileA((ProgramFolder() + name).c_str(), (folder_ + name).c_str(), FALSE))
          << "samples missing beside the test program";
      thumbnails_.push_back(folder_ + name);
    }
  }

  std::string LogFile(int run) const { return folder_ + "\\log" + std::to_string(run) + ".txt"; }

  std::string folder_;
  std::string log_;
  int runs_ = 0;
  std::vector<std::string> thumbnails_;
};

TEST_F(TwacquireTest, AcquiresWithoutInterfaceAndEndsWithReset) {
  ASSERT_EQ(Run("--source \"Pictora Test\" --pixeltype 1 --count 3"), 0u) << log_;
  ExpectInOrder({
      "DSM DG_CONTROL DAT_PARENT MSG_OPENDSM -> TWRC_SUCCESS",
      "state 3",
      "DSM DG_CONTROL DAT_IDENTITY MSG_OPENDS -> TWRC_SUCCESS",
      "state 4",
      "cap 0x0101 enumeration type 4 current 2 default 2 items 0 1 2",
      "DS  DG_CONTROL DAT_CAPABILITY MSG_SET -> TWRC_SUCCESS",
      "cap 0x0101 one value type 4 value 1",
      "cap 0x0001 one value type 1 value -1",
      "cap 0x0001 one value type 1 value 3",
      "DS  DG_CONTROL DAT_USERINTERFACE MSG_ENABLEDS -> TWRC_SUCCESS",
      "state 5",
      "DS  DG_CONTROL DAT_EVENT MSG_PROCESSEVENT -> TWRC_DSEVENT",
      "TWMessage MSG_XFERREADY",
      "state 6",
      "DS  DG_CONTROL DAT_PENDINGXFERS MSG_GET -> TWRC_SUCCESS",
      "pending 3",
      "DS  DG_CONTROL DAT_PENDINGXFERS MSG_RESET -> TWRC_SUCCESS",
      "pending 0",
      "state 5",
      "DS  DG_CONTROL DAT_USERINTERFACE MSG_DISABLEDS -> TWRC_SUCCESS",
      "state 4",
      "DSM DG_CONTROL DAT_IDENTITY MSG_CLOSEDS -> TWRC_SUCCESS",
      "state 3",
      "DSM DG_CONTROL DAT_PARENT MSG_CLOSEDSM -> TWRC_SUCCESS",
      "state 2",
      "done",
  });
  EXPECT_NE(log_.find("\"Pictora Test\" \"Norvale Corporation\" \"Norvale Digital Camera\" version 2.29 "
                      "\"Release 1.00,  2/21/2001\" protocol 1.5 groups 1073741827"),
            std::string::npos)
      << log_;
}

TEST_F(TwacquireTest, EndXferCountsDownTheNegotiatedCount) {
  ASSERT_EQ(Run("--source \"Pictora Test\" --count 2 --end endxfer"), 0u) << log_;
  ExpectInOrder({"TWMessage MSG_XFERREADY", "state 6", "pending 2",
                 "DS  DG_CONTROL DAT_PENDINGXFERS MSG_ENDXFER -> TWRC_SUCCESS", "pending 1", "state 6",
                 "DS  DG_CONTROL DAT_USERINTERFACE MSG_DISABLEDS -> TWRC_SUCCESS", "state 4", "done"});
}

// With no camera to count pictures from, a session without the user interface selects none and
// the source has none to send: each kind of transfer is cancelled, the application ends the
// acquisition with MSG_ENDXFER and keeps no file.
TEST_F(TwacquireTest, TransfersWithNothingSelectedAreCancelled) {
  struct Case {
    const char* xfer;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"native", {"DS  DG_IMAGE DAT_IMAGENATIVEXFER MSG_GET -> TWRC_CANCEL"}},
      {"memory", {"DS  DG_CONTROL DAT_SETUPMEMXFER MSG_GET -> TWRC_SUCCESS",
                  "DS  DG_IMAGE DAT_IMAGEMEMXFER MSG_GET -> TWRC_CANCEL"}},
      {"file", {"DS  DG_CONTROL DAT_SETUPFILEXFER MSG_SET -> TWRC_SUCCESS",
                "DS  DG_IMAGE DAT_IMAGEFILEXFER MSG_GET -> TWRC_CANCEL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xfer);
    ASSERT_EQ(Run("--source \"Pictora Test\" --count 2 --xfer " + std::string(c.xfer) + " --out \"" + folder_ + "\""),
              0u)
        << log_;
    std::vector<std::string> lines{"TWMessage MSG_XFERREADY", "state 6", "pending 2",
                                   "DS  DG_IMAGE DAT_IMAGEINFO MSG_GET -> TWRC_FAILURE cc=11",
                                   "DS  DG_IMAGE DAT_IMAGELAYOUT MSG_GET -> TWRC_SUCCESS", "layout 6.40 x 4.80 inches"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.insert(lines.end(), {"DS  DG_CONTROL DAT_PENDINGXFERS MSG_ENDXFER -> TWRC_SUCCESS", "pending 0", "state 5",
                               "DS  DG_CONTROL DAT_USERINTERFACE MSG_DISABLEDS -> TWRC_SUCCESS", "done"});
    ExpectInOrder(lines);
    EXPECT_EQ(log_.find("saved"), std::string::npos) << log_;
    for (const char* name : {"\\picture1.bmp", "\\picture1.ppm", "\\picture1.tif"}) {
      EXPECT_EQ(GetFileAttributesA((folder_ + name).c_str()), INVALID_FILE_ATTRIBUTES) << name;
    }
  }
}

// In QA mode the source opens its window on the samples, selects the configured picture and
// presses Acquire by itself. An application that resets the transfers instead of taking them
// still ends the window's acquisition, and the source asks to be closed.
TEST_F(TwacquireTest, InterfaceInQaModeAsksToBeClosedAfterAReset) {
  const std::string ini = folder_ + "\\ds.ini";
  for (const auto& [section, key, value] : {std::tuple{"DEVICE", "Demo", "1"}, std::tuple{"QA", "QA", "1"},
                                            std::tuple{"QA", "Samples", "1"}, std::tuple{"QA", "Sample[0]", "2"}}) {
    ASSERT_TRUE(WritePrivateProfileStringA(section, key, value, ini.c_str()));
  }
  ASSERT_NO_FATAL_FAILURE(CopyThumbnails());
  EXPECT_EQ(Run("--source \"Pictora Test\" --ui --timeout 120000"), 0u) << log_;
  ExpectInOrder({"DS  DG_CONTROL DAT_USERINTERFACE MSG_ENABLEDS -> TWRC_SUCCESS", "state 5", "TWMessage MSG_XFERREADY",
                 "pending 1", "DS  DG_CONTROL DAT_PENDINGXFERS MSG_RESET -> TWRC_SUCCESS", "pending 0", "state 5",
                 "TWMessage MSG_CLOSEDSREQ", "DS  DG_CONTROL DAT_USERINTERFACE MSG_DISABLEDS -> TWRC_SUCCESS",
                 "state 4", "DSM DG_CONTROL DAT_IDENTITY MSG_CLOSEDS -> TWRC_SUCCESS", "state 3", "done"});
}

// Clicked as a user would: Select all, then Acquire once the window enables it; the five
// samples are announced, and the session ends after the last click without a close request.
TEST_F(TwacquireTest, PressClicksTheWindowsCommandsInTurn) {
  ASSERT_TRUE(WritePrivateProfileStringA("DEVICE", "Demo", "1", (folder_ + "\\ds.ini").c_str()));
  ASSERT_NO_FATAL_FAILURE(CopyThumbnails());
  EXPECT_EQ(Run("--source \"Pictora Test\" --ui --timeout 120000 --press 1060,1062 --pause 200"), 0u) << log_;
  ExpectInOrder({"DS  DG_CONTROL DAT_USERINTERFACE MSG_ENABLEDS -> TWRC_SUCCESS", "state 5", "pressed 1060",
                 "pressed 1062", "TWMessage MSG_XFERREADY", "pending 5",
                 "DS  DG_CONTROL DAT_PENDINGXFERS MSG_RESET -> TWRC_SUCCESS", "pending 0", "state 5",
                 "DS  DG_CONTROL DAT_USERINTERFACE MSG_DISABLEDS -> TWRC_SUCCESS", "done"});
  EXPECT_EQ(log_.find("MSG_CLOSEDSREQ"), std::string::npos) << log_;

  for (const char* list : {"0", "1007,,1004", "1007,", "x", "70000"}) {
    EXPECT_EQ(Run(std::string("--press ") + list), 2u) << list << "\n" << log_;
  }
}

TEST_F(TwacquireTest, UnknownSourceIsRefusedByTheManager) {
  EXPECT_EQ(Run("--source Nobody"), 1u) << log_;
  ExpectInOrder({"DSM DG_CONTROL DAT_IDENTITY MSG_OPENDS -> TWRC_FAILURE cc=3", "state 2", "failed"});
}

}  // namespace
