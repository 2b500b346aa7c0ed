// The device name every COM port is opened by: the bare "COMn" form reaches COM1..COM9 only.
#include <gtest/gtest.h>

#include <string>

#include "serial_port.h"

namespace {

TEST(ComPortName, EveryPortUsesTheDeviceNamespace) {
  struct Case {
    std::uint16_t port;
    const char* name;
  } cases[] = {{1, "\\\\.\\COM1"}, {9, "\\\\.\\COM9"}, {10, "\\\\.\\COM10"}, {255, "\\\\.\\COM255"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    char name[kComPortNameBytes];
    ComPortName(c.port, name);
    EXPECT_EQ(std::string(name), c.name);
  }
}

}  // namespace
