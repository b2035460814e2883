/*
 * Reports a failed assertion under the file's base name, then aborts.
 */
#include "core/logging.h"

#include <cstdlib>
#include <cstring>

namespace lyr {

void assertionFailed(const char* file, int line, const char* expression) noexcept {
  const char* slash = std::strrchr(file, '/');
  const char* baseName = slash != nullptr ? slash + 1 : file;
  {
    // The inner block destroys the builder, and thereby writes the entry, before abort, which runs
    // no destructors for locals.
    LogEntryBuilder entry = LYR_LOG_CRITICAL;
    entry << baseName << ":" << line << " assertion failed: " << expression;
  }
  std::abort();
}

}  // namespace lyr
