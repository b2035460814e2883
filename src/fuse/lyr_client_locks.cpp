// LyrClient's lock operations: flock(2) and fcntl(2) requests turned into calls of the data
// service's lock front end.
#include <fcntl.h>
#include <sys/file.h>

#include <optional>

#include "config/unix_configuration.h"
#include "core/exception.h"
#include "fuse/lyr_client.h"

namespace lyr {
namespace {

// The end of a range that reaches the end of the file.
constexpr uint64_t kToTheEnd = ~uint64_t{0};

bool placeMandatoryRangeLocks() {
  auto* unix = dynamic_cast<const UnixConfiguration*>(gConfiguration.get());
  return unix != nullptr && unix->placeMandatoryRangeLocks;
}

FileLockMode rangeLockMode(short type) {
  return type == F_RDLCK ? FileLockMode::kShared : FileLockMode::kExclusive;
}

}  // namespace

void LyrClient::flock(uint64_t descriptor, int op) {
  const BlockingMode blocking =
      (op & LOCK_NB) != 0 ? BlockingMode::kNonBlocking : BlockingMode::kBlocking;
  switch (op & ~LOCK_NB) {
    case LOCK_UN:
      dataService_.unlockFile(descriptor);
      return;
    case LOCK_SH:
      dataService_.lockFile(descriptor, FileLockMode::kShared, blocking);
      return;
    case LOCK_EX:
      dataService_.lockFile(descriptor, FileLockMode::kExclusive, blocking);
      return;
    default:
      throw LyrError(LyrStatus::kInvalidArgument);
  }
}

void LyrClient::lock(uint64_t descriptor, uint64_t owner, int cmd, struct flock* lock) {
  const uint64_t start = static_cast<uint64_t>(lock->l_start);
  const uint64_t end = lock->l_len != 0 ? start + static_cast<uint64_t>(lock->l_len) : kToTheEnd;
  switch (cmd) {
    case F_SETLK:
    case F_SETLKW:
      if (lock->l_type == F_UNLCK) {
        dataService_.unlockFileRange(descriptor, owner, start, end);
        return;
      }
      try {
        dataService_.lockFileRange(
            descriptor, owner, rangeLockMode(lock->l_type),
            cmd == F_SETLK ? BlockingMode::kNonBlocking : BlockingMode::kBlocking,
            placeMandatoryRangeLocks(), start, end);
      } catch (const LyrError& e) {
        // fcntl reports a range held by another owner as EACCES, not EAGAIN.
        if (e.status() == LyrStatus::kWouldBlock) throw LyrError(LyrStatus::kPermissionDenied);
        throw;
      }
      return;
    case F_GETLK: {
      const std::optional<RangeLockConflict> conflict =
          dataService_.canLockFileRange(descriptor, owner, rangeLockMode(lock->l_type), start, end);
      if (!conflict) {
        lock->l_type = F_UNLCK;
        return;
      }
      const LockedRange& range = conflict->range;
      lock->l_type = (range.flags & 1) != 0 ? F_RDLCK : F_WRLCK;
      lock->l_whence = SEEK_SET;
      lock->l_start = static_cast<off_t>(range.start);
      lock->l_len = range.end == kToTheEnd ? 0 : static_cast<off_t>(range.end - range.start);
      // The holder's process when it is one of ours, as a local file system names it.
      lock->l_pid = static_cast<pid_t>(conflict->pid);
      return;
    }
    default:
      throw LyrError(LyrStatus::kInvalidArgument);
  }
}

}  // namespace lyr
