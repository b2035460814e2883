// The open-mode byte of a data-service descriptor: which access the opener asked for and how its
// reads and writes behave, and the names under which the open-files listing shows the bits.
// Constants and a pure function; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/file_messages.h"

namespace lyr {

// Beside kOpenRead (0x01), kOpenWrite (0x02), kOpenCreate (0x04) and kOpenSync (0x20).
// Random access and direct reads turn the reader's prefetching off; only local tools set them.
inline constexpr uint8_t kOpenRandom = 0x08;
inline constexpr uint8_t kOpenDirectRead = 0x10;
// A temporary status of the master's open is not retried.
inline constexpr uint8_t kOpenNoRetry = 0x40;

// Bits under which a descriptor reads without any prefetching.
inline constexpr uint8_t kOpenPrefetchOff = kOpenRandom | kOpenDirectRead;

// The set bits by name joined with "|" ("RW", "R|dio-W", "W|create"), with "S3|" in front for a
// file read from object storage. Bits without a name are left out.
std::string openModeText(uint8_t mode, bool objectStorage = false);

}  // namespace lyr
