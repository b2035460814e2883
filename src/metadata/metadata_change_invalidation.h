// What a change notification from the master makes stale in the metadata service's caches: the
// attribute entries under the changed path (only negative ones for a bare creation) and, with
// ACL caching, the ACL texts of changes that can alter permissions; for a notification that
// names only a directory, the directory's entry and those of its direct children that the
// change contradicts, or the whole subtree with drop-cache-subtree-on-external-changes.
// Reads the configuration; takes each cache's lock in turn, never two. Only allocation throws.
#pragma once

#include <string>

#include "metadata/metadata_cache.h"
#include "metadata/metadata_cache_entries.h"
#include "metadata/metadata_change_notification.h"

namespace lyr {

void invalidateForChange(const MetadataChangeNotification& notification,
                         MetadataCache<LookupCacheEntry>& attributes,
                         MetadataCache<std::string>& acls);

}  // namespace lyr
