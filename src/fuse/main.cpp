// lyr-client: parses the command line, prints the help or the version when asked, sets up the
// configured log target, publishes the configuration and hands the FUSE argument vector to
// run_fuse, whose result is the exit status. Start-up failures end the process with status 1.
#include <apr_general.h>
#include <syslog.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "config/configuration.h"
#include "config/secret_arguments.h"
#include "config/unix_configuration_provider.h"
#include "core/level_aware_logger.h"
#include "core/logging.h"
#include "core/syslog_logger.h"
#include "core/version.h"
#include "fuse/argument_vector.h"
#include "fuse/run_fuse.h"
#include "fuse/start_guard.h"
#include "objectstore/aws_logging.h"

namespace lyr {
namespace {

std::unique_ptr<AbstractLevelAwareLogger> makeConfiguredLogger(const Configuration& c) {
  const int microseconds = c.logMicroseconds ? 1 : 0;
  if (c.logFile == "-") {
    return std::make_unique<LevelAwareLogger>(std::cerr, c.minLogSeverity, microseconds);
  }
  if (c.logFile == "syslog") {
    auto logger = std::make_unique<SyslogLogger>(c.minLogSeverity);
    ::openlog("lyr-client", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    return logger;
  }
  return std::make_unique<LevelAwareLogger>(c.logFile, c.minLogSeverity, microseconds);
}

int startClient(int argc, char** argv) {
  UnixConfigurationProvider provider;
  std::unique_ptr<UnixConfiguration> configuration;
  try {
    configuration = provider.parse(argc, argv);
  } catch (...) {
    wipeSecretArguments(argc, argv, provider.secretArguments());
    throw;
  }
  wipeSecretArguments(argc, argv, provider.secretArguments());

  switch (configuration->requestedAction) {
    case RequestedAction::kHelp:
      std::cerr << provider.usageText(configuration->hiddenOptions) << std::endl;
      return 0;
    case RequestedAction::kVersion:
      std::cout << versionReport() << std::flush;
      return 0;
    case RequestedAction::kRun:
      break;
  }

  LoggerProvider::setLogger(makeConfiguredLogger(*configuration));
  setAwsLogging(configuration->objectStorageDebug);
  // The password file was examined when it was opened for reading.
  if (!provider.passwordFileRefusal().empty()) {
    LYR_LOG_CRITICAL << provider.passwordFileRefusal();
    return 1;
  }
  publishConfiguration(std::move(configuration));

  ArgumentVector fuseArguments(provider.fuseArguments());
  return run_fuse(fuseArguments.argc(), fuseArguments.argv());
}

}  // namespace
}  // namespace lyr

int main(int argc, char** argv) {
  apr_initialize();
  std::atexit(apr_terminate);
  lyr::LoggerProvider::setLogger(
      std::make_unique<lyr::LevelAwareLogger>(std::cerr, lyr::kLogInfo, 0));
  return lyr::runGuarded([&] { return lyr::startClient(argc, argv); });
}
