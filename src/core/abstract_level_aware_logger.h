// Base of the process loggers: a threshold below which entries are inert (never formatted), and
// an optional tee file that receives a copy of every line.
// Thread-safe: the threshold is atomic and read without a lock; mutex_ is held while an entry is
// written and while the tee changes (inside it the output's and the tee's own mutexes are taken
// one after the other, never together). startTee throws Exception when the file cannot be
// opened, keeping the previous tee.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/log_entry_builder.h"
#include "core/log_file.h"
#include "core/thread_annotations.h"

namespace lyr {

class AbstractLevelAwareLogger {
 public:
  AbstractLevelAwareLogger(const AbstractLevelAwareLogger&) = delete;
  AbstractLevelAwareLogger& operator=(const AbstractLevelAwareLogger&) = delete;
  virtual ~AbstractLevelAwareLogger();

  // A builder that writes one line when destroyed, or an inert one below the threshold.
  virtual LogEntryBuilder getEntryBuilder(int level) = 0;
  // Where the main output goes ("logging to ...").
  virtual std::string status() = 0;

  void setThreshold(int level) { threshold_.store(level); }
  int threshold() const { return threshold_.load(); }

  // Copies every later line into the file at path (opened for appending, banner written).
  void startTee(const std::string& path, int microseconds);
  // Makes `tee` (opened by the caller, named `path`) the copy of every later line.
  void attachTee(std::unique_ptr<LogFile> tee, const std::string& path);
  void stopTee();
  // "not teeing" or "teeing to <path>".
  std::string teeStatus();

 protected:
  explicit AbstractLevelAwareLogger(int threshold);

  // Writes the line to the tee when there is one; the caller holds mutex_.
  void writeTeeLineLocked(const std::string& text) LYR_REQUIRES(mutex_);

  std::atomic<int> threshold_;
  Mutex mutex_;  // serialises whole entries
  std::unique_ptr<LogFile> tee_ LYR_GUARDED_BY(mutex_);
  std::string teeStatus_ LYR_GUARDED_BY(mutex_);
};

}  // namespace lyr
