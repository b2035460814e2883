// LogSpecialFile: "/.-log", through which anyone may put a line into the client's log. Each
// write is one INFO entry holding the written text; its control characters are escaped (a line
// feed as "\n", others as "\x" and two hex digits) so that no writer can forge log lines.
// Reading is refused (LyrError 39). Stateless: thread-safe.
#pragma once

#include <string>

#include "core/special_file.h"

namespace lyr {

class LogSpecialFile : public WritableSpecialFile {
 public:
  bool handleCommand(const std::string& command) override;
};

// `text` with every control character (below 0x20, and 0x7f) written as an escape.
std::string escapeControlCharacters(const std::string& text);

}  // namespace lyr
