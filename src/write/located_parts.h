// checkLocatedParts: whether the chunk-server locations the master gave for a chunk write can
// hold the data. Every writer of chunk data checks the lock's locations with it before it sends a
// block, so that no write is reported done while its data went nowhere. Reentrant; throws
// LyrError (status "not enough chunk servers") naming the chunk when they cannot.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "protocol/file_messages.h"

namespace lyr {

// `groups` maps each stripe width (blocks in a stripe) to its locations. Refused: no group at
// all, or a group with fewer distinct parts than its width (one copy for plain copies, k parts,
// data or parity, for a k-wide erasure-coded group).
void checkLocatedParts(uint64_t chunkId,
                       const std::map<uint32_t, std::vector<ChunkPartWithAddress>>& groups);

}  // namespace lyr
