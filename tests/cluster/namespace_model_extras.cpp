// Extended attributes, ACLs, statistics, quotas, subtree settings, snapshots, data exchange,
// open files and file data of the namespace model.
#include <algorithm>

#include "protocol/metadata_change_messages.h"
#include "tests/cluster/namespace_model.h"
#include "tests/cluster/namespace_permissions.h"

namespace lyr::test {

namespace {

// Serves the requests that work on a node's contents and settings rather than on its name, plus
// snapshots. Requests on a node mostly run alike: take mutex_, find the node, make the checks, and
// only then change it, so a refusal leaves the node untouched. Quota and space usage have no
// running counters; they are summed from nodes_ on each request, so nothing has to be kept in step
// when nodes come and go. Open files live in opens_, where an inode keeps its key only while some
// session holds it, since isOpen tests just the key. The private helpers do not lock and rely on
// their caller holding mutex_.
constexpr std::string_view kUserPrefix = "user.";
constexpr std::string_view kTrustedPrefix = "trusted.";
constexpr std::string_view kSecurityPrefix = "security.";
constexpr std::string_view kSystemPrefix = "system.";

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr cuts at the end of the text, so a text shorter than the prefix compares unequal instead
  // of reading past its end.
  return text.substr(0, prefix.size()) == prefix;
}
bool isDirectory(const FileAttributes& a) { return a.type == FileAttributes::kTypeDirectory; }
bool isRegular(const FileAttributes& a) { return a.type == FileAttributes::kTypeFile; }

}  // namespace

// ---- extended attributes ----

LyrStatus NamespaceModel::xattrPermission(const Identity& who, const Node& node,
                                          std::string_view name, bool write) const {
  const FileAttributes& a = node.attributes;
  // These names need no right on the node at this point. The callers run checkXattrNamespace next,
  // which answers kOperationNotSupported for the system names.
  if (startsWith(name, kSecurityPrefix) || startsWith(name, kSystemPrefix)) {
    return LyrStatus::kOk;
  }
  if (startsWith(name, kTrustedPrefix)) {
    if (who.isRoot()) return LyrStatus::kOk;
    // A reader other than root is told that the attribute does not exist, which agrees with
    // listxattr leaving these names out.
    return write ? LyrStatus::kOperationNotPermitted : LyrStatus::kAttributeNotFound;
  }
  if (startsWith(name, kUserPrefix)) {
    // User attributes exist only on regular files and directories, as on Linux, where the
    // permission bits of other node types do not stand for access to stored data.
    if (!isRegular(a) && !isDirectory(a)) {
      return write ? LyrStatus::kOperationNotPermitted : LyrStatus::kAttributeNotFound;
    }
    // In a sticky directory write permission is not enough, or everyone sharing it could change
    // its attributes.
    if (isDirectory(a) && (a.mode & kStickyBit) != 0 && write && !isOwnerOrRoot(a, who)) {
      return LyrStatus::kOperationNotPermitted;
    }
  }
  // Names with an unknown prefix get here too, so a caller without access sees kPermissionDenied
  // before checkXattrNamespace can answer kOperationNotSupported.
  if (!mayAccessNode(node, who, write ? kMayWrite : kMayRead)) return LyrStatus::kPermissionDenied;
  return LyrStatus::kOk;
}

namespace {

// The namespaces the model keeps; the POSIX ACL names travel in their own requests and the
// other "system." names belong to the client.
LyrStatus checkXattrNamespace(std::string_view name) {
  for (std::string_view prefix : {kUserPrefix, kTrustedPrefix, kSecurityPrefix}) {
    if (startsWith(name, prefix)) {
      // A bare prefix names no attribute: "user." has the prefix's own 5 characters and is
      // invalid, while "user.a" with 6 passes.
      return name.size() == prefix.size() ? LyrStatus::kInvalidArgument : LyrStatus::kOk;
    }
  }
  return LyrStatus::kOperationNotSupported;
}

}  // namespace

NsResult<std::string> NamespaceModel::getxattr(const Identity& who, uint32_t inode,
                                               std::string_view name) const {
  std::lock_guard lock(mutex_);
  const Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  // A name of exactly 255 bytes is still accepted.
  if (name.empty() || name.size() > kMaxNameLength) return LyrStatus::kResultTooLarge;
  if (LyrStatus s = xattrPermission(who, *node, name, false); s != LyrStatus::kOk) return s;
  if (LyrStatus s = checkXattrNamespace(name); s != LyrStatus::kOk) return s;
  auto it = node->xattrs.find(std::string(name));
  if (it == node->xattrs.end()) return LyrStatus::kAttributeNotFound;
  return it->second;
}

// Names come out in the byte order of the map. A node without visible attributes gives an empty
// string, not an error.
NsResult<std::string> NamespaceModel::listxattr(const Identity& who, uint32_t inode) const {
  std::lock_guard lock(mutex_);
  const Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  std::string names;
  for (const auto& [name, value] : node->xattrs) {
    if (startsWith(name, kTrustedPrefix) && !who.isRoot()) continue;
    names += name;
    names += '\0';
  }
  return names;
}

LyrStatus NamespaceModel::setxattr(const Identity& who, uint32_t inode, std::string_view name,
                                   std::string_view value, XattrSetMode mode) {
  std::lock_guard lock(mutex_);
  Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  if (name.empty() || name.size() > kMaxNameLength) return LyrStatus::kResultTooLarge;
  if (value.size() > kMaxXattrValue) return LyrStatus::kValueTooBig;
  // The mode may hold a number outside the enumeration, which the switch below would let through
  // as if it were kSet. The test relies on kRemove having the highest value.
  if (static_cast<uint8_t>(mode) > static_cast<uint8_t>(XattrSetMode::kRemove)) {
    return LyrStatus::kInvalidArgument;
  }
  // Removing an attribute needs the same write permission as setting one.
  if (LyrStatus s = xattrPermission(who, *node, name, true); s != LyrStatus::kOk) return s;
  if (LyrStatus s = checkXattrNamespace(name); s != LyrStatus::kOk) return s;
  std::string key(name);
  bool exists = node->xattrs.count(key) != 0;
  switch (mode) {
    case XattrSetMode::kCreate:
      if (exists) return LyrStatus::kFileExists;
      break;
    // Replacing and removing need an existing attribute, creating needs a missing one, and kSet
    // takes either.
    case XattrSetMode::kReplace:
    case XattrSetMode::kRemove:
      if (!exists) return LyrStatus::kAttributeNotFound;
      break;
    case XattrSetMode::kSet:
      break;
  }
  if (mode == XattrSetMode::kRemove) {
    node->xattrs.erase(key);
  } else {
    // An empty value is stored as an attribute with no content; it does not remove the attribute.
    node->xattrs[key] = std::string(value);
  }
  node->attributes.ctime = now();
  return LyrStatus::kOk;
}

// ---- statistics and quotas ----

VolumeStatistics NamespaceModel::statistics() const {
  std::lock_guard lock(mutex_);
  VolumeStatistics stats;
  uint64_t used = 0;
  for (const auto& [inode, node] : nodes_) {
    // Space is counted by file length, so a file with holes counts in full.
    if (isRegular(node.attributes)) used += node.attributes.length;
  }
  stats.totalSpace = options_.totalSpace;
  // The test keeps the unsigned subtraction from wrapping: with 100 in total and 120 used, 0 is
  // reported rather than a huge number.
  stats.availableSpace = used >= options_.totalSpace ? 0 : options_.totalSpace - used;
  stats.inodes = static_cast<uint32_t>(nodes_.size());
  return stats;
}

void NamespaceModel::setQuota(QuotaOwner owner, uint32_t ownerId, uint64_t inodeLimit,
                              uint64_t sizeLimit) {
  std::lock_guard lock(mutex_);
  // Dropping an entry without limits lets quotaLimits_ become empty again, which the quota checks
  // use to skip their scans. When just one limit is 0 the entry stays, and the check for that
  // limit passes over it.
  if (inodeLimit == 0 && sizeLimit == 0) {
    quotaLimits_.erase({owner, ownerId});
  } else {
    quotaLimits_[{owner, ownerId}] = {inodeLimit, sizeLimit};
  }
}

namespace {

// Gives the id that a node is charged to for one kind of owner. The usage scans and the limit
// look-ups share it, so both compare the same id.
uint32_t ownerOf(QuotaOwner owner, const FileAttributes& a, uint32_t project) {
  switch (owner) {
    case QuotaOwner::kUser: return a.uid;
    case QuotaOwner::kGroup: return a.gid;
    case QuotaOwner::kProject: return project;
  }
  return 0;
}

}  // namespace

// The inode only selects the owner; usage is then summed over the whole volume, not over a
// subtree. If that user owns files of 10 and 20 bytes and one directory, the result is 3 inodes
// and 30 bytes.
NsResult<std::vector<QuotaEntry>> NamespaceModel::getQuota(const Identity& /*who*/, uint32_t inode,
                                                           QuotaOwner owner) const {
  std::lock_guard lock(mutex_);
  const Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  QuotaEntry entry;
  entry.ownerType = owner;
  entry.ownerId = ownerOf(owner, node->attributes, node->project);
  for (const auto& [number, other] : nodes_) {
    if (ownerOf(owner, other.attributes, other.project) != entry.ownerId) continue;
    ++entry.inodesUsed;
    if (isRegular(other.attributes)) entry.sizeUsed += other.attributes.length;
  }
  auto limit = quotaLimits_.find({owner, entry.ownerId});
  // An owner without limits still gets an entry with its usage, so a successful result has exactly
  // one element.
  if (limit != quotaLimits_.end()) {
    entry.inodeLimit = limit->second.first;
    entry.sizeLimit = limit->second.second;
  }
  return std::vector<QuotaEntry>{entry};
}

LyrStatus NamespaceModel::checkQuotaForNewInodes(const Identity& who, uint32_t gid,
                                                 uint32_t project, uint64_t count) const {
  if (quotaLimits_.empty()) return LyrStatus::kOk;
  // The inode is charged to the caller's uid, but to the group and project that the caller of this
  // method passes in, as the new node does not exist yet.
  const std::pair<QuotaOwner, uint32_t> owners[] = {
      {QuotaOwner::kUser, who.uid}, {QuotaOwner::kGroup, gid}, {QuotaOwner::kProject, project}};
  for (const auto& key : owners) {
    auto limit = quotaLimits_.find(key);
    if (limit == quotaLimits_.end() || limit->second.first == 0) continue;
    uint64_t used = 0;
    for (const auto& [number, node] : nodes_) {
      if (ownerOf(key.first, node.attributes, node.project) == key.second) ++used;
    }
    // Reaching the limit is allowed: with a limit of 10 and 9 in use, one more node passes and two
    // are refused.
    if (used + count > limit->second.first) return LyrStatus::kQuotaExceeded;
  }
  return LyrStatus::kOk;
}

LyrStatus NamespaceModel::checkQuotaForGrowth(const Node& node, uint64_t newLength) const {
  // Shrinking or keeping the length passes even when the owner is already over the limit, so space
  // can still be given back.
  if (quotaLimits_.empty() || newLength <= node.attributes.length) return LyrStatus::kOk;
  uint64_t growth = newLength - node.attributes.length;
  for (QuotaOwner owner : {QuotaOwner::kUser, QuotaOwner::kGroup, QuotaOwner::kProject}) {
    uint32_t id = ownerOf(owner, node.attributes, node.project);
    auto limit = quotaLimits_.find({owner, id});
    if (limit == quotaLimits_.end() || limit->second.second == 0) continue;
    uint64_t used = 0;
    for (const auto& [number, other] : nodes_) {
      if (isRegular(other.attributes) && ownerOf(owner, other.attributes, other.project) == id) {
        used += other.attributes.length;
      }
    }
    // The sum already includes this file's present length, so only the growth is added. With a
    // limit of 100, 80 in use and this file at 30, growing it to 50 gives 100 and passes; growing
    // it to 60 gives 110 and fails.
    if (used + growth > limit->second.second) return LyrStatus::kQuotaExceeded;
  }
  return LyrStatus::kOk;
}

LyrStatus NamespaceModel::setProject(uint32_t inode, uint32_t project, bool recursive) {
  std::lock_guard lock(mutex_);
  if (find(inode) == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  // An explicit stack replaces recursion, so a deep tree cannot exhaust the call stack. Without
  // `recursive` the loop ends after the first node.
  std::vector<uint32_t> pending{inode};
  while (!pending.empty()) {
    Node& node = *find(pending.back());
    pending.pop_back();
    node.project = project;
    if (!recursive) break;
    for (const auto& [name, child] : node.entries) pending.push_back(child);
  }
  return LyrStatus::kOk;
}

LyrStatus NamespaceModel::setSubtreeFlags(const Identity& who, uint32_t inode, uint64_t first,
                                          uint64_t second) {
  std::lock_guard lock(mutex_);
  Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  // The type is tested before the ownership, so a caller who does not own a plain file learns
  // kNotADirectory. setSpecialIds keeps the same order.
  if (!isDirectory(node->attributes)) return LyrStatus::kNotADirectory;
  if (!isOwnerOrRoot(node->attributes, who)) return LyrStatus::kOperationNotPermitted;
  node->subtreeFlags[0] = first;
  node->subtreeFlags[1] = second;
  return LyrStatus::kOk;
}

NsResult<std::pair<uint64_t, uint64_t>> NamespaceModel::getSubtreeFlags(const Identity& /*who*/,
                                                                        uint32_t inode) const {
  std::lock_guard lock(mutex_);
  const Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  if (!isDirectory(node->attributes)) return LyrStatus::kNotADirectory;
  return std::pair{node->subtreeFlags[0], node->subtreeFlags[1]};
}

LyrStatus NamespaceModel::setSpecialIds(const Identity& who, uint32_t inode,
                                        std::vector<uint32_t> ids) {
  std::lock_guard lock(mutex_);
  Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  if (!isDirectory(node->attributes)) return LyrStatus::kNotADirectory;
  if (!isOwnerOrRoot(node->attributes, who)) return LyrStatus::kOperationNotPermitted;
  // The new list replaces the old one as a whole; an empty list clears it.
  node->specialIds = std::move(ids);
  return LyrStatus::kOk;
}

NsResult<std::vector<uint32_t>> NamespaceModel::getSpecialIds(const Identity& /*who*/,
                                                              uint32_t inode) const {
  std::lock_guard lock(mutex_);
  const Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  if (!isDirectory(node->attributes)) return LyrStatus::kNotADirectory;
  return node->specialIds;
}

// ---- snapshots and data exchange ----

uint32_t NamespaceModel::copySubtree(uint32_t source, uint32_t newParent,
                                     std::map<uint32_t, uint32_t>& copies) {
  // `copies` maps each source inode to its copy for the whole run. It keeps hard links inside the
  // subtree linked: two names for one file become two names for one new file with nlink 2, not two
  // files.
  auto known = copies.find(source);
  if (known != copies.end()) {  // a second hard link inside the subtree
    ++find(known->second)->attributes.nlink;
    return known->second;
  }
  Node copy = *find(source);
  // The copied entries still point at the source's children; they are filled in again below with
  // the copies.
  copy.entries.clear();
  copy.parent = newParent;
  copy.attributes.ctime = now();
  bool directory = isDirectory(copy.attributes);
  // A directory starts with 2 links, for its own "." and its entry in the parent, and gains one
  // for the ".." of each subdirectory copied into it. One with two files and one subdirectory ends
  // at 3.
  copy.attributes.nlink = directory ? 2 : 1;
  uint32_t inode = newNode(std::move(copy));
  copies[source] = inode;
  if (directory) {
    // The loop walks its own copy of the entries, so it does not depend on what the recursion does
    // to the nodes.
    std::map<std::string, uint32_t> children = find(source)->entries;
    for (const auto& [name, child] : children) {
      uint32_t childCopy = copySubtree(child, inode, copies);
      Node& dir = *find(inode);
      dir.entries.emplace(name, childCopy);
      if (isDirectory(find(childCopy)->attributes)) ++dir.attributes.nlink;
    }
  }
  return inode;
}

LyrStatus NamespaceModel::makeSnapshot(const Identity& who, uint32_t source,
                                       uint32_t destinationParent,
                                       std::string_view destinationName) {
  std::lock_guard lock(mutex_);
  const Node* src = find(source);
  // A node with no links left is only kept for sessions that have it open and has no place in the
  // tree to copy from.
  if (src == nullptr || src->attributes.nlink == 0) return LyrStatus::kNoSuchFileOrDirectory;
  if (LyrStatus s = checkCreate(who, destinationParent, destinationName); s != LyrStatus::kOk) {
    return s;
  }
  // A directory cannot be copied to a place inside itself, such as /a to /a/b.
  if (isDirectory(src->attributes) && isAncestorOrSelf(source, destinationParent)) {
    return LyrStatus::kInvalidArgument;
  }
  // Reading the subtree needs read access to every node, and search access to directories.
  uint64_t count = 0;
  // The whole subtree is checked before the first node is made, so a refusal deep down leaves no
  // partial copy behind.
  std::vector<uint32_t> pending{source};
  while (!pending.empty()) {
    const Node& node = *find(pending.back());
    pending.pop_back();
    ++count;
    uint8_t mask = isDirectory(node.attributes) ? (kMayRead | kMayExecute) : kMayRead;
    // Symbolic links are copied whatever their mode says, since Linux does not use a link's own
    // permission bits to guard reading it.
    if (node.attributes.type != FileAttributes::kTypeSymlink &&
        !mayAccessNode(node, who, mask)) {
      return LyrStatus::kPermissionDenied;
    }
    for (const auto& [name, child] : node.entries) pending.push_back(child);
  }
  const Node& dir = *find(destinationParent);
  if (LyrStatus s = checkQuotaForNewInodes(who, who.gid, dir.project, count); s != LyrStatus::kOk) {
    return s;
  }
  std::map<uint32_t, uint32_t> copies;
  uint32_t copy = copySubtree(source, destinationParent, copies);
  // copySubtree carried over the source's name. entryName looks a node up by this field first, so
  // it has to match the new entry.
  find(copy)->name = std::string(destinationName);
  Node& parent = *find(destinationParent);
  parent.entries.emplace(std::string(destinationName), copy);
  // The copied directory's ".." is one more link to its new parent.
  if (isDirectory(find(copy)->attributes)) ++parent.attributes.nlink;
  touchParent(parent);
  // One record, for the top of the copy, stands for the whole snapshot.
  noteChange(metadata_event::kCreate, copy, destinationParent, destinationName);
  return LyrStatus::kOk;
}

LyrStatus NamespaceModel::exchangeData(const Identity& who, uint32_t first, uint32_t second) {
  // The hook is copied under the lock but called after the lock is released, so it may call the
  // model without deadlocking on mutex_.
  std::function<void(uint32_t, uint32_t)> hook;
  {
    std::lock_guard lock(mutex_);
    Node* a = find(first);
    Node* b = find(second);
    if (a == nullptr || b == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
    // Directories are tested first to get their own status; other types that are not regular files
    // get kInvalidArgument.
    if (isDirectory(a->attributes) || isDirectory(b->attributes)) return LyrStatus::kIsADirectory;
    if (!isRegular(a->attributes) || !isRegular(b->attributes)) {
      return LyrStatus::kInvalidArgument;
    }
    if (!mayAccessNode(*a, who, kMayWrite) || !mayAccessNode(*b, who, kMayWrite)) {
      return LyrStatus::kPermissionDenied;
    }
    // Only the lengths are kept in the nodes; the hook tells the keeper of the data which two
    // files to swap.
    std::swap(a->attributes.length, b->attributes.length);
    uint32_t t = now();
    a->attributes.mtime = a->attributes.ctime = b->attributes.mtime = b->attributes.ctime = t;
    noteChange(metadata_event::kLength, first);
    noteChange(metadata_event::kLength, second);
    hook = exchangeHook_;
  }
  if (hook) hook(first, second);
  return LyrStatus::kOk;
}

LyrStatus NamespaceModel::setObjectStorageStub(uint32_t inode, bool stub) {
  std::lock_guard lock(mutex_);
  Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  if (!isRegular(node->attributes)) return LyrStatus::kInvalidArgument;
  uint64_t& flags = node->attributes.flags;
  // Only the stub bit changes; the other flags of the node are kept.
  flags = stub ? flags | FileAttributes::kFlagObjectStorageStub
               : flags & ~FileAttributes::kFlagObjectStorageStub;
  return LyrStatus::kOk;
}

void NamespaceModel::setDataExchangeHook(std::function<void(uint32_t, uint32_t)> hook) {
  std::lock_guard lock(mutex_);
  exchangeHook_ = std::move(hook);
}

// ---- open files ----

NsResult<FileAttributes> NamespaceModel::doOpen(const Identity& who, uint64_t session,
                                                uint32_t inode, uint8_t flags,
                                                uint32_t accessMask, uint32_t shareMode,
                                                bool sharing) {
  Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  const FileAttributes& a = node->attributes;
  bool write = (flags & kOpenWrite) != 0;
  if (isDirectory(a) && write) return LyrStatus::kIsADirectory;
  // Look-ups leave a final link unfollowed, so a link can arrive here; it is refused the way Linux
  // answers an open with O_NOFOLLOW.
  if (a.type == FileAttributes::kTypeSymlink) return LyrStatus::kTooManySymbolicLinks;
  // The creator of a new file opens it whatever mode it asked for.
  bool justCreated = (flags & kOpenCreate) != 0 && who.uid == a.uid;
  uint8_t mask = ((flags & kOpenRead) != 0 ? kMayRead : 0) | (write ? kMayWrite : 0);
  if (!justCreated && !mayAccessNode(*node, who, mask)) return LyrStatus::kPermissionDenied;
  // This adds a key for the inode when there is none. It comes after the type and permission
  // checks so that an open refused by them leaves no empty entry, which isOpen would report as
  // open.
  auto& holders = opens_[inode];
  if (sharing) {
    for (const auto& [other, state] : holders) {
      // A session never conflicts with its own earlier open.
      if (other == session) continue;
      // The test runs both ways: what this open wants against what the other shares, and what the
      // other has against what this one shares. Wanting write (2) where the other shares only read
      // (1) gives 2 & ~1 & 3 = 2, a conflict; if the other shares 3, the result is 0.
      if ((accessMask & ~state.shareMode & 3) != 0 || (state.accessMask & ~shareMode & 3) != 0) {
        if (holders.empty()) opens_.erase(inode);
        return LyrStatus::kSharingViolation;
      }
    }
  }
  // A session has one state per inode, not a count: opening again replaces its words, and a single
  // release ends the open.
  holders[session] = OpenState{accessMask, shareMode};
  return a;
}

NsResult<FileAttributes> NamespaceModel::open(const Identity& who, uint64_t session,
                                              uint32_t inode, uint8_t flags) {
  std::lock_guard lock(mutex_);
  // Access 0 and sharing 7 are the neutral words: they claim nothing and allow everything, so a
  // plain open does not get in the way of a later sharingOpen.
  auto result = doOpen(who, session, inode, flags, 0, 7, false);
  if (!result.ok() && opens_.count(inode) != 0 && opens_[inode].empty()) opens_.erase(inode);
  return result;
}

NsResult<FileAttributes> NamespaceModel::sharingOpen(const Identity& who, uint64_t session,
                                                     uint32_t inode, uint8_t flags,
                                                     uint32_t accessMask, uint32_t shareMode) {
  std::lock_guard lock(mutex_);
  auto result = doOpen(who, session, inode, flags, accessMask, shareMode, true);
  if (!result.ok() && opens_.count(inode) != 0 && opens_[inode].empty()) opens_.erase(inode);
  return result;
}

LyrStatus NamespaceModel::release(uint64_t session, uint32_t inode) {
  std::lock_guard lock(mutex_);
  if (find(inode) == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  auto it = opens_.find(inode);
  // The erase is part of the test: it removes the session's hold, and a count of 0 means that the
  // session had none.
  if (it == opens_.end() || it->second.erase(session) == 0) return LyrStatus::kFileNotOpened;
  // The inode's key goes before freeIfUnused runs, so the node no longer counts as open when it is
  // looked at.
  if (it->second.empty()) opens_.erase(it);
  freeIfUnused(inode);
  return LyrStatus::kOk;
}

LyrStatus NamespaceModel::updateAccess(uint64_t session, uint32_t inode, uint32_t accessMask,
                                       uint32_t shareMode) {
  std::lock_guard lock(mutex_);
  if (find(inode) == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  auto it = opens_.find(inode);
  if (it == opens_.end()) return LyrStatus::kFileNotOpened;
  auto holder = it->second.find(session);
  // A session can change the words only of a file it already holds; this call never creates an
  // open.
  if (holder == it->second.end()) return LyrStatus::kFileNotOpened;
  holder->second = OpenState{accessMask, shareMode};
  return LyrStatus::kOk;
}

std::vector<uint32_t> NamespaceModel::reportOpenInodes(uint64_t session,
                                                       const std::vector<OpenInodeReport>& inodes) {
  std::lock_guard lock(mutex_);
  // Collects what the session held before. Nothing is freed until the new list has been read,
  // because an unlinked file that the session still reports must survive the replacement.
  std::set<uint32_t> dropped;
  for (auto& [inode, holders] : opens_) {
    // A holder map may be left empty here; removing its key inside this loop would invalidate the
    // loop's iterator, so that waits until the end.
    if (holders.erase(session) != 0) dropped.insert(inode);
  }
  std::vector<uint32_t> refused;
  for (const OpenInodeReport& report : inodes) {
    // Inodes the model does not know are skipped and are not listed as refused.
    if (find(report.inode) == nullptr) continue;
    auto& holders = opens_[report.inode];
    OpenState state{report.accessMask, report.shareMode};
    for (const auto& [other, theirs] : holders) {
      if ((state.accessMask & ~theirs.shareMode & 3) != 0 ||
          (theirs.accessMask & ~state.shareMode & 3) != 0) {
        refused.push_back(report.inode);
        // The file stays open with access 0 and sharing 7. The break matters, since `state` no
        // longer holds the reported words.
        state = OpenState{};
        break;
      }
    }
    holders[session] = state;
    // Reported again, so the file stays open and must not reach the freeing loop below.
    dropped.erase(report.inode);
  }
  for (uint32_t inode : dropped) {
    auto it = opens_.find(inode);
    if (it != opens_.end() && it->second.empty()) opens_.erase(it);
    freeIfUnused(inode);
  }
  return refused;
}

// An empty report drops everything the session held. No lock is taken here because
// reportOpenInodes takes mutex_ itself.
void NamespaceModel::closeSession(uint64_t session) { reportOpenInodes(session, {}); }

bool NamespaceModel::isOpen(uint32_t inode) const {
  std::lock_guard lock(mutex_);
  return opens_.count(inode) != 0;
}

std::vector<uint32_t> NamespaceModel::openSessions(uint32_t inode) const {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> sessions;
  auto it = opens_.find(inode);
  if (it == opens_.end()) return sessions;
  // Sessions come in ascending order of their 64-bit key; the result carries only the low 32 bits.
  for (const auto& [session, state] : it->second) sessions.push_back(static_cast<uint32_t>(session));
  return sessions;
}

std::vector<OpenFileRecord> NamespaceModel::openFiles() const {
  std::lock_guard lock(mutex_);
  std::vector<OpenFileRecord> records;
  for (const auto& [inode, holders] : opens_) {
    for (const auto& [session, state] : holders) {
      records.push_back({inode, static_cast<uint32_t>(session), state.accessMask, state.shareMode});
    }
  }
  // Orders by the 32-bit session id that the records carry, while opens_ is ordered by the full
  // 64-bit one.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return std::pair(a.inode, a.sessionId) < std::pair(b.inode, b.sessionId);
  });
  return records;
}

// ---- file data ----

NsResult<FileAttributes> NamespaceModel::noteWrite(const Identity& who, uint32_t inode,
                                                   uint64_t endOffset) {
  std::lock_guard lock(mutex_);
  Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  if (!isRegular(node->attributes)) return LyrStatus::kInvalidArgument;
  if (LyrStatus s = checkQuotaForGrowth(*node, endOffset); s != LyrStatus::kOk) return s;
  FileAttributes& a = node->attributes;
  // Has to be taken before the length is updated, or it would always be false.
  bool grows = endOffset > a.length;
  // A write inside the file leaves its length alone: at length 100, an end offset of 40 keeps 100
  // and one of 140 gives 140.
  a.length = std::max(a.length, endOffset);
  a.mode &= ~setIdBitsClearedByWrite(a, who);
  a.mtime = a.ctime = now();
  // Overwriting existing data updates the times but records no change, as the event is about the
  // length.
  if (grows) noteChange(metadata_event::kLength, inode);
  return node->attributes;
}

NsResult<FileAttributes> NamespaceModel::truncate(const Identity& who, uint32_t inode,
                                                  uint64_t length) {
  std::lock_guard lock(mutex_);
  Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  if (isDirectory(node->attributes)) return LyrStatus::kIsADirectory;
  if (!isRegular(node->attributes)) return LyrStatus::kInvalidArgument;
  // Lengthening a file by truncation counts against the size quotas just as a write does;
  // shortening it always passes this check.
  if (LyrStatus s = checkQuotaForGrowth(*node, length); s != LyrStatus::kOk) return s;
  FileAttributes& a = node->attributes;
  bool changes = length != a.length;
  a.length = length;
  a.mode &= ~setIdBitsClearedByWrite(a, who);
  a.mtime = a.ctime = now();
  // Truncating to the present length still updates the times and clears the set-id bits, but
  // records no change.
  if (changes) noteChange(metadata_event::kLength, inode);
  return node->attributes;
}

}  // namespace lyr::test
