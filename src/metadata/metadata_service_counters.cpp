#include "metadata/metadata_service_counters.h"

#include "core/block_buffer.h"
#include "core/mutex_pool.h"
#include "metadata/metadata_cache_entries.h"
#include "protocol/packet.h"

namespace lyr {
namespace {

StatsRegistry::Counter& counter(const char* name) {
  return StatsRegistry::instance().getCounter(name);
}

// Publishes the live-object counts of the metadata caches' entries (and of the shared types the
// service passes around) from the start, at 0.
bool bindLiveObjectCounters() {
  MetadataCache<LookupCacheEntry>::Entry::classCounter();
  MetadataCache<std::string>::Entry::classCounter();
  MetadataCache<XattrCacheEntry>::Entry::classCounter();
  MetadataCache<LyrVolumeStats>::Entry::classCounter();
  NetworkPacket::classCounter();
  BlockBuffer::classCounter();
  MutexPool::MutexDescriptor::classCounter();
  return true;
}

}  // namespace

const MetadataServiceCounters gMetadataServiceCounters{
    counter("MetadataService.fileAttributesCache.hits"),
    counter("MetadataService.fileAttributesCache.misses"),
    counter("MetadataService.fileAttributesCache.negative.hits"),
    counter("MetadataService.fileAttributesCache.negative.misses"),
    counter("MetadataService.aclCache.hits"),
    counter("MetadataService.aclCache.misses"),
    counter("MetadataService.xattrCache.hits"),
    counter("MetadataService.xattrCache.misses"),
    counter("MetadataService.xattrCache.negative.hits"),
    counter("MetadataService.xattrCache.negative.misses"),
    counter("MetadataService.symlinkCache.hits"),
    counter("MetadataService.symlinkCache.misses"),
    {&counter("metawatch.create"), &counter("metawatch.delete"), &counter("metawatch.perm-change"),
     &counter("metawatch.length-change"), &counter("metawatch.move-from"),
     &counter("metawatch.move-to"), &counter("metawatch.metafile-change")},
    counter("metawatch.total"),
};

const bool gLiveObjectCountersBound = bindLiveObjectCounters();

}  // namespace lyr
