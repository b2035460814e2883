/*
 * Appends finished lines to a log file through plain write calls, between a start and a stop. The
 * open descriptor is the real state; the atomic flag follows it so that idle callers can skip the
 * mutex. start and stop change both under mutex_.
 */
#include "data/replay_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/exception.h"
#include "core/logging.h"
#include "core/private_file.h"

namespace lyr {

namespace {

constexpr const char* kNotLogging = "not logging";

std::string openFailure(const std::string& path) {
  return "could not open " + path + " for writing the replay log";
}

// Opens the log file for appending, as a private file (core/private_file.h).
int openLogFile(const std::string& path) {
  try {
    return openPrivateFile(path, O_WRONLY | O_APPEND);
  } catch (const Exception& e) {
    throw Exception(openFailure(path), e);
  }
}

}  // namespace

ReplayLog::ReplayLog() : status_(kNotLogging) {}

ReplayLog::~ReplayLog() {
  closeFile();
}

void ReplayLog::start(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (isLogging()) {
    throw Exception("logging already in progress");
  }
  // Opening comes first: if it throws, the flag, status and descriptor still say idle.
  fd_ = openLogFile(path);
  recording_.store(true, std::memory_order_release);
  status_ = "logging to " + path;
  writeFailureLogged_ = false;
  // The flag is already set here, so what the hooks log is recorded; they may re-enter mutex_ on
  // this thread.
  for (const StartHook& hook : startHooks_) {
    hook();
  }
}

void ReplayLog::stop() {
  std::lock_guard lock(mutex_);
  if (!isLogging()) {
    throw Exception("logging not started");
  }
  closeFile();
  status_ = kNotLogging;
}

std::string ReplayLog::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void ReplayLog::writeLine(const std::string& line) noexcept {
  std::lock_guard lock(mutex_);
  // An entry begun while recording may finish after stop; its line is dropped.
  if (!isLogging()) return;
  std::string text = line + "\n";
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd_, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // The rest of this line is given up, but the next line tries again.
      if (!writeFailureLogged_) {
        writeFailureLogged_ = true;
        LYR_LOG_WARNING << "replay log: " << status_ << " failed, lines are lost: "
                        << (written < 0 ? std::strerror(errno) : "nothing written");
      }
      return;
    }
    // write may take only part: after 60 of 100 bytes the loop sends the remaining 40.
    data += written;
    left -= static_cast<size_t>(written);
  }
}

void ReplayLog::addStartHook(StartHook hook) {
  std::lock_guard lock(mutex_);
  startHooks_.push_back(std::move(hook));
}

void ReplayLog::closeFile() noexcept {
  if (fd_ >= 0) {
    recording_.store(false, std::memory_order_release);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace lyr
