/*
 * Keeps the file copy and the tail buffer of a log in step: both are changed and written under one
 * mutex, so concurrent lines land in both in the same order.
 */
#include "metadata/oplog.h"

namespace lyr {

std::string Oplog<char>::status() const {
  MutexLock lock(mutex_);
  return status_;
}

void Oplog<char>::append(const std::string& line) {
  MutexLock lock(mutex_);
  if (file_) file_->writeLine(line);
  if (contents_) {
    const std::string text = formatLogTimestamp(1) + " " + line + "\n";
    contents_->append(text.data(), text.size());
  }
}

void Oplog<char>::startFile(const std::string& path) {
  // The file is opened before attachFile takes the lock, so a failure throws before anything has
  // changed.
  attachFile(std::make_unique<LogFile>(path, std::ios_base::app, 1), path);
}

void Oplog<char>::attachFile(std::unique_ptr<LogFile> file, const std::string& path) {
  MutexLock lock(mutex_);
  file_ = std::move(file);
  status_ = "logging to " + path;
  active_.store(true, std::memory_order_release);
}

void Oplog<char>::stopFile() {
  MutexLock lock(mutex_);
  file_.reset();
  status_ = "not logging";
}

void Oplog<char>::createContents() {
  MutexLock lock(mutex_);
  // Widened before doubling, so that a 32-bit size_t cannot overflow: 0x80000000 gives
  // 0x100000000, not 0.
  if (!contents_) contents_ = std::make_unique<TailBuffer>(2 * uint64_t{bufferSize_});
  active_.store(true, std::memory_order_release);
}

uint64_t Oplog<char>::contentsSize() const {
  MutexLock lock(mutex_);
  return contents_ ? contents_->total() : 0;
}

uint64_t Oplog<char>::readContents(uint64_t position, uint64_t count, char* destination) const {
  MutexLock lock(mutex_);
  return contents_ ? contents_->read(position, count, destination) : 0;
}

}  // namespace lyr
