/*
 * Recomputes an inode's combined sharing words from its open descriptors alone, so a closed
 * descriptor's share drops out.
 */
#include "data/inode_data.h"

#include "data/descriptor_data.h"

namespace lyr {

bool InodeData::recomputeSharing() {
  SharingWords combined;
  for (const auto& [descriptor, data] : openDescriptors_) {
    combined = foldSharing(combined, data->sharing());
  }
  // Must precede the assignments, which overwrite the old words.
  const bool changed = combined != combinedSharing();
  combinedAccessMask_ = combined.accessMask;
  combinedShareMode_ = combined.shareMode;
  return changed;
}

}  // namespace lyr
