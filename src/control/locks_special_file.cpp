/*
 * Builds the lock table from the data service's entries, leaving out rows the current reader may
 * not see. That filter depends on the request this thread serves, so the text suits one view only.
 */
#include "control/locks_special_file.h"

#include <cstdio>
#include <ctime>

#include "core/text_table.h"

namespace lyr {

std::string formatLockTime(const LockTime& time) {
  const time_t seconds = static_cast<time_t>(time.seconds);
  tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  // The division truncates and %03u keeps leading zeros: 42999 microseconds print as ".042".
  std::snprintf(text + length, sizeof(text) - length, ".%03u", time.microseconds / 1000);
  return text;
}

std::string LocksSpecialFile::generateContent() {
  TextTable table;
  table << "Inode" << "PID" << "Mode" << "Range/Flock" << "Status" << "Requested time"
        << "Acquired time" << "Path";
  table.endRow();
  for (const LockSpecialFileEntry& entry : dataService_.lockSpecialFileEntries()) {
    if (!visibleToCaller(entry.uid)) continue;
    const bool acquired = entry.status == LockStatus::kAcquired;
    std::string range = "FLOCK";
    // Equal bounds mark a whole-file lock. A range of 100 to 200 prints "100:200", and one ending
    // at the largest 64-bit value prints "100:EOF".
    if (entry.start != entry.end) {
      range = std::to_string(entry.start) + ":" +
              (entry.end == ~uint64_t{0} ? std::string("EOF") : std::to_string(entry.end));
    }
    table << entry.inode << entry.pid << (entry.mode == FileLockMode::kShared ? "sh" : "excl")
          << range << (acquired ? "acquired" : "pending") << formatLockTime(entry.requestedTime)
          << (acquired ? formatLockTime(entry.acquiredTime) : std::string()) << entry.path;
    table.endRow();
  }
  return table.toString();
}

}  // namespace lyr
