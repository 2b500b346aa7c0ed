// Both sources acquire through both of our source managers, with and without their user
// interface: TWAIN_32.dll (TWAIN 1.x: the source finds the manager by itself) and TWAINDSM.dll
// (TWAIN 2: the manager gives the source its entry point and memory functions), and a TWAIN 2
// manager that carries no notification at all, whose notices must reach the application anyway.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "twacquire_run.h"

namespace {

enum class Manager { Twain1, Twain2, Twain2Refusing };

struct Path {
  bool pictora;  // else the Chart Scanner
  Manager manager;
  bool ui;
};

std::string Name(const testing::TestParamInfo<Path>& info) {
  const Path& p = info.param;
  const char* manager = p.manager == Manager::Twain1 ? "Twain1" : p.manager == Manager::Twain2 ? "Twain2" : "Twain2Refusing";
  return std::string(p.pictora ? "Pictora" : "Chart") + manager + (p.ui ? "Interface" : "NoInterface");
}

class ManagerPathsTest : public testing::TestWithParam<Path>, protected SourceFolder {
 protected:
  void SetUp() override {
    const Path& p = GetParam();
    std::string name = "paths_" + Name(testing::TestParamInfo<Path>(p, 0));
    if (p.pictora) {
      MakeSourceFolder(name);
      // The samples beside the source: one picture without the window, the one QA mode selects with it.
      for (const char* kind : {"\\picture", "\\thumb"}) {
        Created(folder_ + kind);
        for (int n = 0; n < 5; ++n) {
          const std::string file = std::string(kind) + "\\" + std::to_string(n) + ".jpg";
          Copied(ProgramFolder() + file, folder_ + file);
        }
      }
      const std::string ini = folder_ + "\\ds.ini";
      made_.push_back(ini);
      WritePrivateProfileStringA("TWAIN", "ProductName", "Pictora Paths", ini.c_str());
      WritePrivateProfileStringA("DEVICE", "Demo", "1", ini.c_str());
      if (p.ui) {
        WritePrivateProfileStringA("QA", "QA", "1", ini.c_str());
        WritePrivateProfileStringA("QA", "Samples", "1", ini.c_str());
        WritePrivateProfileStringA("QA", "Sample[0]", "2", ini.c_str());
      }
      SetEnvironmentVariableA("TWAINSM_SOURCE_DIR", folder_.c_str());
    } else {
      char temp[MAX_PATH];
      GetTempPathA(MAX_PATH, temp);
      folder_ = std::string(temp) + name;
      Created(folder_);
      SetEnvironmentVariableA("TWAINSM_SOURCE_DIR", (ProgramFolder() + "\\chart_source").c_str());
    }
    SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", nullptr);
    SetEnvironmentVariableA("TWAINSM_REFUSE_DAT_NULL", p.manager == Manager::Twain2Refusing ? "1" : nullptr);
  }
  void TearDown() override {
    SetEnvironmentVariableA("TWAINSM_REFUSE_DAT_NULL", nullptr);
    RemoveMade();
  }

  // A count the log reports as "<prefix>N", or -1 without that line.
  static long Reported(const std::string& log, const std::string& prefix) {
    const std::size_t at = log.find(prefix);
    return at == std::string::npos ? -1 : std::strtol(log.c_str() + at + prefix.size(), nullptr, 10);
  }
};

TEST_P(ManagerPathsTest, OneNativePictureArrives) {
  const Path& p = GetParam();
  std::string arguments = "--timeout 120000 --xfer native --out \"" + folder_ + "\"";
  if (p.pictora) {
    // With the window, QA mode selects one sample, acquires it and asks to be closed.
    arguments += p.ui ? " --source \"Pictora Paths\" --ui" : " --source \"Pictora Paths\" --count 1";
  } else {
    // No count: as many pages as the flatbed has, which is one.
    arguments += p.ui ? " --source \"Chart Scanner\" --ui --press 101 --pause 500" : " --source \"Chart Scanner\"";
  }
  const std::string picture = folder_ + "\\picture1.bmp";
  made_.push_back(folder_ + "\\log.txt");
  made_.push_back(picture);
  std::string log;
  const DWORD code =
      RunTwacquire(arguments, folder_ + "\\log.txt", log, p.manager == Manager::Twain1 ? "TWAIN_32.dll" : "TWAINDSM.dll");
  ASSERT_EQ(code, 0u) << log;
  ExpectLinesInOrder(log, {"DS  DG_CONTROL DAT_USERINTERFACE MSG_ENABLEDS -> TWRC_SUCCESS", "TWMessage MSG_XFERREADY",
                           "DS  DG_IMAGE DAT_IMAGENATIVEXFER MSG_GET -> TWRC_XFERDONE", "saved " + picture,
                           "DS  DG_CONTROL DAT_PENDINGXFERS MSG_ENDXFER -> TWRC_SUCCESS", "pending 0", "state 5", "done"});
  EXPECT_EQ(log.find("MSG_RESET"), std::string::npos) << "the batch ends by itself after its picture\n" << log;
  if (p.pictora && p.ui) ExpectLinesInOrder(log, {"TWMessage MSG_CLOSEDSREQ", "done"});

  const long carried = Reported(log, "notifications carried by the manager: ");
  if (p.manager == Manager::Twain1) {
    EXPECT_EQ(log.find("DAT_ENTRYPOINT"), std::string::npos) << log;
    EXPECT_EQ(log.find("handles from the manager's memory"), std::string::npos) << log;
    return;
  }
  ExpectLinesInOrder(log, {"DSM DG_CONTROL DAT_ENTRYPOINT MSG_GET -> TWRC_SUCCESS", "TWMessage MSG_XFERREADY"});
  // Every handle the source handed over (the native picture, the containers) is the manager's.
  unsigned ours = 0, handles = 0;
  const std::size_t at = log.find("handles from the manager's memory: ");
  ASSERT_NE(at, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "handles from the manager's memory: %u of %u", &ours, &handles), 2);
  EXPECT_GE(handles, 1u);
  EXPECT_EQ(ours, handles) << log;
  // Through the entry the manager gave: another TWAIN_32 in the process knows nothing of the
  // session and would carry none of them.
  if (p.manager == Manager::Twain2) {
    EXPECT_GE(carried, 1) << log;
  } else {
    EXPECT_EQ(carried, 0) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ManagerPathsTest,
    testing::Values(Path{true, Manager::Twain1, false}, Path{true, Manager::Twain1, true},
                    Path{true, Manager::Twain2, false}, Path{true, Manager::Twain2, true},
                    Path{true, Manager::Twain2Refusing, false}, Path{true, Manager::Twain2Refusing, true},
                    Path{false, Manager::Twain1, false}, Path{false, Manager::Twain1, true},
                    Path{false, Manager::Twain2, false}, Path{false, Manager::Twain2, true},
                    Path{false, Manager::Twain2Refusing, false}, Path{false, Manager::Twain2Refusing, true}),
    Name);

}  // namespace
