// Log levels (plain ints, 0 DEBUG to 4 CRITICAL), their names and system-log priorities.
// Reentrant; nothing here throws or locks.
#pragma once

namespace lyr {

inline constexpr int kLogDebug = 0;
inline constexpr int kLogInfo = 1;
inline constexpr int kLogWarning = 2;
inline constexpr int kLogError = 3;
inline constexpr int kLogCritical = 4;

// "DEBUG" .. "CRITICAL"; "????" for any other value. The text lives as long as the program.
const char* logLevelName(int level);
// LOG_DEBUG .. LOG_CRIT; LOG_CRIT for any other value.
int logLevelSyslogPriority(int level);

}  // namespace lyr
