// DevZeroSpecialFile: the zero device at the root of the mount. Every read fills the caller's
// buffer with zeros at any offset, also past the length it reports (2^47 bytes); every write is
// taken whole and its data thrown away. It keeps no state: thread-safe, throws nothing. It serves
// as the baseline of read and write throughput through the mount.
#pragma once

#include <cstdint>

#include "core/special_file.h"

namespace lyr {

class DevZeroSpecialFile : public StatelessIoSpecialFile {
 public:
  static constexpr uint64_t kLength = uint64_t{1} << 47;  // 128 TiB

  FileAttributes getattr() override { return regularFile(0666, kLength); }
  uint64_t read(char* buffer, uint64_t offset, uint64_t size) override;
  uint64_t write(const char* buffer, uint64_t offset, uint64_t size) override;
};

}  // namespace lyr
