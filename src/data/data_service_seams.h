// DataServiceSeams: what a test may replace in the data service: the clock its deadlines, pauses
// and retries run on, the most inode records it keeps, how the reader of a new descriptor is
// built, and a fault before its write handle is made. The defaults are the client's own. A
// value, read once by the constructor.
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
  // Runs on the opening thread right before the write cache makes the write handle of a
  // descriptor just opened on `inode`; what it throws fails the open as the write cache's
  // refusal would.
  using WriteHandleHook = std::function<void(uint32_t inode)>;

  static constexpr size_t kMaxInodeRecords = 50'000;

  Clock* clock = &defaultClock();
  size_t maxInodeRecords = kMaxInodeRecords;
  // Empty: the client's own readers.
  ReaderFactory readerFactory;
  // Empty: nothing runs.
  WriteHandleHook beforeWriteHandle;
};

}  // namespace lyr
