// CapturedLog: installs, for its lifetime, a process logger that keeps every line (and copies it
// to standard error) so that tests can wait for and look at what the client logged. The logger
// of the slot before it is not restored: a logger on standard error replaces it at the end.
// Thread-safe: lines are appended and read under one mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/abstract_level_aware_logger.h"
#include "core/level_aware_logger.h"
#include "core/log_level.h"
#include "core/logger_provider.h"

namespace lyr::test {

class CapturedLog {
 public:
  CapturedLog() { LoggerProvider::setLogger(std::make_unique<Logger>(*this)); }
  ~CapturedLog() {
    LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(std::cerr, kLogInfo, 0));
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& fragment) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& line : lines_) {
      n += line.find(fragment) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  bool contains(const std::string& fragment) const { return count(fragment) > 0; }
  // Waits until `count` lines hold the fragment; false when the time-out passes first.
  bool waitFor(const std::string& fragment, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const auto& line : lines_) {
        n += line.find(fragment) != std::string::npos ? 1 : 0;
      }
      return n >= count;
    });
  }
  // Lines of level ERROR or CRITICAL.
  std::vector<std::string> errors() const {
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      if (line.rfind("[ERROR]", 0) == 0 || line.rfind("[CRITICAL]", 0) == 0) {
        found.push_back(line);
      }
    }
    return found;
  }

 private:
  class Logger : public AbstractLevelAwareLogger {
   public:
    explicit Logger(CapturedLog& log) : AbstractLevelAwareLogger(kLogDebug), log_(log) {}
    LogEntryBuilder getEntryBuilder(int level) override {
      if (level < threshold()) {
        return LogEntryBuilder(LogEntryBuilder::Writer{});
      }
      return LogEntryBuilder([this, level](std::string text) {
        log_.add("[" + levelName(level) + "] " + text);
      });
    }
    std::string status() override { return "capturing"; }

   private:
    static std::string levelName(int level) {
      static const char* const kNames[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
      return level >= 0 && level <= 4 ? kNames[level] : "?";
    }
    CapturedLog& log_;
  };

  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      std::cerr << line << "\n";
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace lyr::test
