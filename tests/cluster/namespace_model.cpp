// Attributes, look-ups, listings, creation, removal and renaming of the namespace model. The
// order of the checks in each operation is the order in which Linux makes them, so that a
// request that breaks several rules fails with the error a local file system gives.
#include "tests/cluster/namespace_model.h"

#include <algorithm>
#include <ctime>

#include "core/utf8_name_normalizer.h"
#include "protocol/metadata_change_messages.h"
#include "tests/cluster/namespace_permissions.h"

namespace lyr::test {

namespace {

bool isDirectory(const FileAttributes& a) { return a.type == FileAttributes::kTypeDirectory; }
bool isDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

// Empty components are dropped, so leading, trailing and doubled slashes have no effect: "/a//b/"
// gives "a" and "b", while "" and "/" give an empty list.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) parts.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

}  // namespace

// The root is entered in nodes_ directly instead of through createEntry, because it has no parent
// entry to add and no change to report.
NamespaceModel::NamespaceModel(Options options, Clock clock)
    : options_(options), clock_(std::move(clock)) {
  Node root;
  root.attributes.type = FileAttributes::kTypeDirectory;
  root.attributes.mode = options_.rootMode & 07777;
  root.attributes.uid = options_.rootUid;
  root.attributes.gid = options_.rootGid;
  // A directory starts with two links, its own "." and the name it is reached by; each
  // subdirectory adds one more through its "..".
  root.attributes.nlink = 2;
  uint32_t t = now();
  root.attributes.atime = root.attributes.mtime = root.attributes.ctime = t;
  // The root is its own parent. This keeps ".." at the root inside the tree and lets readdir and
  // lookup use the parent number without a special case.
  root.parent = kRootInode;
  nodes_.emplace(kRootInode, std::move(root));
}

// Without a clock the wall time in whole seconds is used; a test that passes its own clock decides
// every time stamp the model sets.
uint32_t NamespaceModel::now() const {
  return clock_ ? clock_() : static_cast<uint32_t>(::time(nullptr));
}

// Takes no lock itself, so callers must already hold mutex_. The result is null for an inode that
// does not exist or has been freed.
NamespaceModel::Node* NamespaceModel::find(uint32_t inode) {
  auto it = nodes_.find(inode);
  return it == nodes_.end() ? nullptr : &it->second;
}

const NamespaceModel::Node* NamespaceModel::find(uint32_t inode) const {
  auto it = nodes_.find(inode);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Replaces the whole group list of the user. An Identity built earlier by identityFor keeps its
// own list.
void NamespaceModel::setSupplementaryGroups(uint32_t uid, std::vector<uint32_t> groups) {
  std::lock_guard lock(mutex_);
  supplementaryGroups_[uid] = std::move(groups);
}

// A user without a registered list gets only uid and gid, with no supplementary groups.
Identity NamespaceModel::identityFor(uint32_t uid, uint32_t gid) const {
  std::lock_guard lock(mutex_);
  Identity who{uid, gid, {}};
  auto it = supplementaryGroups_.find(uid);
  if (it != supplementaryGroups_.end()) who.groups = it->second;
  return who;
}

// ---- shared checks ----

LyrStatus NamespaceModel::checkParent(const Identity& who, uint32_t parent) const {
  const Node* dir = find(parent);
  if (dir == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  if (!isDirectory(dir->attributes)) return LyrStatus::kNotADirectory;
  if (!mayAccessNode(*dir, who, kMayExecute)) return LyrStatus::kPermissionDenied;
  return LyrStatus::kOk;
}

// Passing means that the name is free and the directory writable, which createEntry relies on
// without checking again.
LyrStatus NamespaceModel::checkCreate(const Identity& who, uint32_t parent,
                                      std::string_view name) const {
  if (LyrStatus s = checkParent(who, parent); s != LyrStatus::kOk) return s;
  if (name.empty()) return LyrStatus::kNoSuchFileOrDirectory;
  if (isDotOrDotDot(name)) return LyrStatus::kFileExists;
  if (name.size() > kMaxNameLength) return LyrStatus::kNameTooLong;
  const Node& dir = *find(parent);
  // An existing name is reported before the write permission is tested, so creating a name that is
  // already there in a read-only directory fails with kFileExists and not with kPermissionDenied.
  if (dir.entries.count(std::string(name)) != 0) return LyrStatus::kFileExists;
  if (!mayAccessNode(dir, who, kMayWrite | kMayExecute)) {
    return LyrStatus::kPermissionDenied;
  }
  return LyrStatus::kOk;
}

// Shared by removal and by both ends of a rename. The victim must exist, since it is dereferenced
// unchecked. Whether a directory is empty is left to the callers, because rename has further
// checks to make before that one.
LyrStatus NamespaceModel::checkDelete(const Identity& who, const Node& dir, uint32_t victim,
                                      bool asDirectory) const {
  const Node& node = *find(victim);
  if (!mayAccessNode(dir, who, kMayWrite | kMayExecute)) {
    return LyrStatus::kPermissionDenied;
  }
  // The sticky rule is tested before the type, so a user it stops gets kOperationNotPermitted even
  // when the victim is also of the wrong kind.
  if (stickyForbids(dir.attributes, node.attributes, who)) {
    return LyrStatus::kOperationNotPermitted;
  }
  bool directory = isDirectory(node.attributes);
  if (asDirectory && !directory) return LyrStatus::kNotADirectory;
  if (!asDirectory && directory) return LyrStatus::kIsADirectory;
  return LyrStatus::kOk;
}

// Changes nothing, so canUnlink and canRmdir can use it as a dry run and removeEntry as its
// precondition.
LyrStatus NamespaceModel::checkRemove(const Identity& who, uint32_t parent, std::string_view name,
                                      bool directory) const {
  if (LyrStatus s = checkParent(who, parent); s != LyrStatus::kOk) return s;
  // The dot names are not stored in entries and need their own answers: rmdir of "." is an invalid
  // argument, rmdir of ".." names a directory that holds at least this one, and unlink of either
  // meets a directory.
  if (name == ".") return directory ? LyrStatus::kInvalidArgument : LyrStatus::kIsADirectory;
  if (name == "..") return directory ? LyrStatus::kDirectoryNotEmpty : LyrStatus::kIsADirectory;
  if (name.empty()) return LyrStatus::kNoSuchFileOrDirectory;
  if (name.size() > kMaxNameLength) return LyrStatus::kNameTooLong;
  const Node& dir = *find(parent);
  auto it = dir.entries.find(std::string(name));
  if (it == dir.entries.end()) return LyrStatus::kNoSuchFileOrDirectory;
  if (LyrStatus s = checkDelete(who, dir, it->second, directory); s != LyrStatus::kOk) return s;
  if (directory && !find(it->second)->entries.empty()) return LyrStatus::kDirectoryNotEmpty;
  return LyrStatus::kOk;
}

// Climbs the parent numbers from inode until it meets ancestor or the root. With /a/b/c, asking
// whether a is above c visits c, b and a and returns true; asking whether c is above a visits a
// and the root and returns false.
bool NamespaceModel::isAncestorOrSelf(uint32_t ancestor, uint32_t inode) const {
  for (;;) {
    if (inode == ancestor) return true;
    // The root is its own parent, so without this test the climb would not end. It comes after the
    // comparison so that the root still counts as its own ancestor.
    if (inode == kRootInode) return false;
    const Node* node = find(inode);
    if (node == nullptr) return false;
    inode = node->parent;
  }
}

// ---- node bookkeeping ----

uint32_t NamespaceModel::newNode(Node node) {
  uint32_t inode = nextInode_++;
  nodes_.emplace(inode, std::move(node));
  return inode;
}

// The caller has run checkCreate and the quota check and has filled in type, mode, owner and
// contents. This sets what is common to all new nodes, links the node into its parent and reports
// the change. Nothing here can refuse the request.
NodeEntry NamespaceModel::createEntry(uint32_t parent, std::string_view name, Node node) {
  uint32_t t = now();
  node.attributes.atime = node.attributes.mtime = node.attributes.ctime = t;
  bool directory = isDirectory(node.attributes);
  node.attributes.nlink = directory ? 2 : 1;
  node.parent = parent;
  node.name = name;
  // The project is passed down from the parent, the same one the callers gave to the quota check.
  node.project = find(parent)->project;
  uint32_t inode = newNode(std::move(node));
  // The parent is looked up after newNode has inserted into nodes_, so no reference from before
  // the insertion is needed here.
  Node& dir = *find(parent);
  dir.entries.emplace(std::string(name), inode);
  // The ".." of the new directory is a link to its parent. removeEntry and rename undo this count
  // when the directory leaves.
  if (directory) ++dir.attributes.nlink;
  touchParent(dir);
  noteChange(metadata_event::kCreate, inode, parent, name);
  return NodeEntry{inode, find(inode)->attributes};
}

// Called when an entry is added or removed. Only the modification and change times move; the
// access time belongs to touchAccess.
void NamespaceModel::touchParent(Node& parent) {
  uint32_t t = now();
  parent.attributes.mtime = parent.attributes.ctime = t;
}

// Linux's relatime: the access time moves when it is not newer than the modification or
// change time, or is a day old.
void NamespaceModel::touchAccess(Node& node) {
  uint32_t t = now();
  FileAttributes& a = node.attributes;
  // With mtime and ctime at 100 and atime at 200, a read at 300 changes nothing, and a read at
  // 86600 is exactly 86400 seconds later and moves atime. An atime equal to mtime also moves,
  // since a write in the same second may have followed the read.
  if (a.atime <= a.mtime || a.atime <= a.ctime || t - a.atime >= 24 * 3600) a.atime = t;
}

// Call this after the entry has been erased from its directory. The node may be gone on return, so
// references to it must not be used afterwards.
void NamespaceModel::dropLink(uint32_t inode) {
  Node& node = *find(inode);
  if (isDirectory(node.attributes)) {
    // A directory has just one name, because link refuses directories. Losing it therefore ends
    // the directory at once, whatever "." and ".." had added to the count.
    node.attributes.nlink = 0;
  } else if (node.attributes.nlink > 0) {
    --node.attributes.nlink;
  }
  node.attributes.ctime = now();
  freeIfUnused(inode);
}

// A node goes only when it has no name left and no entry in opens_. An unlinked file that is still
// open thus stays reachable by its inode number, with nlink 0.
void NamespaceModel::freeIfUnused(uint32_t inode) {
  const Node* node = find(inode);
  if (node == nullptr || node->attributes.nlink != 0) return;
  if (opens_.count(inode) != 0) return;  // kept until the last session releases it
  nodes_.erase(inode);
  // The number is put in freed_ before the listener is called, so it is already queued when the
  // listener runs. During unlink, rmdir and rename this happens with mutex_ held.
  freed_.push_back(inode);
  if (changeListener_) changeListener_();
}

// ---- attributes and look-ups ----

NsResult<FileAttributes> NamespaceModel::getattr(uint32_t inode) const {
  std::lock_guard lock(mutex_);
  const Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  return node->attributes;
}

LyrStatus NamespaceModel::access(const Identity& who, uint32_t inode, uint8_t mask) const {
  std::lock_guard lock(mutex_);
  const Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  // A missing inode is reported before an invalid mask; bits other than read, write and execute
  // are refused instead of ignored.
  if (mask & ~(kMayRead | kMayWrite | kMayExecute)) return LyrStatus::kInvalidArgument;
  return mayAccessNode(*node, who, mask) ? LyrStatus::kOk : LyrStatus::kPermissionDenied;
}

// Resolves one name, with exact spelling, and returns a symbolic link as itself. Search permission
// on the parent is needed even for "." and "..".
NsResult<NodeEntry> NamespaceModel::lookup(const Identity& who, uint32_t parent,
                                           std::string_view name) const {
  std::lock_guard lock(mutex_);
  if (LyrStatus s = checkParent(who, parent); s != LyrStatus::kOk) return s;
  const Node& dir = *find(parent);
  uint32_t inode;
  // An empty name stands for the directory itself here, whereas the creating and removing calls
  // answer it with kNoSuchFileOrDirectory.
  if (name.empty() || name == ".") {
    inode = parent;
  } else if (name == "..") {
    inode = dir.parent;
  } else {
    if (name.size() > kMaxNameLength) return LyrStatus::kNameTooLong;
    auto it = dir.entries.find(std::string(name));
    if (it == dir.entries.end()) return LyrStatus::kNoSuchFileOrDirectory;
    inode = it->second;
  }
  return NodeEntry{inode, find(inode)->attributes};
}

// Moves current one component at a time and keeps the rest of the path in pending, used as a
// stack, so that the target of a symbolic link can be pushed on top and walked before what follows
// it. On failure current and pending are left where the walk stopped.
LyrStatus NamespaceModel::walk(const Identity& who, uint32_t& current,
                               std::vector<std::string>& pending, std::string& lastName,
                               SymlinkResolution resolution, bool caseInsensitive,
                               int& follows) const {
  // `pending` holds the components still to walk, the next one last.
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    const Node& dir = *find(current);
    // Tested when a further component is to be looked up, so a file is accepted as the last
    // component but "file/x" and "file/.." fail with kNotADirectory.
    if (!isDirectory(dir.attributes)) return LyrStatus::kNotADirectory;
    if (!mayAccessNode(dir, who, kMayExecute)) return LyrStatus::kPermissionDenied;
    if (name == ".") continue;
    if (name == "..") {
      current = dir.parent;
      continue;
    }
    if (name.size() > kMaxNameLength) return LyrStatus::kNameTooLong;
    auto it = dir.entries.find(name);
    // The exact spelling wins; only when it is missing are all entries folded and compared one by
    // one. If several differ only in case, the first in the order of the map is taken.
    if (it == dir.entries.end() && caseInsensitive) {
      std::string folded = Utf8NameNormalizer::foldCase(name);
      it = std::find_if(dir.entries.begin(), dir.entries.end(), [&](const auto& entry) {
        return Utf8NameNormalizer::foldCase(entry.first) == folded;
      });
    }
    if (it == dir.entries.end()) return LyrStatus::kNoSuchFileOrDirectory;
    const Node& next = *find(it->second);
    // A link is followed only when components remain after it, so one at the very end of the path
    // is returned as itself.
    if (next.attributes.type == FileAttributes::kTypeSymlink && !pending.empty()) {
      if (resolution == SymlinkResolution::kDontResolve) return LyrStatus::kNotADirectory;
      // The counter covers the whole walk, which ends a loop such as a link that points to itself.
      // Exactly kMaxSymlinkFollows links may be followed; the next one fails.
      if (++follows > kMaxSymlinkFollows) return LyrStatus::kTooManySymbolicLinks;
      // An absolute target restarts at the root. For a relative one current is still the directory
      // that holds the link, which is where the target has to start.
      if (!next.target.empty() && next.target[0] == '/') current = kRootInode;
      std::vector<std::string> parts = splitPath(next.target);
      // Pushed in reverse so that the first component of the target is popped next. For "l/c" with
      // l pointing to "a/b", pending goes from c to c, b, a, and the walk continues with a.
      for (auto p = parts.rbegin(); p != parts.rend(); ++p) pending.push_back(std::move(*p));
      continue;
    }
    current = it->second;
    // The stored spelling is kept, not the requested one, so a case-insensitive look-up of
    // "readme" that finds "ReadMe" reports "ReadMe".
    lastName = it->first;
  }
  return LyrStatus::kOk;
}

NsResult<LookupPathResult> NamespaceModel::lookupPath(const Identity& who, uint32_t start,
                                                      std::string_view path,
                                                      SymlinkResolution resolution,
                                                      bool caseInsensitive) const {
  std::lock_guard lock(mutex_);
  // Only names are limited: Linux limits the path a system call is given, not how deep a
  // file lies, and a look-up path is the whole path from the mount's root.
  if (find(start) == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  // The walk begins at start even when the path has a leading slash, because splitPath drops it.
  // An empty path or "/" returns start itself with an empty last name.
  uint32_t current = start;
  std::vector<std::string> pending = splitPath(path);
  std::reverse(pending.begin(), pending.end());
  std::string lastName;
  int follows = 0;
  if (LyrStatus s = walk(who, current, pending, lastName, resolution, caseInsensitive, follows);
      s != LyrStatus::kOk) {
    return s;
  }
  return LookupPathResult{current, find(current)->attributes, lastName};
}

// Needs read permission on the directory but not search permission, although the attributes of the
// children are included.
NsResult<std::vector<DirectoryListingEntry>> NamespaceModel::readdir(const Identity& who,
                                                                     uint32_t inode) {
  std::lock_guard lock(mutex_);
  Node* dir = find(inode);
  if (dir == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  if (!isDirectory(dir->attributes)) return LyrStatus::kNotADirectory;
  if (!mayAccessNode(*dir, who, kMayRead)) return LyrStatus::kPermissionDenied;
  // The access time moves before the listing is built, so the "." entry already shows the new
  // value.
  touchAccess(*dir);
  std::vector<DirectoryListingEntry> listing;
  listing.reserve(dir->entries.size() + 2);
  listing.push_back({".", inode, dir->attributes});
  listing.push_back({"..", dir->parent, find(dir->parent)->attributes});
  for (const auto& [name, child] : dir->entries) {
    listing.push_back({name, child, find(child)->attributes});
  }
  return listing;
}

NsResult<std::string> NamespaceModel::readlink(uint32_t inode) {
  std::lock_guard lock(mutex_);
  Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  if (node->attributes.type != FileAttributes::kTypeSymlink) return LyrStatus::kInvalidArgument;
  touchAccess(*node);
  return node->target;
}

// All checks come before the first assignment, so a refused request changes nothing, even if some
// of its parts would have been allowed.
NsResult<FileAttributes> NamespaceModel::setattr(const Identity& who, uint32_t inode,
                                                 uint8_t setMask, uint16_t mode, uint32_t uid,
                                                 uint32_t gid, uint32_t atime, uint32_t mtime) {
  std::lock_guard lock(mutex_);
  Node* node = find(inode);
  if (node == nullptr) return LyrStatus::kNoSuchFileOrDirectory;
  FileAttributes& a = node->attributes;
  bool owner = isOwnerOrRoot(a, who);
  bool changeUid = (setMask & kSetUid) != 0 && uid != a.uid;
  bool changeGid = (setMask & kSetGid) != 0 && gid != a.gid;
  // Another user than root may name only its own uid, on a node it already owns: a request that
  // changes nothing passes, giving the file away does not.
  if ((setMask & kSetUid) != 0 && !who.isRoot() && (who.uid != a.uid || changeUid)) {
    return LyrStatus::kOperationNotPermitted;
  }
  // The owner may hand the node to a group it belongs to; naming the present group passes even for
  // an owner outside it.
  if ((setMask & kSetGid) != 0 && !who.isRoot() &&
      (who.uid != a.uid || (changeGid && !who.inGroup(gid)))) {
    return LyrStatus::kOperationNotPermitted;
  }
  // The set-group-ID test below has to look at the group the node will have after this request,
  // not the one it has now.
  uint32_t newGid = (setMask & kSetGid) != 0 ? gid : a.gid;
  // Someone who is not the owner but may write can still send a mode that only drops set-ID bits,
  // provided the request carries nothing else.
  if ((setMask & kSetMode) != 0 && !owner &&
      !(setMask == kSetMode && dropsOnlySetIdBits(a.mode, mode) &&
        mayAccessNode(*node, who, kMayWrite))) {
    return LyrStatus::kOperationNotPermitted;
  }
  bool explicitMtime = (setMask & kSetMtime) != 0 && (setMask & kSetMtimeNow) == 0;
  bool explicitAtime = (setMask & kSetAtime) != 0 && (setMask & kSetAtimeNow) == 0;
  // The current time as modification time comes with kSetMtime from utimens, and alone from a
  // client that closes a file whose writes it still holds: they count from the close.
  const uint8_t mtimeBits = kSetMtime | kSetMtimeNow;
  bool touchTimes = (setMask & (mtimeBits | kSetAtime)) != 0;
  if ((explicitMtime || explicitAtime) && !owner) return LyrStatus::kOperationNotPermitted;
  // Setting times to now is open to anyone who may write the node, while a chosen time needs the
  // owner, as checked just before.
  if (touchTimes && !owner && !mayAccessNode(*node, who, kMayWrite)) return LyrStatus::kPermissionDenied;

  uint32_t t = now();
  if ((setMask & kSetMode) != 0) {
    uint16_t newMode = mode & 07777;
    // A user outside the group cannot leave the set-group-ID bit on: a requested 02755 is then
    // stored as 0755, without an error.
    if (!who.isRoot() && !who.inGroup(newGid)) newMode &= ~kSetGidBit;
    a.mode = newMode;
  }
  if ((setMask & (kSetUid | kSetGid)) != 0) {
    if ((setMask & kSetUid) != 0) a.uid = uid;
    if ((setMask & kSetGid) != 0) a.gid = gid;
    // Runs after the mode has been stored, so set-ID bits sent along with a new owner are subject
    // to clearing too. It depends on the owner or group being in the mask, not on the value being
    // different. Directories keep their bits.
    if (!isDirectory(a)) a.mode &= ~setIdBitsToClear(a.mode);
  }
  if ((setMask & mtimeBits) != 0) a.mtime = (setMask & kSetMtimeNow) != 0 ? t : mtime;
  if ((setMask & kSetAtime) != 0) a.atime = (setMask & kSetAtimeNow) != 0 ? t : atime;
  if ((setMask & (kSetMode | kSetUid | kSetGid | mtimeBits | kSetAtime)) != 0) a.ctime = t;
  // Only mode and ownership are reported as a permission change; a request that sets nothing but
  // times is not.
  if ((setMask & (kSetMode | kSetUid | kSetGid)) != 0) {
    noteChange(metadata_event::kPermissions, inode);
  }
  return node->attributes;
}

// ---- creation ----

NsResult<NodeEntry> NamespaceModel::mknod(const Identity& who, uint32_t parent,
                                          std::string_view name, uint8_t type, uint16_t mode,
                                          uint16_t umask, uint32_t rdev) {
  std::lock_guard lock(mutex_);
  // Directories and symbolic links are refused because mkdir and symlink create them, with link
  // count, mode or target set accordingly.
  switch (type) {
    case FileAttributes::kTypeFile:
    case FileAttributes::kTypeBlockDevice:
    case FileAttributes::kTypeCharDevice:
    case FileAttributes::kTypeFifo:
    case FileAttributes::kTypeSocket:
      break;
    default:
      return LyrStatus::kInvalidArgument;
  }
  if (LyrStatus s = checkCreate(who, parent, name); s != LyrStatus::kOk) return s;
  bool device = type == FileAttributes::kTypeBlockDevice || type == FileAttributes::kTypeCharDevice;
  // Comes after checkCreate, so a name that already exists is reported before the missing
  // privilege.
  if (device && !who.isRoot()) return LyrStatus::kOperationNotPermitted;
  const Node& dir = *find(parent);
  Node node;
  node.attributes.type = type;
  node.attributes.uid = who.uid;
  // In a directory with the set-group-ID bit new nodes take the group of the directory, otherwise
  // that of the caller.
  bool inheritGroup = (dir.attributes.mode & kSetGidBit) != 0;
  node.attributes.gid = inheritGroup ? dir.attributes.gid : who.gid;
  // A default ACL of the directory takes the place of the umask.
  uint16_t newMode = mode & 07777 & (dir.defaultAcl ? 07777 : ~umask);
  if ((newMode & kSetGidBit) != 0 && (newMode & kGroupExecuteBit) != 0 && !who.isRoot() &&
      !who.inGroup(node.attributes.gid)) {
    newMode &= ~kSetGidBit;
  }
  node.attributes.mode = newMode;
  inheritAcls(node, dir);
  // A device node has no contents, so its length field carries the device number in the upper 32
  // bits: rdev 0x801 becomes 0x80100000000.
  node.attributes.length = device ? uint64_t{rdev} << 32 : 0;
  // The quota is asked last, when the final group is known and all other errors are ruled out, but
  // before the tree is touched.
  if (LyrStatus s = checkQuotaForNewInodes(who, node.attributes.gid, dir.project, 1);
      s != LyrStatus::kOk) {
    return s;
  }
  return createEntry(parent, name, std::move(node));
}

NsResult<NodeEntry> NamespaceModel::mkdir(const Identity& who, uint32_t parent,
                                          std::string_view name, uint16_t mode, uint16_t umask,
                                          bool copySetGid) {
  std::lock_guard lock(mutex_);
  if (LyrStatus s = checkCreate(who, parent, name); s != LyrStatus::kOk) return s;
  const Node& dir = *find(parent);
  Node node;
  node.attributes.type = FileAttributes::kTypeDirectory;
  node.attributes.uid = who.uid;
  bool inheritGroup = (dir.attributes.mode & kSetGidBit) != 0;
  node.attributes.gid = inheritGroup ? dir.attributes.gid : who.gid;
  // Of the special bits only the sticky bit is taken from the request. A requested 02755 with
  // umask 022 gives 0755, and the next line gives 02755 only if the parent has the bit and the
  // caller wants it copied.
  node.attributes.mode = mode & 01777 & (dir.defaultAcl ? 07777 : ~umask);
  if (inheritGroup && copySetGid) node.attributes.mode |= kSetGidBit;
  inheritAcls(node, dir);
  if (LyrStatus s = checkQuotaForNewInodes(who, node.attributes.gid, dir.project, 1);
      s != LyrStatus::kOk) {
    return s;
  }
  return createEntry(parent, name, std::move(node));
}

NsResult<NodeEntry> NamespaceModel::symlink(const Identity& who, uint32_t parent,
                                            std::string_view name, std::string_view target) {
  std::lock_guard lock(mutex_);
  // The target is checked before the parent and the name, so a bad target is reported even if the
  // directory does not exist. It is stored as given and need not lead anywhere.
  if (target.empty()) return LyrStatus::kNoSuchFileOrDirectory;
  if (target.size() > kMaxSymlinkTarget) return LyrStatus::kNameTooLong;
  if (LyrStatus s = checkCreate(who, parent, name); s != LyrStatus::kOk) return s;
  const Node& dir = *find(parent);
  Node node;
  node.attributes.type = FileAttributes::kTypeSymlink;
  // The umask does not apply to a symbolic link, and no ACL is inherited.
  node.attributes.mode = 0777;
  node.attributes.uid = who.uid;
  node.attributes.gid = (dir.attributes.mode & kSetGidBit) != 0 ? dir.attributes.gid : who.gid;
  node.attributes.length = target.size();
  node.target = std::string(target);
  if (LyrStatus s = checkQuotaForNewInodes(who, node.attributes.gid, dir.project, 1);
      s != LyrStatus::kOk) {
    return s;
  }
  return createEntry(parent, name, std::move(node));
}

// Adds a name to an existing node. No inode is created, so there is no quota check.
NsResult<NodeEntry> NamespaceModel::link(const Identity& who, uint32_t inode, uint32_t newParent,
                                         std::string_view newName) {
  std::lock_guard lock(mutex_);
  const Node* source = find(inode);
  // A file whose last name is gone may still exist because it is open; it must not get a new name.
  if (source == nullptr || source->attributes.nlink == 0) return LyrStatus::kNoSuchFileOrDirectory;
  if (LyrStatus s = checkParent(who, newParent); s != LyrStatus::kOk) return s;
  if (newName.empty()) return LyrStatus::kNoSuchFileOrDirectory;
  if (isDotOrDotDot(newName)) return LyrStatus::kFileExists;
  if (newName.size() > kMaxNameLength) return LyrStatus::kNameTooLong;
  Node& dir = *find(newParent);
  if (dir.entries.count(std::string(newName)) != 0) return LyrStatus::kFileExists;
  // Who may write the directory may link any file into it, as on a local file system: which
  // files a user may link besides its own (fs.protected_hardlinks) is the client kernel's rule.
  if (!mayAccessNode(dir, who, kMayWrite | kMayExecute)) {
    return LyrStatus::kPermissionDenied;
  }
  // A second name would give a directory two parents, while "..", isAncestorOrSelf and dropLink
  // rely on there being one.
  if (isDirectory(source->attributes)) return LyrStatus::kOperationNotPermitted;
  dir.entries.emplace(std::string(newName), inode);
  touchParent(dir);
  Node& node = *find(inode);
  ++node.attributes.nlink;
  node.attributes.ctime = now();
  noteChange(metadata_event::kCreate, inode, newParent, newName);
  return NodeEntry{inode, find(inode)->attributes};
}

// ---- removal ----

LyrStatus NamespaceModel::canUnlink(const Identity& who, uint32_t parent,
                                    std::string_view name) const {
  std::lock_guard lock(mutex_);
  return checkRemove(who, parent, name, false);
}

LyrStatus NamespaceModel::canRmdir(const Identity& who, uint32_t parent,
                                   std::string_view name) const {
  std::lock_guard lock(mutex_);
  return checkRemove(who, parent, name, true);
}

NsResult<FileAttributes> NamespaceModel::unlink(const Identity& who, uint32_t parent,
                                                std::string_view name) {
  std::lock_guard lock(mutex_);
  return removeEntry(who, parent, name, false);
}

NsResult<FileAttributes> NamespaceModel::rmdir(const Identity& who, uint32_t parent,
                                               std::string_view name) {
  std::lock_guard lock(mutex_);
  return removeEntry(who, parent, name, true);
}

// Expects mutex_ to be held. The attributes returned are those of the parent after the removal,
// not those of the victim.
NsResult<FileAttributes> NamespaceModel::removeEntry(const Identity& who, uint32_t parent,
                                                     std::string_view name, bool directory) {
  if (LyrStatus s = checkRemove(who, parent, name, directory); s != LyrStatus::kOk) return s;
  Node& dir = *find(parent);
  auto it = dir.entries.find(std::string(name));
  uint32_t victim = it->second;
  dir.entries.erase(it);
  if (directory) --dir.attributes.nlink;  // the removed directory's ".." linked to its parent
  touchParent(dir);
  // Reported before dropLink, while the victim is still in nodes_.
  noteChange(metadata_event::kDelete, victim, parent, name);
  dropLink(victim);
  return find(parent)->attributes;
}

// ---- rename ----

NsResult<RenameResult> NamespaceModel::rename(const Identity& who, uint32_t sourceParent,
                                              std::string_view sourceName,
                                              uint32_t destinationParent,
                                              std::string_view destinationName) {
  std::lock_guard lock(mutex_);
  if (LyrStatus s = checkParent(who, sourceParent); s != LyrStatus::kOk) return s;
  if (LyrStatus s = checkParent(who, destinationParent); s != LyrStatus::kOk) return s;
  // Linux refuses "." and ".." here with EBUSY, which has no status; EINVAL is the nearest.
  if (isDotOrDotDot(sourceName) || isDotOrDotDot(destinationName)) {
    return LyrStatus::kInvalidArgument;
  }
  if (sourceName.empty() || destinationName.empty()) return LyrStatus::kNoSuchFileOrDirectory;
  if (sourceName.size() > kMaxNameLength) return LyrStatus::kNameTooLong;
  Node& from = *find(sourceParent);
  Node& to = *find(destinationParent);
  auto sit = from.entries.find(std::string(sourceName));
  if (sit == from.entries.end()) return LyrStatus::kNoSuchFileOrDirectory;
  uint32_t moved = sit->second;
  bool directory = isDirectory(find(moved)->attributes);
  // Moving /a to /a/b/c would cut the directory off from the root and close a cycle of parents.
  if (directory && isAncestorOrSelf(moved, destinationParent)) return LyrStatus::kInvalidArgument;
  if (destinationName.size() > kMaxNameLength) return LyrStatus::kNameTooLong;
  auto dit = to.entries.find(std::string(destinationName));
  std::optional<uint32_t> replaced;
  if (dit != to.entries.end()) replaced = dit->second;
  // When the destination is a directory above the source, as in moving /a/b/f onto /a, it cannot
  // be empty. This is answered before any permission of the entries is checked.
  if (replaced && isDirectory(find(*replaced)->attributes) &&
      isAncestorOrSelf(*replaced, sourceParent)) {
    return LyrStatus::kDirectoryNotEmpty;
  }
  auto result = [&]() {
    return RenameResult{moved, find(moved)->attributes, from.attributes, to.attributes};
  };
  // Both names are links to the same file, or are the same name. The call succeeds without any
  // change, and both names remain.
  if (replaced && *replaced == moved) return result();
  if (LyrStatus s = checkDelete(who, from, moved, directory); s != LyrStatus::kOk) return s;
  if (!replaced) {
    if (!mayAccessNode(to, who, kMayWrite | kMayExecute)) {
      return LyrStatus::kPermissionDenied;
    }
  } else if (LyrStatus s = checkDelete(who, to, *replaced, directory); s != LyrStatus::kOk) {
    return s;
  }
  // A directory that changes its parent has its ".." rewritten, so write permission on the
  // directory itself is needed; a rename within one parent does not need it.
  if (directory && sourceParent != destinationParent &&
      !mayAccessNode(*find(moved), who, kMayWrite)) {
    return LyrStatus::kPermissionDenied;
  }
  if (replaced && directory && !find(*replaced)->entries.empty()) {
    return LyrStatus::kDirectoryNotEmpty;
  }

  const std::string sourceKey(sourceName);
  const std::string destinationKey(destinationName);
  noteChange(metadata_event::kMoveFrom, moved, sourceParent, sourceKey);
  find(sourceParent)->entries.erase(sourceKey);
  if (replaced) {
    // The old entry has to go first, because emplace does not overwrite an existing key.
    find(destinationParent)->entries.erase(destinationKey);
    if (directory) --find(destinationParent)->attributes.nlink;
    noteChange(metadata_event::kDelete, *replaced, destinationParent, destinationKey);
    dropLink(*replaced);
  }
  find(destinationParent)->entries.emplace(destinationKey, moved);
  Node& node = *find(moved);
  // Only a move between parents shifts a ".." link. If it also replaces a directory, a destination
  // with link count 3 goes to 2 above and back to 3 here, while the source parent loses one.
  if (directory && sourceParent != destinationParent) {
    --find(sourceParent)->attributes.nlink;
    ++find(destinationParent)->attributes.nlink;
  }
  node.parent = destinationParent;
  node.name = destinationKey;
  touchParent(*find(sourceParent));
  touchParent(*find(destinationParent));
  node.attributes.ctime = now();
  // The last of up to three reports: the move from the old name, the deletion of what was
  // replaced, and the move to the new name.
  noteChange(metadata_event::kMoveTo, moved, destinationParent, destinationKey);
  return RenameResult{moved, node.attributes, find(sourceParent)->attributes,
                      find(destinationParent)->attributes};
}

}  // namespace lyr::test
