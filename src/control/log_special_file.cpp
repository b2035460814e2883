/*
 * Writes each text it is handed to the log as one INFO entry, after replacing the control
 * characters with printable escapes.
 */
#include "control/log_special_file.h"

#include <cstdio>

#include "core/logging.h"

namespace lyr {

std::string escapeControlCharacters(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // A plain char may be signed; UTF-8 bytes from 0x80 up would then be negative, compare below
    // 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      // Backslash, x, two digits and the terminating null: byte 0x1b gives "\x1b".
      char code[5];
      std::snprintf(code, sizeof(code), "\\x%02x", byte);
      escaped += code;
    }
  }
  return escaped;
}

bool LogSpecialFile::handleCommand(const std::string& command) {
  LYR_LOG_INFO << escapeControlCharacters(command);
  return true;
}

}  // namespace lyr
