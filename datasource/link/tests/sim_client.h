// What the link's Wine tests know of the running camera simulators: the ports file the
// fixture writes (PICTORA_LINK_PORTS) and the control channel, one command per call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "link_settings.h"

struct SimPorts {
  bool ok = false;
  std::string error;
  int cameraPort = 0;   // COM number of the camera
  int decoyPort = 0;    // a port with a silent device behind it
  int busyPort = 0;     // a port the system refuses with access denied
  int missingPort = 0;
  int notSerialPort = 0;  // opens, but takes no serial settings
  int bridge = 0;       // TCP ports on 127.0.0.1
  int control = 0;
  int decoyControl = 0;
  std::string dump;     // folder of the stored pictures' sources
};

// The key=value lines of the ports file a fixture wrote, found through the environment
// variable `variable`; `error` says why there are none, or what the fixture reported.
struct PortsFile {
  std::string error;
  std::map<std::string, std::string> values;
  int Number(const char* key) const;
};
PortsFile ReadPortsFile(const char* variable);

const SimPorts& Sim();

// Sends one control line and returns the reply ("OK ...", "ERR ..."); "" when unreachable.
std::string SimCommand(const std::string& line, int port = 0);
// The payload of an "OK <payload>" reply; fails the test otherwise.
std::string SimOk(const std::string& line, int port = 0);
int SimNumber(const std::string& line, int port = 0);

// Every test starts from a quiet camera at 38400 on its port, in serial mode, with short
// timeouts, the bridge variable set and the counters cleared.
class SimTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  LinkSettings& settings_ = TheLinkSettings();
};
