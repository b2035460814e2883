// CapturedLog: installs, for its lifetime, a process logger that keeps every line (and copies it
// to standard error) so that a test can wait for and look at what the code under it logged.
// Lines read "[LEVEL] text", without time stamps; every level is kept. The logger before it is not
// restored: a logger on standard error at INFO replaces it at the end. One at a time per process.
// Thread-safe: lines are appended and read under one mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace lyr::test {

class CapturedLog {
 public:
  CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog();

  std::vector<std::string> lines() const;
  // Every line, each followed by "\n".
  std::string text() const;
  // How many lines hold `fragment`.
  size_t count(const std::string& fragment) const;
  bool contains(const std::string& fragment) const { return count(fragment) > 0; }
  // Waits (in real time) until `count` lines hold the fragment; false when the time-out passes
  // first.
  bool waitFor(const std::string& fragment, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Lines of level ERROR or CRITICAL.
  std::vector<std::string> errors() const;

 private:
  class Logger;

  void add(std::string line);
  size_t countLocked(const std::string& fragment) const;

  mutable std::mutex mutex_;  // guards lines_
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace lyr::test
