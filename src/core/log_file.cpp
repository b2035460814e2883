#include "core/log_file.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "core/exception.h"
#include "core/version.h"

namespace lyr {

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
    std::snprintf(fraction, sizeof(fraction), ".%06d", static_cast<int>(now.tv_usec));
    text += fraction;
  }
  return text;
}

LogFile::LogFile(std::ostream& stream, int microseconds)
    : stream_(&stream), owned_(false), microseconds_(microseconds) {}

LogFile::LogFile(const std::string& path, std::ios_base::openmode mode, int microseconds)
    : stream_(nullptr), owned_(true), microseconds_(microseconds) {
  auto file = std::make_unique<std::ofstream>(path, mode);
  if (file->fail() || file->bad()) {
    throw Exception("could not open file '" + path + "' for logging");
  }
  *file << "----- NEW SESSION (" << describeBuild() << ") -----\n";
  file->flush();
  stream_ = file.release();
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
    stream_->flush();
  }
}

}  // namespace lyr
