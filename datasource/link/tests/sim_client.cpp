/*
 * Connects the tests to simulators that are already running. The ports file named by an
 * environment variable is parsed into key and value pairs, which become one set of ports kept for
 * the whole process. Each command opens its own loopback connection, sends one line and reads one
 * line back; the helpers for payloads and numbers build on that. The fixture uses the same channel
 * to put the simulators and the shared link settings into a known state before each test, so the
 * ports must be loaded successfully first.
 */
#include "sim_client.h"

#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

SimPorts LoadPorts() {
  SimPorts p;
  const PortsFile file = ReadPortsFile("PICTORA_LINK_PORTS");
  if (!file.error.empty()) {
    p.error = file.error;
    return p;
  }
  p.cameraPort = file.Number("camera_port");
  p.decoyPort = file.Number("decoy_port");
  p.busyPort = file.Number("busy_port");
  p.missingPort = file.Number("missing_port");
  p.notSerialPort = file.Number("not_serial_port");
  p.bridge = file.Number("bridge");
  p.control = file.Number("control");
  p.decoyControl = file.Number("decoy_control");
  const auto dump = file.values.find("dump");
  if (dump != file.values.end()) p.dump = dump->second;
  // Only these four ports are required. The others stay 0 and the dump folder stays empty when
  // their keys are absent, without an error.
  p.ok = p.cameraPort > 0 && p.bridge > 0 && p.control > 0 && p.decoyControl > 0;
  if (!p.ok) p.error = "incomplete ports file of PICTORA_LINK_PORTS";
  return p;
}

}  // namespace

int PortsFile::Number(const char* key) const {
  const auto it = values.find(key);
  // A missing key and a value that is not a number both give 0, which callers treat as no port.
  return it == values.end() ? 0 : std::atoi(it->second.c_str());
}

PortsFile ReadPortsFile(const char* variable) {
  PortsFile file;
  char path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA(variable, path, sizeof path);
  // The call returns 0 for an unset variable and the needed size when the buffer is too small, so
  // both ends are refused.
  if (n == 0 || n >= sizeof path) {
    file.error = std::string(variable) + " is not set: run these tests through CTest, whose fixture starts camsimd";
    return file;
  }
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    file.error = std::string("no ports file at ") + path + ": the fixture did not start camsimd";
    return file;
  }
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const auto eq = s.find('=');
    // The first '=' splits the line, so a value may contain more of them. A repeated key keeps its
    // last value.
    if (eq != std::string::npos) file.values[s.substr(0, eq)] = s.substr(eq + 1);
  }
  std::fclose(f);
  const auto error = file.values.find("error");
  if (error != file.values.end()) file.error = "the camera simulator could not be started: " + error->second;
  return file;
}

const SimPorts& Sim() {
  // Read once, on first use: a ports file written later in the same process is not noticed.
  static const SimPorts ports = LoadPorts();
  return ports;
}

std::string SimCommand(const std::string& line, int port) {
  // Winsock is started once and the outcome kept, so after a failed start every command returns an
  // empty reply.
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
    // Stops at the newline, a closed connection or an error; a reply cut short is returned as far
    // as it came.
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
  // "OK 12" gives "12". A bare "OK" has two characters, and substr(3) on it would throw.
  return reply.size() > 3 ? reply.substr(3) : "";
}

int SimNumber(const std::string& line, int port) { return std::atoi(SimOk(line, port).c_str()); }

void SimTest::SetUp() {
  ASSERT_TRUE(Sim().ok) << Sim().error;
  // The simulator outlives each test, so whatever an earlier one changed among these settings is
  // put back here.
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
