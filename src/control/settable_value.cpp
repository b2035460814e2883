/*
 * Converts parameters between text and atomic fields for the two supported types, bool and
 * uint64_t. Each set parses the whole text first and stores last, so a refused text leaves the
 * field as it was.
 */
#include "control/settable_value.h"

#include <charconv>

#include "core/exception.h"

namespace lyr {

template <>
std::string SettableAtomicValue<bool>::toString() const {
  return field_.load() ? "true" : "false";
}

template <>
void SettableAtomicValue<bool>::set(const std::string& text) {
  // Matching is exact and case-sensitive: "True" or "on " is refused.
  if (text == "yes" || text == "on" || text == "true" || text == "enabled") {
    field_.store(true);
  } else if (text == "no" || text == "off" || text == "false" || text == "disabled") {
    field_.store(false);
  } else {
    throw ConfigurationException("invalid boolean value: '" + text + "'");
  }
}

template <>
std::string SettableAtomicValue<uint64_t>::toString() const {
  return std::to_string(field_.load());
}

template <>
void SettableAtomicValue<uint64_t>::set(const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes digits only: no sign, blank or base prefix; it refuses what overflows.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Checking the stop position refuses trailing characters: "12k" parses as 12 but stops at the k.
  if (text.empty() || error != std::errc() || stop != end) {
    throw ConfigurationException("invalid unsigned decimal value: '" + text + "'");
  }
  field_.store(value);
}

// The header defines neither method, so another T needs its own specialisations here.
template class SettableAtomicValue<bool>;
template class SettableAtomicValue<uint64_t>;

}  // namespace lyr
