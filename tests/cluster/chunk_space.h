// The space of the test cluster's chunk servers as its master sees it. The chunk store's limit
// is the volume's capacity: statfs reports it with the bytes still free, and a write lock that
// would place a chunk where the free space cannot hold it at its full size on every copy or
// part is refused with "No space left" (21), as a real master refuses a chunk no server has
// room for; a chunk that already stores data needs room only for the rest of its full size.
// Without a limit nothing is refused and statfs reports the namespace's own figures.
// Thread-safe: reads the store and the chunk model, which lock on their own.
#pragma once

#include <cstdint>

#include "core/lyr_status.h"
#include "tests/cluster/namespace_types.h"

namespace lyr::test {

struct ClusterCore;

// kNoSpace when a write lock on chunk `chunkIndex` of `inode` would place more than the free
// space holds, else kOk. Only a request for a new lock (lock id 0) on a chunk no one holds is
// checked: a holder renewing its lock, or a request the chunk model refuses, passes.
LyrStatus checkSpaceForWriteLock(ClusterCore& core, uint32_t inode, uint32_t chunkIndex,
                                 uint32_t lockId);

// `stats` with the capacity and the free bytes of the chunk store, when it has a limit.
VolumeStatistics withStoreSpace(ClusterCore& core, VolumeStatistics stats);

}  // namespace lyr::test
