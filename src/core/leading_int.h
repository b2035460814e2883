// Reads the leading decimal int of a configuration text the way std::stoi does (white space
// skipped, optional sign, must fit an int), for the unit parsers. Reentrant, never throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lyr {

struct LeadingInt {
  int value;
  size_t end;  // index of the first character after the number
};

// Empty when the text holds no digits at its start or the number does not fit an int.
std::optional<LeadingInt> readLeadingInt(const std::string& text);

}  // namespace lyr
