// What the read path needs of libraries built after it, declared here and wired by the data
// service: building an object-store reader for a file linked to an object, writing out a file's
// buffered writes before its data is read, and asking whether writes are still pending. They are
// called on the chunk prefetch thread (and the factory also at open); they may throw, and
// callers treat that as a failed attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "read/file_reader.h"

namespace lyr {

// Builds the reader of a file whose data lives in object storage, from (path, inode, open mode).
using ObjectStoreReaderFactory = std::function<std::shared_ptr<FileReader>(
    const std::string& path, uint32_t inode, uint8_t openMode)>;

// Writes out the inode's buffered data near [offset, offset + size), so that a read of that
// range sees it; returns at once when nothing is buffered there.
using FlushBeforeRead = std::function<void(uint32_t inode, uint64_t offset, uint64_t size)>;

// Whether writes of the inode are buffered or on their way to the chunk servers (or may be
// soon): data read from the servers now may be older than what this client wrote.
using WritesPending = std::function<bool(uint32_t inode)>;

}  // namespace lyr
