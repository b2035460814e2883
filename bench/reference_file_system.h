// The frame of the benchmarks' reference file systems: a FUSE file system, served by the calling
// process until it is unmounted, with two files of one size: "/zero", which reads as zeros, and
// "/file", whose bytes a function of the caller supplies. A read is cut at the end of the files
// before it reaches that function. With write callbacks the files are writable: writes to
// "/file" and its fsync go to the caller's functions, writes to "/zero" are dropped; without
// them both files are read-only. One such file system per process; FUSE threads call the
// functions concurrently.
#pragma once

#include <fuse.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lyr::bench {

// Fills `buffer` with the `size` bytes of "/file" at `offset` (within the file); 0, or a negative
// errno.
using ReadFileBytes = int (*)(char* buffer, uint64_t size, uint64_t offset);
// Takes the `size` bytes written to "/file" at `offset`; 0, or a negative errno.
using WriteFileBytes = int (*)(const char* buffer, uint64_t size, uint64_t offset);
// Makes what "/file" took so far durable; 0, or a negative errno.
using SyncFile = int (*)();

struct WriteCallbacks {
  WriteFileBytes write = nullptr;
  SyncFile sync = nullptr;
};

namespace reference_fs {

inline uint64_t fileSize = 0;
inline ReadFileBytes readFileBytes = nullptr;
inline WriteCallbacks writeCallbacks;

inline int getattr(const char* path, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, "/file") == 0 || std::strcmp(path, "/zero") == 0) {
    st->st_mode = S_IFREG | (writeCallbacks.write != nullptr ? 0644 : 0444);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(fileSize);
    return 0;
  }
  return -ENOENT;
}

inline int open(const char*, struct fuse_file_info*) {
  return 0;
}

inline int read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info*) {
  const uint64_t at = static_cast<uint64_t>(offset);
  if (at >= fileSize) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, fileSize - at));
  if (std::strcmp(path, "/zero") == 0) {
    std::memset(buffer, 0, size);
    return static_cast<int>(size);
  }
  if (readFileBytes == nullptr) return -EIO;
  const int result = readFileBytes(buffer, size, at);
  return result < 0 ? result : static_cast<int>(size);
}

inline int write(const char* path, const char* buffer, size_t size, off_t offset,
                 struct fuse_file_info*) {
  if (std::strcmp(path, "/zero") == 0) return static_cast<int>(size);
  const int result = writeCallbacks.write(buffer, size, static_cast<uint64_t>(offset));
  return result < 0 ? result : static_cast<int>(size);
}

inline int fsync(const char* path, int, struct fuse_file_info*) {
  return std::strcmp(path, "/zero") == 0 ? 0 : writeCallbacks.sync();
}

// No attribute is set on either file. Answering at all, as a file system with extended
// attributes does, keeps the kernel asking for "security.capability" before each write to a
// regular file; a file system without them answers ENOSYS once and is never asked again.
inline int getxattr(const char*, const char*, char*, size_t) { return -ENODATA; }
inline int listxattr(const char*, char*, size_t) { return 0; }

}  // namespace reference_fs

// Serves the file system on `mountpoint` in the foreground until it is unmounted, its FUSE
// subtype `name`; the exit status for main. `readFile` may be null when the benchmark only
// writes (reads of "/file" then fail with EIO); `writeFile` needs both of its functions.
inline int serveReferenceFileSystem(const char* mountpoint, const std::string& name, uint64_t size,
                                    ReadFileBytes readFile, WriteCallbacks writeFile = {}) {
  reference_fs::fileSize = size;
  reference_fs::readFileBytes = readFile;
  reference_fs::writeCallbacks = writeFile;
  struct fuse_operations operations;
  std::memset(&operations, 0, sizeof operations);
  operations.getattr = reference_fs::getattr;
  operations.open = reference_fs::open;
  operations.read = reference_fs::read;
  operations.getxattr = reference_fs::getxattr;
  operations.listxattr = reference_fs::listxattr;
  if (writeFile.write != nullptr) {
    operations.write = reference_fs::write;
    operations.fsync = reference_fs::fsync;
  }
  const std::string options = "use_ino,big_writes,subtype=" + name + ",fsname=" + name;
  std::vector<const char*> argv = {name.c_str(), mountpoint, "-f", "-o", options.c_str(), nullptr};
  return fuse_main(static_cast<int>(argv.size()) - 1, const_cast<char**>(argv.data()), &operations,
                   nullptr);
}

}  // namespace lyr::bench
