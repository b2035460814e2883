// ReplayLog: the recorder of the replay log, one text line per data or metadata operation.
// Idle until started on a file; while recording, every finished entry is appended to the file
// as one whole line and flushed at once, so lines appear in the order operations finish.
// Thread-safe: mutex_ (recursive) guards every field but recording_, which mirrors under it
// whether a file is open so that operations of an idle log take no lock; start hooks run under
// mutex_ and may record through this log. Lock order: mutex_ before the mutexes the hooks take (the data service's).
// Entries it hands out refer to this log and must not outlive it.
// The file is opened only from an absolute path, never through a symbolic link in its last
// component, append-only, created with mode 0600 and closed across exec.
// Throws Exception (status 22) for a start while recording, a file that cannot be opened and a
// stop while idle.
#pragma once

#include <functional>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "data/replay_log_entry.h"

namespace lyr {

class ReplayLog {
 public:
  using StartHook = std::function<void()>;

  ReplayLog();
  ~ReplayLog();
  ReplayLog(const ReplayLog&) = delete;
  ReplayLog& operator=(const ReplayLog&) = delete;

  // Starts recording to `path` (appending to what it holds), then runs every start hook in
  // registration order. A failing hook ends start with its error; recording stays on.
  void start(const std::string& path);
  // Stops recording and closes the file.
  void stop();
  // "not logging", or "logging to " + the file name.
  std::string status() const;
  // True while a file is open; the caller holds the mutex (or accepts a stale answer).
  bool isLogging() const { return fd_ >= 0; }
  // Appends the line and a newline when recording; otherwise nothing. Write errors are logged
  // once per recording and otherwise ignored.
  void writeLine(const std::string& line) noexcept;
  // Appends a hook run each time recording starts; hooks stay for the log's life.
  void addStartHook(StartHook hook);

  // Opens a record of `operation` with its arguments given as alternate names and values; an
  // inert entry when idle (nothing is formatted then).
  template <typename... Arguments>
  ReplayLogEntry logOperation(std::string_view operation, const Arguments&... arguments) {
    if (!recording_.load(std::memory_order_acquire)) return ReplayLogEntry();
    std::lock_guard lock(mutex_);
    if (!isLogging()) return ReplayLogEntry();
    ReplayLogEntry entry([this](std::string line) { writeLine(line); });
    entry.begin(operation, arguments...);
    return entry;
  }

 private:
  void closeFile() noexcept;

  // Recursive, since start hooks record through this log while start() holds it; the lock
  // analysis knows no re-entrant lock, so it does not see this one.
  mutable std::recursive_mutex mutex_;
  int fd_ = -1;  // the open log file while recording, else -1
  std::atomic<bool> recording_{false};  // fd_ >= 0; written under mutex_
  std::string status_;
  std::vector<StartHook> startHooks_;
  bool writeFailureLogged_ = false;
};

}  // namespace lyr
