/*
 * Answers libfuse's callbacks by translating their arguments into calls on the client held in
 * gClient. Apart from init and destroy, a callback runs inside runRequest, which takes its
 * counters and trace and turns the lambda's result into the reply. Paths are normalized first and
 * then compared with the control files, which are served by their own objects, refused or answered
 * without work. Opening stores a handle in HandleTable and its key in fi->fh; later calls find the
 * handle by that key and the release callbacks erase it. init settles gDontMask for the creating
 * callbacks, and destroy empties gClient.
 */
#include "fuse/fuse_operations.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "config/unix_configuration.h"
#include "core/exception.h"
#include "fuse/client_xattrs.h"
#include "fuse/handle_table.h"
#include "fuse/lyr_client.h"
#include "fuse/request_arguments.h"
#include "fuse/request_frame.h"
#include "fuse/stat_conversion.h"
#include "fuse/trace_format.h"

namespace lyr {
namespace lyr_fuse {
namespace {

// The statistics of the calling callback, looked up once per callback.
#define LYR_FUSE_REQUEST(name, ...)                                        \
  static const RequestCounterPair& counters = RequestCounters::get(name); \
  return runRequest(counters, name, __VA_ARGS__)

// Throws kIoError while gClient is empty, as it is once destroy has run, so a callback fails with
// an error instead of dereferencing null.
LyrClient& client() {
  if (!gClient) throw LyrError(LyrStatus::kIoError);
  return *gClient;
}

// Streaming a null char pointer is undefined, so traces pass paths and names through here first.
const char* shown(const char* path) { return path == nullptr ? "(null)" : path; }

// Every path must take this step before it is compared with control file names or given to the
// client, so that both see the same spelling. Without a configuration decomposition is off.
std::string convert(const char* path) {
  return normalizeFusePath(path, gConfiguration != nullptr && gConfiguration->decomposePaths);
}

// Expects a path that convert has already normalized. It needs the client, so it throws kIoError
// when there is none.
bool isControlFile(const std::string& path) { return client().specialFiles().contains(path); }

// A command written to a control file. Any user may write one, so the failures that are logged
// at ERROR (a command the file cannot parse, a log that cannot start) pass a rate limit rather
// than flood the log; refusals with a status are answered by the frame as usual.
int writeControlFile(SpecialFile::Descriptor& file, const char* buffer, size_t size,
                     off_t offset) {
  // The order of the handlers matters: the two exception types that carry a status go on to the
  // request frame, and only what is left reaches the catch-all, which logs and returns the error
  // code itself.
  try {
    return static_cast<int>(file.write(buffer, offset, size));
  } catch (const LyrError&) {
    throw;
  } catch (const LyrDetailedError&) {
    throw;
  } catch (...) {
    // Static, so one limiter counts the failures of all callers and all control files together; a
    // limiter made per call would never reach its limit.
    static LogRateLimiter errorLines(10, std::chrono::minutes(1));
    return handleCallbackException("FUSE.write", &errorLines);
  }
}

// Guards the callbacks that would create, remove, rename or change a file. It must run before the
// client call, with a normalized path.
void refuseControlFile(const std::string& path) {
  if (isControlFile(path)) throw LyrError(LyrStatus::kOperationNotPermitted);
}

// The umask of the process behind the current request. Outside a request there is no context, and
// 022 stands in, which withholds write permission from group and others.
mode_t callerUmask() {
  const fuse_context* context = currentFuseContext();
  return context != nullptr ? context->umask : 022;
}

// Passed to creationModeAndUmask for files; 0, adding no permission bits, when there is no
// configuration.
uint16_t minimalFilePermissions() {
  return gConfiguration != nullptr ? gConfiguration->minimalFilePermissions : 0;
}

// The directory counterpart, used by mkdir alone.
uint16_t minimalDirectoryPermissions() {
  return gConfiguration != nullptr ? gConfiguration->minimalDirectoryPermissions : 0;
}

// The buffer holds any 32-bit value: that is at most 11 octal digits and the terminator. For
// example, 33188 becomes "100644", a regular file with mode 644.
std::string octal(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", value);
  return text;
}

// The first 32 bytes of an attribute value, or "(binary)" when any of them is not printable.
std::string valuePreview(const char* value, size_t size) {
  // Copies at most 32 bytes, so a large value costs no more than a small one. Bytes beyond these
  // are not examined: a value with a printable start and a binary tail is shown as text.
  std::string preview(value, std::min<size_t>(size, 32));
  for (unsigned char c : preview) {
    if (c < 0x20 || c > 0x7E) return "(binary)";
  }
  // The dots mark a cut value: 40 printable bytes give 32 characters and "...", while exactly 32
  // bytes appear without dots.
  return size > 32 ? preview + "..." : preview;
}

}  // namespace

// Runs once when the session starts. The session state can be reached through the context's
// private_data only until this returns, because libfuse then replaces that pointer with the
// returned value, here null.
void* init(struct fuse_conn_info* connection) {
  fuse_context* context = fuse_get_context();
  auto* state = context != nullptr ? static_cast<FuseSessionState*>(context->private_data) : nullptr;
  if (state != nullptr) state->initialized = true;
  if (gClient && gClient->oplog().isActive()) gClient->oplog().append("init()");
  // With this capability the kernel leaves the umask out of creation modes and the file system has
  // to apply it. gDontMask records which side does so, and mknod, mkdir and create hand it to
  // creationModeAndUmask; a wrong value would apply the umask twice or not at all.
  if ((connection->capable & FUSE_CAP_DONT_MASK) != 0) {
    connection->want |= FUSE_CAP_DONT_MASK;
    gDontMask = true;
  } else {
    gDontMask = false;
  }
  // A descriptor of -1 means nobody waits for the start. Otherwise the reader of the pipe gets a
  // single byte of value 1 as the sign of success; a failed write is logged and does not stop the
  // mount.
  if (state != nullptr && state->notificationFd != -1) {
    const char success = 1;
    if (::write(state->notificationFd, &success, 1) != 1) {
      LYR_LOG_ERROR << "Failed to write to notification pipe: " << std::strerror(errno);
    }
    ::close(state->notificationFd);
    // Marks the descriptor as closed, so its number, which the system may hand out again, is not
    // written to or closed a second time.
    state->notificationFd = -1;
    // The daemon's standard input is /dev/null: no end of the pipe stays open.
    ::dup2(0, 1);
    ::dup2(0, 2);
  }
  return nullptr;
}

void destroy(void* /*privateData*/) {
  // The log belongs to the client, so this entry has to be written before the client goes.
  if (gClient && gClient->oplog().isActive()) gClient->oplog().append("destroy()");
  // The global is emptied before the destructor runs, so code reached during the shutdown finds no
  // client in gClient rather than one that is half destroyed.
  std::unique_ptr<LyrClient> client = std::move(gClient);
  client.reset();
}

int getattr(const char* path, struct stat* st) {
  // The return type is spelled out because the lambda returns both a LyrStatus and a plain 0, from
  // which no single type could be deduced.
  LYR_FUSE_REQUEST("getattr", [&](Trace& trace) -> RequestAnswer {
    std::string converted = convert(path);
    // Control files take their attributes from their own object and leave before the first trace
    // output, so polling them adds no text to the trace.
    if (isControlFile(converted)) {
      FileAttributes attributes = client().specialFiles().at(converted).getattr();
      fillStat(attributes, st, client().statOptions());
      return 0;
    }
    trace << "getattr(path=" << shown(path) << ")";
    const LyrStatus status = client().getattr(converted, st);
    // A failure comes back here as a status value, not as an exception, and st is not looked at in
    // that case.
    if (status != LyrStatus::kOk) return status;
    if (S_ISREG(st->st_mode)) {
      trace << " -> file size=" << st->st_size;
    } else if (S_ISDIR(st->st_mode)) {
      trace << " -> dir";
    } else {
      trace << " -> OK";
    }
    return 0;
  });
}

// Success is answered with 0 and not with the length, unlike the system call of the same name:
// libfuse takes the target from the buffer as a terminated string.
int readlink(const char* path, char* buffer, size_t size) {
  LYR_FUSE_REQUEST("readlink", [&](Trace& trace) {
    trace << "readlink(path=" << shown(path) << ")";
    client().readlink(convert(path), buffer, size);
    trace << " -> OK";
    return 0;
  });
}

int mknod(const char* path, mode_t mode, dev_t rdev) {
  LYR_FUSE_REQUEST("mknod", [&](Trace& trace) {
    trace << "mknod(path=" << shown(path) << ", mode=" << octal(mode) << ")";
    std::string converted = convert(path);
    refuseControlFile(converted);
    // The umask and the configured minimum are settled here, so the client receives a finished
    // mode and umask and need not know whether the kernel has already applied the mask.
    CreationMode creation =
        creationModeAndUmask(mode, callerUmask(), gDontMask, minimalFilePermissions());
    // The type bits are taken from the caller's mode again, so that the kind of node reaches the
    // client whatever creation.mode holds: 0100644 contributes 0100000, a regular file.
    client().mknod(converted, (mode & S_IFMT) | creation.mode, creation.umask, rdev);
    trace << " -> OK";
    return 0;
  });
}

int mkdir(const char* path, mode_t mode) {
  LYR_FUSE_REQUEST("mkdir", [&](Trace& trace) {
    trace << "mkdir(path=" << shown(path) << ", mode=" << octal(mode) << ")";
    std::string converted = convert(path);
    refuseControlFile(converted);
    // As in mknod, but with the minimum for directories and without type bits, since the call
    // itself says what is created.
    CreationMode creation =
        creationModeAndUmask(mode, callerUmask(), gDontMask, minimalDirectoryPermissions());
    client().mkdir(converted, creation.mode, creation.umask);
    trace << " -> OK";
    return 0;
  });
}

int unlink(const char* path) {
  LYR_FUSE_REQUEST("unlink", [&](Trace& trace) {
    trace << "unlink(path=" << shown(path) << ")";
    std::string converted = convert(path);
    refuseControlFile(converted);
    client().unlink(converted);
    trace << " -> OK";
    return 0;
  });
}

int rmdir(const char* path) {
  LYR_FUSE_REQUEST("rmdir", [&](Trace& trace) {
    trace << "rmdir(path=" << shown(path) << ")";
    std::string converted = convert(path);
    refuseControlFile(converted);
    client().rmdir(converted);
    trace << " -> OK";
    return 0;
  });
}

int symlink(const char* target, const char* linkPath) {
  LYR_FUSE_REQUEST("symlink", [&](Trace& trace) {
    trace << "symlink(path=" << shown(linkPath) << ", target=" << shown(target) << ")";
    std::string convertedTarget = convert(target);
    std::string convertedLink = convert(linkPath);
    // The new name must not be a control file; the target is only text and may name anything.
    refuseControlFile(convertedLink);
    client().symlink(convertedTarget, convertedLink);
    trace << " -> OK";
    return 0;
  });
}

int rename(const char* from, const char* to) {
  LYR_FUSE_REQUEST("rename", [&](Trace& trace) {
    trace << "rename(from=" << shown(from) << ", to=" << shown(to) << ")";
    std::string convertedFrom = convert(from);
    std::string convertedTo = convert(to);
    // Both names are checked before the client is called: the first check keeps a control file
    // from being moved away, the second from being replaced.
    refuseControlFile(convertedFrom);
    refuseControlFile(convertedTo);
    client().rename(convertedFrom, convertedTo);
    trace << " -> OK";
    return 0;
  });
}

int link(const char* existing, const char* linkPath) {
  LYR_FUSE_REQUEST("link", [&](Trace& trace) {
    trace << "link(path=" << shown(linkPath) << ", target=" << shown(existing) << ")";
    std::string convertedExisting = convert(existing);
    std::string convertedLink = convert(linkPath);
    // A hard link to a control file is refused as well, since it would give the file a second name
    // that isControlFile does not know.
    refuseControlFile(convertedExisting);
    refuseControlFile(convertedLink);
    client().link(convertedExisting, convertedLink);
    trace << " -> OK";
    return 0;
  });
}

int chmod(const char* path, mode_t mode) {
  LYR_FUSE_REQUEST("chmod", [&](Trace& trace) {
    trace << "chmod(path=" << shown(path) << ", mode=" << octal(mode) << ")";
    std::string converted = convert(path);
    refuseControlFile(converted);
    // The mode is passed on as given: the umask and the configured minimum apply to creation only.
    client().chmod(converted, mode);
    trace << " -> OK";
    return 0;
  });
}

int chown(const char* path, uid_t uid, gid_t gid) {
  LYR_FUSE_REQUEST("chown", [&](Trace& trace) {
    // An id of -1 means "leave unchanged" and appears in the trace as 4294967295.
    trace << "chown(path=" << shown(path) << ", uid=" << static_cast<uint32_t>(uid)
          << ", gid=" << static_cast<uint32_t>(gid) << ")";
    std::string converted = convert(path);
    refuseControlFile(converted);
    client().chown(converted, uid, gid);
    trace << " -> OK";
    return 0;
  });
}

int utimens(const char* path, const struct timespec tv[2]) {
  LYR_FUSE_REQUEST("utimens", [&](Trace& trace) {
    trace << "utimens(path=" << shown(path);
    // tv[0] is the access time and tv[1] the modification time. An omitted time leaves no text and
    // a set one shows whole seconds: UTIME_OMIT with 100 s and 5 ns prints only ", mtime=100".
    const char* names[2] = {", atime=", ", mtime="};
    for (int i = 0; i < 2; ++i) {
      if (tv[i].tv_nsec == UTIME_NOW) {
        trace << names[i] << "NOW";
      } else if (tv[i].tv_nsec != UTIME_OMIT) {
        trace << names[i] << static_cast<int64_t>(tv[i].tv_sec);
      }
    }
    trace << ")";
    std::string converted = convert(path);
    refuseControlFile(converted);
    client().utimens(converted, tv);
    trace << " -> OK";
    return 0;
  });
}

int access(const char* path, int mask) {
  LYR_FUSE_REQUEST("access", [&](Trace& trace) {
    trace << "access(path=" << shown(path) << ", mode=" << octal(mask) << ")";
    std::string converted = convert(path);
    // For a control file any mask is granted without asking the client; refusals come from the
    // operations themselves.
    if (!isControlFile(converted)) client().access(converted, mask);
    trace << " -> OK";
    return 0;
  });
}

int statfs(const char* path, struct statvfs* st) {
  LYR_FUSE_REQUEST("statfs", [&](Trace& trace) {
    trace << "statfs(path=" << shown(path) << ")";
    std::string converted = convert(path);
    // A control file has no storage behind it that could be measured, so the figures of the root
    // directory are given.
    client().statfs(isControlFile(converted) ? "/" : converted, st);
    trace << " -> OK";
    return 0;
  });
}

int opendir(const char* path, struct fuse_file_info* fi) {
  LYR_FUSE_REQUEST("opendir", [&](Trace& trace) {
    trace << "opendir(path=" << shown(path) << ")";
    const uint32_t inode = client().opendir(convert(path));
    // From here on fi->fh is a key of the handle table, not an inode number; the trace shows the
    // inode instead.
    fi->fh = HandleTable::instance().insert(Handle::inode(inode));
    trace << " -> inode=" << inode;
    return 0;
  });
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t /*offset*/,
            struct fuse_file_info* fi) {
  LYR_FUSE_REQUEST("readdir", [&](Trace& trace) {
    Handle handle = HandleTable::instance().find(fi->fh);
    trace << "readdir(path=" << shown(path) << ", inode=" << handle.inode() << ")";
    // The listing goes by path, and the handle serves only the trace. The offset is not passed on,
    // so a call cannot resume in the middle of a directory.
    client().readdir(buffer, filler, convert(path));
    trace << " -> OK";
    return 0;
  });
}

int releasedir(const char* path, struct fuse_file_info* fi) {
  LYR_FUSE_REQUEST("releasedir", [&](Trace& trace) {
    Handle handle = HandleTable::instance().find(fi->fh);
    trace << "releasedir(path=" << shown(path) << ", inode=" << handle.inode() << ")";
    // The client is not told: erasing the table entry is all that closing a directory takes. It
    // comes after the last use of the key.
    HandleTable::instance().erase(fi->fh);
    trace << " -> OK";
    return 0;
  });
}

int open(const char* path, struct fuse_file_info* fi) {
  LYR_FUSE_REQUEST("open", [&](Trace& trace) {
    std::string converted = convert(path);
    if (isControlFile(converted)) {
      // Direct I/O makes the kernel pass reads on without its page cache and without stopping at
      // the size getattr reported, which suits content produced on demand.
      fi->direct_io = 1;
      fi->keep_cache = 0;
      auto descriptor = client().specialFiles().at(converted).open();
      // The table entry takes over the opened object, which later reads and writes reach through
      // fi->fh; release drops the entry.
      fi->fh = HandleTable::instance().insert(Handle::special(std::move(descriptor)));
      return 0;
    }
    trace << "open(path=" << shown(path) << ", flags=" << openFlagsToString(fi->flags) << ")";
    OpenResult result = client().open(converted, fi->flags);
    fi->fh = HandleTable::instance().insert(Handle::descriptor(result.descriptor));
    // The cast yields null both for a missing configuration and for one of another kind, and
    // either way the data cache counts as off.
    auto* unix = dynamic_cast<const UnixConfiguration*>(gConfiguration.get());
    const bool dataCache = unix != nullptr && unix->dataCache;
    // With 0 the kernel discards the pages it has cached for the file at this open. They are kept
    // only if caching is configured and the client reports for this open that they may stay.
    fi->keep_cache = dataCache && result.keepCache ? 1 : 0;
    trace << " -> descriptor=" << result.descriptor;
    if (dataCache) trace << (result.keepCache ? " keep_cache" : " drop_cache");
    return 0;
  });
}

int create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  LYR_FUSE_REQUEST("create", [&](Trace& trace) {
    trace << "create(path=" << shown(path) << ", mode=" << octal(mode)
          << ", flags=" << openFlagsToString(fi->flags) << ")";
    std::string converted = convert(path);
    refuseControlFile(converted);
    CreationMode creation =
        creationModeAndUmask(mode, callerUmask(), gDontMask, minimalFilePermissions());
    // Creates and opens in one step, so the result is a descriptor that needs a handle just as in
    // open. The type bits are restored as in mknod.
    const uint64_t descriptor =
        client().create(converted, (mode & S_IFMT) | creation.mode, creation.umask, fi->flags);
    fi->fh = HandleTable::instance().insert(Handle::descriptor(descriptor));
    trace << " -> descriptor=" << descriptor;
    return 0;
  });
}

int release(const char* path, struct fuse_file_info* fi) {
  LYR_FUSE_REQUEST("release", [&](Trace& trace) {
    // This local handle is declared before the guard below and so is destroyed after it: it
    // remains usable until the table entry has gone.
    Handle handle = HandleTable::instance().find(fi->fh);
    // The handle goes in every case, also when the data service fails.
    struct EraseHandle {
      uint64_t fh;
      ~EraseHandle() { HandleTable::instance().erase(fh); }
    } erase{fi->fh};
    // A control file needs no call to the client; erasing its handle is the whole release.
    if (handle.type() == Handle::Type::kDescriptor) {
      trace << "release(path=" << shown(path) << ", descriptor=" << handle.descriptor() << ")";
      client().release(handle.descriptor());
      trace << " -> OK";
    }
    return 0;
  });
}

int read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  LYR_FUSE_REQUEST("read", [&](Trace& trace) {
    Handle handle = HandleTable::instance().find(fi->fh);
    if (handle.type() == Handle::Type::kSpecial) {
      // The special file takes the offset before the size, the reverse of this callback's order.
      return static_cast<int>(handle.special().read(buffer, offset, size));
    }
    trace << "read(path=" << shown(path) << ", descriptor=" << handle.descriptor()
          << ", size=" << size << ", offset=" << offset << ")";
    // The count has to be exact: outside direct I/O the kernel takes a short read as the end of
    // the file and fills the rest with zeros.
    const uint64_t count = client().read(handle.descriptor(), buffer, size, offset);
    trace << " -> " << count;
    return static_cast<int>(count);
  });
}

int write(const char* path, const char* buffer, size_t size, off_t offset,
          struct fuse_file_info* fi) {
  LYR_FUSE_REQUEST("write", [&](Trace& trace) {
    Handle handle = HandleTable::instance().find(fi->fh);
    if (handle.type() == Handle::Type::kSpecial) {
      // Goes through the helper rather than straight to the file, so that failures any user can
      // provoke are logged at a limited rate.
      return writeControlFile(handle.special(), buffer, size, offset);
    }
    trace << "write(path=" << shown(path) << ", descriptor=" << handle.descriptor()
          << ", size=" << size << ", offset=" << offset << ")";
    const int result = client().write(convert(path), handle.descriptor(), buffer, size, offset);
    trace << " -> " << result;
    return result;
  });
}

int flush(const char* path, struct fuse_file_info* fi) {
  LYR_FUSE_REQUEST("flush", [&](Trace& trace) {
    Handle handle = HandleTable::instance().find(fi->fh);
    // Writes to a control file have already been handed to its object, so nothing is left to
    // flush. The kernel sends a flush at every close of a duplicated descriptor, so one open can
    // bring several.
    if (handle.type() == Handle::Type::kSpecial) return 0;
    trace << "flush(path=" << shown(path) << ", descriptor=" << handle.descriptor() << ")";
    client().flush(convert(path), handle.descriptor());
    trace << " -> OK";
    return 0;
  });
}

int fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  LYR_FUSE_REQUEST("fsync", [&](Trace& trace) {
    Handle handle = HandleTable::instance().find(fi->fh);
    if (handle.type() == Handle::Type::kSpecial) return 0;
    trace << "fsync(path=" << shown(path) << ", descriptor=" << handle.descriptor()
          << ", dataOnly=" << datasync << ")";
    // datasync appears only in the trace: a data-only request gets the same full synchronization.
    client().fsync(handle.descriptor());
    trace << " -> OK";
    return 0;
  });
}

int truncate(const char* path, off_t size) {
  LYR_FUSE_REQUEST("truncate", [&](Trace& trace) {
    std::string converted = convert(path);
    // Accepted without effect, because a shell redirection such as "echo x > file" truncates
    // before it writes; an error here would make control files unusable that way.
    if (isControlFile(converted)) return 0;
    trace << "truncate(path=" << shown(path) << ", size=" << size << ")";
    client().truncate(converted, static_cast<uint64_t>(size));
    trace << " -> OK";
    return 0;
  });
}

int ftruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  LYR_FUSE_REQUEST("ftruncate", [&](Trace& trace) {
    Handle handle = HandleTable::instance().find(fi->fh);
    // Decided by the handle and not by the path, since the request concerns the file that was
    // opened.
    if (handle.type() == Handle::Type::kSpecial) return 0;
    trace << "ftruncate(path=" << shown(path) << ", size=" << size << ")";
    client().ftruncate(convert(path), handle.descriptor(), static_cast<uint64_t>(size));
    trace << " -> OK";
    return 0;
  });
}

int flock(const char* path, struct fuse_file_info* fi, int op) {
  LYR_FUSE_REQUEST("flock", [&](Trace& trace) {
    Handle handle = HandleTable::instance().find(fi->fh);
    if (handle.type() == Handle::Type::kSpecial) return 0;
    // The operation is a set of bits: 6 is shown as LOCK_EX with LOCK_NB, an exclusive request
    // that does not wait.
    trace << "flock(path=" << shown(path) << ", descriptor=" << handle.descriptor() << ", flags="
          << flagsToString(op, {{1, "LOCK_SH"}, {2, "LOCK_EX"}, {4, "LOCK_NB"}, {8, "LOCK_UN"}})
          << ")";
    try {
      client().flock(handle.descriptor(), op);
    } catch (const LockWaitInterrupted&) {
      trace << " -> EINTR";
      return -EINTR;
    }
    trace << " -> OK";
    return 0;
  });
}

int lock(const char* path, struct fuse_file_info* fi, int cmd, struct flock* lock) {
  LYR_FUSE_REQUEST("lock", [&](Trace& trace) {
    Handle handle = HandleTable::instance().find(fi->fh);
    if (handle.type() == Handle::Type::kSpecial) return 0;
    // Turning the command and type into names costs work on every request, so it is done only
    // while tracing is on.
    if (trace.active()) {
      trace << "lock(path=" << shown(path) << ", descriptor=" << handle.descriptor()
            << ", owner=" << static_cast<uint64_t>(fi->lock_owner)
            << ", cmd=" << valueToString(cmd, {{5, "F_GETLK"}, {6, "F_SETLK"}, {7, "F_SETLKW"}})
            << ", type="
            << valueToString(lock->l_type, {{0, "F_RDLCK"}, {1, "F_WRLCK"}, {2, "F_UNLCK"}})
            << ", start=" << static_cast<int64_t>(lock->l_start)
            << ", len=" << static_cast<int64_t>(lock->l_len) << ")";
    }
    // Only ranges counted from the start of the file are accepted. A length of 0 passes: in POSIX
    // terms it reaches to the end of the file, however far that grows.
    if (lock->l_whence != SEEK_SET || lock->l_len < 0) {
      throw LyrError(LyrStatus::kOperationNotSupported);
    }
    try {
      // The owner tells apart processes that share one descriptor. For F_GETLK the answer travels
      // back in the lock structure itself, which is why the type is left alone for that command
      // further down.
      client().lock(handle.descriptor(), fi->lock_owner, cmd, lock);
    } catch (const LockWaitInterrupted&) {
      trace << " -> EINTR";
      return -EINTR;
    }
    // libfuse records every granted request, as this callback leaves it, in a list of held locks
    // that answers lock tests before they reach the client. It never learns of the locks the data
    // service ends without a request (an open file description's at its release, all of them at
    // a new session), so its list would name locks nobody holds. Handed back as an unlock, a
    // request leaves that list empty, and every test is answered by the data service.
    if (cmd != F_GETLK) lock->l_type = F_UNLCK;
    trace << " -> OK";
    return 0;
  });
}

int getxattr(const char* path, const char* name, char* value, size_t size) {
  // Answered ahead of the frame, so these requests, which Linux can send very often, are neither
  // counted nor traced and need no client.
  if (name != nullptr && kUnsupportedSecurityXattrs.count(name)) return -EOPNOTSUPP;
  LYR_FUSE_REQUEST("getxattr", [&](Trace& trace) {
    trace << "getxattr(path=" << shown(path) << ", attr=" << shown(name) << ", maxLength=" << size
          << ")";
    std::string converted = convert(path);
    // Matches listxattr, which reports an empty list for control files.
    if (isControlFile(converted)) throw LyrError(LyrStatus::kAttributeNotFound);
    const uint64_t result =
        client().getxattr(converted, name, reinterpret_cast<uint8_t*>(value), size);
    trace << " -> " << result;
    return static_cast<int>(result);
  });
}

int setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  LYR_FUSE_REQUEST("setxattr", [&](Trace& trace) {
    // The check keeps the preview from being built when nobody reads it.
    if (trace.active()) {
      trace << "setxattr(path=" << shown(path) << ", attr=" << shown(name)
            << ", data=" << valuePreview(value, size) << ", size=" << size
            << ", flags=" << valueToString(flags, {{1, "CREATE"}, {2, "REPLACE"}}) << ")";
    }
    std::string converted = convert(path);
    refuseControlFile(converted);
    // The explicit size keeps zero bytes in the value: the empty ACL, 02 00 00 00, arrives as four
    // bytes, where a terminated string would end after the first.
    client().setxattr(converted, name, std::string(value, size), flags);
    trace << " -> OK";
    return 0;
  });
}

int listxattr(const char* path, char* list, size_t size) {
  LYR_FUSE_REQUEST("listxattr", [&](Trace& trace) {
    trace << "listxattr(path=" << shown(path) << ", maxLength=" << size << ")";
    std::string converted = convert(path);
    const uint64_t result = isControlFile(converted) ? 0 : client().listxattr(converted, list, size);
    trace << " -> " << result;
    return static_cast<int>(result);
  });
}

int removexattr(const char* path, const char* name) {
  LYR_FUSE_REQUEST("removexattr", [&](Trace& trace) {
    trace << "removexattr(path=" << shown(path) << ", attr=" << shown(name) << ")";
    std::string converted = convert(path);
    refuseControlFile(converted);
    client().removexattr(converted, name);
    trace << " -> OK";
    return 0;
  });
}

int ioctl(const char* path, int cmd, void* /*arg*/, struct fuse_file_info* /*fi*/,
          unsigned /*flags*/, void* data) {
  LYR_FUSE_REQUEST("ioctl", [&](Trace& trace) {
    trace << "ioctl(path=" << shown(path) << ") -> NOT IMPLEMENTED";
    // On common Linux platforms the top bit of the command marks data going back to the caller,
    // and the 14 bits from bit 16 give its size. For 0x80086601 the shift gives 0x8008 and the
    // mask 8, so eight bytes are cleared. The unsigned cast keeps the sign from being shifted in.
    if (data != nullptr && cmd < 0) {
      std::memset(data, 0, (static_cast<unsigned>(cmd) >> 16) & 0x3fff);
    }
    return -ENOSYS;
  });
}

int poll(const char* path, struct fuse_file_info* /*fi*/, struct fuse_pollhandle* ph,
         unsigned* /*reventsp*/) {
  LYR_FUSE_REQUEST("poll", [&](Trace& trace) {
    trace << "poll(path=" << shown(path) << ") -> NOT IMPLEMENTED";
    // The poll handle belongs to this callback once it is passed in, so it has to be destroyed
    // even though no notification will be sent, or it would leak.
    if (ph != nullptr) fuse_pollhandle_destroy(ph);
    return -ENOSYS;
  });
}

int exchange(const char* lhs, const char* rhs, unsigned long flags) {
  LYR_FUSE_REQUEST("exchange", [&](Trace& trace) {
    // The number base stays set on a stream, so it is put back to decimal for whatever is traced
    // next.
    trace << "exchange(lhs=" << shown(lhs) << ", rhs=" << shown(rhs) << ", flags=0x" << std::hex
          << flags << std::dec << ")";
    std::string convertedLhs = convert(lhs);
    std::string convertedRhs = convert(rhs);
    // Both sides change places, so neither may be a control file.
    refuseControlFile(convertedLhs);
    refuseControlFile(convertedRhs);
    client().exchange(convertedLhs, convertedRhs);
    trace << " -> OK";
    return 0;
  });
}

}  // namespace lyr_fuse

// Builds the callback table for libfuse. The two switches decide whether flock and range locks are
// shared through the data service or left to the kernel of this machine.
struct fuse_operations makeOperations(bool distributedFileLocks, bool distributedRangeLocks) {
  struct fuse_operations operations;
  // Zeroes the flags as well as the pointers: a callback not assigned below stays null, which
  // libfuse reads as not provided.
  std::memset(&operations, 0, sizeof operations);
  operations.getattr = lyr_fuse::getattr;
  operations.readlink = lyr_fuse::readlink;
  operations.mknod = lyr_fuse::mknod;
  operations.mkdir = lyr_fuse::mkdir;
  operations.unlink = lyr_fuse::unlink;
  operations.rmdir = lyr_fuse::rmdir;
  operations.symlink = lyr_fuse::symlink;
  operations.rename = lyr_fuse::rename;
  operations.link = lyr_fuse::link;
  operations.chmod = lyr_fuse::chmod;
  operations.chown = lyr_fuse::chown;
  operations.truncate = lyr_fuse::truncate;
  operations.ftruncate = lyr_fuse::ftruncate;
  operations.open = lyr_fuse::open;
  operations.read = lyr_fuse::read;
  operations.write = lyr_fuse::write;
  operations.statfs = lyr_fuse::statfs;
  operations.flush = lyr_fuse::flush;
  operations.release = lyr_fuse::release;
  operations.fsync = lyr_fuse::fsync;
  operations.setxattr = lyr_fuse::setxattr;
  operations.getxattr = lyr_fuse::getxattr;
  operations.listxattr = lyr_fuse::listxattr;
  operations.removexattr = lyr_fuse::removexattr;
  operations.opendir = lyr_fuse::opendir;
  operations.readdir = lyr_fuse::readdir;
  operations.releasedir = lyr_fuse::releasedir;
  operations.init = lyr_fuse::init;
  operations.destroy = lyr_fuse::destroy;
  operations.access = lyr_fuse::access;
  operations.create = lyr_fuse::create;
  operations.utimens = lyr_fuse::utimens;
  operations.ioctl = lyr_fuse::ioctl;
  operations.poll = lyr_fuse::poll;
  // Without this callback the kernel keeps flock locks itself, and other machines do not see them.
  // The same holds for range locks below.
  if (distributedFileLocks) operations.flock = lyr_fuse::flock;
  if (distributedRangeLocks) operations.lock = lyr_fuse::lock;
  // Tells libfuse that utimens understands UTIME_NOW and UTIME_OMIT, so that it passes these
  // values through.
  operations.flag_utime_omit_ok = 1;
  return operations;
}

}  // namespace lyr
