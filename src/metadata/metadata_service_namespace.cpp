// MetadataService: the operations that create, link, move, snapshot and remove nodes, check
// access, change attributes, read symbolic links and make object-storage stubs, each bringing the
// caches in line with what its request changed.
#include "config/configuration.h"
#include "core/logging.h"
#include "core/utf8_name_normalizer.h"
#include "data/data_service.h"
#include "metadata/metadata_service.h"
#include "metadata/metadata_service_counters.h"
#include "metadata/metadata_service_frame.h"

namespace lyr {
namespace {

const MetadataServiceCounters& counters = gMetadataServiceCounters;

// Slept before the third and every later try; the second try follows the first at once.
constexpr std::chrono::seconds kCreateRetryPause{2};
constexpr const char* kDirectoryFull =
    " because the parent directory has reached the maximum allowed number of ";

// setattr bits that change the modification time, and those that change mode or owner.
constexpr uint8_t kSetMtimeBits = 0x10 | 0x20;
constexpr uint8_t kSetModeOrOwnerBits = 0x02 | 0x04 | 0x08;

// Runs a request that adds a name to a directory; a directory that has reached its maximum
// number of entries is reported with `warning` before the status goes on.
template <typename Request>
auto warnWhenDirectoryFull(const std::string& warning, Request&& request) -> decltype(request()) {
  // The wrapped request keeps its result type, and the bare throw hands the same exception on, so
  // a caller sees the same status with or without the warning. The warning text is built before
  // the request runs, even when it is not needed.
  try {
    return request();
  } catch (const LyrError& e) {
    if (e.status() == LyrStatus::kIndexTooBig) LYR_LOG_WARNING << warning;
    throw;
  }
}

}  // namespace

// Alone among the creating operations here, this one repeats its request: a temporary status leads
// to another try until requestTimeout has passed, while any other status ends the loop at once.
// The parent is looked up once, before the loop, so each try uses the same parent inode.
NodeInfo MetadataService::mknod(const std::string& path, uint16_t mode, uint16_t umask,
                                uint8_t type, uint32_t rdev) {
  ReplayLogEntry record = replayLog_.logOperation("mknod", "path", path, "mode", mode, "umask",
                                                  umask, "type", type, "rdev", rdev);
  return recorded(record, [&] {
    // Directories are made by mkdir, which also passes on copySetGid; the refusal comes before any
    // look-up or request.
    if (type == FileAttributes::kTypeDirectory) throw LyrError(LyrStatus::kInvalidArgument);
    const Deadline deadline(gConfiguration->requestTimeout, clock_);
    const PathPair pair(path, caseInsensitive());
    const LookupResult parent = lookupAttributes(pair.parent());
    // Reported only if the deadline has passed before a first try could fail; after that it holds
    // the status of the latest temporary failure.
    LyrStatus lastStatus = LyrStatus::kIoError;
    NodeInfo node;
    for (int attempt = 1;; ++attempt) {
      if (deadline.expired()) {
        throw Exception("timeout while trying to create file " + path, lastStatus);
      }
      // The deadline is tested before this pause, not after it, so the last try can start late.
      // With a timeout of 5 s and tries that fail at once, tries 1 and 2 run at 0 s, 3 at 2 s, 4
      // at 4 s and 5 at 6 s; the test before try 6 then throws.
      if (attempt >= 3) clock_.sleepFor(kCreateRetryPause);
      try {
        node = masterClient_.mknod(parent.inode, pair.name(), mode, umask, type, rdev);
        break;
      } catch (const LyrError& e) {
        if (isTemporaryStatus(e.status())) {
          LYR_LOG_WARNING << "Failed to create file " << path << ", will retry (attempt " << attempt
                          << "): " << statusMessage(e.status());
          lastStatus = e.status();
          continue;
        }
        // The parent was found by path, yet the master no longer knows its inode. Dropping the
        // entry makes the next look-up of that path start afresh instead of failing on the same
        // stale inode.
        if (e.status() == LyrStatus::kNoSuchFileOrDirectory) invalidateKey(pair.parent());
        if (e.status() == LyrStatus::kIndexTooBig) {
          LYR_LOG_WARNING << "Failed to create file " << path << kDirectoryFull << "children.";
        }
        throw;
      }
    }
    // Reached only on success. Whatever was cached for the new name dates from before the node
    // existed, and the new entry has changed the parent's own attributes.
    invalidateKey(pair.node());
    invalidateKey(pair.parent());
    return node;
  });
}

// The parent path is resolved to an inode first, and the master is then given that inode and the
// bare name. There is one try only: a temporary status goes to the caller. The caches are touched
// after success, since a failed mkdir adds no entry.
NodeInfo MetadataService::mkdir(const std::string& path, uint16_t mode, uint16_t umask,
                                bool copySetGid) {
  ReplayLogEntry record = replayLog_.logOperation("mkdir", "path", path, "mode", mode, "umask",
                                                  umask, "copySetGid", copySetGid);
  return recorded(record, [&] {
    const PathPair pair(path, caseInsensitive());
    const LookupResult parent = lookupAttributes(pair.parent());
    const NodeInfo node = warnWhenDirectoryFull(
        "Failed to create directory " + path + kDirectoryFull + "chilren.", [&] {
          return nodeGone({&pair.parent()}, [&] {
            return masterClient_.mkdir(parent.inode, pair.name(), mode, umask, copySetGid);
          });
        });
    invalidateKey(pair.node());
    invalidateKey(pair.parent());
    return node;
  });
}

NodeInfo MetadataService::symlink(const std::string& symlinkPath, const std::string& targetPath) {
  ReplayLogEntry record =
      replayLog_.logOperation("symlink", "symlinkPath", symlinkPath, "targetPath", targetPath);
  return recorded(record, [&] {
    // Tested before the look-up, so with links switched off the answer is the same whether or not
    // the parent exists.
    if (gConfiguration->clientSymlinks == ClientSymlinks::kNever) {
      throw LyrError(LyrStatus::kOperationNotSupported);
    }
    const PathPair pair(symlinkPath, caseInsensitive());
    const LookupResult parent = lookupAttributes(pair.parent());
    const NodeInfo node = warnWhenDirectoryFull(
        "Failed to create symbolic link " + symlinkPath + kDirectoryFull + "chilren.", [&] {
          return nodeGone({&pair.parent()}, [&] {
            // The target text goes to the master as given and is not looked up, so this code does
            // not refuse a link to a path that does not exist.
            return masterClient_.symlink(parent.inode, pair.name(), targetPath);
          });
        });
    invalidateKey(pair.parent());
    invalidateKey(pair.node());
    return node;
  });
}

// Two paths are resolved, the directory that gets the new name and the existing node, and the
// request joins them by inode. Three cache entries go afterwards: the directory, the new name, and
// the target, whose link count has grown.
NodeInfo MetadataService::link(const std::string& linkPath, const std::string& targetPath) {
  ReplayLogEntry record =
      replayLog_.logOperation("link", "linkPath", linkPath, "targetPath", targetPath);
  return recorded(record, [&] {
    const PathPair pair(linkPath, caseInsensitive());
    const LookupResult parent = lookupAttributes(pair.parent());
    const CacheKey targetKey(targetPath, caseInsensitive());
    const LookupResult target = lookupAttributes(targetKey);
    const NodeInfo node = warnWhenDirectoryFull(
        "Failed to create link " + targetPath + kDirectoryFull + "children.", [&] {
          return nodeGone({&targetKey, &pair.parent()}, [&] {
            return masterClient_.link(parent.inode, pair.name(), target.inode);
          });
        });
    invalidateKey(pair.parent());
    invalidateKey(pair.node());
    invalidateKey(targetKey);
    return node;
  });
}

// Works in three stages whose order matters. What the caches know about the replaced node is read
// first, because the invalidations below would erase it; then the master renames; then old entries
// are dropped and the new attributes stored.
void MetadataService::rename(const std::string& source, const std::string& target) {
  ReplayLogEntry record = replayLog_.logOperation("rename", "source", source, "target", target);
  recorded(record, [&] {
    const Generations generations = getGenerations();
    const PathPair from(source, caseInsensitive());
    const LookupResult sourceParent = lookupAttributes(from.parent());
    const PathPair to(target, caseInsensitive());
    // For a move from /a/x to /a/y both parent paths are /a: one look-up serves both sides, and
    // the parent is stored or dropped only once.
    const bool sameDirectory = from.parentPath() == to.parentPath();
    // The node a rename over an existing name replaces loses that name.
    const uint32_t replaced = fileAttributesCache_.tagOf(to.node().text());
    const LookupResult targetParent = sameDirectory ? sourceParent : lookupAttributes(to.parent());
    FileAttributes sourceParentAttributes;
    FileAttributes targetParentAttributes;
    bool parentsUpdated = false;
    const NodeInfo moved = warnWhenDirectoryFull(
        "Failed to move " + source + " into " + to.parentPath() + kDirectoryFull + "chilren.", [&] {
          return nodeGone({&from.node(), &to.parent()}, [&] {
            return masterClient_.rename(sourceParent.inode, from.name(), targetParent.inode,
                                        to.name(), sourceParentAttributes, targetParentAttributes,
                                        parentsUpdated);
          });
        });
    // The master may send back both parents' new attributes with its answer. They then replace the
    // cached ones and spare a later look-up; otherwise the two attribute objects hold nothing
    // usable and the entries are dropped instead.
    if (parentsUpdated) {
      storeAttributes(from.parent().text(),
                      {sourceParent.inode, sourceParentAttributes, sourceParent.name}, generations,
                      true);
      if (!sameDirectory) {
        storeAttributes(to.parent().text(),
                        {targetParent.inode, targetParentAttributes, targetParent.name},
                        generations, true);
      }
    } else {
      invalidateKey(from.parent());
      if (!sameDirectory) invalidateKey(to.parent());
    }
    // Both subtrees go, not just the two names: after /a/d moves to /b/d, an entry for /a/d/f
    // names a path that is gone, and one for /b/d/f may describe a replaced node. This must come
    // before the store below, or it would throw out the entry just written.
    invalidateSubtreeKey(from.node());
    invalidateSubtreeKey(to.node());
    storeAttributes(to.node().text(),
                    {moved.inode, moved.attributes, caseInsensitive() ? to.name() : std::string()},
                    generations, true);
    // The other names of both nodes show the new link count and change time.
    invalidateInode(moved.inode, to.node().text());
    // If the target was already a name of the moved node, both inodes are equal. This call spares
    // no path, so without the test it would drop the entry just stored for the target.
    if (replaced != moved.inode) invalidateInode(replaced);
  });
}

// The destination is given as parent inode and name because it need not exist yet, while the
// source must resolve to an inode. The subtree of the destination is dropped, since a snapshot can
// bring a whole tree with it. An exception on the way leaves these cache entries alone.
void MetadataService::makeSnapshot(const std::string& destination, const std::string& source,
                                   uint8_t flag) {
  const PathPair pair(destination, caseInsensitive());
  const LookupResult parent = lookupAttributes(pair.parent());
  const uint32_t sourceInode =
      masterClient_.lookupPathWithSymlinkMode(source, kSymlinkModeClient).inode;
  masterClient_.makeSnapshot(parent.inode, pair.name(), sourceInode, flag);
  invalidateSubtreeKey(pair.node());
  invalidateKey(pair.parent());
}

// The common frame of unlink, rmdir and removeNode. `removal` sends the actual request, and may
// fill in the parent's new attributes and set the flag that says so. If it throws, none of the
// cache updates after it run. `wholeSubtree` concerns the caches alone; it does not make the
// removal recursive.
void MetadataService::removeEntry(const std::string& path, bool wholeSubtree,
                                  const Removal& removal) {
  const PathPair pair(path, caseInsensitive());
  const LookupResult parent = lookupAttributes(pair.parent());
  const Generations generations = getGenerations();
  FileAttributes parentAttributes;
  bool parentUpdated = false;
  removal(pair, parent.inode, parentAttributes, parentUpdated);
  // The flag starts out false, so a removal that brings no parent attributes leads to the plain
  // invalidation and never to storing the empty ones.
  if (parentUpdated) {
    storeAttributes(pair.parent().text(), {parent.inode, parentAttributes, parent.name},
                    generations, true);
  } else {
    invalidateKey(pair.parent());
  }
  // Callers that may remove a directory pass true, so that entries cached under paths below it go
  // as well; for unlink the name itself is enough.
  if (wholeSubtree) {
    invalidateSubtreeKey(pair.node());
  } else {
    invalidateKey(pair.node());
  }
}

void MetadataService::unlink(const std::string& path) {
  ReplayLogEntry record = replayLog_.logOperation("unlink", "path", path);
  recorded(record, [&] {
    removeEntry(
        path, false,
        [&](const PathPair& pair, uint32_t parent, FileAttributes& attributes, bool& updated) {
          nodeGone({&pair.node()},
                   [&] { masterClient_.unlink(parent, pair.name(), attributes, updated); });
        });
  });
}

// Tries the directory removal first and looks at the node's type only when the master answers that
// it is no directory, so the usual case costs no extra request.
void MetadataService::rmdir(const std::string& path) {
  ReplayLogEntry record = replayLog_.logOperation("rmdir", "path", path);
  recorded(record, [&] {
    removeEntry(
        path, true,
        [&](const PathPair& pair, uint32_t parent, FileAttributes& attributes, bool& updated) {
          try {
            nodeGone({&pair.node()},
                     [&] { masterClient_.rmdir(parent, pair.name(), attributes, updated); });
          } catch (const LyrError& e) {
            if (e.status() != LyrStatus::kNotADirectory) throw;
            // rmdir of a symbolic link (to a directory, usually) removes the link.
            const LookupResult node =
                masterClient_.lookupRelativePath(parent, pair.name(), kSymlinkModeClient, true);
            // Still inside the handler, so for a regular file, say, the bare throw passes on the
            // first kNotADirectory. Only a symbolic link reaches the unlink below, which fills the
            // same parent attributes and flag for removeEntry.
            if (node.attributes.type != FileAttributes::kTypeSymlink) throw;
            masterClient_.unlink(parent, pair.name(), attributes, updated);
          }
        });
  });
}

// Asks the master for the node's type and picks the matching request. A symbolic link has its own
// type here, so it is unlinked even when it points to a directory. Nothing below a directory is
// removed first; whether one with entries can go is the master's decision.
void MetadataService::removeNode(const std::string& path) {
  ReplayLogEntry record = replayLog_.logOperation("removeNode", "path", path);
  recorded(record, [&] {
    removeEntry(
        path, true,
        [&](const PathPair& pair, uint32_t parent, FileAttributes& attributes, bool& updated) {
          const LookupResult node = masterClient_.lookupRelativePath(
              parent, pair.name(), kSymlinkModeClient, !caseInsensitive());
          nodeGone({&pair.node()}, [&] {
            if (node.attributes.type == FileAttributes::kTypeDirectory) {
              masterClient_.rmdir(parent, pair.name(), attributes, updated);
            } else {
              masterClient_.unlink(parent, pair.name(), attributes, updated);
            }
          });
        });
  });
}

// Makes the same choice by type as removeNode but only asks, so no cache needs changing. The
// outcome of the check is the returned status, whereas a failed look-up of the parent or the node
// throws.
LyrStatus MetadataService::canRemoveNode(const std::string& path) {
  ReplayLogEntry record = replayLog_.logOperation("canRemoveNode", "path", path);
  return recorded(record, [&] {
    const PathPair pair(path, caseInsensitive());
    const LookupResult parent = lookupAttributes(pair.parent());
    const LookupResult node = masterClient_.lookupRelativePath(
        parent.inode, pair.name(), kSymlinkModeClient, !caseInsensitive());
    return nodeGone({&pair.node()}, [&] {
      return node.attributes.type == FileAttributes::kTypeDirectory
                 ? masterClient_.canRmdir(parent.inode, pair.name())
                 : masterClient_.canUnlink(parent.inode, pair.name());
    });
  });
}

// The attributes may come from the cache, but the permission question goes to the master each
// time. Its answer carries no value used here, so a refusal reaches the caller as an exception,
// and returning normally means access was granted.
LookupResult MetadataService::access(const std::string& path, uint8_t mask) {
  ReplayLogEntry record = replayLog_.logOperation("access", "path", path, "mask", mask);
  return recorded(record, [&] {
    const CacheKey key(path, caseInsensitive());
    LookupResult result = lookupAttributes(key);
    nodeGone({&key}, [&] { masterClient_.access(result.inode, mask); });
    return result;
  });
}

FileAttributes MetadataService::setattr(const std::string& path, uint8_t setMask, uint16_t newMode,
                                        uint32_t newUid, uint32_t newGid, uint32_t newAtime,
                                        uint32_t newMtime, SugidClearMode sugidClearMode) {
  ReplayLogEntry record = replayLog_.logOperation(
      "setattr", "path", path, "setMask", setMask, "newMode", newMode, "newUid", newUid, "newGid",
      newGid, "newAtime", newAtime, "newMtime", newMtime, "sugidClearMode", sugidClearMode);
  return recorded(record, [&] {
    const CacheKey key(path, caseInsensitive());
    const LookupResult current = lookupAttributes(key);
    // Data written back later must not move the modification time being set now.
    if ((setMask & kSetMtimeBits) != 0) dataService_.disableMtimeUpdatesOnWriteback(current.inode);
    const Generations generations = getGenerations();
    // Read before the request is sent: data reaching the master while it runs could otherwise be
    // missing both from the bounds and from the length in the answer.
    const LengthBounds bounds = dataService_.getFileLengthLowerBounds();
    const FileAttributes attributes = nodeGone({&key}, [&] {
      return masterClient_.setattr(current.inode, setMask, newMode, newUid, newGid, newAtime,
                                   newMtime, sugidClearMode);
    });
    LookupResult cached{current.inode, attributes, current.name};
    // The master may not know the file's full length while written data is still on its way. If
    // the answer says 1000 bytes and the bound for this inode is 4096, the cached length becomes
    // 4096.
    raiseToLowerBound(cached.inode, cached.attributes.length, bounds);
    storeAttributes(key.text(), cached, generations, true);
    // Other hard links to the node may be cached with the old attributes. The path just stored is
    // passed along so that its fresh entry stays.
    invalidateInode(current.inode, key.text());
    // A mask of 0x12, for instance, meets both tests: 0x12 & 0x30 is 0x10, and 0x12 & 0x0e is
    // 0x02. A mask of 0x20 changes only the time and skips this block, leaving ACLs and entries
    // below a directory cached.
    if ((setMask & kSetModeOrOwnerBits) != 0) {
      if (gConfiguration->cacheAcls) aclCache_.invalidate(key.text());
      // Who may search the directory decides every look-up below it.
      if (attributes.type == FileAttributes::kTypeDirectory) invalidateBelow(key);
    }
    return attributes;
  });
}

// Targets are cached by inode and cache owner, not by path, so the hard links of one symbolic link
// share an entry. The path is still looked up on every call to get the inode.
std::string MetadataService::readlink(const std::string& path) {
  ReplayLogEntry record = replayLog_.logOperation("readlink", "path", path);
  return recorded(record, [&] {
    const CacheKey key(path, caseInsensitive());
    const uint32_t inode = lookupAttributes(key).inode;
    const bool caching = gConfiguration->symlinkCacheTimeout.count() > 0;
    const SymlinkCacheKey cached{inode, cacheOwner()};
    if (caching) {
      // The lock spans both the test and the read, so the entry cannot vanish between them. It is
      // released before the master is asked, so a slow request does not hold up other readers; two
      // threads may then both miss and insert the same target.
      MutexLock lock(symlinkMutex_);
      if (symlinkCache_.contains(cached)) {
        counters.symlinkHits++;
        return symlinkCache_.at(cached).value;
      }
    }
    std::string target = nodeGone({&key}, [&] { return masterClient_.readlink(inode); });
    // Done before the insert, so a hit returns the same normalized text as the miss that filled
    // the cache.
    if (gConfiguration->decomposePaths) Utf8NameNormalizer::normalize(target, false);
    if (caching) {
      MutexLock lock(symlinkMutex_);
      counters.symlinkMisses++;
      symlinkCache_.insert(cached, target);
    }
    return target;
  });
}

// The stub is made from the inode alone; the path's cached entry is dropped afterwards because it
// describes the node as it was before.
void MetadataService::makeObjectStorageStub(const std::string& path) {
  const CacheKey key(path, caseInsensitive());
  const uint32_t inode = lookupAttributes(key).inode;
  masterClient_.makeObjectStorageStub(inode);
  invalidateKey(key);
}

}  // namespace lyr
