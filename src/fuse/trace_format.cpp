/*
 * Turns flag words and enumerated values into text; bits or values without a name fall back to
 * hexadecimal, so nothing is lost from the trace.
 */
#include "fuse/trace_format.h"

#include <cstdio>

namespace lyr {
namespace {

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

}  // namespace

std::string flagsToString(int value, const FlagNames& table) {
  std::string text;
  unsigned remaining = static_cast<unsigned>(value);
  for (const auto& [bits, name] : table) {
    if (remaining == 0) break;
    const unsigned mask = static_cast<unsigned>(bits);
    if (mask != 0 && (remaining & mask) == mask) {
      text += std::string(name) + "|";
      remaining &= ~mask;
    }
  }
  if (remaining == 0) {
    if (!text.empty()) text.pop_back();
    return text;
  }
  // The text still ends in "|" here, which joins the leftover bits: RDWR with an unnamed 0x4000
  // gives "RDWR|0x4000".
  return text + hex(remaining);
}

std::string valueToString(int value, const FlagNames& table) {
  for (const auto& [entry, name] : table) {
    if (entry == value) return name;
  }
  return hex(static_cast<unsigned>(value));
}

std::string openFlagsToString(int flags) {
  // SYNC must precede DSYNC, whose bit it contains; the other way round, 0x101000 would print as
  // "DSYNC|0x100000".
  static const FlagNames kOpenFlags = {{2, "RDWR"},        {1, "WRONLY"}, {0x200, "TRUNC"},
                                       {0x400, "APPEND"},  {0x101000, "SYNC"},
                                       {0x1000, "DSYNC"},  {0x800, "NONBLOCK"}};
  // Read-only is the value 0 and has no bit for the table to match, so it is named here.
  const std::string access = (flags & 3) == 0 ? "RDONLY" : "";
  const int rest = flags & ~0100;  // O_CREAT
  const std::string others = rest != 0 ? flagsToString(rest, kOpenFlags) : "";
  if (access.empty()) return others;
  if (others.empty()) return access;
  return access + "|" + others;
}

}  // namespace lyr
