#include "metadata/metadata_change_invalidation.h"

#include "config/configuration.h"
#include "core/split_path.h"
#include "metadata/cache_key.h"
#include "protocol/metadata_change_messages.h"

namespace lyr {
namespace {

// Change bits whose ACL texts may be stale: delete, permissions, both moves and every bit the
// client does not know.
constexpr uint16_t kAclChangeBits = 0xffb6;
constexpr uint16_t kEntryChangeBits = metadata_event::kCreate | metadata_event::kDelete |
                                      metadata_event::kMoveFrom | metadata_event::kMoveTo;

bool isNegative(const LookupCacheEntry& entry) {
  return entry.status != LyrStatus::kOk;
}

// Everything at and below `key` (by byte prefix): all attribute entries, or for a bare creation
// only the negative ones; the ACL texts when the change can alter them.
void invalidateSubtree(const std::string& key, uint16_t flags,
                       MetadataCache<LookupCacheEntry>& attributes,
                       MetadataCache<std::string>& acls) {
  if (flags == metadata_event::kCreate) {
    attributes.invalidatePrefixIf(
        key, [](const std::string&, const LookupCacheEntry& entry) { return isNegative(entry); });
  } else if (flags != 0) {
    attributes.invalidatePrefix(key);
  }
  if (gConfiguration->cacheAcls && (flags & kAclChangeBits) != 0) acls.invalidatePrefix(key);
}

// The directory's own entry and, for creations and deletions, the direct children whose cached
// answer the change contradicts: negative ones on a creation, positive ones on a deletion.
void invalidateDirectory(const std::string& key, uint16_t flags,
                         MetadataCache<LookupCacheEntry>& attributes) {
  if ((flags & kEntryChangeBits) != 0) attributes.invalidate(key);
  const bool created = (flags & metadata_event::kCreate) != 0;
  const bool deleted = (flags & metadata_event::kDelete) != 0;
  if (!created && !deleted) return;
  attributes.invalidatePrefixIf(key, [&](const std::string& child, const LookupCacheEntry& entry) {
    if (splitPath(child).first != key) return false;
    return (created && isNegative(entry)) || (deleted && !isNegative(entry));
  });
}

}  // namespace

void invalidateForChange(const MetadataChangeNotification& notification,
                         MetadataCache<LookupCacheEntry>& attributes,
                         MetadataCache<std::string>& acls) {
  const bool caseInsensitive = gConfiguration->caseInsensitiveLookup;
  if (!notification.path.empty()) {
    invalidateSubtree(CacheKey(notification.path, caseInsensitive).text(), notification.flags,
                      attributes, acls);
  } else if (!notification.directory.empty()) {
    const std::string key = CacheKey(notification.directory, caseInsensitive).text();
    if (gConfiguration->dropCacheSubtreeOnExternalChanges) {
      invalidateSubtree(key, notification.flags, attributes, acls);
    } else {
      invalidateDirectory(key, notification.flags, attributes);
    }
  }
}

}  // namespace lyr
