/*
 * Checks the words of a command before they are acted on, throwing at the first mismatch.
 */
#include "tests/cluster/admin_arguments.h"

#include <stdexcept>

namespace lyr::test {

uint64_t parseAdminNumber(const std::string& text, uint64_t max) {
  size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  // std::stoull stops at the first non-digit and wraps negative numbers, so "12x" (2 of 3
  // characters used) and "-1" are caught here; overflow arrives as used == 0.
  if (used == 0 || used != text.size() || text[0] == '-' || value > max) {
    throw std::invalid_argument("bad number: " + text);
  }
  return value;
}

bool parseOnOff(const std::string& text) {
  if (text == "on") return true;
  if (text == "off") return false;
  throw std::invalid_argument("expected on or off, got " + text);
}

void requireArguments(const std::vector<std::string>& words, size_t min, size_t max) {
  // The added 1 counts the command itself: 3 to 6 arguments mean 4 to 7 words.
  if (words.size() < min + 1 || words.size() > max + 1) {
    throw std::invalid_argument("wrong number of arguments for " + words[0]);
  }
}

}  // namespace lyr::test
