/*
 * Carries one start-up from the raw argument vector to a checked configuration record. Options are
 * registered first, which stores their defaults in the record, and the arguments are then parsed
 * over them. The password comes last, so nobody is prompted for settings that the checks refuse.
 * Apart from the host name step, the steps after parsing do nothing unless the requested action is
 * a run. A failing step throws and ends the sequence, but a refused password file is only recorded
 * for the caller to inspect.
 */
#include "config/configuration_provider.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "config/password_file.h"
#include "core/exception.h"
#include "core/local_hostname.h"
#include "core/log_level.h"
#include "core/os_exception.h"
#include "core/tokenize.h"

namespace lyr {

namespace {

// Turns terminal echo off on standard input for its lifetime, when standard input is a terminal.
class EchoOff {
 public:
  // The flag is changed on a copy, so that saved_ keeps the settings to put back. TCSAFLUSH also
  // drops input typed but not yet read, so earlier key strokes do not become part of the password.
  EchoOff() : terminal_(::isatty(STDIN_FILENO) != 0) {
    if (terminal_ && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      struct termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~EchoOff() {
    // True only when both terminal calls succeeded; otherwise there are no changed settings to
    // undo.
    if (active_) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
      std::cerr << std::endl;  // the typed line end was not echoed
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // Whether standard input is a terminal, where somebody is expected to type.
  bool terminal() const { return terminal_; }

 private:
  const bool terminal_;
  struct termios saved_ {};
  bool active_ = false;
};

std::string passwordPrompt(const Configuration& configuration) {
  const std::string whose = configuration.user.empty()
                                ? configuration.host
                                : configuration.user + " at " + configuration.host;
  return "Password for " + whose + ": ";
}

void stripLineEnds(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
}

}  // namespace

ConfigurationProvider::ConfigurationProvider() : programName_("lyr-client") {}

void ConfigurationProvider::parse(int argc, const char* const* argv, Configuration& configuration) {
  // A process may be started with an empty argument vector: then there is no program name to
  // take and no argument to parse.
  if (argc > 0 && argv[0] != nullptr) {
    programName_ = argv[0];
  }
  addOptionDescriptions(configuration, optionsHandler_);
  // The program name is left out, so element 0 here is argv[1].
  const std::vector<std::string> arguments =
      argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  const std::vector<std::string> positional = optionsHandler_.parse(arguments);
  parsePositionalArguments(configuration, positional);
  finalizeConfiguration(configuration);
  validate(configuration);
  readPassword(configuration);
}

void ConfigurationProvider::parsePositionalArguments(Configuration& configuration,
                                                     const std::vector<std::string>& arguments) {
  // Other actions need no mount point, and words given with them are ignored.
  if (configuration.requestedAction != RequestedAction::kRun) {
    return;
  }
  if (arguments.empty()) {
    throw ConfigurationException("mount point argument not provided");
  }
  if (arguments.size() > 1) {
    throw ConfigurationException("superfluous arguments: " + arguments[1] + " ...");
  }
  configuration.mountpoint = arguments[0];
}

void ConfigurationProvider::finalizeConfiguration(Configuration& configuration) {
  if (!configuration.localHostname.empty()) {
    return;
  }
  std::string hostname;
  try {
    hostname = getLocalHostname();
  } catch (const SocketException& e) {
    throw Exception(std::string("Unable to retrieve local hostname; specify it ") +
                    "in the --local-hostname parameter: " + e.what());
  }
  // Only the part before the first dot is kept: "node7.lan" becomes "node7". A name without a dot
  // is used whole.
  const std::vector<std::string> pieces = tokenize(hostname, ".", TokenizeMode::kKeepEmpty, 1);
  configuration.localHostname = pieces.size() == 2 ? pieces[0] : hostname;
}

void ConfigurationProvider::validate(Configuration& configuration) {
  if (configuration.requestedAction != RequestedAction::kRun) {
    return;
  }
  if (configuration.host.empty()) {
    throw Exception("host not set");
  }
  // The unsigned subtraction tests both ends at once: port 0 wraps to 4294967295 and is refused,
  // while 1 gives 0 and 65535 gives 65534, both accepted.
  if (static_cast<uint32_t>(configuration.port) - 1 > 65534) {
    throw Exception("invalid port value: " + std::to_string(configuration.port));
  }
  if (configuration.kerberos && configuration.masterNetbiosName.empty()) {
    throw Exception("Kerberos authentication requires the master server NetBIOS name");
  }
}

void ConfigurationProvider::readPassword(Configuration& configuration) {
  if (configuration.requestedAction != RequestedAction::kRun) {
    return;
  }
  const bool fromCommandLine = !configuration.password.empty();
  if (!configuration.passwordFile.empty()) {
    // Examined even when the password came from the command line: a file that others can read
    // is refused either way.
    PasswordFileCheck check = examinePasswordFile(configuration.passwordFile, !fromCommandLine);
    // A refusal does not throw: parse() still finishes, so the caller must look at
    // passwordFileRefusal() before using the record.
    passwordFileRefusal_ = check.refusal;
    if (fromCommandLine) {
      return;
    }
    configuration.password = std::move(check.content);
  } else if (fromCommandLine) {
    return;
  } else if (!configuration.kerberos) {
    // Echo goes off before the prompt appears, so that nothing typed in reply is shown. The end of
    // this block restores the terminal, also when an exception leaves it.
    EchoOff echoOff;
    // Somebody at a terminal is told what the client waits for; piped input is read as it is.
    if (echoOff.terminal()) {
      std::cerr << passwordPrompt(configuration) << std::flush;
    }
    std::getline(std::cin, configuration.password);
  }
  // Reached with a password from the file or standard input; with Kerberos and no file the text is
  // empty and stays so. A command-line password has returned above and keeps its characters as
  // given.
  stripLineEnds(configuration.password);
}

std::string ConfigurationProvider::usageText(bool showHidden) const {
  return programName_ + " - LYR native client program\n\n" + "usage: " + programName_ +
         " [options...] mountpoint\n\n" + helpText(showHidden);
}

std::string ConfigurationProvider::helpText(bool showHidden) const {
  std::ostringstream out;
  out << "where options are:\n\n";
  out << optionsHandler_.printHelp(showHidden);
  out << "\n\npossible severity values are:";
  for (int level = 0; level <= 4; ++level) {
    out << " " << logLevelName(level);
  }
  out << "\n\nTimeouts should be specified in <number><unit> form with 'h', 'min', 's', 'ms', "
         "and 'us' as the possible units, e.g. 100us, 3s, 2h.";
  out << "\n\nSizes and bandwidths should be specified in <number><unit> form with 'B', 'KiB', "
         "'MiB' and 'GiB' as the possible units, e.g., 1B, 100MiB, 3GiB.";
  return out.str();
}

}  // namespace lyr
