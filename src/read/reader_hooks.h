// What the read path needs of libraries built after it, declared here and wired by the data
// service: building an object-store reader for a file linked to an object, and writing out a
// file's buffered writes before its data is read. Both are called on the chunk prefetch thread
// (and the factory also at open); they may throw, and callers treat that as a failed attempt.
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

}  // namespace lyr
