// camsimd: the simulated still camera. Serves the serial protocol on a pseudo-terminal, the
// still-picture bridge and the control channel on loopback TCP, and prints where each is.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "command_line.h"
#include "connections.h"
#include "pty_port.h"
#include "scenes.h"
#include "tcp_server.h"

#ifndef CAMSIMD_CONVERT
// Passed to BuiltinScenes and FolderPictures; a build that defines the macro itself keeps its own
// value.
#define CAMSIMD_CONVERT "convert"
#endif

namespace {

using namespace camsim::camera;

constexpr char kUsage[] =
    "usage: camsimd [options]\n"
    "  --pictures N       built-in scenes stored at start (default 3)\n"
    "  --folder DIR       image files stored at start (PPM, or anything ImageMagick reads)\n"
    "  --limit N          picture count at which the memory is full (default 24)\n"
    "  --speed BPS        the camera's serial speed (default 38400)\n"
    "  --dump-dir DIR     write each stored picture's source as DIR/<index>.ppm\n"
    "  --bridge-port N    TCP port of the still-picture bridge on 127.0.0.1 (0: any)\n"
    "  --control-port N   TCP port of the control channel on 127.0.0.1 (0: any)\n"
    "  --unplugged        start unplugged\n"
    "Prints 'serial PATH', 'bridge PORT', 'control PORT' and 'ready', one a line, then serves\n"
    "until 'quit' on the control channel, SIGTERM or SIGINT.\n";

// The defaults repeat the figures printed in kUsage, so change both together. An empty folder or
// dumpDir means the option was not given.
struct Settings {
  int pictures = 3;
  std::string folder;
  int limit = 24;
  int speed = 38400;
  std::string dumpDir;
  int bridgePort = 0;
  int controlPort = 0;
  bool unplugged = false;
};

// The flush matters when stdout is a pipe: the line would otherwise sit in the buffer while the
// reader waits for it.
void Announce(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Fills the model first, then opens the ports, then starts the threads, so a client finds the
// start pictures already stored. Returns 1 if a port cannot be opened, 0 after an ordinary stop.
int Run(const Settings& s) {
  const std::string convert = CAMSIMD_CONVERT;
  CameraModel::Options options;
  options.limit = s.limit;
  options.speed = s.speed;
  options.plugged = !s.unplugged;
  options.scenes = BuiltinScenes(convert);
  CameraModel model(options);
  // Set before the first store so that the start pictures are written too. `dir` is captured by
  // value because the listener outlives this block.
  if (!s.dumpDir.empty()) {
    const std::string dir = s.dumpDir;
    model.SetStoreListener([dir](int index, const StoredPicture& picture) {
      const std::string path = dir + "/" + std::to_string(index) + ".ppm";
      if (!camsim::WriteFileBytes(path, camsim::FormatPpm(picture.source)))
        std::fprintf(stderr, "camsimd: cannot write %s\n", path.c_str());
    });
  }
  if (!s.folder.empty()) {
    std::vector<std::string> skipped;
    for (const camsim::RgbImage& picture : FolderPictures(s.folder, convert, skipped))
      if (model.Store(picture) != CameraModel::StoreResult::Stored) break;
    for (const std::string& path : skipped) std::fprintf(stderr, "camsimd: skipped %s\n", path.c_str());
  }
  // These come on top of the folder's pictures: two images in the folder and the default of 3 make
  // five, if the limit allows.
  for (int i = 0; i < s.pictures; ++i)
    if (model.Shoot() != CameraModel::StoreResult::Stored) break;
  model.LiveFrame();  // made once, before anyone waits for it
  model.PrepareShotSoon();

  std::string error;
  PtyPort pty;
  TcpServer bridge, control;
  // Stops at the first failure, so `error` is that port's message. The serial thread does not
  // exist yet, so there is nothing to join before returning.
  if (!pty.Open(s.speed, error) || !bridge.Listen(static_cast<std::uint16_t>(s.bridgePort), error) ||
      !control.Listen(static_cast<std::uint16_t>(s.controlPort), error)) {
    std::fprintf(stderr, "camsimd: %s\n", error.c_str());
    return 1;
  }
  // Shared by the serial thread, the quit callback and the loop below; whichever way the stop
  // comes, this flag carries it.
  std::atomic<bool> stop{false};
  SerialEngine engine(model);
  std::thread serial([&] { pty.Serve(engine, stop); });
  Announce("serial " + pty.SlavePath());
  bridge.Start([&model](int fd) { ServeBridgeConnection(model, fd); });
  Announce("bridge " + std::to_string(bridge.Port()));
  // Quit only raises the flag; the shutdown itself is done by this thread, after the loop.
  control.Start([&](int fd) { ServeControlConnection(model, fd, [&stop] { stop = true; }); });
  Announce("control " + std::to_string(control.Port()));
  Announce("ready");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  const timespec tick{0, 100 * 1000 * 1000};
  while (!stop) {
    // Gives the signal number, or -1 when the 100 ms tick runs out, so a quit is noticed within
    // about a tick. It relies on main having blocked both signals.
    if (sigtimedwait(&signals, nullptr, &tick) > 0) stop = true;
  }
  control.Stop();
  bridge.Stop();
  // The thread holds pty, engine and stop by reference, so it must end before they are destroyed.
  serial.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  camsim::CommandLineForm form;
  form.tool = "camsimd";
  form.usage = kUsage;
  // The returned parser writes straight into the setting through a reference, so `s` must outlive
  // the parse.
  auto number = [](int& target, int low, int high) {
    return [&target, low, high](const char* text) { return camsim::ParseInt(text, low, high, target); };
  };
  // An empty value is refused, since Run reads an empty string as "not given".
  auto text = [](std::string& target) {
    return [&target](const char* value) {
      target = value;
      return !target.empty();
    };
  };
  form.values = {{"--pictures", number(s.pictures, 0, 1024)}, {"--folder", text(s.folder)},
                 {"--limit", number(s.limit, 0, 1024)},       {"--speed", number(s.speed, 1, 4000000)},
                 {"--dump-dir", text(s.dumpDir)},             {"--bridge-port", number(s.bridgePort, 0, 65535)},
                 {"--control-port", number(s.controlPort, 0, 65535)}};
  form.flags = {{"--unplugged", &s.unplugged}};
  std::vector<const char*> args;
  // A bad command line exits with 2, which keeps it apart from the 1 that Run returns for a port
  // failure.
  switch (camsim::ParseCommandLine(argc, argv, form, args)) {
    case camsim::CommandLineResult::Ok: break;
    case camsim::CommandLineResult::Help: return 0;
    case camsim::CommandLineResult::Error: return 2;
  }
  // Signals are taken by the main thread alone; every thread started later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  return Run(s);
}
