// zrcap: the capture client. Plugs the simulated camera, starts the driver, captures and
// writes what it receives; the summary goes to standard output, progress to standard error.
#include <iostream>
#include <string>
#include <vector>

#include "capture.h"
#include "options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  zrcap::ParseResult parsed = zrcap::ParseOptions(args);
  if (!parsed.error.empty()) {
    std::cerr << "zrcap: " << parsed.error << "\n";
    return 2;
  }
  if (parsed.options.help) {
    std::cout << zrcap::HelpText();
    return 0;
  }
  zrcap::Summary summary;
  int status = zrcap::RunCapture(parsed.options, summary, std::cerr);
  std::cout << zrcap::FormatSummary(summary);
  if (!summary.failure.empty()) std::cerr << "zrcap: " << summary.failure << "\n";
  return status;
}
