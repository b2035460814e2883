// Path resolution and the path-level calls of CompareClient, and the backend over the model.
#include "tests/cluster/namespace_compare_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "tests/cluster/namespace_model.h"

namespace lyr::test {

namespace {

constexpr uint32_t kRoot = NamespaceModel::kRootInode;
// The chown(2) convention: an id of -1 leaves that owner or group as it is.
constexpr uint32_t kKeepId = static_cast<uint32_t>(-1);

// A failure without a positive errno becomes EIO, so that it can never be taken for the 0 of
// success.
int toErrno(LyrStatus status) {
  if (status == LyrStatus::kOk) return 0;
  int error = statusToErrno(status);
  return error > 0 ? error : EIO;
}

// Splits at the last slash: "/a/b" gives "/a" and "b", while "/a" and "a" both give an empty
// directory and "a". The slash itself is in neither part.
std::pair<std::string, std::string> splitLast(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Adapts the model to the backend interface, so that path-level calls run on it directly. It holds
// no state beyond the reference, and the calls that return only a status drop whatever else the
// model reports.
class ModelBackend : public NamespaceBackend {
 public:
  explicit ModelBackend(NamespaceModel& model) : model_(model) {}

  NsResult<LookupPathResult> lookupPath(const Identity& who, uint32_t start,
                                        const std::string& path) override {
    return model_.lookupPath(who, start, path, SymlinkResolution::kResolve);
  }
  // The caller's identity is unused, because the model's readlink takes none.
  NsResult<std::string> readlink(const Identity&, uint32_t inode) override {
    return model_.readlink(inode);
  }
  NsResult<NodeEntry> mknod(const Identity& who, uint32_t parent, const std::string& name,
                            uint8_t type, uint16_t mode, uint16_t umask, uint32_t rdev) override {
    return model_.mknod(who, parent, name, type, mode, umask, rdev);
  }
  NsResult<NodeEntry> mkdir(const Identity& who, uint32_t parent, const std::string& name,
                            uint16_t mode, uint16_t umask) override {
    return model_.mkdir(who, parent, name, mode, umask, true);
  }
  NsResult<NodeEntry> symlink(const Identity& who, uint32_t parent, const std::string& name,
                              const std::string& target) override {
    return model_.symlink(who, parent, name, target);
  }
  NsResult<NodeEntry> link(const Identity& who, uint32_t inode, uint32_t parent,
                           const std::string& name) override {
    return model_.link(who, inode, parent, name);
  }
  LyrStatus unlink(const Identity& who, uint32_t parent, const std::string& name) override {
    return model_.unlink(who, parent, name).status;
  }
  LyrStatus rmdir(const Identity& who, uint32_t parent, const std::string& name) override {
    return model_.rmdir(who, parent, name).status;
  }
  LyrStatus rename(const Identity& who, uint32_t sourceParent, const std::string& source,
                   uint32_t destinationParent, const std::string& destination) override {
    return model_.rename(who, sourceParent, source, destinationParent, destination).status;
  }
  NsResult<FileAttributes> setattr(const Identity& who, uint32_t inode, uint8_t setMask,
                                   uint16_t mode, uint32_t uid, uint32_t gid, uint32_t atime,
                                   uint32_t mtime) override {
    return model_.setattr(who, inode, setMask, mode, uid, gid, atime, mtime);
  }
  LyrStatus access(const Identity& who, uint32_t inode, uint8_t mask) override {
    return model_.access(who, inode, mask);
  }
  NsResult<std::vector<DirectoryListingEntry>> readdir(const Identity& who,
                                                       uint32_t inode) override {
    return model_.readdir(who, inode);
  }
  NsResult<std::string> getxattr(const Identity& who, uint32_t inode,
                                 const std::string& name) override {
    return model_.getxattr(who, inode, name);
  }
  LyrStatus setxattr(const Identity& who, uint32_t inode, const std::string& name,
                     const std::string& value, XattrSetMode mode) override {
    return model_.setxattr(who, inode, name, value, mode);
  }
  // Checks whether an open would be granted and leaves nothing open behind it. A refused open
  // returns early, since there is nothing to release; otherwise the release's status is the
  // result.
  LyrStatus openAndRelease(const Identity& who, uint32_t inode, uint8_t flags) override {
    // Open and release must name the same session for the release to match the open.
    constexpr uint64_t kSession = 1;
    auto opened = model_.open(who, kSession, inode, flags);
    if (!opened.ok()) return opened.status;
    return model_.release(kSession, inode);
  }

 private:
  NamespaceModel& model_;
};

}  // namespace

// The backend keeps a reference, so the model must outlive it.
std::unique_ptr<NamespaceBackend> makeModelBackend(NamespaceModel& model) {
  return std::make_unique<ModelBackend>(model);
}

// The backend only refers to the model, so the shared pointer goes to the client as well; with no
// owner left, the model would be destroyed on return.
std::unique_ptr<CompareClient> makeModelCompareClient() {
  auto model = std::make_shared<NamespaceModel>();
  auto backend = makeModelBackend(*model);
  return std::make_unique<CompareClient>(std::move(backend), model);
}

// ---- resolution ----

int CompareClient::resolve(const Identity& who, const std::string& path, bool follow,
                           uint32_t& inode, FileAttributes& attributes) {
  // Looks up the whole path from the root and, if asked to follow, repeats this for as long as the
  // final node is a symlink. The outputs are written only on success.
  std::string current = path;
  for (int follows = 0;; ++follows) {
    auto found = backend_->lookupPath(who, kRoot, current);
    if (!found.ok()) return toErrno(found.status);
    if (!follow || found.value.attributes.type != FileAttributes::kTypeSymlink) {
      inode = found.value.inode;
      attributes = found.value.attributes;
      return 0;
    }
    // Ends cycles such as a -> b -> a: kMaxSymlinkFollows links may be followed, and meeting one
    // more gives ELOOP.
    if (follows >= NamespaceModel::kMaxSymlinkFollows) return ELOOP;
    auto target = backend_->readlink(who, found.value.inode);
    if (!target.ok()) return toErrno(target.status);
    if (!target.value.empty() && target.value[0] == '/') {
      current = target.value;
    } else {
      // A relative target counts from the directory that holds the link: "/a/link" pointing to "b"
      // becomes "/a/b". For "/link" the directory is empty and the target is looked up from the
      // root as it is.
      std::string directory = splitLast(current).first;
      current = directory.empty() ? target.value : directory + "/" + target.value;
    }
  }
}

// Finds the directory that holds the last component without looking at that component, which may
// not exist yet. The directory itself may be a symlink, so it is followed. For "/a" the directory
// is empty, and the backend has to answer an empty path with the root.
int CompareClient::resolveParent(const Identity& who, const std::string& path, uint32_t& parent,
                                 std::string& name) {
  auto [directory, last] = splitLast(path);
  name = last;
  FileAttributes ignored;
  return resolve(who, directory, true, parent, ignored);
}

// ---- calls ----

int CompareClient::mkdir(const Identity& who, const std::string& path, uint32_t mode,
                         uint32_t umask) {
  uint32_t parent;
  std::string name;
  // As in the calls below, a failure is returned as a positive errno value, not as -1 with errno
  // set.
  if (int e = resolveParent(who, path, parent, name)) return e;
  // 07777 keeps the permission, setuid, setgid and sticky bits and strips any file type bits.
  return toErrno(backend_->mkdir(who, parent, name, mode & 07777, umask & 0777).status);
}

int CompareClient::mknod(const Identity& who, const std::string& path, uint32_t mode,
                         uint32_t umask, uint32_t rdev) {
  uint8_t type;
  switch (mode & S_IFMT) {
    // As with mknod(2), no type bits means a regular file.
    case 0:
    case S_IFREG: type = FileAttributes::kTypeFile; break;
    case S_IFCHR: type = FileAttributes::kTypeCharDevice; break;
    case S_IFBLK: type = FileAttributes::kTypeBlockDevice; break;
    case S_IFIFO: type = FileAttributes::kTypeFifo; break;
    case S_IFSOCK: type = FileAttributes::kTypeSocket; break;
    // Directories and symlinks end up here, as they have their own calls. The type is checked
    // before the path, so EINVAL wins over a missing parent.
    default: return EINVAL;
  }
  uint32_t parent;
  std::string name;
  if (int e = resolveParent(who, path, parent, name)) return e;
  return toErrno(
      backend_->mknod(who, parent, name, type, mode & 07777, umask & 0777, rdev).status);
}

int CompareClient::symlink(const Identity& who, const std::string& target,
                           const std::string& path) {
  // Linux refuses an empty target with ENOENT; checking it first means the path is not even
  // resolved.
  if (target.empty()) return ENOENT;
  uint32_t parent;
  std::string name;
  if (int e = resolveParent(who, path, parent, name)) return e;
  return toErrno(backend_->symlink(who, parent, name, target).status);
}

int CompareClient::link(const Identity& who, const std::string& existing,
                        const std::string& path) {
  uint32_t inode;
  FileAttributes attributes;
  // Not followed, so linking to a symlink gives the symlink itself another name. An error in the
  // existing path is reported before one in the new path.
  if (int e = resolve(who, existing, false, inode, attributes)) return e;
  uint32_t parent;
  std::string name;
  if (int e = resolveParent(who, path, parent, name)) return e;
  return toErrno(backend_->link(who, inode, parent, name).status);
}

// Only the parent is resolved, so a symlink as last component is removed itself and its target
// stays.
int CompareClient::unlink(const Identity& who, const std::string& path) {
  uint32_t parent;
  std::string name;
  if (int e = resolveParent(who, path, parent, name)) return e;
  return toErrno(backend_->unlink(who, parent, name));
}

int CompareClient::rmdir(const Identity& who, const std::string& path) {
  uint32_t parent;
  std::string name;
  if (int e = resolveParent(who, path, parent, name)) return e;
  return toErrno(backend_->rmdir(who, parent, name));
}

// Neither last component is resolved, so a symlink is moved as a link. When both parents are bad,
// the error of the source is returned.
int CompareClient::rename(const Identity& who, const std::string& from, const std::string& to) {
  uint32_t fromParent, toParent;
  std::string fromName, toName;
  if (int e = resolveParent(who, from, fromParent, fromName)) return e;
  if (int e = resolveParent(who, to, toParent, toName)) return e;
  return toErrno(backend_->rename(who, fromParent, fromName, toParent, toName));
}

// Behaves like lstat(2): a final symlink is described itself. On an error the outcome is left
// untouched.
int CompareClient::stat(const Identity& who, const std::string& path, CompareOutcome& out) {
  uint32_t inode;
  FileAttributes a;
  if (int e = resolve(who, path, false, inode, a)) return e;
  out.type = a.type;
  out.mode = a.mode & 07777;
  out.uid = a.uid;
  out.gid = a.gid;
  out.nlink = a.nlink;
  // Directory sizes differ between file systems, so only files and symlinks report their length;
  // other types report 0.
  bool sized = a.type == FileAttributes::kTypeFile || a.type == FileAttributes::kTypeSymlink;
  out.size = sized ? a.length : 0;
  return 0;
}

int CompareClient::chmod(const Identity& who, const std::string& path, uint32_t mode) {
  uint32_t inode;
  FileAttributes a;
  // Follows a final symlink, so the mode of its target changes.
  if (int e = resolve(who, path, true, inode, a)) return e;
  return toErrno(backend_->setattr(who, inode, kSetMode, mode & 07777, 0, 0, 0, 0).status);
}

int CompareClient::chown(const Identity& who, const std::string& path, uint32_t uid,
                         uint32_t gid) {
  uint32_t inode;
  FileAttributes a;
  if (int e = resolve(who, path, true, inode, a)) return e;
  // Only ids that are to change get their bit: uid -1 with gid 5 sets kSetGid alone, and the
  // backend must then ignore the uid passed along. With both at -1 the mask is 0, but the call is
  // still made.
  uint8_t mask = (uid != kKeepId ? kSetUid : 0) | (gid != kKeepId ? kSetGid : 0);
  return toErrno(backend_->setattr(who, inode, mask, 0, uid, gid, 0, 0).status);
}

int CompareClient::utimes(const Identity& who, const std::string& path,
                          std::optional<std::pair<uint32_t, uint32_t>> atimeAndMtime) {
  uint32_t inode;
  FileAttributes a;
  if (int e = resolve(who, path, true, inode, a)) return e;
  // Without times, both are set to the current time: the "now" bits go along with the plain ones,
  // and the zero times passed are only placeholders.
  if (!atimeAndMtime) {
    uint8_t mask = kSetAtime | kSetAtimeNow | kSetMtime | kSetMtimeNow;
    return toErrno(backend_->setattr(who, inode, mask, 0, 0, 0, 0, 0).status);
  }
  return toErrno(backend_
                     ->setattr(who, inode, kSetAtime | kSetMtime, 0, 0, 0, atimeAndMtime->first,
                               atimeAndMtime->second)
                     .status);
}

int CompareClient::access(const Identity& who, const std::string& path, uint8_t mask) {
  uint32_t inode;
  FileAttributes a;
  if (int e = resolve(who, path, true, inode, a)) return e;
  return toErrno(backend_->access(who, inode, mask));
}

int CompareClient::readlink(const Identity& who, const std::string& path, std::string& target) {
  uint32_t inode;
  FileAttributes a;
  // The link must not be followed here, or its target would be read in place of the link.
  if (int e = resolve(who, path, false, inode, a)) return e;
  auto result = backend_->readlink(who, inode);
  if (!result.ok()) return toErrno(result.status);
  target = result.value;
  return 0;
}

// Appends the entries in sorted order, each ended by a slash: "b" and "a" give "a/b/". A name
// cannot contain a slash, so the result is unambiguous. The string is not cleared first, and an
// empty directory adds nothing.
int CompareClient::readdir(const Identity& who, const std::string& path, std::string& names) {
  uint32_t inode;
  FileAttributes a;
  if (int e = resolve(who, path, true, inode, a)) return e;
  auto listing = backend_->readdir(who, inode);
  if (!listing.ok()) return toErrno(listing.status);
  std::vector<std::string> sorted;
  for (const auto& entry : listing.value) {
    if (entry.name != "." && entry.name != "..") sorted.push_back(entry.name);
  }
  // Listing order is up to the file system, so without sorting equal directories could give
  // different strings.
  std::sort(sorted.begin(), sorted.end());
  for (const auto& name : sorted) names += name + "/";
  return 0;
}

int CompareClient::setxattr(const Identity& who, const std::string& path, const std::string& name,
                            const std::string& value, uint32_t flags) {
  uint32_t inode;
  FileAttributes a;
  // The attribute calls act on a symlink itself, like lsetxattr(2) and its relatives.
  if (int e = resolve(who, path, false, inode, a)) return e;
  // XATTR_CREATE is tested first and so decides when both flags are set; with neither, the value
  // is set whether or not the name exists.
  XattrSetMode mode = (flags & XATTR_CREATE) != 0    ? XattrSetMode::kCreate
                      : (flags & XATTR_REPLACE) != 0 ? XattrSetMode::kReplace
                                                     : XattrSetMode::kSet;
  return toErrno(backend_->setxattr(who, inode, name, value, mode));
}

int CompareClient::getxattr(const Identity& who, const std::string& path,
                            const std::string& name, std::string& value) {
  uint32_t inode;
  FileAttributes a;
  if (int e = resolve(who, path, false, inode, a)) return e;
  auto result = backend_->getxattr(who, inode, name);
  if (!result.ok()) return toErrno(result.status);
  value = result.value;
  return 0;
}

int CompareClient::removexattr(const Identity& who, const std::string& path,
                               const std::string& name) {
  uint32_t inode;
  FileAttributes a;
  if (int e = resolve(who, path, false, inode, a)) return e;
  // Removal is a setxattr mode of the backend, so the value passed is just an empty filler.
  return toErrno(backend_->setxattr(who, inode, name, "", XattrSetMode::kRemove));
}

// Tests whether the file can be opened and returns no descriptor. Only the access mode of the
// flags counts; others, such as O_CREAT or O_TRUNC, have no effect, so a missing file is an error.
int CompareClient::open(const Identity& who, const std::string& path, int flags) {
  uint32_t inode;
  FileAttributes a;
  if (int e = resolve(who, path, true, inode, a)) return e;
  uint8_t openFlags = 0;
  // The access mode is a small number and not a set of bits (O_RDONLY is 0 on Linux), so it is
  // compared as a whole after masking.
  switch (flags & O_ACCMODE) {
    case O_RDONLY: openFlags = kOpenRead; break;
    case O_WRONLY: openFlags = kOpenWrite; break;
    default: openFlags = kOpenRead | kOpenWrite; break;
  }
  return toErrno(backend_->openAndRelease(who, inode, openFlags));
}

}  // namespace lyr::test
