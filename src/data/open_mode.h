// The open-mode byte of a data-service descriptor: which access the opener asked for and how its
// reads and writes behave (the open-files listing, control/open_files_special_file.h, names the
// bits). Constants; any thread.
#pragma once

#include <cstdint>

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

}  // namespace lyr
