// The space of the test cluster's chunk servers as its master sees it. The chunk store's limit
// is the volume's capacity: statfs reports it with the bytes still free, and a write lock that
// would place a chunk where the free space cannot hold it is refused with "No space left" (21),
// as a real master refuses a chunk no server has room for. A chunk is counted at its full size
// on every copy or part, and every chunk under a write lock keeps room to grow to that size,
// so no chunk server runs out under a chunk being written. Without a limit nothing is refused
// and statfs reports the namespace's own figures.
// Thread-safe: the check and the lock it admits are one step while the returned guard lives
// (one mutex for every cluster; only write-lock requests take it).
#pragma once

#include <cstdint>
#include <mutex>

#include "core/lyr_status.h"
#include "tests/cluster/namespace_types.h"

namespace lyr::test {

struct ClusterCore;

// The room a write lock on chunk `chunkIndex` of `inode` needs, checked; keep `guard` until the
// lock is taken or refused. Only a request for a new lock (lock id 0) on a chunk no one holds
// is checked; a holder renewing its lock keeps its room.
struct SpaceForWriteLock {
  std::unique_lock<std::mutex> guard;
  LyrStatus status = LyrStatus::kOk;
};
SpaceForWriteLock checkSpaceForWriteLock(ClusterCore& core, uint32_t inode, uint32_t chunkIndex,
                                         uint32_t lockId);

// `stats` with the capacity and the free bytes of the chunk store, when it has a limit.
VolumeStatistics withStoreSpace(ClusterCore& core, VolumeStatistics stats);

}  // namespace lyr::test
