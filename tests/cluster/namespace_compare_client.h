// CompareClient: path-level file-system calls (mkdir, rename, chown, ...) made of the cluster
// master's inode-level namespace requests, the way a client resolves paths, each answering
// the errno a Linux system call would give. The comparison tests run a local directory and the
// cluster through the same calls. NamespaceBackend is the seam between the two levels: the
// in-memory model directly, or the master protocol over a connection.
// One thread at a time per client; nothing throws but std::bad_alloc (backends may throw on a
// broken connection).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/cluster/namespace_types.h"

namespace lyr::test {

class NamespaceModel;

// What a successful stat, readlink, readdir or getxattr call reads.
struct CompareOutcome {
  uint8_t type = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t nlink = 0;
  uint64_t size = 0;  // regular files and symbolic links; 0 for the rest
  std::string text;   // readlink target, listed names each followed by '/', xattr value
};

// The master's namespace requests, by inode, as the comparison clients need them.
class NamespaceBackend {
 public:
  virtual ~NamespaceBackend() = default;
  virtual NsResult<LookupPathResult> lookupPath(const Identity& who, uint32_t start,
                                                const std::string& path) = 0;
  virtual NsResult<std::string> readlink(const Identity& who, uint32_t inode) = 0;
  virtual NsResult<NodeEntry> mknod(const Identity& who, uint32_t parent, const std::string& name,
                                    uint8_t type, uint16_t mode, uint16_t umask,
                                    uint32_t rdev) = 0;
  virtual NsResult<NodeEntry> mkdir(const Identity& who, uint32_t parent, const std::string& name,
                                    uint16_t mode, uint16_t umask) = 0;
  virtual NsResult<NodeEntry> symlink(const Identity& who, uint32_t parent,
                                      const std::string& name, const std::string& target) = 0;
  virtual NsResult<NodeEntry> link(const Identity& who, uint32_t inode, uint32_t parent,
                                   const std::string& name) = 0;
  virtual LyrStatus unlink(const Identity& who, uint32_t parent, const std::string& name) = 0;
  virtual LyrStatus rmdir(const Identity& who, uint32_t parent, const std::string& name) = 0;
  virtual LyrStatus rename(const Identity& who, uint32_t sourceParent, const std::string& source,
                           uint32_t destinationParent, const std::string& destination) = 0;
  virtual NsResult<FileAttributes> setattr(const Identity& who, uint32_t inode, uint8_t setMask,
                                           uint16_t mode, uint32_t uid, uint32_t gid,
                                           uint32_t atime, uint32_t mtime) = 0;
  virtual LyrStatus access(const Identity& who, uint32_t inode, uint8_t mask) = 0;
  virtual NsResult<std::vector<DirectoryListingEntry>> readdir(const Identity& who,
                                                               uint32_t inode) = 0;
  virtual NsResult<std::string> getxattr(const Identity& who, uint32_t inode,
                                         const std::string& name) = 0;
  virtual LyrStatus setxattr(const Identity& who, uint32_t inode, const std::string& name,
                             const std::string& value, XattrSetMode mode) = 0;
  // Opens and at once releases the file.
  virtual LyrStatus openAndRelease(const Identity& who, uint32_t inode, uint8_t flags) = 0;
};

// A backend that calls `model` directly; the model must outlive it.
std::unique_ptr<NamespaceBackend> makeModelBackend(NamespaceModel& model);

class CompareClient {
 public:
  explicit CompareClient(std::unique_ptr<NamespaceBackend> backend,
                         std::shared_ptr<void> keepAlive = {})
      : keepAlive_(std::move(keepAlive)), backend_(std::move(backend)) {}

  // Each returns 0 or the errno of the failure. Paths are relative to the volume root.
  int mkdir(const Identity& who, const std::string& path, uint32_t mode, uint32_t umask);
  // `mode` carries the file type bits (S_IFREG, S_IFCHR, ...) as mknod(2) takes it.
  int mknod(const Identity& who, const std::string& path, uint32_t mode, uint32_t umask,
            uint32_t rdev);
  int symlink(const Identity& who, const std::string& target, const std::string& path);
  int link(const Identity& who, const std::string& existing, const std::string& path);
  int unlink(const Identity& who, const std::string& path);
  int rmdir(const Identity& who, const std::string& path);
  int rename(const Identity& who, const std::string& from, const std::string& to);
  int stat(const Identity& who, const std::string& path, CompareOutcome& out);  // lstat
  int chmod(const Identity& who, const std::string& path, uint32_t mode);
  // uint32_t(-1) leaves the id unchanged.
  int chown(const Identity& who, const std::string& path, uint32_t uid, uint32_t gid);
  // No times: both to the current time.
  int utimes(const Identity& who, const std::string& path,
             std::optional<std::pair<uint32_t, uint32_t>> atimeAndMtime);
  int access(const Identity& who, const std::string& path, uint8_t mask);
  int readlink(const Identity& who, const std::string& path, std::string& target);
  // The names but "." and "..", sorted, each followed by '/'.
  int readdir(const Identity& who, const std::string& path, std::string& names);
  // `flags` as setxattr(2) takes them (XATTR_CREATE, XATTR_REPLACE); symbolic links are not
  // followed, as by lsetxattr.
  int setxattr(const Identity& who, const std::string& path, const std::string& name,
               const std::string& value, uint32_t flags);
  int getxattr(const Identity& who, const std::string& path, const std::string& name,
               std::string& value);
  int removexattr(const Identity& who, const std::string& path, const std::string& name);
  // `flags` as open(2) takes them: O_RDONLY, O_WRONLY or O_RDWR.
  int open(const Identity& who, const std::string& path, int flags);

 private:
  // The node at `path`; a final symbolic link is followed when `follow` is set.
  int resolve(const Identity& who, const std::string& path, bool follow, uint32_t& inode,
              FileAttributes& attributes);
  // The directory that holds the last component of `path`, and that component.
  int resolveParent(const Identity& who, const std::string& path, uint32_t& parent,
                    std::string& name);

  std::shared_ptr<void> keepAlive_;  // what the backend needs alive (a model, a cluster)
  std::unique_ptr<NamespaceBackend> backend_;
};

// A client over a fresh model of its own (root directory mode 0777).
std::unique_ptr<CompareClient> makeModelCompareClient();

}  // namespace lyr::test
