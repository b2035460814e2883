/*
 * Compares what a chunk may still grow to with the space left under the store's limit, to grant or
 * refuse a new write lock, and puts the same limit and free space into the volume statistics. Both
 * paths start from one usage() snapshot.
 */
#include "tests/cluster/chunk_space.h"

#include <algorithm>

#include "tests/cluster/cluster_core.h"

namespace lyr::test {

namespace {

// Bytes a chunk of `layout` takes on its servers when every block of it is written.
uint64_t fullChunkBytes(const ChunkLayout& layout, uint64_t chunkSize) {
  uint64_t chunkBlocks = std::max<uint64_t>((chunkSize + kChunkBlockSize - 1) / kChunkBlockSize, 1);
  // Rounds up, as a part holds whole blocks: 16 blocks in stripes of 3 need 6 per part, so 5
  // servers take 30.
  uint64_t partBlocks = (chunkBlocks + layout.stripeWidth() - 1) / layout.stripeWidth();
  return partBlocks * kChunkBlockSize * layout.serverCount();
}

uint64_t freeBytes(const ChunkStore::Usage& usage) {
  // Stored bytes can exceed a limit lowered later; the unsigned difference would then wrap to a
  // huge value.
  return usage.storedBytes >= usage.limitBytes ? 0 : usage.limitBytes - usage.storedBytes;
}

}  // namespace

LyrStatus checkSpaceForWriteLock(ClusterCore& core, uint32_t inode, uint32_t chunkIndex,
                                 uint32_t lockId) {
  ChunkStore& store = core.chunkServers.store();
  const ChunkStore::Usage usage = store.usage();
  if (usage.limitBytes == 0 || lockId != 0) return LyrStatus::kOk;
  const ChunkModel& chunks = core.chunkModel;
  std::optional<ChunkRecord> existing = chunks.chunk(inode, chunkIndex);
  if (existing && existing->lockId != 0) return LyrStatus::kOk;  // held: the model answers
  const uint64_t full =
      fullChunkBytes(existing ? existing->layout : chunks.layoutOf(inode), chunks.chunkSize());
  // Counts blocks over all parts and servers, the same measure as `full`.
  const uint64_t stored = existing ? store.chunkBytes(existing->chunkId) : 0;
  const uint64_t needed = stored >= full ? 0 : full - stored;
  return needed > freeBytes(usage) ? LyrStatus::kNoSpace : LyrStatus::kOk;
}

VolumeStatistics withStoreSpace(ClusterCore& core, VolumeStatistics stats) {
  const ChunkStore::Usage usage = core.chunkServers.store().usage();
  if (usage.limitBytes == 0) return stats;
  stats.totalSpace = usage.limitBytes;
  stats.availableSpace = freeBytes(usage);
  return stats;
}

}  // namespace lyr::test
