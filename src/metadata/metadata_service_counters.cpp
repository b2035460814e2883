/*
 * Registers the metadata service's counters by name during static initialisation and keeps
 * references to them, so that a later increment needs no look-up by name. The cache counters come
 * from getStripedCounter, the notification counters from the StatsRegistry singleton. A second
 * static object, initialised after the first, touches the live-object counters of the cached and
 * shared types for its side effect alone.
 */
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

// The initialisers are positional and must follow the member order of MetadataServiceCounters: two
// swapped names of the same type would still compile and count under the wrong name. The braced
// list is indexed by change bit, from 0 for create to 6 for metafile-change.
const MetadataServiceCounters gMetadataServiceCounters{
    getStripedCounter("MetadataService.fileAttributesCache.hits"),
    getStripedCounter("MetadataService.fileAttributesCache.misses"),
    getStripedCounter("MetadataService.fileAttributesCache.negative.hits"),
    getStripedCounter("MetadataService.fileAttributesCache.negative.misses"),
    getStripedCounter("MetadataService.aclCache.hits"),
    getStripedCounter("MetadataService.aclCache.misses"),
    getStripedCounter("MetadataService.xattrCache.hits"),
    getStripedCounter("MetadataService.xattrCache.misses"),
    getStripedCounter("MetadataService.xattrCache.negative.hits"),
    getStripedCounter("MetadataService.xattrCache.negative.misses"),
    getStripedCounter("MetadataService.symlinkCache.hits"),
    getStripedCounter("MetadataService.symlinkCache.misses"),
    {&counter("metawatch.create"), &counter("metawatch.delete"), &counter("metawatch.perm-change"),
     &counter("metawatch.length-change"), &counter("metawatch.move-from"),
     &counter("metawatch.move-to"), &counter("metawatch.metafile-change")},
    counter("metawatch.total"),
};

const bool gLiveObjectCountersBound = bindLiveObjectCounters();

}  // namespace lyr
