/*
 * Parses a base-10 integer prefix with strtol and reports where it stopped.
 */
#include "core/leading_int.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace lyr {

std::optional<LeadingInt> readLeadingInt(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol leaves errno alone on success, so a stale ERANGE would reject valid text.
  errno = 0;
  long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    return std::nullopt;
  }
  return LeadingInt{static_cast<int>(value), static_cast<size_t>(end - begin)};
}

}  // namespace lyr
