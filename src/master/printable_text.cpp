/*
 * Rewrites text byte by byte into a printable form and builds error texts on top of it.
 */
#include "master/printable_text.h"

#include <cstdio>

namespace lyr {

std::string escapeControlCharacters(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // unsigned, UTF-8 text stays intact.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      result += escaped;
    } else if (c == '\\') {
      result += "\\\\";
    } else {
      result += c;
    }
  }
  return result;
}

std::string lyrErrorText(const LyrError& error) {
  if (error.details().empty()) {
    return statusMessage(error.status());
  }
  return escapeControlCharacters(error.details()) + " (" + statusMessage(error.status()) + ")";
}

}  // namespace lyr
