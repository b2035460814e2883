#include "fuse/run_fuse.h"

#include <iostream>
#include <string>

#include "config/configuration.h"
#include "core/logging.h"

namespace lyr {

namespace {

// Tells a user who does not see the log where the reason of a failed start was written.
void writeFailureHint(const std::string& logFile) {
  if (logFile == "-") {
    return;
  }
  std::cerr << "Failed to initialize client; see the "
            << (logFile == "syslog" ? std::string("system log") : "log file '" + logFile + "'")
            << " for details." << std::endl;
}

}  // namespace

int run_fuse(int argc, char** argv) {
  std::string arguments;
  for (int i = 0; i < argc; ++i) {
    arguments += (i == 0 ? "" : " ") + std::string(argv[i]);
  }
  LYR_LOG_DEBUG << "FUSE arguments: " << arguments;
  LYR_LOG_CRITICAL << "Failed to initialize client: this build of lyr-client cannot mount a "
                      "file system yet";
  writeFailureHint(gConfiguration->logFile);
  return 1;
}

}  // namespace lyr
