// MetadataService: attribute look-up through the cache, the store of attributes from the master
// under the generation protocol, the extended-attribute cache read, and invalidation.
#include <variant>

#include "config/configuration.h"
#include "core/split_path.h"
#include "data/data_service.h"
#include "data/replay_log.h"
#include "metadata/metadata_service.h"
#include "metadata/metadata_service_counters.h"
#include "metadata/metadata_service_frame.h"

namespace lyr {
namespace {

const MetadataServiceCounters& counters = gMetadataServiceCounters;

// Bit of the attributes' flags word: the node has no extended attributes.
constexpr uint64_t kFlagNoExtendedAttributes = 0x1;

// One cache holds both found and refused names, so it is read and invalidated as soon as either
// timeout is set.
bool attributeCaching() {
  return gConfiguration->fileAttributesCacheTimeout.count() > 0 ||
         gConfiguration->negativeLookupCacheTimeout.count() > 0;
}

}  // namespace

// Callers take this snapshot before they ask the master and hand it back with the store, which
// lets a cache refuse an answer older than an invalidation.
MetadataService::Generations MetadataService::getGenerations() const {
  return {fileAttributesCache_.generation(), xattrCache_.generation()};
}

LookupResult MetadataService::getattr(const std::string& path) {
  LookupOutcome outcome = findAttributes(path);
  if (outcome.refusal) throw std::move(*outcome.refusal);
  return std::move(outcome.result);
}

// A refusal is recorded as an error but returned as a value. The attributes kept for "/" stand in
// only for a connection failure; a refusal of the root by the master is passed on as it is.
LookupOutcome MetadataService::findAttributes(const std::string& path) {
  ReplayLogEntry record = replayLog_.logOperation("getattr", "path", path);
  try {
    LookupOutcome outcome = lookupOutcome(CacheKey(path, caseInsensitive()));
    if (outcome.refusal) {
      record.setError(*outcome.refusal);
      return outcome;
    }
    if (path == "/") {
      MutexLock lock(rootMutex_);
      lastRootAttributes_ = outcome.result;
    }
    record.setSuccess();
    return outcome;
  } catch (const MasterConnectionException&) {
    if (path == "/") {
      MutexLock lock(rootMutex_);
      // Inode 0 means that no look-up of the root has succeeded yet, so the connection failure
      // goes on to the caller.
      if (lastRootAttributes_.inode != 0) {
        record.setSuccess();
        return {lastRootAttributes_, std::nullopt};
      }
    }
    throw;
  }
}

// Writes no replay-log record, so that operations with a record of their own, such as readDir, can
// call it.
LookupResult MetadataService::lookupAttributes(const CacheKey& key) {
  LookupOutcome outcome = lookupOutcome(key);
  if (outcome.refusal) throw std::move(*outcome.refusal);
  return std::move(outcome.result);
}

// Tries the cache, then asks the master once, and stores the answer whether it is positive or
// negative. Connection failures are not caught here: they leave the cache untouched and reach the
// caller.
LookupOutcome MetadataService::lookupOutcome(const CacheKey& key) {
  // Must come before the cache read and the request: taken later, the generations could hide an
  // invalidation that arrived in between, and an outdated answer would be stored as current.
  const Generations generations = getGenerations();
  if (std::optional<LookupOutcome> cached = getCachedAttributes(key)) return std::move(*cached);
  const LengthBounds bounds = dataService_.getFileLengthLowerBounds();
  LookupOutcome outcome;
  // Shared by the two ways a refusal can arrive, as a returned status or as a thrown LyrError, so
  // both are counted and cached alike. Other statuses than permission denied are cached even with
  // per-caller entries.
  auto refuse = [&](LyrError refusal) {
    counters.attributeNegativeMisses++;
    // A refusal may be the caller's own: with per-caller entries it is not kept.
    const LyrStatus status = refusal.status();
    if (!(sharing_ == CacheSharing::kPerCaller && status == LyrStatus::kPermissionDenied)) {
      fileAttributesCache_.put(key.text(), LookupCacheEntry{status, {}},
                               gConfiguration->negativeLookupCacheTimeout, generations.attributes,
                               cacheOwner());
    }
    outcome.refusal = std::move(refusal);
    return outcome;
  };
  try {
    // The master's refusal comes back as a value: a missing name is too common to throw.
    auto answer = masterClient_.lookupPathOrRefusal(key.path());
    if (const LyrStatus* status = std::get_if<LyrStatus>(&answer)) return refuse(LyrError(*status));
    outcome.result = std::get<LookupResult>(std::move(answer));
  } catch (const LyrError& e) {
    return refuse(e);
  }
  LookupResult& result = outcome.result;
  // Done before the store, so that cached answers carry the raised length too: with 4096 from the
  // master and a buffered write reaching 10000, both the caller and the cache get 10000.
  raiseToLowerBound(result.inode, result.attributes.length, bounds);
  // Without a name from the master, the last component as the caller spelled it is used.
  if (caseInsensitive() && result.name.empty()) result.name = splitPath(key.path()).second;
  // If the store is refused, whatever the cache holds stays, and the caller still gets this
  // answer.
  storeAttributes(key.text(), result, generations, false);
  counters.attributeMisses++;
  return outcome;
}

// Does not count misses; lookupOutcome does so once the master has answered.
std::optional<LookupOutcome> MetadataService::getCachedAttributes(const CacheKey& key) {
  if (!attributeCaching()) return std::nullopt;
  std::optional<LookupCacheEntry> entry = fileAttributesCache_.get(key.text(), cacheOwner());
  if (!entry) return std::nullopt;
  if (entry->status != LyrStatus::kOk) {
    counters.attributeNegativeHits++;
    return LookupOutcome{{}, LyrError(entry->status)};
  }
  counters.attributeHits++;
  return LookupOutcome{std::move(entry->result), std::nullopt};
}

// Updates two caches from one answer, each under its own generation, because the flags word also
// tells whether the node has extended attributes.
void MetadataService::storeAttributes(const std::string& keyText, const LookupResult& result,
                                      Generations generations, bool invalidateIfRefused) {
  const bool stored = fileAttributesCache_.put(keyText, LookupCacheEntry{LyrStatus::kOk, result},
                                               gConfiguration->fileAttributesCacheTimeout,
                                               generations.attributes, cacheOwner());
  if (!stored && invalidateIfRefused) fileAttributesCache_.invalidate(keyText);
  // The entry goes under the node's key, without an attribute name. getCachedXattr reads it as a
  // marker that answers for every attribute of the node, which saves one request per attribute.
  if ((result.attributes.flags & kFlagNoExtendedAttributes) != 0) {
    xattrCache_.put(keyText, XattrCacheEntry{LyrStatus::kAttributeNotFound, {}},
                    gConfiguration->xattrCacheTimeout, generations.xattrs, cacheOwner());
  } else {
    // The node may have attributes now, so an earlier marker must not go on denying them.
    xattrCache_.invalidate(keyText);
  }
}

// Has three outcomes: true with the value set, false when the master must be asked, or a LyrError
// thrown for a cached refusal.
bool MetadataService::getCachedXattr(const CacheKey& key, const std::string& attribute,
                                     std::string& value) {
  if (gConfiguration->xattrCacheTimeout.count() == 0) return false;
  const std::string attributeKey = xattrCacheKey(key, attribute);
  // Fetches the attribute's own entry and the node's marker in one call. The attribute's entry is
  // looked at first, so the marker decides only when there is none.
  auto [entry, marker] = xattrCache_.get<2>(
      {std::string_view(attributeKey), std::string_view(key.text())}, cacheOwner());
  if (entry) {
    if (entry->status != LyrStatus::kOk) {
      counters.xattrNegativeHits++;
      throw LyrError(entry->status);
    }
    value = std::move(entry->value);
    counters.xattrHits++;
    return true;
  }
  if (marker) {
    counters.xattrNegativeHits++;
    throw LyrError(marker->status);
  }
  return false;
}

void MetadataService::invalidatePath(const std::string& path) {
  invalidateKey(CacheKey(path, caseInsensitive()));
}

void MetadataService::invalidateFile(const std::string& path, uint32_t inode) {
  const CacheKey key(path, caseInsensitive());
  invalidateKey(key);
  // Finds the other names by the given inode, for which the path's own entry is not needed. The
  // key is left out because it was dropped just above.
  invalidateInode(inode, key.text());
}

// The attribute cache tags entries with their inode, and only through it are the other names
// known. With attribute caching off, just the key's own extended attributes and ACL text are
// dropped.
void MetadataService::invalidateKey(const CacheKey& key) {
  std::vector<std::string> otherNames;
  if (attributeCaching()) otherNames = fileAttributesCache_.invalidateWithTag(key.text());
  dropNameCaches(key.text());
  for (const std::string& name : otherNames) dropNameCaches(name);
}

void MetadataService::invalidateInode(uint32_t inode, const std::string& exceptKeyText) {
  // Inode 0 stands for an unknown inode and must not be used as a tag.
  if (inode == 0 || !attributeCaching()) return;
  for (const std::string& name : fileAttributesCache_.invalidateTag(inode, exceptKeyText)) {
    dropNameCaches(name);
  }
}

void MetadataService::invalidateAfterXattrChange(const CacheKey& key, uint32_t inode) {
  // The master moved the file's change time: no name of it may answer with the attributes from
  // before. The extended attributes cached under the key stay valid.
  if (attributeCaching()) fileAttributesCache_.invalidate(key.text());
  invalidateInode(inode, key.text());
}

void MetadataService::dropNameCaches(const std::string& keyText) {
  if (gConfiguration->xattrCacheTimeout.count() > 0) invalidateXattrs(keyText);
  if (gConfiguration->cacheAcls) aclCache_.invalidate(keyText);
}

void MetadataService::invalidateXattrs(const std::string& keyText) {
  // An entry under the node key already refuses older answers for every attribute key below
  // it; without one, the attribute keys themselves become tombstones.
  if (!xattrCache_.invalidate(keyText)) {
    // The NUL closes the node's part of the key, so that the prefix for "/a" does not reach the
    // attributes of "/ab".
    xattrCache_.invalidatePrefix(keyText + std::string(1, '\0'));
  }
}

void MetadataService::invalidateBelow(const CacheKey& directoryKey) {
  const std::string& text = directoryKey.text();
  // The added slash keeps the directory's own entry and siblings out: "/d" becomes "/d/", which
  // matches "/d/x" but neither "/d" nor "/d2". The root's text already ends in a slash and is used
  // as it is.
  invalidateSubtreeText(text.ends_with('/') ? text : text + '/');
}

void MetadataService::invalidateSubtree(const std::string& path) {
  invalidateSubtreeKey(CacheKey(path, caseInsensitive()));
}

// Passes the text without an added slash, so that the node's own entry goes together with what
// lies below it.
void MetadataService::invalidateSubtreeKey(const CacheKey& key) {
  invalidateSubtreeText(key.text());
}

void MetadataService::invalidateSubtreeText(const std::string& prefix) {
  if (attributeCaching()) fileAttributesCache_.invalidatePrefix(prefix);
  if (gConfiguration->xattrCacheTimeout.count() > 0) xattrCache_.invalidatePrefix(prefix);
  if (gConfiguration->cacheAcls) aclCache_.invalidatePrefix(prefix);
}

void MetadataService::invalidateFileAttributes(const std::string& path, uint32_t inode) {
  // The length changed for every name of the file.
  const CacheKey key(path, caseInsensitive());
  // The first call finds the other names through the key's cached entry, the second through the
  // inode in case that entry is gone. Extended attributes and ACL texts stay cached, since a new
  // length does not change them.
  fileAttributesCache_.invalidateWithTag(key.text());
  if (inode != 0) fileAttributesCache_.invalidateTag(inode, key.text());
}

}  // namespace lyr
