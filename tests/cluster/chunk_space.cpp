#include "tests/cluster/chunk_space.h"

#include "tests/cluster/cluster_core.h"

namespace lyr::test {

namespace {

std::mutex gWriteLockSpaceMutex;

// Bytes a chunk of `layout` takes on its servers when every block of it is written.
uint64_t fullChunkBytes(const ChunkLayout& layout, uint64_t chunkSize) {
  uint64_t chunkBlocks = std::max<uint64_t>((chunkSize + kChunkBlockSize - 1) / kChunkBlockSize, 1);
  uint64_t partBlocks = (chunkBlocks + layout.stripeWidth() - 1) / layout.stripeWidth();
  return partBlocks * kChunkBlockSize * layout.serverCount();
}

// Room the chunk may still take: its full size less what it already stores.
uint64_t roomToGrow(const ChunkStore& store, const ChunkRecord& chunk, uint64_t chunkSize) {
  uint64_t full = fullChunkBytes(chunk.layout, chunkSize);
  uint64_t stored = store.chunkBytes(chunk.chunkId);
  return stored >= full ? 0 : full - stored;
}

}  // namespace

SpaceForWriteLock checkSpaceForWriteLock(ClusterCore& core, uint32_t inode, uint32_t chunkIndex,
                                         uint32_t lockId) {
  SpaceForWriteLock result{std::unique_lock(gWriteLockSpaceMutex)};
  ChunkStore& store = core.chunkServers.store();
  const ChunkStore::Usage usage = store.usage();
  if (usage.limitBytes == 0 || lockId != 0) return result;
  const ChunkModel& chunks = core.chunkModel;
  const uint64_t chunkSize = chunks.chunkSize();
  std::optional<ChunkRecord> existing = chunks.chunk(inode, chunkIndex);
  if (existing && existing->lockId != 0) return result;  // held: the model answers
  uint64_t needed = existing ? roomToGrow(store, *existing, chunkSize)
                             : fullChunkBytes(chunks.layoutOf(inode), chunkSize);
  for (const ChunkRecord& locked : chunks.writeLockedChunks()) {
    needed += roomToGrow(store, locked, chunkSize);
  }
  const uint64_t free = usage.storedBytes >= usage.limitBytes ? 0 : usage.limitBytes - usage.storedBytes;
  if (needed > free) result.status = LyrStatus::kNoSpace;
  return result;
}

VolumeStatistics withStoreSpace(ClusterCore& core, VolumeStatistics stats) {
  const ChunkStore::Usage usage = core.chunkServers.store().usage();
  if (usage.limitBytes == 0) return stats;
  stats.totalSpace = usage.limitBytes;
  stats.availableSpace = usage.storedBytes >= usage.limitBytes ? 0 : usage.limitBytes - usage.storedBytes;
  return stats;
}

}  // namespace lyr::test
