// Logging and fatal assertions for every library:
//   LYR_LOG_WARNING << "chunk " << id << " lost";   (one line, written at the end of the statement)
//   LYR_ASSERT(offset <= size);   (on failure: CRITICAL "<file>:<line> assertion failed: <expr>",
//                                  then abort; never disabled)
// Any thread may log. Entries below the threshold cost one virtual call and are never formatted.
#pragma once

#include "core/log_level.h"
#include "core/logger_provider.h"

namespace lyr {

// Logs the failed check at CRITICAL and aborts the process.
[[noreturn]] void assertionFailed(const char* file, int line, const char* expression) noexcept;

}  // namespace lyr

#define LYR_LOG(level) ::lyr::LoggerProvider::getLogger().getEntryBuilder(level)
#define LYR_LOG_DEBUG LYR_LOG(::lyr::kLogDebug)
#define LYR_LOG_INFO LYR_LOG(::lyr::kLogInfo)
#define LYR_LOG_WARNING LYR_LOG(::lyr::kLogWarning)
#define LYR_LOG_ERROR LYR_LOG(::lyr::kLogError)
#define LYR_LOG_CRITICAL LYR_LOG(::lyr::kLogCritical)

#define LYR_ASSERT(expression)                                 \
  do {                                                         \
    if (!(expression)) {                                       \
      ::lyr::assertionFailed(__FILE__, __LINE__, #expression); \
    }                                                          \
  } while (false)
