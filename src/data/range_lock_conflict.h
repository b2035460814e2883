// RangeLockConflict: the answer of a byte-range lock test (F_GETLK) that met a lock: the lock's
// range and, when one of this client's processes holds it, that process. A plain value.
#pragma once

#include <cstdint>

#include "protocol/lock_types.h"

namespace lyr {

struct RangeLockConflict {
  LockedRange range;
  int64_t pid = 0;  // the holding process on this client; 0 for another client's lock

  bool operator==(const RangeLockConflict&) const = default;
};

}  // namespace lyr
