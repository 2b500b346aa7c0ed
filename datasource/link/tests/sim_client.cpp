#include "sim_client.h"

#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

SimPorts LoadPorts() {
  SimPorts p;
  char path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA("PICTORA_LINK_PORTS", path, sizeof path);
  if (n == 0 || n >= sizeof path) {
    p.error = "PICTORA_LINK_PORTS is not set: run these tests through CTest, whose fixture starts camsimd";
    return p;
  }
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    p.error = std::string("no ports file at ") + path + ": camsimd was not started (see the link_camsim_start test)";
    return p;
  }
  std::map<std::string, std::string> values;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const auto eq = s.find('=');
    if (eq != std::string::npos) values[s.substr(0, eq)] = s.substr(eq + 1);
  }
  std::fclose(f);
  if (values.count("error") != 0) {
    p.error = "the camera simulator could not be started: " + values["error"];
    return p;
  }
  const auto number = [&](const char* key) { return std::atoi(values[key].c_str()); };
  p.cameraPort = number("camera_port");
  p.decoyPort = number("decoy_port");
  p.busyPort = number("busy_port");
  p.missingPort = number("missing_port");
  p.notSerialPort = number("not_serial_port");
  p.bridge = number("bridge");
  p.control = number("control");
  p.decoyControl = number("decoy_control");
  p.dump = values["dump"];
  p.ok = p.cameraPort > 0 && p.bridge > 0 && p.control > 0 && p.decoyControl > 0;
  if (!p.ok) p.error = std::string("incomplete ports file ") + path;
  return p;
}

}  // namespace

const SimPorts& Sim() {
  static const SimPorts ports = LoadPorts();
  return ports;
}

std::string SimCommand(const std::string& line, int port) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return "";
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port != 0 ? port : Sim().control));
  std::string reply;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string out = line + "\n";
    send(s, out.data(), static_cast<int>(out.size()), 0);
    char c;
    while (recv(s, &c, 1, 0) == 1 && c != '\n') {
      if (c != '\r') reply += c;
    }
  }
  closesocket(s);
  return reply;
}

std::string SimOk(const std::string& line, int port) {
  const std::string reply = SimCommand(line, port);
  EXPECT_EQ(reply.rfind("OK", 0), 0u) << line << " -> " << reply;
  return reply.size() > 3 ? reply.substr(3) : "";
}

int SimNumber(const std::string& line, int port) { return std::atoi(SimOk(line, port).c_str()); }

void SimTest::SetUp() {
  ASSERT_TRUE(Sim().ok) << Sim().error;
  for (const char* line : {"plug", "serial normal", "speed 38400", "full 0", "mirror 0", "limit 24",
                           "reset-counters", "serial-log clear"}) {
    ASSERT_EQ(SimCommand(line), "OK") << line;
  }
  ASSERT_EQ(SimCommand("serial-log clear", Sim().decoyControl), "OK");
  settings_ = LinkSettings{};
  settings_.port = static_cast<std::uint16_t>(Sim().cameraPort);
  settings_.rxTimeout = 250;  // generous for a loaded machine; silent cases set their own
  settings_.retry = 3;
  char bridge[32];
  std::snprintf(bridge, sizeof bridge, "127.0.0.1:%d", Sim().bridge);
  SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", bridge);
}

void SimTest::TearDown() {
  settings_ = LinkSettings{};
  SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", nullptr);
}
