// One output stream of the log: standard error, a log file or a tee file. Each line gets the
// local time stamp and is flushed at once.
// Thread-safe: writeLine holds the holder's own mutex for one line. Opening a file that cannot
// be opened throws Exception "could not open file '<path>' for logging".
// openPrivate opens a file named by a user's command the safe way (core/private_file.h).
#pragma once

#include <ios>
#include <memory>
#include <ostream>
#include <string>

#include "core/thread_annotations.h"

namespace lyr {

// Local time "%Y-%m-%d %H:%M:%S", with ".%06d" microseconds when the flag is exactly 1.
std::string formatLogTimestamp(int microseconds);

class LogFile {
 public:
  // Wraps a stream the caller keeps alive; not owned.
  LogFile(std::ostream& stream, int microseconds);
  // Opens and owns a file stream and writes the new-session banner.
  LogFile(const std::string& path, std::ios_base::openmode mode, int microseconds);
  // Opens `path` for appending as a private file and writes the new-session banner; the same
  // failure text, with the reason as its cause.
  static std::unique_ptr<LogFile> openPrivate(const std::string& path, int microseconds);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes "<time stamp> <text>\n" and flushes.
  void writeLine(const std::string& text);

 private:
  LogFile(std::unique_ptr<std::ostream> stream, int microseconds);
  void writeBanner();

  std::ostream* stream_;
  Mutex mutex_;  // held while one line is written
  bool owned_;
  int microseconds_;
};

}  // namespace lyr
