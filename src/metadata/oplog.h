// Oplog<char>: an in-memory log of text lines with an optional copy in a file: the client's
// operation log and the metadata change log. A line goes to the file when one is attached and to
// the tail buffer once the first reader of the log's control file made it (twice the buffer
// size); a log with neither is inactive and drops lines. Each copy carries a time stamp, a
// space, the line and a line feed.
// Thread-safe: one mutex guards the file writer, the tail buffer and the status; the file's own
// mutex is taken inside it. isActive() takes no lock: every request asks it. Never throws beyond
// allocation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/log_file.h"
#include "core/tail_buffer.h"
#include "core/thread_annotations.h"

namespace lyr {

template <typename Char>
class Oplog;

template <>
class Oplog<char> {
 public:
  explicit Oplog(size_t bufferSize) : bufferSize_(bufferSize) {}
  Oplog(const Oplog&) = delete;
  Oplog& operator=(const Oplog&) = delete;

  size_t bufferSize() const { return bufferSize_; }
  // Whether appended lines go anywhere: a file writer or a tail buffer exists.
  bool isActive() const { return active_.load(std::memory_order_acquire); }
  // "not logging", or "logging to " + path while a file is attached.
  std::string status() const;

  void append(const std::string& line);

  // Copies every later line to `path` too (opened for appending, microsecond time stamps),
  // instead of a file attached before. A file that cannot be opened throws Exception and leaves
  // the log as it was.
  void startFile(const std::string& path);
  // Copies every later line to `file` (opened by the caller, named `path`) instead.
  void attachFile(std::unique_ptr<LogFile> file, const std::string& path);
  // Closes the file copy, if any; the tail buffer stays.
  void stopFile();

  // Makes the tail buffer (twice the buffer size) unless it exists; the control file's first
  // open does this.
  void createContents();
  // Bytes appended to the tail buffer since it was made; 0 without one.
  uint64_t contentsSize() const;
  // Copies up to `count` bytes of the tail from absolute `position`; returns the number copied.
  uint64_t readContents(uint64_t position, uint64_t count, char* destination) const;

 private:
  const size_t bufferSize_;
  mutable Mutex mutex_;
  std::unique_ptr<LogFile> file_ LYR_GUARDED_BY(mutex_);
  std::unique_ptr<TailBuffer> contents_ LYR_GUARDED_BY(mutex_);
  std::string status_ LYR_GUARDED_BY(mutex_) = "not logging";
  // Set, under the mutex, once a file writer or the tail buffer exists; neither ever goes.
  std::atomic<bool> active_{false};
};

}  // namespace lyr
