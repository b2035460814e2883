// CRC codes of the chunk-server protocol, naming the checksum that goes with a block.
// Constants only.
#pragma once

#include <cstdint>

namespace lyr {

// Wire values: never renumber.
inline constexpr uint32_t kCrcCodeNone = 0;
inline constexpr uint32_t kCrcCodeCrc32c = 2;

}  // namespace lyr
