// The attributes of a file-system node as the master sends them and FUSE receives them.
// A plain value: copy freely; not synchronised.
#pragma once

#include <cstdint>

namespace lyr {

struct FileAttributes {
  // Type letters of `type`.
  static constexpr uint8_t kTypeFile = 'f';
  static constexpr uint8_t kTypeDirectory = 'd';
  static constexpr uint8_t kTypeSymlink = 'l';
  static constexpr uint8_t kTypeBlockDevice = 'b';
  static constexpr uint8_t kTypeCharDevice = 'c';
  static constexpr uint8_t kTypeFifo = 'q';
  static constexpr uint8_t kTypeSocket = 's';
  // Bit of `flags` that marks an object-storage stub.
  static constexpr uint64_t kFlagObjectStorageStub = 2;

  uint8_t type = kTypeFile;
  uint16_t mode = 0;  // low 12 bits: rwx, set-user-id, set-group-id, sticky
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t atime = 0;  // seconds since the epoch
  uint32_t mtime = 0;
  uint32_t ctime = 0;
  uint32_t nlink = 0;
  uint64_t length = 0;  // bytes; for devices the upper 32 bits hold the device number
  uint64_t flags = 0;

  bool operator==(const FileAttributes&) const = default;
};

}  // namespace lyr
