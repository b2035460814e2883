/*
 * Gives four kinds of log the same "start <path>" and "stop" commands. The shared handleCommand
 * parses the text, checks the caller and calls the start or stop specialised for its log type,
 * while generateContent reports that log's state. LevelAwareLogControlSpecialFile tries the shared
 * commands first and then adds "severity", which sets the logger's threshold.
 */
#include "control/log_control_special_file.h"

#include <cctype>
#include <sstream>

#include "config/configuration.h"
#include "control/control_access.h"
#include "core/exception.h"
#include "core/log_file.h"
#include "core/log_level.h"

namespace lyr {

// The operations each kind of log offers to its control file.

template <>
void LogControlSpecialFile<Oplog<char>>::start(const std::string& path) {
  log_.attachFile(LogFile::openPrivate(path, 1), path);
}
template <>
void LogControlSpecialFile<Oplog<char>>::stop() {
  log_.stopFile();
}
template <>
std::string LogControlSpecialFile<Oplog<char>>::generateContent() {
  return log_.status() + "\n";
}

template <>
void LogControlSpecialFile<ReplayLog>::start(const std::string& path) {
  log_.start(path);
}
template <>
void LogControlSpecialFile<ReplayLog>::stop() {
  log_.stop();
}
template <>
std::string LogControlSpecialFile<ReplayLog>::generateContent() {
  return log_.status() + "\n";
}

template <>
void LogControlSpecialFile<ExecutionLog>::start(const std::string& path) {
  log_.startPrivateRecording(path);
}
template <>
void LogControlSpecialFile<ExecutionLog>::stop() {
  log_.stopRecording();
}
template <>
std::string LogControlSpecialFile<ExecutionLog>::generateContent() {
  return log_.isRunning() ? "log recording in progress\n" : "log recording stopped\n";
}

template <>
void LogControlSpecialFile<LoggerProvider>::start(const std::string& path) {
  // The configuration pointer may be null; 0 is passed then.
  const int microseconds = gConfiguration != nullptr && gConfiguration->logMicroseconds ? 1 : 0;
  LoggerProvider::getLogger().attachTee(LogFile::openPrivate(path, microseconds), path);
}
template <>
void LogControlSpecialFile<LoggerProvider>::stop() {
  LoggerProvider::getLogger().stopTee();
}
template <>
std::string LogControlSpecialFile<LoggerProvider>::generateContent() {
  AbstractLevelAwareLogger& logger = LoggerProvider::getLogger();
  return logger.status() + "; " + logger.teeStatus() + "\n";
}

template <typename T>
typename LogControlSpecialFile<T>::Command LogControlSpecialFile<T>::parse(
    const std::string& text) {
  Command command;
  std::istringstream stream(text);
  stream >> command.word >> std::ws;
  std::getline(stream, command.argument);
  // "start /tmp/a b\r\n" yields the word "start" and the argument "/tmp/a b"; a lone word leaves
  // the argument empty.
  if (!command.argument.empty() && command.argument.back() == '\r') command.argument.pop_back();
  return command;
}

template <typename T>
bool LogControlSpecialFile<T>::handleCommand(const std::string& text) {
  const Command command = parse(text);
  // Returning false before the access check lets a derived class try the text as its own command,
  // and keeps an unknown word from being reported as a permission error.
  if (command.word != "start" && command.word != "stop") return false;
  requireRootOrMountOwner();
  if (command.word == "stop") {
    stop();
    return true;
  }
  try {
    // The empty test has to come first, since front() on an empty string is undefined.
    if (command.argument.empty()) throw Exception("no filename given");
    if (command.argument.front() != '/') throw Exception("the path must be absolute");
    start(command.argument);
  } catch (...) {
    // Catching everything and passing on the current exception keeps the cause, whatever its type.
    throw Exception("failed to write to " + name_ + " control file", std::current_exception());
  }
  return true;
}

// parse and handleCommand are defined only here, so other code links to these instances. A new log
// type needs its start, stop and generateContent specialised above this point, and a line here.
template class LogControlSpecialFile<Oplog<char>>;
template class LogControlSpecialFile<ReplayLog>;
template class LogControlSpecialFile<ExecutionLog>;
template class LogControlSpecialFile<LoggerProvider>;

namespace {

LoggerProvider& loggerProvider() {
  // The base constructor wants an object although the specialisations use the static getLogger;
  // this one is made on first use and lasts until the program exits.
  static LoggerProvider provider;
  return provider;
}

}  // namespace

LevelAwareLogControlSpecialFile::LevelAwareLogControlSpecialFile()
    : LogControlSpecialFile<LoggerProvider>(loggerProvider(), "log") {}

bool LevelAwareLogControlSpecialFile::handleCommand(const std::string& text) {
  if (LogControlSpecialFile<LoggerProvider>::handleCommand(text)) return true;
  Command command = parse(text);
  if (command.word != "severity") return false;
  requireRootOrMountOwner();
  if (command.argument.empty()) throw Exception("no severity given");
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : command.argument) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int level = kLogDebug; level <= kLogCritical; ++level) {
    if (command.argument == logLevelName(level)) {
      LoggerProvider::getLogger().setThreshold(level);
      return true;
    }
  }
  // Reached when no level name matches; the threshold is then unchanged.
  throw Exception("invalid severity level given");
}

}  // namespace lyr
