// The values the metadata service keeps in its caches: look-up results (positive, or the status
// the master refused the look-up with), extended-attribute values or statuses, ACL texts and
// volume statistics. Plain values.
#pragma once

#include <string>

#include "core/lyr_status.h"
#include "metadata/metadata_cache.h"
#include "protocol/namespace_messages.h"

namespace lyr {

// Status 0 with the node's look-up result, or the master's refusal with a fresh result.
struct LookupCacheEntry {
  LyrStatus status = LyrStatus::kOk;
  LookupResult result;
};

// Status 0 with the attribute's value, or a status (38: no such attribute) with an empty value.
struct XattrCacheEntry {
  LyrStatus status = LyrStatus::kOk;
  std::string value;
};

template <>
struct MetadataCacheTraits<LookupCacheEntry> {
  static constexpr const char* kName = "LookupCacheEntry";
  static LookupCacheEntry placeholder() { return {LyrStatus::kIoError, {}}; }
  // Attributes are tagged with their inode: a hard-linked file is cached under each name.
  static uint32_t tag(const LookupCacheEntry& entry) {
    return entry.status == LyrStatus::kOk ? entry.result.inode : 0;
  }
};

template <>
struct MetadataCacheTraits<XattrCacheEntry> {
  static constexpr const char* kName = "XattrCacheEntry";
  static XattrCacheEntry placeholder() { return {LyrStatus::kIoError, {}}; }
};

template <>
struct MetadataCacheTraits<LyrVolumeStats> {
  static constexpr const char* kName = "LyrVolumeStats";
  static LyrVolumeStats placeholder() { return {}; }
};

}  // namespace lyr
