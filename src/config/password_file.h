// examinePasswordFile: opens the password file once and checks the opened file itself (a
// regular file, no permission bit for others, at most kMaxPasswordFileSize bytes) before
// reading it through the same descriptor, so nothing can swap the file between the check and
// the read. Any thread; no shared state.
#pragma once

#include <cstddef>
#include <string>

namespace lyr {

constexpr size_t kMaxPasswordFileSize = 64 * 1024;

struct PasswordFileCheck {
  std::string refusal;  // empty when the file may be used; else the reason, for the log
  std::string content;  // the whole file, read only when asked for and not refused
};

// With `read` false the file is only examined. Throws Exception "error opening password file"
// when it cannot be opened for reading and "error reading password file" when a read fails;
// when the content is not needed, a file that cannot be opened is examined through its path.
PasswordFileCheck examinePasswordFile(const std::string& path, bool read);

}  // namespace lyr
