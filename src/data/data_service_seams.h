// DataServiceSeams: what a test may replace in the data service: the clock its deadlines, pauses
// and retries run on, the most inode records it keeps, and how the reader of a new descriptor is
// built. The defaults are the client's own. A value, read once by the constructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"

namespace lyr {

class FileReader;

struct DataServiceSeams {
  // Builds the reader of a descriptor just opened on (path, inode, open mode); `objectStorage`
  // tells that the file's data lives in an object store.
  using ReaderFactory = std::function<std::shared_ptr<FileReader>(
      const std::string& path, uint32_t inode, uint8_t mode, bool objectStorage)>;

  static constexpr size_t kMaxInodeRecords = 50'000;

  Clock* clock = &defaultClock();
  size_t maxInodeRecords = kMaxInodeRecords;
  // Empty: the client's own readers.
  ReaderFactory readerFactory;
};

}  // namespace lyr
