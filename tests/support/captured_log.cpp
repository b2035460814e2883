/*
 * Installs a logger that writes entries into the CapturedLog which made it. An entry is built by
 * the code under test, gets its level in brackets, and goes through add() into the list that the
 * queries search. Writers and readers share one mutex, and each added line wakes threads blocked
 * in waitFor().
 */
#include "tests/support/captured_log.h"

#include <iostream>
#include <memory>

#include "core/abstract_level_aware_logger.h"
#include "core/level_aware_logger.h"
#include "core/log_level.h"
#include "core/logger_provider.h"

namespace lyr::test {

class CapturedLog::Logger : public AbstractLevelAwareLogger {
 public:
  explicit Logger(CapturedLog& log) : AbstractLevelAwareLogger(kLogDebug), log_(log) {}

  LogEntryBuilder getEntryBuilder(int level) override {
    if (level < threshold()) {
      return LogEntryBuilder(LogEntryBuilder::Writer{});
    }
    return LogEntryBuilder(
        [this, level](std::string text) { log_.add("[" + levelName(level) + "] " + text); });
  }
  std::string status() override { return "capturing"; }

 private:
  static std::string levelName(int level) {
    // Indexed by level, so the order must match the values 0 to 4; other levels print as "?".
    static const char* const kNames[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    return level >= 0 && level <= 4 ? kNames[level] : "?";
  }

  CapturedLog& log_;
};

CapturedLog::CapturedLog() { LoggerProvider::setLogger(std::make_unique<Logger>(*this)); }

CapturedLog::~CapturedLog() {
  // The installed logger refers to this object, so it is replaced here, before the mutex and the
  // lines are destroyed.
  LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(std::cerr, kLogInfo, 0));
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string CapturedLog::text() const {
  std::string all;
  // lines() returns a copy, so the mutex is free again while the text is put together.
  for (const auto& line : lines()) {
    all += line + "\n";
  }
  return all;
}

size_t CapturedLog::count(const std::string& fragment) const {
  std::lock_guard lock(mutex_);
  return countLocked(fragment);
}

bool CapturedLog::waitFor(const std::string& fragment, size_t count,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return countLocked(fragment) >= count; });
}

std::vector<std::string> CapturedLog::errors() const {
  std::vector<std::string> found;
  for (const auto& line : lines()) {
    if (line.rfind("[ERROR]", 0) == 0 || line.rfind("[CRITICAL]", 0) == 0) {
      found.push_back(line);
    }
  }
  return found;
}

void CapturedLog::add(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // Printed under the lock, so standard error shows the lines in the order they are kept.
    std::cerr << line << "\n";
    lines_.push_back(std::move(line));
  }
  changed_.notify_all();
}

size_t CapturedLog::countLocked(const std::string& fragment) const {
  size_t n = 0;
  for (const auto& line : lines_) {
    // A line counts once however often it holds the fragment.
    n += line.find(fragment) != std::string::npos ? 1 : 0;
  }
  return n;
}

}  // namespace lyr::test
