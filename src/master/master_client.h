// MasterClient: the one object through which the client talks to the metadata servers. It owns
// the MasterConnection, knows the volume's chunk size and the inode of the mounted subfolder,
// and offers every master request as one blocking operation.
// Thread-safe: operations may run on any number of threads at once; it adds no lock of its own.
// Failures: a status from the master is a LyrError / LyrDetailedError, thrown unwrapped; every
// other failure (time-out, lost connection, malformed reply) is a MasterClientException
// "MasterClient::<operation> failed" with the cause kept. A malformed reply also closes the
// connection to the server that sent it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/exception.h"
#include "core/file_attributes.h"
#include "core/lyr_status.h"
#include "core/lyr_version.h"
#include "master/master_connection.h"
#include "master/master_connections_file.h"
#include "protocol/attribute_enums.h"
#include "protocol/aws_s3_access_info.h"
#include "protocol/bandwidth_messages.h"
#include "protocol/file_messages.h"
#include "protocol/lock_messages.h"
#include "protocol/lock_types.h"
#include "protocol/lyr_acl.h"
#include "protocol/namespace_messages.h"
#include "protocol/object_storage_messages.h"
#include "protocol/quota_messages.h"
#include "protocol/session_messages.h"
#include "protocol/subtree_messages.h"
#include "protocol/xattr_acl_messages.h"

namespace lyr {

LYR_DEFINE_EXCEPTION(MasterClientException, Exception);

// The master versions that decide what a master understands (older-than comparisons).
namespace master_versions {
inline constexpr LyrVersion kMinimumSupported{2, 9, 10};
inline constexpr LyrVersion kAclRequests{2, 9, 11};
inline constexpr LyrVersion kGssapi{2, 9, 24};
inline constexpr LyrVersion kMetawatch{2, 10, 2};
inline constexpr LyrVersion kRelease{2, 11, 3};
inline constexpr LyrVersion kSharingOpen{2, 12, 1};
inline constexpr LyrVersion kBroadcastMetadataChange{2, 14, 4};
inline constexpr LyrVersion kCaseInsensitiveLookup{2, 14, 5};
inline constexpr LyrVersion kVersionedRemove{5, 0, 1};
inline constexpr LyrVersion kProjectQuota{5, 1, 0};
inline constexpr LyrVersion kGetPermissions{5, 4, 4};
inline constexpr LyrVersion kVersionedRename{5, 4, 6};
inline constexpr LyrVersion kKeepMtimeChunkWrites{5, 4, 9};
inline constexpr LyrVersion kMasterResolvesLookupSymlinks{5, 11, 0};
// Not a gate: the mark of a chunk-server list entry that the client skips.
inline constexpr LyrVersion kSkippedChunkserver{256, 0, 0};
}  // namespace master_versions

// The chunk sizes the client can work with: at least one 64 KiB block, offsets within a chunk
// fitting 32 bits.
inline constexpr uint8_t kMinChunkSizeBits = 16;
inline constexpr uint8_t kMaxChunkSizeBits = 32;

// Longest name the legacy name field carries, and longest extended-attribute value.
inline constexpr size_t kMaxNameLength = 255;
inline constexpr size_t kMaxXattrValueLength = 65536;

// Symbolic-link handling asked of the master during a look-up.
inline constexpr int kSymlinkModeMasterSetting = 0;  // the master's own setting
inline constexpr int kSymlinkModeClient = 1;         // the master must not resolve links
inline constexpr int kSymlinkModeMaster = 2;         // the master resolves links

class MasterClient {
 public:
  // Given a forwarded tool packet (message id already checked) before it is sent; makes it
  // carry the identity of the peer that sent it, or refuses it by throwing. The master proxy
  // owns this check: only it knows the peer and which fields of the tool's message are
  // identity.
  using IdentityEnforcer = std::function<void(NetworkPacket&)>;

  // `onUnmount` runs once when the session is lost for good. Opens no connection.
  explicit MasterClient(std::function<void()> onUnmount, MasterConnectionTiming timing = {});
  MasterClient(const MasterClient&) = delete;
  MasterClient& operator=(const MasterClient&) = delete;
  ~MasterClient();

  // ---- frame ----
  // Registers the chunk-size, version and subfolder routines and the chunk-server list, then
  // establishes the first session. Called once.
  void initializeSession();
  void closeSession();

  uint64_t getChunkSize() const { return uint64_t{1} << getChunkSizeBits(); }
  uint8_t getChunkSizeBits() const { return chunkSizeBits_.load(); }
  // Waits for a session (request-timeout), then the inode of the mounted subfolder.
  uint32_t getRootInode();

  ElementEraserGuard<MasterConnection::RoutineList> addSessionRoutine(SessionRoutineKind kind,
                                                                      SessionRoutine routine);
  void setPacketHandler(uint32_t type, PacketHandler handler);
  ElementEraserGuard<MasterConnection::PeriodicPacketList> addPeriodicPacket(PeriodicPacket packet);

  LyrVersion getMasterVersion() const { return connection_->getMasterVersion(); }
  std::string getMasterUuid() const { return connection_->getMasterUuid(); }
  uint32_t getSessionId() const { return connection_->getSessionId(); }
  std::unique_ptr<MasterConnectionsFile> createMasterConnectionsFile();

  // ---- namespace and attributes ----
  LyrVolumeStats getStatistics();
  void access(uint32_t inode, uint8_t mask);
  LookupResult lookupRelativePath(uint32_t inode, const std::string& path, int symlinkMode,
                                  bool caseSensitive);
  // Session set-up form: the inode of the subfolder, looked up on the given socket.
  uint32_t lookupRelativePath(Socket& socket);
  LookupResult lookupPathWithSymlinkMode(const std::string& path, int symlinkMode);
  LookupResult lookupPath(const std::string& path);
  // lookupPath that answers the master's refusal (a missing name, mostly) as its status instead of
  // throwing it; failures to reach the master still throw.
  std::variant<LookupResult, LyrStatus> lookupPathOrRefusal(const std::string& path);
  std::string readlink(uint32_t inode);
  NodeInfo symlink(uint32_t parent, const std::string& name, const std::string& target);
  NodeInfo link(uint32_t newParent, const std::string& newName, uint32_t inode);
  NodeInfo mknod(uint32_t parent, const std::string& name, uint16_t mode, uint16_t umask,
                 uint8_t nodeType, uint32_t rdev);
  NodeInfo mkdir(uint32_t parent, const std::string& name, uint16_t mode, uint16_t umask,
                 bool copySetGid);
  NodeInfo renameLegacy(uint32_t sourceParent, const std::string& sourceName,
                        uint32_t destinationParent, const std::string& destinationName);
  // The parents' attributes after the move are stored when `parentAttributesValid` comes back
  // true (masters that send them).
  NodeInfo rename(uint32_t sourceParent, const std::string& sourceName, uint32_t destinationParent,
                  const std::string& destinationName, FileAttributes& sourceParentAttributes,
                  FileAttributes& destinationParentAttributes, bool& parentAttributesValid);
  void unlink(uint32_t parent, const std::string& name, FileAttributes& parentAttributes,
              bool& parentAttributesValid);
  void rmdir(uint32_t parent, const std::string& name, FileAttributes& parentAttributes,
             bool& parentAttributesValid);
  // The master's verdict on a removal; never throws it.
  LyrStatus canUnlink(uint32_t parent, const std::string& name);
  LyrStatus canRmdir(uint32_t parent, const std::string& name);
  void exchangeData(uint32_t firstInode, uint32_t secondInode);
  void makeSnapshot(uint32_t destinationParent, const std::string& destinationName,
                    uint32_t sourceInode, uint8_t flag);
  FileAttributes setattr(uint32_t inode, uint8_t setMask, uint16_t mode, uint32_t uid, uint32_t gid,
                         uint32_t atime, uint32_t mtime, SugidClearMode sugidClearMode);
  std::vector<DirectoryEntry> readDir(uint32_t inode);

  // ---- files and chunks ----
  FileAttributes open(uint32_t inode, uint8_t flags);
  OpenFileInfo open(uint32_t inode, uint8_t flags, uint64_t sharingPair);
  void close(uint32_t inode);
  void updateInodeAccess(uint32_t inode, uint64_t sharingPair);
  ChunkReadInfo readChunk(uint32_t inode, uint32_t chunkIndex);
  ChunkWriteInfo writeChunk(uint32_t inode, uint32_t chunkIndex, uint32_t lockId, bool keepMtime);
  void writeChunkEnd(uint64_t chunkId, uint32_t inode, uint32_t lockId, uint64_t fileLength,
                     bool keepMtime);
  TruncateInfo truncate(uint32_t inode, uint8_t flag, uint64_t length);
  void truncateEnd(uint32_t inode, uint64_t length, uint32_t lockId);
  ObjectReadInfo readObject(uint32_t inode);

  // ---- locks ----
  // kOk or kAlreadyLocked (60); other statuses are thrown.
  LyrStatus lockFile(uint32_t inode, FileLockMode mode, BlockingMode blocking);
  void unlockFile(uint32_t inode);
  LyrStatus updateRangeLocks(uint32_t inode, BlockingMode blocking,
                             const std::vector<LockedRange>& ranges);
  // The conflicting lock, or null when the range is free.
  std::unique_ptr<LockedRange> canLockFileRange(uint32_t inode, const LockedRange& range);
  void acknowledgeRemoteMandatoryLocks(uint32_t inode, uint64_t changeId);
  std::vector<LockListRecord> listLocks(uint32_t inode);
  std::vector<OpenFileListEntry> listOpenFiles(uint32_t inode);

  // ---- extended attributes, ACLs, permissions ----
  std::string doGetXattr(uint32_t inode, const std::string& name);
  std::string getxattr(uint32_t inode, const std::string& name);
  std::vector<std::string> listxattr(uint32_t inode);
  uint32_t doGetXattrLength(uint32_t inode, const std::string& name);
  uint32_t listxattrLength(uint32_t inode);
  void doSetOrRemoveXattr(uint32_t inode, const std::string& name, const std::string& value,
                          SetxattrMode mode);
  // `mode` must not be kRemove.
  void setxattr(uint32_t inode, const std::string& name, const std::string& value,
                SetxattrMode mode);
  void removexattr(uint32_t inode, const std::string& name);
  void setAcl(uint32_t inode, AclType type, const std::string& acl);
  // The ACL's text form; empty when the node has no ACL of that type.
  std::string getAclXattr(uint32_t inode, AclType type);
  void deleteAcl(uint32_t inode, AclType type);
  PermissionsInfo getPermissions(uint32_t inode);
  PermissionsChangeResult setPermissions(uint32_t inode, const std::vector<uint32_t>& groups,
                                         const PermissionsChange& change);

  // ---- notifications, bandwidth, quota, subtrees, object storage ----
  void subscribeForChanges(uint32_t inode, uint16_t events, uint16_t options);
  // Session set-up form, on the socket of the session being set up.
  void subscribeForChanges(Socket& socket, uint32_t inode, uint16_t events, uint16_t options);
  void subscribeForChangesInRoot(Socket& socket, uint16_t events, uint16_t options);
  void unsubscribeFromChanges(uint32_t inode);
  // One-way; fails at once on a master that does not understand it.
  void broadcastMetadataChange(uint32_t inode, uint16_t events);
  BandwidthGrant iolimit(const std::string& group, uint64_t size);
  QuotaInformation getQuota(uint32_t inode, QuotaOwnerType ownerType);
  void subtreeSetSpecialIds(uint32_t inode, uint32_t argument, SpecialIdRole role,
                            const std::vector<uint32_t>& ids);
  std::vector<uint32_t> subtreeGetSpecialIds(uint32_t inode, uint32_t argument, SpecialIdRole role);
  void subtreeSetFlags(uint32_t inode, uint64_t flags1, uint64_t flags2);
  uint64_t subtreeGetFlags(uint32_t inode);
  ObjectStorageLinkInfo createObjectStorageLink(
      uint32_t inode, uint64_t argument, const ObjectStorageLink::AmazonS3Metadata& metadata);
  ObjectStorageLinkInfo getObjectStorageLink(uint32_t inode);
  void deleteObjectStorageLink(uint32_t inode, uint64_t argument);
  std::vector<ObjectStorageLinkInfo> findObjectStorageLinks(
      uint32_t inode, uint64_t argument, const std::map<std::string, std::string>& criteria);
  // The request's u64 argument is always 0.
  void makeObjectStorageStub(uint32_t inode);
  // The returned credentials are secret: callers must never log or show them.
  AwsS3AccessInfo getObjectStorageLinkAccess(const std::string& linkKey);
  // Sends a local tool's packet (message id 0) through the session and returns the reply
  // with message id 0. Failures reach the caller unwrapped.
  NetworkPacket forwardPacket(NetworkPacket packet, const IdentityEnforcer& enforceIdentity);

 private:
  // Session routines.
  void fetchChunkSize(Socket& socket);
  void checkMasterVersion(Socket& socket, LyrVersion version);
  void setRootFromSubfolder(Socket& socket);
  void logChunkSize() const;
  void handleChunkserverList(const NetworkPacket& packet);
  static void applyChunkserverList(const std::vector<ListedChunkserver>& servers);
  // unlink (directory false) and rmdir.
  void removeNode(bool directory, uint32_t parent, const std::string& name,
                  FileAttributes& parentAttributes, bool& parentAttributesValid);
  StatusOr<matocl::lookupPath::Reply> lookupRelativePathReply(uint32_t inode,
                                                              const std::string& path,
                                                              int symlinkMode, bool caseSensitive);
  // The symlink mode of lookupPath; waits for the session first.
  int lookupPathSymlinkMode();

  // Sends `request`, reads the reply with `read` and returns what it read; when reading
  // throws, the connection to the answering server is closed first. Nothing is wrapped here.
  template <class Read>
  auto roundTrip(NetworkPacket request, uint32_t replyType, Read read);

  std::unique_ptr<MasterConnection> connection_;
  std::atomic<uint8_t> chunkSizeBits_{0};  // written by the registering thread, read anywhere
  std::atomic<uint32_t> rootInode_{1};     // written by the post-register routine
};

}  // namespace lyr
