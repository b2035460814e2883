// MetadataService: every namespace and attribute operation behind the FUSE layer: path
// look-ups, attributes, listings, links, renames, removals, extended attributes, ACLs and volume
// statistics. It answers from its caches where it can and otherwise sends one request through
// MasterClient; each operation the FUSE layer calls writes one replay-log record. It applies the
// master's change notifications to its caches and keeps the master subscribed to the inodes it
// was asked to watch across new sessions.
// Thread-safe: any number of FUSE and master-proxy threads call the operations at once; there is
// no service-wide lock. Each cache has its own lock, and so have the subscriptions, the symbolic
// link targets and the root records: all of them are leaves (no operation holds two of them, none
// holds one across a master request or a callback). The change handler runs on the master
// connection's thread; the cleanup sweep, once a second of the service's clock, on "Metadata
// cache cleanup".
// Failures: a status from the master or a refusal of the service is a LyrError (with empty
// details when the service raises it); connection failures pass as thrown by MasterClient.
// Owned by LyrClient, which calls shutdown() before closing the master session.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/element_eraser_guard.h"
#include "core/lyr_version.h"
#include "core/periodic_operation_thread.h"
#include "core/thread_annotations.h"
#include "master/master_client.h"
#include "metadata/cache_key.h"
#include "metadata/metadata_cache.h"
#include "metadata/metadata_cache_entries.h"
#include "metadata/metadata_change_notification.h"
#include "metadata/metadata_notifications_dispatcher.h"
#include "metadata/oplog.h"
#include "protocol/attribute_enums.h"
#include "protocol/lyr_acl.h"
#include "protocol/namespace_messages.h"
#include "protocol/xattr_acl_messages.h"
#include "read/transient_map.h"

namespace lyr {

class DataService;
class ReplayLog;
class ReplayLogEntry;

// Whether cached answers are shared by every caller, or kept per caller (uid and gid): needed
// when the mount admits other users and the kernel leaves permission checks to the master.
enum class CacheSharing {
  kShared,
  kPerCaller,
};

// kPerCaller when the FUSE options admit users other than the mounting one (allow_other or
// allow_root) and do not ask the kernel to check permissions (default_permissions).
CacheSharing cacheSharingFor(const std::vector<std::string>& fuseArguments);

struct MetadataServiceOptions {
  CacheSharing sharing = CacheSharing::kShared;
  // Time source of the caches and their cleanup sweep, the creation retries and the
  // notification repeats; the process-wide clock when null. Must outlive the service.
  Clock* clock = nullptr;
};

// Where a symbolic link's target is cached: its inode and, when caches are kept per caller,
// the caller it was read for.
struct SymlinkCacheKey {
  uint32_t inode = 0;
  std::optional<CacheOwner> owner;

  bool operator==(const SymlinkCacheKey&) const = default;
};

}  // namespace lyr

template <>
struct std::hash<lyr::SymlinkCacheKey> {
  size_t operator()(const lyr::SymlinkCacheKey& key) const noexcept {
    uint64_t value = key.inode;
    if (key.owner) {
      value ^= (uint64_t{key.owner->uid} << 32 | key.owner->gid) * 0x9E3779B97F4A7C15ULL;
    }
    return std::hash<uint64_t>{}(value);
  }
};

namespace lyr {

// The answer of a look-up that does not throw refusals: the attributes, or the refusal of the
// master or of a cached negative entry.
struct LookupOutcome {
  LookupResult result;
  std::optional<LyrError> refusal;

  bool found() const { return !refusal.has_value(); }
};

class MetadataService {
 public:
  using DirEntry = DirectoryEntry;
  using FilePermissions = PermissionsInfo;
  using ChangeHandler = MetadataNotificationsDispatcher::Handler;

  using Options = MetadataServiceOptions;

  // The data service reports the lengths that buffered writes give files; it must outlive the
  // service.
  MetadataService(DataService& dataService, MasterClient& masterClient, ReplayLog& replayLog,
                  Oplog<char>& metadataChangesLog, Options options = {});
  ~MetadataService();
  MetadataService(const MetadataService&) = delete;
  MetadataService& operator=(const MetadataService&) = delete;

  // Removes the service's session routines; called before the master session closes.
  void shutdown();

  // ---- attributes ----
  // For "/" the last attributes fetched answer while no master session comes up.
  LookupResult getattr(const std::string& path);
  // getattr that answers a refusal instead of throwing it (a missing name is the usual answer of
  // a look-up, not a fault); other failures throw as from getattr.
  LookupOutcome findAttributes(const std::string& path) LYR_EXCLUDES(rootMutex_);
  LookupResult lookupAttributes(const CacheKey& key);
  // Drops what is cached of the path, and of every other name of its inode cached here.
  void invalidatePath(const std::string& path);
  // The same when the inode is known: its other names go also when the path's own entry is
  // gone from the cache (a file written or cut long after it was looked up).
  void invalidateFile(const std::string& path, uint32_t inode);
  void invalidateSubtree(const std::string& path);
  // Drops the attributes of the path and of the other names of its inode.
  void invalidateFileAttributes(const std::string& path, uint32_t inode);

  // ---- namespace ----
  LookupResult access(const std::string& path, uint8_t mask);
  NodeInfo symlink(const std::string& symlinkPath, const std::string& targetPath);
  NodeInfo link(const std::string& linkPath, const std::string& targetPath);
  // Temporary statuses are retried until request-timeout: at once, then every 2 s.
  NodeInfo mknod(const std::string& path, uint16_t mode, uint16_t umask, uint8_t type,
                 uint32_t rdev);
  NodeInfo mkdir(const std::string& path, uint16_t mode, uint16_t umask, bool copySetGid);
  void rename(const std::string& source, const std::string& target);
  void unlink(const std::string& path);
  // A symbolic link is removed too.
  void rmdir(const std::string& path);
  LyrStatus canRemoveNode(const std::string& path);
  void removeNode(const std::string& path);
  FileAttributes setattr(const std::string& path, uint8_t setMask, uint16_t newMode,
                         uint32_t newUid, uint32_t newGid, uint32_t newAtime, uint32_t newMtime,
                         SugidClearMode sugidClearMode);
  std::string readlink(const std::string& path) LYR_EXCLUDES(symlinkMutex_);
  void makeSnapshot(const std::string& destination, const std::string& source, uint8_t flag);
  void makeObjectStorageStub(const std::string& path);

  // ---- listing and statistics ----
  std::vector<DirEntry> readDir(const std::string& path);
  LyrVolumeStats getStatistics(const std::string& path);

  // ---- extended attributes and ACLs ----
  uint32_t xattrListLength(const std::string& path);
  std::vector<std::string> listxattr(const std::string& path);
  uint32_t xattrLength(const std::string& path, const std::string& attr);
  std::string getxattr(const std::string& path, const std::string& attr);
  void setxattr(const std::string& path, const std::string& attr, const std::string& data,
                SetxattrMode mode);
  void removexattr(const std::string& path, const std::string& attr);
  // For "/" the last text fetched answers while no master session comes up.
  std::string getAclXattr(const std::string& path, AclType type) LYR_EXCLUDES(rootMutex_);
  void setAcl(const std::string& path, AclType type, const std::string& aclAsXattr);
  void deleteAcl(const std::string& path, AclType type);
  FilePermissions getPermissions(const std::string& path);

  // ---- change notifications and sessions ----
  void setChangeNotificationHandler(ChangeHandler handler);
  // Subscriptions made here are renewed after every new session.
  void subscribeForChanges(uint32_t inode, uint16_t events, uint16_t flags)
      LYR_EXCLUDES(subscriptionsMutex_);
  void unsubscribeFromChanges(uint32_t inode) LYR_EXCLUDES(subscriptionsMutex_);
  void subscribeForChangesInRoot(Socket& socket, uint16_t events, uint16_t flags);
  ElementEraserGuard<MasterConnection::RoutineList> addPostRegisterRoutine(SessionRoutine routine);
  LyrVersion getMasterVersion() const;
  uint32_t getSessionId() const;

  // The handler of pushed change notifications (packet 4558).
  void handleMetadataChangedPacket(const NetworkPacket& packet, const std::string& sourceUuid);
  void handleMetadataChange(MetadataChangeNotification notification);

 private:
  struct Generations {
    uint64_t attributes;
    uint64_t xattrs;
  };
  using LengthBounds = std::vector<std::pair<uint32_t, uint64_t>>;

  // ---- look-up and cache protocol ----
  Generations getGenerations() const;
  // A cached answer for `key`, positive or negative, counted as a hit; none on a miss.
  std::optional<LookupOutcome> getCachedAttributes(const CacheKey& key);
  LookupOutcome lookupOutcome(const CacheKey& key);
  void storeAttributes(const std::string& keyText, const LookupResult& result,
                       Generations generations, bool invalidateIfRefused);
  bool getCachedXattr(const CacheKey& key, const std::string& attribute, std::string& value);
  // Drops the key's attributes, extended attributes and ACL text, and those of every other name
  // cached for the same inode (a hard link shows the change too).
  void invalidateKey(const CacheKey& key);
  // The same for every name cached for `inode` but the key `exceptKeyText`.
  void invalidateInode(uint32_t inode, const std::string& exceptKeyText = {});
  // The extended attributes and ACL text of one key.
  void dropNameCaches(const std::string& keyText);
  void invalidateXattrs(const std::string& keyText);
  void invalidateSubtreeKey(const CacheKey& key);
  // Everything cached below a directory, not the directory itself: what its owner, mode or ACL
  // decide for the callers who look below it.
  void invalidateBelow(const CacheKey& directoryKey);
  void invalidateSubtreeText(const std::string& prefix);
  std::optional<CacheOwner> cacheOwner() const;
  bool caseInsensitive() const;

  // ---- operation frame ----
  // Runs `body`; records " -> OK" or the LyrError it throws (then rethrown). Other failures
  // leave the record to end itself with " -> EXCEPTION".
  template <typename Body>
  static auto recorded(ReplayLogEntry& record, Body&& body) -> decltype(body());
  // Runs a master request; status 3 invalidates `keys` before it goes on.
  template <typename Request>
  auto nodeGone(std::initializer_list<const CacheKey*> keys, Request&& request)
      -> decltype(request());

  void cleanupCaches() LYR_EXCLUDES(symlinkMutex_);
  void resubscribe(Socket& socket) LYR_EXCLUDES(subscriptionsMutex_);
  // Removes the name of `path` through `removal` (given the path's pair and its parent's inode,
  // it fills the parent's new attributes and whether the master sent them), then stores or
  // drops the parent's entry and drops the node's (with its subtree when `wholeSubtree`).
  using Removal = std::function<void(const PathPair& pair, uint32_t parent,
                                     FileAttributes& parentAttributes, bool& parentUpdated)>;
  void removeEntry(const std::string& path, bool wholeSubtree, const Removal& removal);
  void primeListing(const CacheKey& directoryKey, const std::vector<DirEntry>& entries,
                    Generations generations);
  bool hasNoXattrMarker(const CacheKey& key);
  std::string readXattr(const CacheKey& key, const std::string& attribute);
  std::string readAcl(const CacheKey& key, uint32_t inode, AclType type);
  // After an extended attribute of `inode` changed through `key`: the attributes of the key and
  // everything cached for the inode's other names.
  void invalidateAfterXattrChange(const CacheKey& key, uint32_t inode);
  // After an ACL of `node` changed: its names, and for a directory everything below it.
  void invalidateAfterAclChange(const CacheKey& key, const LookupResult& node);

  DataService& dataService_;
  MasterClient& masterClient_;
  ReplayLog& replayLog_;
  const CacheSharing sharing_;
  Clock& clock_;
  MetadataCache<LookupCacheEntry> fileAttributesCache_;
  Mutex subscriptionsMutex_;
  // inode -> events, flags
  std::map<uint32_t, std::pair<uint16_t, uint16_t>> subscriptions_
      LYR_GUARDED_BY(subscriptionsMutex_);
  MetadataCache<std::string> aclCache_;
  MetadataCache<LyrVolumeStats> statfsCache_;
  MetadataCache<XattrCacheEntry> xattrCache_;
  Mutex symlinkMutex_;
  // (inode, the caller it was read for) -> target
  TransientMap<SymlinkCacheKey, std::string> symlinkCache_ LYR_GUARDED_BY(symlinkMutex_);
  PeriodicOperationThread cleanupThread_;
  MetadataNotificationsDispatcher notificationsDispatcher_;
  Oplog<char>& changeLog_;
  std::list<ElementEraserGuard<MasterConnection::RoutineList>> routineGuards_;
  Mutex rootMutex_;
  LookupResult lastRootAttributes_ LYR_GUARDED_BY(rootMutex_);  // inode 0: none yet
  // By AclType: access, default; empty: none yet.
  std::array<std::string, 2> lastRootAcls_ LYR_GUARDED_BY(rootMutex_);
};

}  // namespace lyr
