// The file data of every chunk server of the test cluster, in memory: one map keyed by
// (server, chunk id, part) to the part's version and its 64 KiB blocks, each block allocated on
// its own when first written and freed on truncation or deletion. Blocks are immutable once
// stored (a partial write copies the block), so a reader keeps a block it took while writers go
// on. A limit on the number of blocks makes writes that need a new block past it fail (the
// chunk servers answer "No space left"). Thread-safe: one mutex guards the map; no method calls
// out while holding it. Throws std::invalid_argument for a write outside a block or a part the
// store does not hold.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "protocol/chunk_part.h"

namespace lyr::test {

inline constexpr uint32_t kChunkBlockSize = 65536;

// One stored 64 KiB block and the CRC-32C of its bytes. `new StoredBlock` takes a slot of a slab
// whose pages were faulted in at once (and reuses freed slots): receiving a block into fresh
// heap memory costs sixteen page faults, which made a server that stores gigabytes fault more
// than it copied.
struct StoredBlock {
  std::array<uint8_t, kChunkBlockSize> data;
  uint32_t crc = 0;

  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;
};

// Makes slots for `bytes` of blocks ready now, so that storing that much later costs no first
// access to a page (benchmarks: a server that faults pages in while a client's figure is
// measured caps the figure). Blocks on the ordinary heap (sanitizer builds) reserve nothing.
void reserveBlockMemory(uint64_t bytes);

struct ChunkPartKey {
  int server = 0;
  uint64_t chunkId = 0;
  ChunkPart part;

  auto operator<=>(const ChunkPartKey&) const = default;
  bool operator==(const ChunkPartKey&) const = default;
};

class ChunkStore {
 public:
  // A block of zeros with its CRC, shared by every read of a block that was never written.
  static std::shared_ptr<const StoredBlock> zeroBlock();

  // Creates the part with no data, or sets the version of an existing one.
  void setVersion(const ChunkPartKey& key, uint32_t version);
  // The version of a stored part; none when the store does not hold it.
  std::optional<uint32_t> version(const ChunkPartKey& key) const;
  bool hasPart(const ChunkPartKey& key) const { return version(key).has_value(); }

  // What a write came to; nothing is stored unless kStored.
  enum class WriteResult {
    kStored,
    kNoSpace,       // the write needs a new block and the store is at its limit
    kNoPart,        // a version was asked for and the store does not hold the part
    kStaleVersion,  // a version was asked for and the part is at another one
  };
  // Stores `bytes` at `offset` of block `blockNumber` of the part (created with version 0 if
  // missing and no version is asked for). offset + size must not pass the block. With
  // `version`, the write lands only while the part is at that version, checked as it is
  // stored: a chunk server's write of a version the master has since raised never lands.
  // Partial writes of one block never lose one another's bytes.
  WriteResult writeBlock(const ChunkPartKey& key, uint32_t blockNumber, uint32_t offset,
                         std::span<const uint8_t> bytes,
                         std::optional<uint32_t> version = std::nullopt);
  // Stores a whole block whose `crc` the caller has computed or checked; `length` bytes of it
  // are chunk data (for the part's stored length). Results as writeBlock.
  WriteResult putBlock(const ChunkPartKey& key, uint32_t blockNumber,
                       std::shared_ptr<const StoredBlock> block, uint32_t length,
                       std::optional<uint32_t> version = std::nullopt);
  // At most this many bytes of blocks (rounded down to whole blocks); 0: no limit.
  void setByteLimit(uint64_t bytes);
  // Block `blockNumber`, or nullptr when it was never written (the caller sends zeros).
  std::shared_ptr<const StoredBlock> block(const ChunkPartKey& key, uint32_t blockNumber) const;
  // Blocks first .. first + count - 1, zero blocks where nothing is stored, taken at once.
  std::vector<std::shared_ptr<const StoredBlock>> blocks(const ChunkPartKey& key, uint32_t first,
                                                         uint32_t count) const;
  // Bytes of the part up to the end of its last write (its stored length).
  uint32_t length(const ChunkPartKey& key) const;

  // Cuts the part to `length` bytes: later blocks are freed, the tail of the last one zeroed.
  void truncate(const ChunkPartKey& key, uint32_t length);
  void erase(const ChunkPartKey& key);
  // Every part of the chunk on every server.
  void eraseChunk(uint64_t chunkId);
  std::vector<ChunkPartKey> partsOf(uint64_t chunkId) const;
  // Sets the version of every stored part of the chunk.
  void setChunkVersion(uint64_t chunkId, uint32_t version);

  // Flips the bits of one stored byte and keeps the block's CRC, so a reader sees a CRC
  // mismatch. Throws std::invalid_argument when the block is not stored.
  void corruptBlock(const ChunkPartKey& key, uint32_t blockNumber, uint32_t byteOffset);

  // Blocks allocated in the whole store.
  uint64_t blockCount() const;
  // The limit in bytes (whole blocks; 0: none) and the bytes of the blocks stored, together.
  struct Usage {
    uint64_t limitBytes = 0;
    uint64_t storedBytes = 0;
  };
  Usage usage() const;
  // Bytes of the blocks stored for every part of the chunk on every server.
  uint64_t chunkBytes(uint64_t chunkId) const;

 private:
  struct Part {
    uint32_t version = 0;
    uint32_t length = 0;
    std::map<uint32_t, std::shared_ptr<const StoredBlock>> blocks;
  };

  Part& partFor(const ChunkPartKey& key);  // caller holds mutex_
  // Swaps `block` in as the part's block `blockNumber` (`block` then holds the one replaced,
  // to be freed after the lock) and raises the stored length to `end`. With `expected`, only
  // while the stored block is that one (nullptr: none): nullopt when it is not, for the caller
  // to build its block again. Caller holds mutex_.
  std::optional<WriteResult> install(const ChunkPartKey& key, uint32_t blockNumber,
                                     std::shared_ptr<const StoredBlock>& block, uint64_t end,
                                     std::optional<uint32_t> version,
                                     std::optional<const StoredBlock*> expected);
  const Part* findPart(const ChunkPartKey& key) const;  // caller holds mutex_

  mutable std::mutex mutex_;  // guards parts_ and blockCount_
  std::map<ChunkPartKey, Part> parts_;
  uint64_t blockCount_ = 0;
  uint64_t blockLimit_ = 0;  // 0: none
};

}  // namespace lyr::test
