// Value types of the test cluster's namespace model: the caller's identity, the result of an
// operation (a status or a value) and the records the operations return.
// Plain values: copy freely; no locking, nothing throws.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/file_attributes.h"
#include "core/lyr_status.h"
#include "protocol/lyr_acl.h"

namespace lyr::test {

// Who asks: user, primary group and supplementary groups, as a Linux process has them.
struct Identity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups; the primary group need not be listed

  bool isRoot() const { return uid == 0; }
  bool inGroup(uint32_t group) const {
    return group == gid || std::find(groups.begin(), groups.end(), group) != groups.end();
  }
};

inline Identity rootIdentity() { return Identity{}; }

// The answer of an operation: kOk and a value, or a failure status and a default value.
template <class T>
struct NsResult {
  LyrStatus status = LyrStatus::kOk;
  T value{};

  NsResult(T v) : value(std::move(v)) {}            // NOLINT: success converts implicitly
  NsResult(LyrStatus s) : status(s) {}              // NOLINT: failure converts implicitly
  bool ok() const { return status == LyrStatus::kOk; }
};

// Access mask bits, as POSIX access(2) takes them.
inline constexpr uint8_t kMayRead = 4;
inline constexpr uint8_t kMayWrite = 2;
inline constexpr uint8_t kMayExecute = 1;

// Open flags of the open requests.
inline constexpr uint8_t kOpenRead = 0x01;
inline constexpr uint8_t kOpenWrite = 0x02;
inline constexpr uint8_t kOpenCreate = 0x04;

// Set-mask bits of an attribute change.
inline constexpr uint8_t kSetMode = 0x02;
inline constexpr uint8_t kSetUid = 0x04;
inline constexpr uint8_t kSetGid = 0x08;
inline constexpr uint8_t kSetMtimeNow = 0x10;
inline constexpr uint8_t kSetMtime = 0x20;
inline constexpr uint8_t kSetAtime = 0x40;
inline constexpr uint8_t kSetAtimeNow = 0x80;

// Extended-attribute set modes.
enum class XattrSetMode : uint8_t { kSet = 0, kCreate = 1, kReplace = 2, kRemove = 3 };

// How a path look-up treats symbolic links met on the way.
enum class SymlinkResolution : uint8_t {
  kResolve,      // follow them (at most 40 in one look-up)
  kDontResolve,  // a symbolic link in the middle of the path is not a directory
};

// Kinds of quota owners, as the quota messages number them.
enum class QuotaOwner : uint8_t { kUser = 0, kGroup = 1, kProject = 2 };

struct NodeEntry {
  uint32_t inode = 0;
  FileAttributes attributes;
};

struct LookupPathResult {
  uint32_t inode = 0;
  FileAttributes attributes;
  std::string name;  // the last component of the path; empty for the start node itself
};

struct DirectoryListingEntry {
  std::string name;
  uint32_t inode = 0;
  FileAttributes attributes;
};

struct RenameResult {
  uint32_t inode = 0;
  FileAttributes attributes;
  FileAttributes sourceParent;
  FileAttributes destinationParent;
};

struct VolumeStatistics {
  uint64_t totalSpace = 0;
  uint64_t availableSpace = 0;
  uint64_t trashSpace = 0;
  uint64_t reservedSpace = 0;
  uint32_t inodes = 0;
};

struct NodePermissions {
  uint64_t aclFlags = 0;  // 1: an access ACL is set; 2: a default ACL is set
  FileAttributes attributes;
  LyrAcl accessAcl;
  LyrAcl defaultAcl;
};

// One inode of a session's report of its open files, with its combined sharing words.
struct OpenInodeReport {
  uint32_t inode = 0;
  uint32_t accessMask = 0;
  uint32_t shareMode = 7;
};

// One change of the namespace, described for the change notices at the moment it happened.
struct NamespaceChange {
  uint16_t events = 0;    // event bits of the change notices (create, delete, ...)
  uint32_t inode = 0;     // the node that changed
  std::string path;       // its path from the root; empty when it has none (unlinked, open)
  std::string directory;  // path of the directory that holds it
  std::vector<uint32_t> directories;  // the directories holding it, innermost first, to the root
  std::vector<uint32_t> openBy;       // sessions that have the file open
  uint64_t length = 0;                // the file's length after the change
  uint32_t origin = 0;                // session whose request made the change; 0: none
};

// One session's open state of a file.
struct OpenFileRecord {
  uint32_t inode = 0;
  uint32_t sessionId = 0;
  uint32_t accessMask = 0;
  uint32_t shareMode = 7;
};

struct QuotaEntry {
  QuotaOwner ownerType = QuotaOwner::kUser;
  uint32_t ownerId = 0;
  uint64_t inodeLimit = 0;  // 0: none
  uint64_t inodesUsed = 0;
  uint64_t sizeLimit = 0;  // bytes; 0: none
  uint64_t sizeUsed = 0;
};

}  // namespace lyr::test
