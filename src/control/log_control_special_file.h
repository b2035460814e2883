// LogControlSpecialFile<T>: the control file of one of the client's logs ("/.-oplogctl" over the
// operation log, "/.-replayctl" over the replay log, "/.-execlogctl" over the execution log, and,
// as LevelAwareLogControlSpecialFile, "/.-logctl" over the process logger). Reading gives the
// log's status line; writing "start <file>" starts writing the log to that file, "stop" stops
// it; "/.-logctl" also takes "severity <level>".
// Every command is taken only from the superuser or the mount's owner (LyrError 4 otherwise):
// "start" makes the daemon (often root) open a file, and "stop" and "severity" could hide the
// lines an administrator records. "start" needs an absolute path; the file is opened without
// following a symbolic link, created with mode 0600 and closed across exec.
// Thread-safe: each command and status line takes the log's own lock. The log outlives the file.
// A failed "start" throws Exception "failed to write to <name> control file" with the cause.
#pragma once

#include <string>

#include "core/execution_log.h"
#include "core/logger_provider.h"
#include "core/special_file.h"
#include "data/replay_log.h"
#include "metadata/oplog.h"

namespace lyr {

template <typename T>
class LogControlSpecialFile : public RwSpecialFile {
 public:
  // `name` names the log in error texts ("oplog", "replay log", ...).
  LogControlSpecialFile(T& log, std::string name) : log_(log), name_(std::move(name)) {}

  bool handleCommand(const std::string& command) override;
  std::string generateContent() override;

 protected:
  // The first word of a command and the rest of its first line (one carriage return cut).
  struct Command {
    std::string word;
    std::string argument;
  };
  static Command parse(const std::string& text);

 private:
  void start(const std::string& path);
  void stop();

  T& log_;
  const std::string name_;
};

// "/.-logctl": the process logger's copy file, and its severity threshold.
class LevelAwareLogControlSpecialFile : public LogControlSpecialFile<LoggerProvider> {
 public:
  LevelAwareLogControlSpecialFile();

  bool handleCommand(const std::string& command) override;
};

// Defined for Oplog<char>, ReplayLog, ExecutionLog and LoggerProvider only.

}  // namespace lyr
