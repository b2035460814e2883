/*
 * Collects timed events in memory and has a background thread write them to a file. Callers append
 * under mutex_; the recorder swaps the whole batch out and formats it with the mutex released, so
 * disk writes don't hold up callers. Starting first ends any earlier recording, and stopping
 * clears running_, wakes the recorder, joins it and only then closes the file.
 */
#include "core/execution_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "core/exception.h"
#include "core/private_file.h"
#include "core/stopwatch.h"

namespace lyr {
namespace {

// The file opened as core/private_file.h describes, truncated; null when it cannot be.
FILE* openPrivate(const std::string& path) {
  int fd;
  try {
    fd = openPrivateFile(path, O_WRONLY | O_TRUNC);
  } catch (const Exception&) {
    return nullptr;
  }
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

ExecutionLog& ExecutionLog::instance() {
  static ExecutionLog log;
  return log;
}

ExecutionLog::ExecutionLog(uint64_t capacity) : capacity_(capacity) {}

ExecutionLog::~ExecutionLog() {
  stopRecording();
}

bool ExecutionLog::isRunning() {
  MutexLock lock(mutex_);
  return running_;
}

void ExecutionLog::record(Entry entry) {
  MutexLock lock(mutex_);
  if (!running_ || entries_.size() >= capacity_) {
    return;
  }
  entries_.push_back(std::move(entry));
  // Tested for equality, so a filling batch wakes the recorder once, not on each later event.
  if (entries_.size() == capacity_ / 2) {
    condition_.notifyAll();
  }
}

void ExecutionLog::startRecording(const std::string& path) {
  start(path, false);
}

void ExecutionLog::startPrivateRecording(const std::string& path) {
  start(path, true);
}

void ExecutionLog::start(const std::string& path, bool privateFile) {
  MutexLock lifecycle(lifecycleMutex_);
  // The old recorder must be joined before recorder_ is assigned below: assigning to a joinable
  // std::thread terminates the process.
  stopRecordingLocked();
  {
    MutexLock lock(mutex_);
    FILE* file = privateFile ? openPrivate(path) : std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
      throw Exception("can't open " + path + " for the execution log");
    }
    file_ = file;
    entries_.reserve(capacity_);
    entries_.clear();
    startTime_ = steadyNowNs();
    running_ = true;
  }
  // If no thread can be created, the state is rolled back so that the log is idle again and the
  // file isn't leaked.
  try {
    recorder_ = std::thread([this] { recorderLoop(); });
  } catch (...) {
    MutexLock lock(mutex_);
    running_ = false;
    std::fclose(file_);
    file_ = nullptr;
    throw;
  }
}

void ExecutionLog::stopRecording() {
  MutexLock lifecycle(lifecycleMutex_);
  stopRecordingLocked();
}

void ExecutionLog::stopRecordingLocked() {
  {
    MutexLock lock(mutex_);
    if (!running_) {
      return;
    }
    running_ = false;
    condition_.notifyAll();
  }
  // Joined without mutex_, which the recorder needs to finish its pass; closing the file earlier
  // would pull it from under a write.
  if (recorder_.joinable()) {
    recorder_.join();
  }
  MutexLock lock(mutex_);
  std::fclose(file_);
  file_ = nullptr;
  entries_.clear();
}

void ExecutionLog::recorderLoop() {
  std::vector<Entry> taken;
  taken.reserve(capacity_);
  MutexLock lock(mutex_);
  while (running_) {
    if (entries_.size() < capacity_ / 2) {
      condition_.waitUntil(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    }
    // taken is empty here but keeps its reserved storage, so the two buffers alternate without
    // reallocating.
    taken.swap(entries_);
    FILE* file = file_;
    int64_t startTime = startTime_;
    // Released until the end of the iteration, then taken again before running_ is tested.
    ScopedUnlock unlocked(mutex_);
    writeEntries(file, startTime, taken);
    taken.clear();
    std::fflush(file);
  }
}

void ExecutionLog::writeEntries(FILE* file, int64_t startTime, const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    // Also keeps the differences below from going negative. With a start at 5,000,000 ns, an event
    // beginning at 5,250,000 ns is written as 250.
    if (entry.startNs < startTime) {
      continue;
    }
    std::fprintf(file, "%lu\t%s\t%lu\t%lu\t%s\n", static_cast<unsigned long>(entry.id),
                 entry.name, static_cast<unsigned long>((entry.startNs - startTime) / 1000),
                 static_cast<unsigned long>((entry.endNs - startTime) / 1000), entry.text.c_str());
  }
}

}  // namespace lyr
