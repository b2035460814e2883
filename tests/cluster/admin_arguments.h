// Parsing of the words of an admin command, shared by every command table of the test
// cluster. Each throws std::invalid_argument with the text the admin client shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lyr::test {

// A plain unsigned decimal no larger than `max`.
uint64_t parseAdminNumber(const std::string& text, uint64_t max);

// "on" or "off".
bool parseOnOff(const std::string& text);

// words[0] is the command; it takes from `min` to `max` arguments.
void requireArguments(const std::vector<std::string>& words, size_t min, size_t max);

}  // namespace lyr::test
