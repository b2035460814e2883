// The namespace model against a Linux local file system: one table of operations runs, in
// order, on a fresh directory under /tmp and on the cluster, each under the row's identity,
// and the errno of every row (and the attributes a stat row reads) must agree. The local side
// runs each row in a forked child that takes the identity with setgroups/setgid/setuid.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cluster/namespace_compare_client.h"
#include "tests/cluster/namespace_wire_backend.h"
#include "tests/support/stranger.h"
#include "tests/support/temp_dir.h"

namespace lyr::test {
namespace {

// Performs each row of a table twice, once as a system call and once as a cluster call, and
// compares the two results. runLocal() forks a child that takes on the row's identity, runs
// runLocalOp() and sends a LocalRecord back through a pipe; runClusterOp() maps the same row onto
// a CompareClient, and both sides end in a CompareOutcome. Rows work on the tree that earlier rows
// left, so their order is part of their meaning. The enumerators below index the name list in
// describe() and are handled in two switches, so a new one has to be added in all three places.
enum class Op {
  kMkdir, kMknod, kSymlink, kLink, kUnlink, kRmdir, kRename, kStat, kChmod, kChown,
  kUtimesNow, kUtimesSet, kAccess, kReadlink, kReaddir, kSetxattr, kGetxattr, kRemovexattr,
  kOpen,
};

// One shape serves all operations, and the fields change meaning with the operation. For most, a
// is the path acted on and b the second path. For a symbolic link a is the text it holds and b the
// place where it is made; for extended attributes b is the attribute's name and value its content.
struct Row {
  // A key of identities(), where an unknown name makes at() throw.
  const char* who;
  Op op;
  std::string a;
  std::string b = {};
  // Mode, access bits, open flags or attribute flags, depending on the operation. Where two
  // numbers are needed, n2 is the second: owner and group for a chown, mode and device for a
  // mknod, access and modification seconds for a utimes.
  uint32_t n1 = 0;
  uint32_t n2 = 0;
  std::string value = {};
};

// chown() leaves an id unchanged when it is given as -1, so a row can change the group alone or
// the owner alone.
constexpr uint32_t kKeep = static_cast<uint32_t>(-1);
// Set in the local child and passed as an argument on the cluster side. A directory asked for with
// 0777 comes out as 0755, which is why the table follows several creations with a chmod.
constexpr mode_t kUmask = 022;

// The three callers are root, a member of the extra group 2000, and a stranger who shares no group
// with either. Group 2000 is what lets "user" create files in the directory "sgid", which belongs
// to 0:2000 with mode 02775. The map is static, so references to its entries stay valid.
const std::map<std::string, Identity>& identities() {
  static const std::map<std::string, Identity> kIdentities = {
      {"root", Identity{0, 0, {}}},
      {"user", Identity{1000, 1000, {1000, 2000}}},
      {"other", Identity{1001, 1001, {}}},
  };
  return kIdentities;
}

// ---- the local side ----

// What the child reports: a fixed record, so that the child allocates nothing (the parent may
// run server threads, and fork copies their allocator state as it stands).
struct LocalRecord {
  // The record crosses the pipe as raw bytes, so its members must stay plain values: a std::string
  // or a pointer in here would mean nothing on the parent's side.
  int error = 0;
  uint8_t type = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t nlink = 0;
  uint64_t size = 0;
  uint32_t textSize = 0;
  // Holds a link's text, an attribute's value or a listing. It is not terminated by a zero byte;
  // textSize alone tells how much of it counts. An extended attribute's value on Linux can be
  // 65536 bytes long, and that still fits.
  char text[65536 + 4096];
};

struct LocalResult {
  int error = 0;
  CompareOutcome outcome;
};

// Reduces a stat result to what two different file systems can be expected to agree on. Times,
// inode numbers and block counts are left out.
void fromStat(const struct stat& st, LocalRecord& out) {
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: out.type = 'd'; break;
    case S_IFLNK: out.type = 'l'; break;
    case S_IFBLK: out.type = 'b'; break;
    case S_IFCHR: out.type = 'c'; break;
    case S_IFIFO: out.type = 'q'; break;
    case S_IFSOCK: out.type = 's'; break;
    default: out.type = 'f'; break;
  }
  // The file type has gone into the letter above; the mask keeps the permission bits together with
  // set-user-id, set-group-id and sticky, which several rows are about.
  out.mode = st.st_mode & 07777;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.nlink = static_cast<uint32_t>(st.st_nlink);
  // A directory's size depends on how the file system stores it, so only files and symbolic links
  // report one. For a link it is the length of its text: 6 for "d/file".
  out.size = (out.type == 'f' || out.type == 'l') ? static_cast<uint64_t>(st.st_size) : 0;
}

// Runs in the child, under the row's identity. Returns errno (0 on success).
int runLocalOp(const char* a, const char* b, const Row& row, LocalRecord& out) {
  int rc = 0;
  // Cases that set rc leave the switch and have errno read at the end. Those whose call returns a
  // length or a descriptor return on their own, because success there is not a plain zero.
  switch (row.op) {
    case Op::kMkdir: rc = ::mkdir(a, row.n1); break;
    case Op::kMknod: rc = ::mknod(a, row.n1, row.n2); break;
    // Uses the row's own text and not the path with the base in front. The link must hold "d/file"
    // as written, so that it resolves inside the test directory and reads back the same on both
    // sides.
    case Op::kSymlink: rc = ::symlink(row.a.c_str(), b); break;
    case Op::kLink: rc = ::link(a, b); break;
    case Op::kUnlink: rc = ::unlink(a); break;
    case Op::kRmdir: rc = ::rmdir(a); break;
    case Op::kRename: rc = ::rename(a, b); break;
    case Op::kStat: {
      struct stat st {};
      // Looks at a link itself and does not follow it, so the row for "sl" sees type 'l'.
      rc = ::lstat(a, &st);
      if (rc == 0) fromStat(st, out);
      break;
    }
    case Op::kChmod: rc = ::chmod(a, row.n1); break;
    case Op::kChown: rc = ::chown(a, row.n1, row.n2); break;
    // A null pointer means the current time, and the rules differ from those for explicit times:
    // write permission is enough here, while setting chosen times takes the owner or root. The
    // rows on pub/f as "other" cover both.
    case Op::kUtimesNow: rc = ::utimensat(AT_FDCWD, a, nullptr, 0); break;
    case Op::kUtimesSet: {
      struct timespec times[2] = {{row.n1, 0}, {row.n2, 0}};
      rc = ::utimensat(AT_FDCWD, a, times, 0);
      break;
    }
    // access() judges by the real ids, not the effective ones. The child's setuid() as root
    // changes both, so the answer is for the row's identity.
    case Op::kAccess: rc = ::access(a, static_cast<int>(row.n1)); break;
    case Op::kReadlink: {
      ssize_t n = ::readlink(a, out.text, sizeof out.text);
      if (n < 0) return errno;
      out.textSize = static_cast<uint32_t>(n);
      return 0;
    }
    case Op::kReaddir: {
      // Names but "." and "..", each followed by '/', in directory order.
      int fd = ::open(a, O_RDONLY | O_DIRECTORY);
      if (fd < 0) return errno;
      // The stream takes over the descriptor, and closing the stream closes it too.
      DIR* dir = ::fdopendir(fd);
      while (struct dirent* e = ::readdir(dir)) {
        size_t length = ::strlen(e->d_name);
        bool dots = ::strcmp(e->d_name, ".") == 0 || ::strcmp(e->d_name, "..") == 0;
        // The extra 1 is for the slash added after the name. A name that would not fit is left
        // out, so the copy stays within the buffer.
        if (dots || out.textSize + length + 1 > sizeof out.text) continue;
        ::memcpy(out.text + out.textSize, e->d_name, length);
        out.textSize += static_cast<uint32_t>(length);
        // A slash cannot occur in a file name, so it separates the names without doubt.
        out.text[out.textSize++] = '/';
      }
      ::closedir(dir);
      return 0;
    }
    case Op::kSetxattr:
      // This call and its two siblings act on a symbolic link itself. The rows that set and read
      // "user.x" on "sl" depend on that; the variants that follow links would reach d/file
      // instead.
      rc = ::lsetxattr(a, row.b.c_str(), row.value.data(), row.value.size(),
                       static_cast<int>(row.n1));
      break;
    case Op::kGetxattr: {
      ssize_t n = ::lgetxattr(a, row.b.c_str(), out.text, sizeof out.text);
      if (n < 0) return errno;
      out.textSize = static_cast<uint32_t>(n);
      return 0;
    }
    case Op::kRemovexattr: rc = ::lremovexattr(a, row.b.c_str()); break;
    case Op::kOpen: {
      // No row passes O_CREAT, so there is no mode argument.
      int fd = ::open(a, static_cast<int>(row.n1));
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    }
  }
  return rc == 0 ? 0 : errno;
}

// A pipe may accept fewer bytes than offered, so the write goes on from where it stopped. A failed
// write ends it with false, and the child then exits with 4.
bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    // Zero means that the write end was closed before the record was complete, as when the child
    // died early. The caller gets false and does not wait for bytes that will not come.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The listed names sorted, each followed by '/'.
std::string sortedNames(const std::string& names) {
  // The local listing comes in whatever order the file system keeps, so it is brought into name
  // order before the comparison: "f/b/" becomes "b/f/". Text after the last slash would be
  // dropped, but the listing ends each name with one.
  std::vector<std::string> sorted;
  size_t start = 0;
  for (size_t slash = names.find('/'); slash != std::string::npos;
       start = slash + 1, slash = names.find('/', start)) {
    sorted.push_back(names.substr(start, slash - start));
  }
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  for (const auto& name : sorted) joined += name + "/";
  return joined;
}

LocalResult runLocal(const std::string& base, const Identity& who, const Row& row) {
  // Everything the child needs is made here, before the fork.
  const std::string a = base + "/" + row.a;
  // A path only for links and renames. For attribute operations row.b is a name, and runLocalOp()
  // reads it from the row instead of using this string.
  const std::string b = base + "/" + row.b;
  const std::vector<gid_t> groups(who.groups.begin(), who.groups.end());
  auto record = std::make_unique<LocalRecord>();
  int fds[2];
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe: " << errno;
  pid_t pid = ::fork();
  // Links are compared past the kernel's own hard-link rule, which it applies to every file
  // system alike, whatever the machine's setting.
  const bool link = row.op == Op::kLink && who.uid != 0;
  // The child branch ends in _exit() on both of its ways out, so it does not get back into the
  // test code that the parent is running.
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters. Groups and group id need the privilege that setuid() gives up, so they
    // come first and the user id last. For link rows, keeping capabilities must be requested
    // before the user id changes, and the kernel's link rule can be dealt with only after it. A
    // failure at any step gives exit status 3, so that the row is not run under the wrong
    // identity.
    if ((link && !keepCapabilitiesAcrossUidChange()) ||
        ::setgroups(groups.size(), groups.data()) != 0 || ::setgid(who.gid) != 0 ||
        ::setuid(who.uid) != 0 || (link && !passKernelLinkRule())) {
      ::_exit(3);
    }
    ::umask(kUmask);
    // Leaves through _exit() afterwards, since exit() would run the handlers copied from the
    // parent and flush its buffered output a second time.
    record->error = runLocalOp(a.c_str(), b.c_str(), row, *record);
    ::_exit(writeAll(fds[1], record.get(), sizeof(LocalRecord)) ? 0 : 4);
  }
  ::close(fds[1]);
  // Comes before waitpid() because the record is larger than the 64 KiB a Linux pipe holds by
  // default: the child blocks in its write until somebody reads, and waiting for it first would
  // hang both. The parent has closed its own write end by now, or a child that died would not show
  // as end of input.
  bool received = readAll(fds[0], record.get(), sizeof(LocalRecord));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Tells a broken harness from a failing operation. An operation that fails still exits with 0
  // and carries its errno in the record; 3 means that the identity could not be taken, 4 that the
  // record could not be sent.
  EXPECT_TRUE(received && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the local child failed, exit status " << status;
  LocalResult result;
  result.error = record->error;
  CompareOutcome& out = result.outcome;
  out.type = record->type;
  out.mode = record->mode;
  out.uid = record->uid;
  out.gid = record->gid;
  out.nlink = record->nlink;
  out.size = record->size;
  out.text.assign(record->text, std::min<size_t>(record->textSize, sizeof record->text));
  // Done in the parent because sorting allocates memory, which the child avoids.
  if (row.op == Op::kReaddir) out.text = sortedNames(out.text);
  return result;
}

// ---- the cluster side ----

int runClusterOp(CompareClient& cluster, const Identity& who, const Row& row,
                 CompareOutcome& out) {
  // Each call returns an errno value, 0 for success, so the result compares directly with the
  // local one. Only the reading operations are given the outcome to fill.
  switch (row.op) {
    // The umask travels with the request, because the local umask() call affects the forked child
    // alone and not the cluster.
    case Op::kMkdir: return cluster.mkdir(who, row.a, row.n1 & 07777, kUmask);
    case Op::kMknod: return cluster.mknod(who, row.a, row.n1, kUmask, row.n2);
    // The same argument order as on the local side: text first, then the place of the link.
    case Op::kSymlink: return cluster.symlink(who, row.a, row.b);
    case Op::kLink: return cluster.link(who, row.a, row.b);
    case Op::kUnlink: return cluster.unlink(who, row.a);
    case Op::kRmdir: return cluster.rmdir(who, row.a);
    case Op::kRename: return cluster.rename(who, row.a, row.b);
    case Op::kStat: return cluster.stat(who, row.a, out);
    case Op::kChmod: return cluster.chmod(who, row.a, row.n1);
    case Op::kChown: return cluster.chown(who, row.a, row.n1, row.n2);
    // No value stands for the current time and matches the null pointer of the local call.
    case Op::kUtimesNow: return cluster.utimes(who, row.a, std::nullopt);
    case Op::kUtimesSet: return cluster.utimes(who, row.a, std::pair{row.n1, row.n2});
    case Op::kAccess: return cluster.access(who, row.a, static_cast<uint8_t>(row.n1));
    case Op::kReadlink: return cluster.readlink(who, row.a, out.text);
    case Op::kReaddir: return cluster.readdir(who, row.a, out.text);
    case Op::kSetxattr: return cluster.setxattr(who, row.a, row.b, row.value, row.n1);
    case Op::kGetxattr: return cluster.getxattr(who, row.a, row.b, out.text);
    case Op::kRemovexattr: return cluster.removexattr(who, row.a, row.b);
    case Op::kOpen: return cluster.open(who, row.a, static_cast<int>(row.n1));
  }
  // Reached only for a value that is not one of the enumerators.
  return EINVAL;
}

std::string describe(const Row& row, size_t index) {
  // Indexed by the numeric value of the operation, so the names must stay in the order of the
  // enumerators.
  static const char* kNames[] = {"mkdir", "mknod", "symlink", "link", "unlink", "rmdir",
                                 "rename", "stat", "chmod", "chown", "utimes-now",
                                 "utimes-set", "access", "readlink", "readdir", "setxattr",
                                 "getxattr", "removexattr", "open"};
  return "row " + std::to_string(index) + ": " + row.who + " " +
         kNames[static_cast<int>(row.op)] + " " + row.a + " " + row.b;
}

// A row that fails is expected to change nothing on either side, so refusals can stand between the
// steps that build the tree. Stat rows after a change check its effect: once d/owned has group
// 3000, a chmod to 02755 by "user", who is not in that group, succeeds, but Linux drops the
// set-group-id bit, and only the stat shows it.
std::vector<Row> table() {
  // Linux allows 255 bytes in a name. This one is a byte too long and must be refused; maxName is
  // exactly at the limit and must be accepted.
  const std::string longName(256, 'n');
  const std::string maxName(255, 'm');
  // Paths are relative to the base directory. A mode given to mkdir or mknod is cut by the umask,
  // so a directory that others must write to gets a chmod after it: "sticky" is created as 0755
  // and then set to 01777. The attribute value of 65537 bytes is one above the Linux limit of
  // 65536.
  return {
      // The tree, built by root.
      {"root", Op::kMkdir, "d", "", 0755},
      {"root", Op::kChown, "d", "", 1000, 1000},
      {"root", Op::kMkdir, "d/sub", "", 0755},
      {"root", Op::kMknod, "d/file", "", S_IFREG | 0644},
      {"root", Op::kMknod, "d/owned", "", S_IFREG | 0644},
      {"root", Op::kChown, "d/owned", "", 1000, 1000},
      {"root", Op::kMkdir, "ro", "", 0555},
      {"root", Op::kMknod, "ro/f", "", S_IFREG | 0666},
      {"root", Op::kChmod, "ro/f", "", 0666},
      {"root", Op::kMkdir, "nx", "", 0700},
      {"root", Op::kMknod, "nx/f", "", S_IFREG | 0644},
      {"root", Op::kMkdir, "sticky", "", 0777},
      {"root", Op::kChmod, "sticky", "", 01777},
      {"root", Op::kMknod, "sticky/rootf", "", S_IFREG | 0644},
      {"root", Op::kChmod, "sticky/rootf", "", 0666},
      {"root", Op::kMkdir, "sgid", "", 0775},
      {"root", Op::kChown, "sgid", "", 0, 2000},
      {"root", Op::kChmod, "sgid", "", 02775},
      {"root", Op::kMkdir, "pub", "", 0777},
      {"root", Op::kChmod, "pub", "", 0777},
      {"root", Op::kMkdir, "pub/rdir", "", 0555},
      {"root", Op::kMknod, "pub/f", "", S_IFREG | 0644},
      {"root", Op::kChmod, "pub/f", "", 0666},
      {"root", Op::kMkdir, "full", "", 0777},
      {"root", Op::kMknod, "full/x", "", S_IFREG | 0644},
      {"root", Op::kMkdir, "empty", "", 0777},
      {"root", Op::kSymlink, "d/file", "sl"},
      {"root", Op::kSymlink, "loop2", "loop1"},
      {"root", Op::kSymlink, "loop1", "loop2"},
      {"root", Op::kMknod, "chr", "", S_IFCHR | 0600, makedev(1, 3)},
      {"root", Op::kStat, "chr"},
      {"root", Op::kStat, "d"},
      {"root", Op::kStat, "sl"},
      // Creation errors.
      {"root", Op::kMkdir, "d", "", 0755},
      {"root", Op::kMkdir, "nope/x", "", 0755},
      {"root", Op::kMkdir, "d/file/x", "", 0755},
      {"root", Op::kMkdir, "sl/x", "", 0755},
      {"root", Op::kMkdir, "d/" + longName, "", 0755},
      {"root", Op::kMkdir, "d/" + maxName, "", 0755},
      {"root", Op::kMkdir, "d/.", "", 0755},
      {"root", Op::kMkdir, "loop1/x", "", 0755},
      {"root", Op::kStat, "loop1/x"},
      {"root", Op::kMknod, "d/file", "", S_IFIFO | 0644},
      {"root", Op::kSymlink, "x", "d/file"},
      {"root", Op::kSymlink, "x", "d/" + longName},
      {"root", Op::kMknod, "ro/byroot", "", S_IFREG | 0644},
      {"user", Op::kMkdir, "ro/x", "", 0755},
      {"user", Op::kMkdir, "ro/f", "", 0755},
      {"user", Op::kMkdir, "nx/x", "", 0755},
      {"user", Op::kStat, "nx/f"},
      {"user", Op::kStat, "nx/missing"},
      {"user", Op::kSymlink, "x", "ro/s"},
      {"user", Op::kMknod, "d/chr", "", S_IFCHR | 0600, makedev(1, 3)},
      {"user", Op::kMknod, "d/fifo", "", S_IFIFO | 0666},
      {"user", Op::kMknod, "d/sock", "", S_IFSOCK | 0666},
      {"user", Op::kStat, "d/fifo"},
      {"user", Op::kMknod, "d/newfile", "", S_IFREG | 0666},
      {"user", Op::kStat, "d/newfile"},
      // Set-group-id directories.
      {"user", Op::kMkdir, "sgid/u", "", 0777},
      {"user", Op::kStat, "sgid/u"},
      {"user", Op::kMknod, "sgid/f", "", S_IFREG | 0664},
      {"user", Op::kStat, "sgid/f"},
      {"other", Op::kMkdir, "sgid/o", "", 0755},
      // Removal errors.
      {"root", Op::kUnlink, "d/sub"},
      {"root", Op::kRmdir, "d/file"},
      {"root", Op::kRmdir, "full"},
      {"root", Op::kRmdir, "d/."},
      {"root", Op::kRmdir, "d/.."},
      {"root", Op::kUnlink, "nope"},
      {"root", Op::kUnlink, "d/" + longName},
      {"other", Op::kUnlink, "d/file"},
      {"other", Op::kRmdir, "d/sub"},
      {"user", Op::kUnlink, "nx/f"},
      // The sticky bit.
      {"user", Op::kMknod, "sticky/uf", "", S_IFREG | 0666},
      {"other", Op::kUnlink, "sticky/uf"},
      {"other", Op::kUnlink, "sticky/rootf"},
      {"other", Op::kRename, "sticky/uf", "pub/moved"},
      {"user", Op::kRename, "sticky/uf", "sticky/uf2"},
      {"user", Op::kUnlink, "sticky/uf2"},
      {"root", Op::kUnlink, "sticky/rootf"},
      // Renames.
      {"root", Op::kRename, "d/sub", "d/sub/inner"},
      {"root", Op::kRename, "d", "d/sub/deeper"},
      {"root", Op::kRename, "empty", "full"},
      {"root", Op::kRename, "full/x", "full"},
      {"root", Op::kRename, "d/file", "d/sub"},
      {"root", Op::kRename, "d/sub", "d/file"},
      {"root", Op::kRename, "nope", "d/x"},
      {"root", Op::kRename, "d/file", "nope/x"},
      {"root", Op::kRename, "d/file", "d/" + longName},
      {"user", Op::kRename, "ro/f", "d/f2"},
      {"user", Op::kRename, "pub/rdir", "d/rdir"},
      {"user", Op::kRename, "d/newfile", "d/renamed"},
      {"user", Op::kStat, "d/newfile"},
      {"user", Op::kStat, "d/renamed"},
      {"root", Op::kMkdir, "pub/move", "", 0755},
      {"root", Op::kRename, "pub/move", "empty/moved"},
      {"root", Op::kStat, "pub"},
      {"root", Op::kStat, "empty"},
      {"root", Op::kRename, "empty/moved", "pub/move"},
      {"root", Op::kMknod, "pub/g", "", S_IFREG | 0644},
      {"root", Op::kRename, "pub/g", "pub/f"},
      {"root", Op::kStat, "pub/g"},
      // Hard links.
      {"user", Op::kLink, "d/owned", "d/l1"},
      {"user", Op::kStat, "d/owned"},
      {"user", Op::kLink, "d/owned", "d/l1"},
      {"root", Op::kLink, "d/sub", "pub/ld"},
      {"other", Op::kLink, "pub/f", "pub/lf"},
      {"other", Op::kLink, "d/owned", "pub/l2"},
      {"other", Op::kLink, "chr", "pub/lc"},
      {"other", Op::kStat, "chr"},
      {"other", Op::kLink, "nx/f", "pub/l3"},
      {"user", Op::kLink, "d/owned", "ro/l4"},
      {"root", Op::kLink, "nope", "pub/l5"},
      {"user", Op::kUnlink, "d/l1"},
      {"user", Op::kStat, "d/owned"},
      // Attribute changes and the set-id bits.
      {"other", Op::kChmod, "d/owned", "", 0777},
      {"user", Op::kChmod, "d/owned", "", 06755},
      {"user", Op::kStat, "d/owned"},
      {"user", Op::kChown, "d/owned", "", kKeep, 2000},
      {"user", Op::kStat, "d/owned"},
      {"user", Op::kChown, "d/owned", "", 1001, kKeep},
      {"user", Op::kChown, "d/owned", "", kKeep, 3000},
      {"root", Op::kChown, "d/owned", "", kKeep, 3000},
      {"user", Op::kChmod, "d/owned", "", 02755},
      {"user", Op::kStat, "d/owned"},
      {"root", Op::kChmod, "d/owned", "", 04755},
      {"root", Op::kChown, "d/owned", "", 1000, 1000},
      {"root", Op::kStat, "d/owned"},
      {"other", Op::kUtimesSet, "pub/f", "", 1000000, 2000000},
      {"other", Op::kUtimesNow, "pub/f"},
      {"other", Op::kUtimesNow, "d/owned"},
      {"user", Op::kUtimesSet, "d/owned", "", 1000000, 2000000},
      // Access checks.
      {"user", Op::kAccess, "ro/f", "", W_OK},
      {"user", Op::kAccess, "d/owned", "", X_OK},
      {"root", Op::kAccess, "pub/f", "", X_OK},
      {"root", Op::kAccess, "ro", "", X_OK | W_OK},
      {"other", Op::kAccess, "nx", "", R_OK},
      {"user", Op::kAccess, "nx/f", "", R_OK},
      {"user", Op::kAccess, "sl", "", R_OK},
      // Symbolic links and listings.
      {"root", Op::kReadlink, "sl"},
      {"root", Op::kReadlink, "d/file"},
      {"user", Op::kReaddir, "d"},
      {"user", Op::kReaddir, "nx"},
      {"user", Op::kReaddir, "d/file"},
      {"root", Op::kReaddir, "sgid"},
      // Extended attributes.
      {"user", Op::kSetxattr, "d/owned", "user.a", XATTR_CREATE, 0, "one"},
      {"user", Op::kSetxattr, "d/owned", "user.a", XATTR_CREATE, 0, "two"},
      {"user", Op::kSetxattr, "d/owned", "user.b", XATTR_REPLACE, 0, "two"},
      {"user", Op::kSetxattr, "d/owned", "user.a", XATTR_REPLACE, 0, "three"},
      {"other", Op::kGetxattr, "d/owned", "user.a"},
      {"other", Op::kGetxattr, "d/owned", "user.b"},
      {"other", Op::kSetxattr, "d/owned", "user.a", 0, 0, "four"},
      {"user", Op::kSetxattr, "d/owned", "trusted.t", 0, 0, "x"},
      {"user", Op::kGetxattr, "d/owned", "trusted.t"},
      {"root", Op::kSetxattr, "d/owned", "trusted.t", 0, 0, "x"},
      {"root", Op::kGetxattr, "d/owned", "trusted.t"},
      {"user", Op::kSetxattr, "d/owned", "bogus.x", 0, 0, "x"},
      {"root", Op::kSetxattr, "sl", "user.x", 0, 0, "x"},
      {"root", Op::kGetxattr, "sl", "user.x"},
      {"user", Op::kSetxattr, "d/owned", "user." + longName, 0, 0, "x"},
      {"user", Op::kSetxattr, "d/owned", "user.big", 0, 0, std::string(65537, 'v')},
      {"user", Op::kGetxattr, "nx/f", "user.a"},
      {"user", Op::kRemovexattr, "d/owned", "user.a"},
      {"user", Op::kRemovexattr, "d/owned", "user.a"},
      {"other", Op::kRemovexattr, "pub/f", "user.none"},
      // Opening.
      {"user", Op::kOpen, "ro/f", "", O_WRONLY},
      {"other", Op::kOpen, "d/owned", "", O_WRONLY},
      {"other", Op::kOpen, "d/owned", "", O_RDONLY},
      {"user", Op::kOpen, "nx/f", "", O_RDONLY},
      {"root", Op::kOpen, "d", "", O_WRONLY},
      {"root", Op::kOpen, "d", "", O_RDONLY},
      {"root", Op::kOpen, "loop1", "", O_RDONLY},
  };
}

// The parameter names the cluster side: "model" calls the namespace model directly, "wire"
// goes through the master protocol to a running test cluster.
class NamespaceLocalCompareTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Changing groups and user id, and creating the character device, take root.
    if (::geteuid() != 0) {
      const char* ci = std::getenv("CI");
      // On a CI machine a skip would pass unnoticed, so the missing privilege is a failure there;
      // elsewhere the test is only skipped. In both cases GoogleTest does not run the test body.
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "the comparison needs root to take other identities";
      }
      GTEST_SKIP() << "not root: identities other than the caller's cannot be taken";
    }
    temp_.emplace("lyr-namespace");
    base_ = temp_->path().string();
    // The base is created by root, but the children run as 1000 and 1001 as well and must be able
    // to pass through it. chmod() is not subject to the umask, so the mode is exactly 0777.
    ASSERT_EQ(::chmod(base_.c_str(), 0777), 0);
  }

  // Optional so that the directory is made in SetUp() after the check for root; a skipped run
  // creates none.
  std::optional<TempDir> temp_;
  std::string base_;
};

TEST_P(NamespaceLocalCompareTest, EveryRowFailsOrSucceedsAsOnALocalFileSystem) {
  // Each parameter gets its own client and its own base directory, so both sides start the table
  // from scratch.
  std::unique_ptr<CompareClient> cluster =
      GetParam() == "wire" ? makeClusterCompareClient() : makeModelCompareClient();
  std::vector<Row> rows = table();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Puts the row's number and operation into any failure reported below, including those raised
    // inside runLocal().
    SCOPED_TRACE(describe(row, i));
    const Identity& who = identities().at(row.who);
    LocalResult local = runLocal(base_, who, row);
    CompareOutcome remote;
    int remoteError = runClusterOp(*cluster, who, row, remote);
    // Stops at the first difference. If one side had made a file and the other had not, the trees
    // would no longer match and the later rows would report nothing but consequences.
    ASSERT_EQ(remoteError, local.error) << "cluster: " << strerror(remoteError)
                                        << ", local: " << strerror(local.error);
    // Both sides failed with the same errno, so there is no outcome to compare.
    if (local.error != 0) continue;
    // Compared for each successful row; operations that produce no text leave it empty on both
    // sides.
    EXPECT_EQ(remote.text, local.outcome.text);
    // Only stat rows fill in the attributes. These are EXPECTs, so one run shows each attribute
    // that differs.
    if (row.op == Op::kStat) {
      EXPECT_EQ(remote.type, local.outcome.type);
      EXPECT_EQ(remote.mode, local.outcome.mode);
      EXPECT_EQ(remote.uid, local.outcome.uid);
      EXPECT_EQ(remote.gid, local.outcome.gid);
      EXPECT_EQ(remote.nlink, local.outcome.nlink);
      EXPECT_EQ(remote.size, local.outcome.size);
    }
  }
}

// The parameter itself becomes the last part of the test's name, so a failure tells at once which
// side it belongs to. GoogleTest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Sides, NamespaceLocalCompareTest, ::testing::Values("model", "wire"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace lyr::test
