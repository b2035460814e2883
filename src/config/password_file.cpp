#include "config/password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/exception.h"

namespace lyr {

namespace {

std::string errnoText(int error) {
  char buffer[128] = {};
  // GNU strerror_r returns the text, which need not be in the buffer.
  return strerror_r(error, buffer, sizeof(buffer));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Why a file with this status may not hold the password; empty when it may.
std::string refusalFor(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) {
    return "Password file is not a regular file";
  }
  if ((status.st_mode & 0007) != 0) {
    return "Password file is world-accessible";
  }
  if (static_cast<unsigned long long>(status.st_size) > kMaxPasswordFileSize) {
    return "Password file is too large";
  }
  return "";
}

}  // namespace

PasswordFileCheck examinePasswordFile(const std::string& path, bool read) {
  PasswordFileCheck result;
  // O_NONBLOCK: opening a FIFO must not hang start-up; it is refused below.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat status {};
  if (file.get() < 0) {
    if (read) {
      throw Exception("error opening password file");
    }
    // Only examined, never read: a file that cannot be opened is judged by its path.
    if (::stat(path.c_str(), &status) != 0) {
      result.refusal = "Can't stat() password file: " + errnoText(errno);
      return result;
    }
    result.refusal = refusalFor(status);
    return result;
  }
  if (::fstat(file.get(), &status) != 0) {
    result.refusal = "Can't stat() password file: " + errnoText(errno);
    return result;
  }
  result.refusal = refusalFor(status);
  if (!result.refusal.empty() || !read) {
    return result;
  }
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Exception("error reading password file");
    }
    if (got == 0) {
      break;
    }
    result.content.append(buffer, static_cast<size_t>(got));
    if (result.content.size() > kMaxPasswordFileSize) {
      result.content.clear();
      result.refusal = "Password file is too large";
      return result;
    }
  }
  return result;
}

}  // namespace lyr
