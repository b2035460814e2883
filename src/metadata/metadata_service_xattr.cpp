// MetadataService: extended attributes (names, values, set and remove) through the
// extended-attribute cache, and ACLs (read through the ACL cache, set, delete, the permission
// pack).
#include "config/configuration.h"
#include "metadata/metadata_service.h"
#include "metadata/metadata_service_counters.h"
#include "metadata/metadata_service_frame.h"

namespace lyr {
namespace {

const MetadataServiceCounters& counters = gMetadataServiceCounters;

}  // namespace

// An entry under the path alone, without an attribute name, says that the file has no extended
// attributes at all; single attributes are kept under xattrCacheKey. Only its presence counts, not
// its content.
bool MetadataService::hasNoXattrMarker(const CacheKey& key) {
  return xattrCache_.get(key.text(), cacheOwner()).has_value();
}

uint32_t MetadataService::xattrListLength(const std::string& path) {
  ReplayLogEntry record = replayLog_.logOperation("xattrListLength", "path", path);
  return recorded(record, [&]() -> uint32_t {
    const CacheKey key(path, caseInsensitive());
    // Answered before any look-up, so while the marker lasts neither the path nor the inode is
    // checked again.
    if (hasNoXattrMarker(key)) return 0;
    const uint32_t inode = lookupAttributes(key).inode;
    return nodeGone({&key}, [&] { return masterClient_.listxattrLength(inode); });
  });
}

std::vector<std::string> MetadataService::listxattr(const std::string& path) {
  ReplayLogEntry record = replayLog_.logOperation("listxattr", "path", path);
  return recorded(record, [&] {
    const CacheKey key(path, caseInsensitive());
    if (hasNoXattrMarker(key)) return std::vector<std::string>();
    const uint32_t inode = lookupAttributes(key).inode;
    return nodeGone({&key}, [&] { return masterClient_.listxattr(inode); });
  });
}

// Serves both xattrLength and getxattr. A value found and the answer that the attribute does not
// exist are both cached, so repeated questions about a missing attribute need not reach the master
// each time.
std::string MetadataService::readXattr(const CacheKey& key, const std::string& attribute) {
  std::string value;
  if (getCachedXattr(key, attribute, value)) return value;
  const uint32_t inode = lookupAttributes(key).inode;
  // Read after the look-up: attributes it fetches drop what was cached of the file's extended
  // attributes, and the value fetched from here on is newer than that.
  const uint64_t generation = getGenerations().xattrs;
  try {
    value = nodeGone({&key}, [&] { return masterClient_.getxattr(inode, attribute); });
  } catch (const LyrError& e) {
    // Only this status says something lasting about the file. Other failures, such as a lost
    // connection, are passed on uncached so that the next call asks again.
    if (e.status() == LyrStatus::kAttributeNotFound) {
      counters.xattrNegativeMisses++;
      xattrCache_.put(xattrCacheKey(key, attribute), XattrCacheEntry{e.status(), {}},
                      gConfiguration->xattrCacheTimeout, generation, cacheOwner());
    }
    throw;
  }
  xattrCache_.put(xattrCacheKey(key, attribute), XattrCacheEntry{LyrStatus::kOk, value},
                  gConfiguration->xattrCacheTimeout, generation, cacheOwner());
  counters.xattrMisses++;
  return value;
}

uint32_t MetadataService::xattrLength(const std::string& path, const std::string& attr) {
  ReplayLogEntry record = replayLog_.logOperation("xattrLength", "path", path, "attr", attr);
  return recorded(record, [&] {
    // Fetches the whole value just to measure it, but leaves it in the cache, so a getxattr that
    // follows within the timeout can do without a second request.
    return static_cast<uint32_t>(readXattr(CacheKey(path, caseInsensitive()), attr).size());
  });
}

std::string MetadataService::getxattr(const std::string& path, const std::string& attr) {
  ReplayLogEntry record = replayLog_.logOperation("getxattr", "path", path, "attr", attr);
  return recorded(record, [&] { return readXattr(CacheKey(path, caseInsensitive()), attr); });
}

void MetadataService::setxattr(const std::string& path, const std::string& attr,
                               const std::string& data, SetxattrMode mode) {
  ReplayLogEntry record =
      replayLog_.logOperation("setxattr", "path", path, "attr", attr, "data", data, "mode", mode);
  recorded(record, [&] {
    const CacheKey key(path, caseInsensitive());
    const uint32_t inode = lookupAttributes(key).inode;
    nodeGone({&key}, [&] { masterClient_.setxattr(inode, attr, data, mode); });
    // The file now has an attribute, so the marker under the plain path must go, or listxattr
    // would go on returning an empty list. The next line drops the old value of this attribute, or
    // the cached answer that it was missing.
    xattrCache_.invalidate(key.text());
    xattrCache_.invalidate(xattrCacheKey(key, attr));
    invalidateAfterXattrChange(key, inode);
  });
}

void MetadataService::removexattr(const std::string& path, const std::string& attr) {
  ReplayLogEntry record = replayLog_.logOperation("removexattr", "path", path, "attr", attr);
  recorded(record, [&] {
    const CacheKey key(path, caseInsensitive());
    const uint32_t inode = lookupAttributes(key).inode;
    nodeGone({&key}, [&] { masterClient_.removexattr(inode, attr); });
    // The marker under the plain path can stay here: removing an attribute cannot make "has none"
    // untrue.
    xattrCache_.invalidate(xattrCacheKey(key, attr));
    invalidateAfterXattrChange(key, inode);
  });
}

// For the root, each text read successfully is remembered by type, the default ACL in slot 1 and
// the other in slot 0, so that it can be given out again when the master cannot be reached. Other
// paths pass the connection failure on.
std::string MetadataService::getAclXattr(const std::string& path, AclType type) {
  ReplayLogEntry record = replayLog_.logOperation("getAclXattr", "path", path, "type", type);
  try {
    return recorded(record, [&] {
      const CacheKey key(path, caseInsensitive());
      std::string text = nodeGone({&key}, [&] {
        const uint32_t inode = lookupAttributes(key).inode;
        return readAcl(key, inode, type);
      });
      if (path == "/") {
        MutexLock lock(rootMutex_);
        lastRootAcls_[type == AclType::kDefault ? 1 : 0] = text;
      }
      return text;
    });
  } catch (const MasterConnectionException&) {
    // No master session came up in time: the root's last text of this type answers.
    if (path != "/") throw;
    MutexLock lock(rootMutex_);
    // The record is declared outside the try block so that it can still be marked here: the
    // request failed, but the caller gets an answer.
    record.setSuccess();
    return lastRootAcls_[type == AclType::kDefault ? 1 : 0];
  }
}

// The cache key is the path and owner, without the ACL type, so only one type can be held. Default
// ACLs therefore go to the master each time; if cached, they would be mistaken for the access ACL
// of the same path.
std::string MetadataService::readAcl(const CacheKey& key, uint32_t inode, AclType type) {
  if (!gConfiguration->cacheAcls || type == AclType::kDefault) {
    return masterClient_.getAclXattr(inode, type);
  }
  // Taken before the cache is read and the master asked, so the text is stored with the state from
  // before the request and not with that of a change arriving meanwhile.
  const uint64_t generation = aclCache_.generation();
  if (auto cached = aclCache_.get(key.text(), cacheOwner())) {
    counters.aclHits++;
    return *cached;
  }
  counters.aclMisses++;
  std::string text = masterClient_.getAclXattr(inode, type);
  aclCache_.put(key.text(), text, gConfiguration->fileAttributesCacheTimeout, generation,
                cacheOwner());
  return text;
}

void MetadataService::setAcl(const std::string& path, AclType type, const std::string& aclAsXattr) {
  ReplayLogEntry record =
      replayLog_.logOperation("setAcl", "path", path, "type", type, "aclAsXattr", aclAsXattr);
  recorded(record, [&] {
    const CacheKey key(path, caseInsensitive());
    const LookupResult node = lookupAttributes(key);
    nodeGone({&key}, [&] { masterClient_.setAcl(node.inode, type, aclAsXattr); });
    invalidateAfterAclChange(key, node);
  });
}

void MetadataService::deleteAcl(const std::string& path, AclType type) {
  ReplayLogEntry record = replayLog_.logOperation("deleteAcl", "path", path, "type", type);
  recorded(record, [&] {
    const CacheKey key(path, caseInsensitive());
    const LookupResult node = lookupAttributes(key);
    nodeGone({&key}, [&] { masterClient_.deleteAcl(node.inode, type); });
    invalidateAfterAclChange(key, node);
  });
}

// The node was looked up before the change, which is good enough here because an ACL change does
// not alter the type. For a directory the entries below go too, since its ACL decides who may
// reach them.
void MetadataService::invalidateAfterAclChange(const CacheKey& key, const LookupResult& node) {
  invalidateKey(key);
  if (node.attributes.type == FileAttributes::kTypeDirectory) invalidateBelow(key);
}

MetadataService::FilePermissions MetadataService::getPermissions(const std::string& path) {
  ReplayLogEntry record = replayLog_.logOperation("getPermissions", "path", path);
  return recorded(record, [&] {
    const CacheKey key(path, caseInsensitive());
    const uint32_t inode = lookupAttributes(key).inode;
    // The permission pack is fetched from the master on every call; only the look-up of the inode
    // can use a cache.
    return nodeGone({&key}, [&] { return masterClient_.getPermissions(inode); });
  });
}

}  // namespace lyr
