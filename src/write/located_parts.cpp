/*
 * Rejects chunk locations that could not take a whole write, by counting the distinct parts of
 * each width group and throwing at the first group that falls short.
 */
#include "write/located_parts.h"

#include <algorithm>
#include <string>

#include "core/exception.h"

namespace lyr {

void checkLocatedParts(uint64_t chunkId,
                       const std::map<uint32_t, std::vector<ChunkPartWithAddress>>& groups) {
  if (groups.empty()) {
    throw LyrError(LyrStatus::kNotEnoughChunkServers,
                   "no chunk server holds a part of chunk " + std::to_string(chunkId));
  }
  for (const auto& [width, locations] : groups) {
    // Servers holding the same part count once: for width 3, locations of parts A, A and B give 2
    // parts and throw.
    std::vector<ChunkPart> parts;
    for (const ChunkPartWithAddress& location : locations) {
      if (std::find(parts.begin(), parts.end(), location.chunkPart) == parts.end()) {
        parts.push_back(location.chunkPart);
      }
    }
    if (parts.size() < width) {
      throw LyrError(LyrStatus::kNotEnoughChunkServers,
                     std::to_string(parts.size()) + " located parts of stripe width " +
                         std::to_string(width) + " for chunk " + std::to_string(chunkId));
    }
  }
}

}  // namespace lyr
