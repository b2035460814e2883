// Texts of the operation-log trace lines: flag words and enumerated values by name.
// Pure functions; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace lyr {

using FlagNames = std::vector<std::pair<int, const char*>>;

// The names of the table's entries whose bits are all present (in table order, each taking its
// bits away), joined by "|"; bits no entry covers follow in hexadecimal ("0x...").
std::string flagsToString(int value, const FlagNames& table);
// The name of the first entry equal to `value`, else `value` in hexadecimal ("0x...").
std::string valueToString(int value, const FlagNames& table);
// The open flags: "RDONLY" for a read-only access mode, then the other flags but O_CREAT.
std::string openFlagsToString(int flags);

}  // namespace lyr
