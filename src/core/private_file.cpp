/*
 * Opens or creates an owner-only file, reporting failures as exceptions.
 */
#include "core/private_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "core/exception.h"

namespace lyr {

int openPrivateFile(const std::string& path, int flags) {
  if (path.empty() || path.front() != '/') {
    throw Exception("the path must be absolute");
  }
  int fd;
  do {
    // The mode applies only on creation; an existing file keeps its permissions. Interrupted opens
    // are retried.
    fd = ::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw Exception(std::strerror(errno));
  }
  return fd;
}

}  // namespace lyr
