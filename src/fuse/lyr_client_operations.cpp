// LyrClient's namespace, directory and open-file operations: forwards to the services.
#include <fcntl.h>

#include <cstdint>
#include <cstring>

#include "config/unix_configuration.h"
#include "core/exception.h"
#include "core/logging.h"
#include "fuse/lyr_client.h"
#include "fuse/stat_conversion.h"

namespace lyr {
namespace {

constexpr uint32_t kPermissionBits = 07777;
// In the flags of an open: the kernel opens a program to run it (FMODE_EXEC).
constexpr int kOpenForExecution = 0x20;
// The open mode of a descriptor that neither reads nor writes for its caller.
constexpr uint8_t kOpenModeNoAccess = 0x00;
// access mask: execute
constexpr uint8_t kMayExecute = 0x01;
constexpr auto kSugidClear = SugidClearMode::kDefault;

// setattr mask bits
constexpr uint8_t kSetMode = 0x02;
constexpr uint8_t kSetUid = 0x04;
constexpr uint8_t kSetGid = 0x08;
constexpr uint8_t kSetMtimeNow = 0x10;
constexpr uint8_t kSetMtime = 0x20;
constexpr uint8_t kSetAtime = 0x40;
constexpr uint8_t kSetAtimeNow = 0x80;

bool allowChangingPermissions() {
  return gConfiguration != nullptr && gConfiguration->allowChangingPermissions;
}

uint8_t timeMask(const struct timespec tv[2]) {
  uint8_t mask = 0;
  if (tv[0].tv_nsec == UTIME_NOW) {
    mask |= kSetAtime | kSetAtimeNow;
  } else if (tv[0].tv_nsec != UTIME_OMIT) {
    mask |= kSetAtime;
  }
  if (tv[1].tv_nsec == UTIME_NOW) {
    mask |= kSetMtime | kSetMtimeNow;
  } else if (tv[1].tv_nsec != UTIME_OMIT) {
    mask |= kSetMtime;
  }
  return mask;
}

// The protocol carries times as unsigned 32-bit seconds: a time it cannot carry is refused
// rather than stored wrapped.
void refuseTimesOutOfRange(const struct timespec tv[2]) {
  for (int i = 0; i < 2; ++i) {
    if (tv[i].tv_nsec == UTIME_NOW || tv[i].tv_nsec == UTIME_OMIT) continue;
    if (tv[i].tv_sec < 0 || tv[i].tv_sec > int64_t{UINT32_MAX}) {
      throw LyrError(LyrStatus::kInvalidArgument);
    }
  }
}

// The type letter of a node mknod may create; none for directories, links and unknown types.
std::optional<uint8_t> mknodType(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileAttributes::kTypeFile;
    case S_IFBLK:
      return FileAttributes::kTypeBlockDevice;
    case S_IFCHR:
      return FileAttributes::kTypeCharDevice;
    case S_IFIFO:
      return FileAttributes::kTypeFifo;
    case S_IFSOCK:
      return FileAttributes::kTypeSocket;
    default:
      return std::nullopt;
  }
}

}  // namespace

void LyrClient::mkdir(const std::string& path, uint16_t mode, uint16_t umask) {
  metadataService_.mkdir(path, mode & kPermissionBits, umask, /*copySetGid=*/true);
}

void LyrClient::mknod(const std::string& path, mode_t mode, uint16_t umask, dev_t rdev) {
  std::optional<uint8_t> type = mknodType(mode);
  if (!type) throw LyrError(LyrStatus::kInvalidArgument);
  metadataService_.mknod(path, mode & kPermissionBits, umask, *type, static_cast<uint32_t>(rdev));
}

void LyrClient::symlink(const std::string& target, const std::string& linkPath) {
  metadataService_.symlink(linkPath, target);
}

void LyrClient::link(const std::string& existing, const std::string& linkPath) {
  metadataService_.link(linkPath, existing);
}

void LyrClient::readlink(const std::string& path, char* buffer, size_t size) {
  std::string target = metadataService_.readlink(path);
  if (size == 0) return;
  std::strncpy(buffer, target.c_str(), size);
  buffer[size - 1] = '\0';
}

void LyrClient::unlink(const std::string& path) { metadataService_.unlink(path); }

void LyrClient::rmdir(const std::string& path) { metadataService_.rmdir(path); }

void LyrClient::rename(const std::string& from, const std::string& to) {
  metadataService_.rename(from, to);
}

void LyrClient::access(const std::string& path, int mask) {
  metadataService_.access(path, static_cast<uint8_t>(mask));
}

LyrStatus LyrClient::getattr(const std::string& path, struct stat* st) {
  const LookupOutcome outcome = metadataService_.findAttributes(path);
  if (outcome.refusal) return outcome.refusal->status();
  fillStat(outcome.result.attributes, st, statOptions_);
  st->st_ino = outcome.result.inode;
  return LyrStatus::kOk;
}

void LyrClient::chmod(const std::string& path, mode_t mode) {
  if (!allowChangingPermissions()) return;
  metadataService_.setattr(path, kSetMode, mode & kPermissionBits, 0, 0, 0, 0, kSugidClear);
}

void LyrClient::chown(const std::string& path, uid_t uid, gid_t gid) {
  if (!allowChangingPermissions()) return;
  uint8_t mask = 0;
  if (uid != static_cast<uid_t>(-1)) mask |= kSetUid;
  if (gid != static_cast<gid_t>(-1)) mask |= kSetGid;
  metadataService_.setattr(path, mask, 0, uid, gid, 0, 0, kSugidClear);
}

void LyrClient::utimens(const std::string& path, const struct timespec tv[2]) {
  refuseTimesOutOfRange(tv);
  metadataService_.setattr(path, timeMask(tv), 0, 0, 0, static_cast<uint32_t>(tv[0].tv_sec),
                           static_cast<uint32_t>(tv[1].tv_sec), kSugidClear);
}

void LyrClient::statfs(const std::string& path, struct statvfs* st) {
  fillStatvfs(metadataService_.getStatistics(path), st, statOptions_);
}

uint32_t LyrClient::opendir(const std::string& path) {
  return metadataService_.access(path, 4).inode;
}

void LyrClient::readdir(void* buffer, fuse_fill_dir_t filler, const std::string& path) {
  struct stat st;
  for (const auto& entry : metadataService_.readDir(path)) {
    fillStat(entry.attributes, &st, statOptions_);
    st.st_ino = entry.inode;
    filler(buffer, entry.name.c_str(), &st, 0);
  }
}

OpenResult LyrClient::open(const std::string& path, int flags) {
  if ((flags & kOpenForExecution) != 0) {
    // The kernel opens a program it is about to run and reads it itself: running it takes
    // execute permission, not read permission, so the master checks that and the open asks
    // for neither reading nor writing.
    metadataService_.access(path, kMayExecute);
    return openExisting(path, kOpenModeNoAccess);
  }
  return openExisting(path, openModeFromFlags(flags, /*create=*/false));
}

OpenResult LyrClient::openExisting(const std::string& path, uint8_t mode) {
  LookupResult lookup = metadataService_.getattr(path);
  SharingParameters sharing = sharingParameters(path, mode);
  try {
    return dataService_.open(lookup.inode, path, mode, sharing.accessMask, sharing.shareMode);
  } catch (const LyrError& e) {
    // Gone at the master since the look-up: the next look-up asks the master again.
    if (e.status() == LyrStatus::kNoSuchFileOrDirectory) metadataService_.invalidatePath(path);
    throw;
  }
}

uint64_t LyrClient::create(const std::string& path, mode_t mode, uint16_t umask, int flags) {
  // The kernel creates only regular files here; refuse anything else rather than guess.
  if (!S_ISREG(mode)) throw LyrError(LyrStatus::kInvalidArgument);
  NodeInfo node;
  try {
    node = metadataService_.mknod(path, mode & kPermissionBits, umask, FileAttributes::kTypeFile,
                                  0);
  } catch (const LyrError& e) {
    if (e.status() != LyrStatus::kFileExists) throw;
    metadataService_.invalidatePath(path);  // the absence this client had cached
    if ((flags & O_EXCL) != 0) throw;
    return openCreatedElsewhere(path, flags);
  }
  const uint8_t openMode = openModeFromFlags(flags, /*create=*/true);
  SharingParameters sharing = sharingParameters(path, openMode);
  return dataService_.open(node.inode, path, openMode, sharing.accessMask, sharing.shareMode)
      .descriptor;
}

uint64_t LyrClient::openCreatedElsewhere(const std::string& path, int flags) {
  const uint8_t type = metadataService_.getattr(path).attributes.type;
  if (type == FileAttributes::kTypeDirectory) throw LyrError(LyrStatus::kIsADirectory);
  // Anything else but a regular file (a symbolic link, a device, a FIFO) is the kernel's to
  // treat: it follows a link and opens a device itself. ESTALE makes it look the name up again
  // (the path's cached entries are gone) and retry the open.
  if (type != FileAttributes::kTypeFile) throw LyrError(LyrStatus::kStaleFileHandle);
  const OpenResult opened = openExisting(path, openModeFromFlags(flags, /*create=*/false));
  if ((flags & O_TRUNC) != 0) {
    try {
      ftruncate(path, opened.descriptor, 0);
    } catch (...) {
      try {
        release(opened.descriptor);
      } catch (...) {
        // the truncation's failure is the one reported
      }
      throw;
    }
  }
  return opened.descriptor;
}

void LyrClient::release(uint64_t descriptor) {
  // The descriptor is always released, also when closing it failed; the first failure is
  // reported.
  std::exception_ptr failure;
  try {
    dataService_.close(descriptor);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    dataService_.release(descriptor);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

uint64_t LyrClient::read(uint64_t descriptor, char* buffer, uint64_t size, uint64_t offset) {
  return dataService_.pread(descriptor, offset, size, reinterpret_cast<uint8_t*>(buffer));
}

int LyrClient::write(const std::string& path, uint64_t descriptor, const char* buffer,
                     uint64_t size, uint64_t offset) {
  dataService_.pwrite(descriptor, offset, size, reinterpret_cast<const uint8_t*>(buffer));
  metadataService_.invalidateFile(path, dataService_.inodeOf(descriptor));
  return static_cast<int>(size);
}

void LyrClient::ftruncate(const std::string& path, uint64_t descriptor, uint64_t length) {
  dataService_.ftruncate(descriptor, length);
  metadataService_.invalidateFile(path, dataService_.inodeOf(descriptor));
}

void LyrClient::truncate(const std::string& path, uint64_t length) {
  const OpenResult opened = openExisting(path, /*mode=*/0x02);
  try {
    dataService_.ftruncate(opened.descriptor, length);
  } catch (...) {
    // The temporary descriptor goes back also now; the truncation's failure is the one reported.
    try {
      release(opened.descriptor);
    } catch (...) {
    }
    throw;
  }
  metadataService_.invalidateFile(path, opened.inode);
  release(opened.descriptor);
}

void LyrClient::flush(const std::string& path, uint64_t descriptor) {
  const bool flushOnClose = gConfiguration != nullptr && gConfiguration->flushOnClose;
  const bool stillBuffered =
      dataService_.fdatasync(descriptor, flushOnClose ? SyncMode::kWait : SyncMode::kBackground);
  if (!stillBuffered) return;
  const char* const kIgnoring = "Ignoring the error; the mtime may not be updated correctly.";
  try {
    metadataService_.setattr(path, kSetMtimeNow, 0, 0, 0, 0, 0, kSugidClear);
  } catch (const LyrError& e) {
    LYR_LOG_WARNING << "Failed to freeze mtime when flushing file " << path << ": "
                    << statusMessage(e.status()) << ". " << kIgnoring;
  } catch (const std::exception& e) {
    LYR_LOG_WARNING << "Failed to freeze mtime when flushing file " << path << ": " << e.what()
                    << ". " << kIgnoring;
  } catch (...) {
    LYR_LOG_WARNING << "Failed to freeze mtime when flushing file " << path
                    << " because of an unknown error. " << kIgnoring;
  }
}

void LyrClient::fsync(uint64_t descriptor) { dataService_.fdatasync(descriptor, SyncMode::kWait); }

void LyrClient::exchange(const std::string& lhsPath, const std::string& rhsPath) {
  try {
    dataService_.exchangeData(lhsPath, rhsPath);
  } catch (const LyrError& e) {
    if (e.status() == LyrStatus::kNoSuchFileOrDirectory) {
      metadataService_.invalidatePath(lhsPath);
      metadataService_.invalidatePath(rhsPath);
    }
    throw;
  }
  metadataService_.invalidatePath(lhsPath);
  metadataService_.invalidatePath(rhsPath);
}

}  // namespace lyr
