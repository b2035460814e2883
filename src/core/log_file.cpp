/*
 * Writes time-stamped lines to a borrowed stream or to one it owns. The opening paths end with
 * stream_ set, owned_ true and a banner written, while the borrowing constructor writes no banner
 * and leaves the stream to the caller. Every later line goes through writeLine, which serialises
 * on mutex_ and flushes.
 */
#include "core/log_file.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <fstream>

#include "core/exception.h"
#include "core/private_file.h"
#include "core/version.h"

namespace lyr {
namespace {

// An output stream that owns an open file descriptor and closes it when destroyed.
class DescriptorOutputStream : public std::ostream {
 public:
  // The base is constructed before buffer_, so it starts with a null buffer, which sets badbit;
  // rdbuf then attaches the real buffer and clears that state.
  explicit DescriptorOutputStream(int fd) : std::ostream(nullptr), buffer_(fd, std::ios_base::out) {
    rdbuf(&buffer_);
  }

 private:
  __gnu_cxx::stdio_filebuf<char> buffer_;
};

std::string openFailure(const std::string& path) {
  return "could not open file '" + path + "' for logging";
}

}  // namespace

std::string formatLogTimestamp(int microseconds) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char buffer[40];
  size_t length = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  std::string text(buffer, length);
  if (microseconds == 1) {
    char fraction[16];
    // Zero padding keeps the fraction a true decimal: 42 microseconds gives ".000042", not ".42".
    std::snprintf(fraction, sizeof(fraction), ".%06d", static_cast<int>(now.tv_usec));
    text += fraction;
  }
  return text;
}

LogFile::LogFile(std::ostream& stream, int microseconds)
    : stream_(&stream), owned_(false), microseconds_(microseconds) {}

LogFile::LogFile(const std::string& path, std::ios_base::openmode mode, int microseconds)
    : stream_(nullptr), owned_(true), microseconds_(microseconds) {
  // If the constructor throws, ~LogFile does not run, so the unique_ptr has to own the file until
  // the open has been checked.
  auto file = std::make_unique<std::ofstream>(path, mode);
  if (file->fail() || file->bad()) {
    throw Exception(openFailure(path));
  }
  stream_ = file.release();
  writeBanner();
}

LogFile::LogFile(std::unique_ptr<std::ostream> stream, int microseconds)
    : stream_(stream.release()), owned_(true), microseconds_(microseconds) {
  writeBanner();
}

std::unique_ptr<LogFile> LogFile::openPrivate(const std::string& path, int microseconds) {
  int fd = -1;
  try {
    fd = openPrivateFile(path, O_WRONLY | O_APPEND);
  } catch (const Exception& e) {
    throw Exception(openFailure(path), e);
  }
  std::unique_ptr<std::ostream> stream;
  // Nothing owns fd until the stream exists, so a failure to create it must close the descriptor
  // here.
  try {
    stream = std::make_unique<DescriptorOutputStream>(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return std::unique_ptr<LogFile>(new LogFile(std::move(stream), microseconds));
}

void LogFile::writeBanner() {
  *stream_ << "----- NEW SESSION (" << describeBuild() << ") -----\n";
  stream_->flush();
}

LogFile::~LogFile() {
  if (owned_) {
    delete stream_;
  }
}

void LogFile::writeLine(const std::string& text) {
  MutexLock lock(mutex_);
  if (stream_ != nullptr) {
    *stream_ << formatLogTimestamp(microseconds_) << ' ' << text << '\n';
    // Flushing each line gets it out of the stream's buffer even when the process aborts right
    // afterwards, as assertionFailed does.
    stream_->flush();
  }
}

}  // namespace lyr
