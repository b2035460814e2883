// Volume statistics narrowed to a quota: what statfs reports when the quota of the mounted
// directory's group or of a path's project limits the space. A pure function; any thread.
#pragma once

#include <algorithm>

#include "protocol/namespace_messages.h"
#include "protocol/quota_messages.h"

namespace lyr {

// With limit L and usage U: available = min(available, L - U, or 0 when U >= L), total =
// U + available. The other figures stay as the master sent them.
inline LyrVolumeStats clampToQuota(LyrVolumeStats stats, const QuotaInformation& quota) {
  const uint64_t left = quota.sizeLimit > quota.sizeUsed ? quota.sizeLimit - quota.sizeUsed : 0;
  stats.availableSpace = std::min(stats.availableSpace, left);
  stats.totalSpace = quota.sizeUsed + stats.availableSpace;
  return stats;
}

}  // namespace lyr
