// The process-wide execution ("events") log: a recording owns a file and a recorder thread that
// writes the recorded events to it as tab-separated lines ("<id>\t<name>\t<start us>\t<end us>\t
// <text>\n", the times in microseconds since the recording started), at least every 200 ms and at
// once when half the capacity is pending; events that began before the recording are left out.
// Thread-safe. Lock order: lifecycleMutex_ (held across a whole start or stop, so concurrent
// starts and stops run one after another) before mutex_ (guards running_, file_, startTime_ and
// entries_; the recorder holds it only to check, wait and swap, never while writing).
// startRecording throws Exception when the file cannot be opened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"

namespace lyr {

class ExecutionLog {
 public:
  struct Entry {
    uint64_t id = 0;
    const char* name = "";  // a constant, NUL-terminated: outlives the log
    std::string text;
    int64_t startNs = 0;  // steady-clock readings (core/clock.h steadyNowNs)
    int64_t endNs = 0;
  };

  static constexpr uint64_t kDefaultCapacity = 1'000'000;

  // The one process-wide log, built on first use and stopped at process exit.
  static ExecutionLog& instance();

  explicit ExecutionLog(uint64_t capacity = kDefaultCapacity);
  ~ExecutionLog();
  ExecutionLog(const ExecutionLog&) = delete;
  ExecutionLog& operator=(const ExecutionLog&) = delete;

  // Stops any recording, then records into path (created or truncated). On failure to open it
  // throws Exception "can't open <path> for the execution log" and the log stays idle.
  void startRecording(const std::string& path);
  // The same into a private file (core/private_file.h), for paths named by a user's command.
  void startPrivateRecording(const std::string& path);
  // Stops the current recording, if any: the recorder is joined and the file closed.
  void stopRecording();
  bool isRunning();
  // Queues an event for the current recording; without one, or with the capacity pending, the
  // event is dropped.
  void record(Entry entry) LYR_EXCLUDES(mutex_);

 private:
  void start(const std::string& path, bool privateFile);
  void stopRecordingLocked() LYR_REQUIRES(lifecycleMutex_) LYR_EXCLUDES(mutex_);
  void recorderLoop() LYR_EXCLUDES(mutex_);
  // The recording's lines for entries, outside the mutex.
  static void writeEntries(FILE* file, int64_t startTime, const std::vector<Entry>& entries);

  const uint64_t capacity_;
  Mutex lifecycleMutex_ LYR_ACQUIRED_BEFORE(mutex_);
  Mutex mutex_;
  CondVar condition_;  // with mutex_
  bool running_ LYR_GUARDED_BY(mutex_) = false;
  FILE* file_ LYR_GUARDED_BY(mutex_) = nullptr;
  int64_t startTime_ LYR_GUARDED_BY(mutex_) = 0;
  std::thread recorder_ LYR_GUARDED_BY(lifecycleMutex_);
  std::vector<Entry> entries_ LYR_GUARDED_BY(mutex_);
};

}  // namespace lyr
