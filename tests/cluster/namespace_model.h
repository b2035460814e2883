// NamespaceModel: the test cluster master's namespace, in memory, answering every namespace,
// attribute, extended-attribute, ACL, quota, statistics, snapshot and open/release request the
// way a Linux local file system answers the matching system call, in protocol status codes.
// Every change is recorded for the change notices (takeChanges) and every node that goes is
// recorded for the chunk model (takeFreedInodes); the change listener is told of both.
// Thread-safe: every public method takes the one mutex `mutex_` for its whole run; no method
// calls out while holding it (the data-exchange hook runs after it is released), except the
// change listener, which must only wake someone. Nothing throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tests/cluster/namespace_types.h"

namespace lyr::test {

class NamespaceModel {
 public:
  static constexpr uint32_t kRootInode = 1;
  static constexpr size_t kMaxNameLength = 255;
  static constexpr size_t kMaxSymlinkTarget = 4095;
  static constexpr size_t kMaxXattrValue = 65536;
  static constexpr int kMaxSymlinkFollows = 40;

  struct Options {
    uint16_t rootMode = 0777;
    uint32_t rootUid = 0;
    uint32_t rootGid = 0;
    uint64_t totalSpace = uint64_t{1} << 40;
  };
  // Seconds since the epoch; tests replace it to see time updates.
  using Clock = std::function<uint32_t()>;

  NamespaceModel() : NamespaceModel(Options{}) {}
  explicit NamespaceModel(Options options, Clock clock = {});
  NamespaceModel(const NamespaceModel&) = delete;
  NamespaceModel& operator=(const NamespaceModel&) = delete;

  // ---- identities: requests on the wire carry uid and gid only ----
  void setSupplementaryGroups(uint32_t uid, std::vector<uint32_t> groups);
  Identity identityFor(uint32_t uid, uint32_t gid) const;

  // ---- attributes, look-ups, listings ----
  NsResult<FileAttributes> getattr(uint32_t inode) const;
  LyrStatus access(const Identity& who, uint32_t inode, uint8_t mask) const;
  NsResult<NodeEntry> lookup(const Identity& who, uint32_t parent, std::string_view name) const;
  // Walks `path` from `start` component by component; a leading '/' changes nothing, since a
  // client sends the path below its mounted root (a subfolder's inode when it mounts one).
  // A final symbolic link is not followed. A case-insensitive look-up takes, where no entry
  // has the exact name, an entry whose case-folded name matches; the result carries the
  // entry's own name.
  NsResult<LookupPathResult> lookupPath(const Identity& who, uint32_t start, std::string_view path,
                                        SymlinkResolution resolution,
                                        bool caseInsensitive = false) const;
  // ".", ".." and the entries in name order, each with its attributes.
  NsResult<std::vector<DirectoryListingEntry>> readdir(const Identity& who, uint32_t inode);
  NsResult<std::string> readlink(uint32_t inode);
  NsResult<FileAttributes> setattr(const Identity& who, uint32_t inode, uint8_t setMask,
                                   uint16_t mode, uint32_t uid, uint32_t gid, uint32_t atime,
                                   uint32_t mtime);

  // ---- creation and removal ----
  // `type` is a node type letter: 'f', 'b', 'c', 'q' or 's'.
  NsResult<NodeEntry> mknod(const Identity& who, uint32_t parent, std::string_view name,
                            uint8_t type, uint16_t mode, uint16_t umask, uint32_t rdev);
  NsResult<NodeEntry> mkdir(const Identity& who, uint32_t parent, std::string_view name,
                            uint16_t mode, uint16_t umask, bool copySetGid = true);
  NsResult<NodeEntry> symlink(const Identity& who, uint32_t parent, std::string_view name,
                              std::string_view target);
  NsResult<NodeEntry> link(const Identity& who, uint32_t inode, uint32_t newParent,
                           std::string_view newName);
  // Both return the parent's attributes after the removal.
  NsResult<FileAttributes> unlink(const Identity& who, uint32_t parent, std::string_view name);
  NsResult<FileAttributes> rmdir(const Identity& who, uint32_t parent, std::string_view name);
  // The checks of unlink and rmdir, without removing anything.
  LyrStatus canUnlink(const Identity& who, uint32_t parent, std::string_view name) const;
  LyrStatus canRmdir(const Identity& who, uint32_t parent, std::string_view name) const;
  NsResult<RenameResult> rename(const Identity& who, uint32_t sourceParent,
                                std::string_view sourceName, uint32_t destinationParent,
                                std::string_view destinationName);
  // Swaps the contents (length and data) of two regular files.
  LyrStatus exchangeData(const Identity& who, uint32_t first, uint32_t second);
  // A deep copy of the subtree at `source` (names, attributes, extended attributes, ACLs and
  // hard links inside it) as `destinationName` in `destinationParent`.
  LyrStatus makeSnapshot(const Identity& who, uint32_t source, uint32_t destinationParent,
                         std::string_view destinationName);

  // ---- extended attributes and ACLs ----
  NsResult<std::string> getxattr(const Identity& who, uint32_t inode, std::string_view name) const;
  // The names the caller may see, each followed by one NUL byte.
  NsResult<std::string> listxattr(const Identity& who, uint32_t inode) const;
  LyrStatus setxattr(const Identity& who, uint32_t inode, std::string_view name,
                     std::string_view value, XattrSetMode mode);
  LyrStatus setAcl(const Identity& who, uint32_t inode, AclType type, std::string_view text);
  NsResult<std::string> getAcl(const Identity& who, uint32_t inode, AclType type) const;
  LyrStatus deleteAcl(const Identity& who, uint32_t inode, AclType type);
  NsResult<NodePermissions> getPermissions(const Identity& who, uint32_t inode) const;
  // The nodes a permission change of `who` covers (the node, or its whole subtree) and how
  // many of them `who` may change (owner or root).
  NsResult<std::pair<uint32_t, uint32_t>> permissionScope(const Identity& who, uint32_t inode,
                                                          bool subtree) const;

  // ---- statistics, quotas, subtree settings ----
  VolumeStatistics statistics() const;
  // Limits of 0 mean none. Creations past the inode limit and writes past the size limit of
  // the creator's user, the node's group or its project fail with kQuotaExceeded.
  void setQuota(QuotaOwner owner, uint32_t ownerId, uint64_t inodeLimit, uint64_t sizeLimit);
  NsResult<std::vector<QuotaEntry>> getQuota(const Identity& who, uint32_t inode,
                                             QuotaOwner owner) const;
  // The project of a subtree; new nodes take their parent's project.
  LyrStatus setProject(uint32_t inode, uint32_t project, bool recursive);
  LyrStatus setSubtreeFlags(const Identity& who, uint32_t inode, uint64_t first, uint64_t second);
  NsResult<std::pair<uint64_t, uint64_t>> getSubtreeFlags(const Identity& who, uint32_t inode) const;
  LyrStatus setSpecialIds(const Identity& who, uint32_t inode, std::vector<uint32_t> ids);
  NsResult<std::vector<uint32_t>> getSpecialIds(const Identity& who, uint32_t inode) const;

  // ---- open files, per client session ----
  NsResult<FileAttributes> open(const Identity& who, uint64_t session, uint32_t inode,
                                uint8_t flags);
  // As open, with Windows sharing words: bit 0 read, bit 1 write in both; a conflict with
  // another session's open is kSharingViolation.
  NsResult<FileAttributes> sharingOpen(const Identity& who, uint64_t session, uint32_t inode,
                                       uint8_t flags, uint32_t accessMask, uint32_t shareMode);
  LyrStatus release(uint64_t session, uint32_t inode);
  LyrStatus updateAccess(uint64_t session, uint32_t inode, uint32_t accessMask,
                         uint32_t shareMode);
  // A session's full list of open inodes replaces what the model knew of it. Sharing words
  // that conflict with another session's are not honoured (the file stays open with the
  // neutral words); those inodes are returned.
  std::vector<uint32_t> reportOpenInodes(uint64_t session,
                                         const std::vector<OpenInodeReport>& inodes);
  // A session ends: its opens go; nodes that were kept only for it are freed.
  void closeSession(uint64_t session);
  bool isOpen(uint32_t inode) const;
  std::vector<uint32_t> openSessions(uint32_t inode) const;
  // Every open state, by inode and session.
  std::vector<OpenFileRecord> openFiles() const;

  // ---- file data, for the chunk model ----
  // A write that ends at `endOffset`: grows the length, checks size quotas, updates the times
  // and clears the set-user-id bit (and set-group-id with group execute) unless root writes.
  NsResult<FileAttributes> noteWrite(const Identity& who, uint32_t inode, uint64_t endOffset);
  NsResult<FileAttributes> truncate(const Identity& who, uint32_t inode, uint64_t length);
  // Marks a regular file as holding its data in the object store (the stub flag of its
  // attributes), or not.
  LyrStatus setObjectStorageStub(uint32_t inode, bool stub);
  // Called (outside the lock) after exchangeData swapped two files.
  void setDataExchangeHook(std::function<void(uint32_t, uint32_t)> hook);

  // ---- change records ----
  // The path of a node from the root ("/" for the root); empty for a node that has none.
  std::string pathOf(uint32_t inode) const;
  // Records `events` on an existing node as if a request had changed it (the change
  // announcement of a client); kNoSuchFileOrDirectory for an unknown node.
  LyrStatus announce(uint32_t inode, uint16_t events);
  // The changes since the last call, oldest first.
  std::vector<NamespaceChange> takeChanges();
  // The nodes freed since the last call.
  std::vector<uint32_t> takeFreedInodes();
  // Called under the model's lock after each recorded change or freed node: it must not call
  // the model and must not block.
  void setChangeListener(std::function<void()> listener);

 private:
  struct Node {
    FileAttributes attributes;
    uint32_t parent = 0;                      // directories: the directory holding it
    std::string name;  // its name in `parent` when created or last moved there
    std::map<std::string, uint32_t> entries;  // directories
    std::string target;                       // symbolic links
    std::map<std::string, std::string> xattrs;
    // An extended access ACL: the owning group's word and the named entries; its owner, mask
    // and other words are the mode's. None: the mode alone decides.
    std::optional<LyrAcl> accessAcl;
    std::optional<LyrAcl> defaultAcl;  // directories: what new nodes in it inherit
    uint32_t project = 0;
    uint64_t subtreeFlags[2] = {0, 0};
    std::vector<uint32_t> specialIds;
  };
  struct OpenState {
    uint32_t accessMask = 0;
    uint32_t shareMode = 7;
  };

  uint32_t now() const;
  Node* find(uint32_t inode);
  const Node* find(uint32_t inode) const;
  // The checks every operation on (parent, name) starts with: the parent exists, is a directory
  // and may be searched.
  LyrStatus checkParent(const Identity& who, uint32_t parent) const;
  // checkParent and the name checks of a new entry, up to and including write permission.
  LyrStatus checkCreate(const Identity& who, uint32_t parent, std::string_view name) const;
  // The victim checks of a removal or of a rename's replaced target.
  LyrStatus checkDelete(const Identity& who, const Node& dir, uint32_t victim, bool asDirectory) const;
  LyrStatus checkRemove(const Identity& who, uint32_t parent, std::string_view name,
                        bool directory) const;
  // unlink (a non-directory) or rmdir, after their checks; the caller holds mutex_.
  NsResult<FileAttributes> removeEntry(const Identity& who, uint32_t parent, std::string_view name,
                                       bool directory);
  LyrStatus checkQuotaForNewInodes(const Identity& who, uint32_t gid, uint32_t project,
                                   uint64_t count) const;
  LyrStatus checkQuotaForGrowth(const Node& node, uint64_t newLength) const;
  bool isAncestorOrSelf(uint32_t ancestor, uint32_t inode) const;
  uint32_t newNode(Node node);
  NodeEntry createEntry(uint32_t parent, std::string_view name, Node node);
  void dropLink(uint32_t inode);
  void freeIfUnused(uint32_t inode);
  void touchParent(Node& parent);
  void touchAccess(Node& node);
  // The permission check of a node, by its ACL when it has one, else by its mode.
  bool mayAccessNode(const Node& node, const Identity& who, uint8_t mask) const;
  LyrAcl accessAclOf(const Node& node) const;
  // A node made in `dir` with the permissions in its mode takes the directory's default ACL.
  void inheritAcls(Node& node, const Node& dir) const;
  LyrStatus xattrPermission(const Identity& who, const Node& node, std::string_view name,
                            bool write) const;
  NsResult<FileAttributes> doOpen(const Identity& who, uint64_t session, uint32_t inode,
                                  uint8_t flags, uint32_t accessMask, uint32_t shareMode,
                                  bool sharing);
  // Change records; the caller holds mutex_. The first form takes the node's own path, the
  // second the entry `name` in `parent` (a removed entry, the source of a move).
  void noteChange(uint16_t events, uint32_t inode);
  void noteChange(uint16_t events, uint32_t inode, uint32_t parent, std::string_view name);
  std::string pathOfLocked(uint32_t inode) const;
  std::string entryName(uint32_t parent, uint32_t inode) const;
  uint32_t copySubtree(uint32_t source, uint32_t newParent, std::map<uint32_t, uint32_t>& copies);
  LyrStatus walk(const Identity& who, uint32_t& current, std::vector<std::string>& pending,
                 std::string& lastName, SymlinkResolution resolution, bool caseInsensitive,
                 int& follows) const;

  const Options options_;
  const Clock clock_;

  mutable std::mutex mutex_;  // guards every field below
  std::unordered_map<uint32_t, Node> nodes_;
  uint32_t nextInode_ = kRootInode + 1;
  std::map<uint32_t, std::vector<uint32_t>> supplementaryGroups_;
  std::map<std::pair<QuotaOwner, uint32_t>, std::pair<uint64_t, uint64_t>> quotaLimits_;
  std::map<uint32_t, std::map<uint64_t, OpenState>> opens_;  // inode -> session -> state
  std::function<void(uint32_t, uint32_t)> exchangeHook_;
  std::vector<NamespaceChange> changes_;
  std::vector<uint32_t> freed_;
  std::function<void()> changeListener_;
};

}  // namespace lyr::test
