// The FUSE request callbacks of the mount: thin adapters that run the request frame, decode
// the arguments, answer control-file paths and handles from the client's registry, call one
// LyrClient operation and return 0, a count or a negative errno. Also the two session
// callbacks, init and destroy, and the operation table.
// Called by libfuse's worker threads, many at once; they reach the client through gClient.
#pragma once

#include <fuse.h>

#include <cstdint>

namespace lyr {

// The session state handed to fuse_new and read back by init.
struct FuseSessionState {
  int notificationFd = -1;  // the starter's pipe in a daemon, until init reports success
  bool initialized = false;
};

// The operation table; flock and lock only when their distributed-lock option is set (otherwise
// the kernel keeps such locks to this machine).
struct fuse_operations makeOperations(bool distributedFileLocks, bool distributedRangeLocks);

namespace lyr_fuse {

void* init(struct fuse_conn_info* connection);
void destroy(void* privateData);

int getattr(const char* path, struct stat* st);
int readlink(const char* path, char* buffer, size_t size);
int mknod(const char* path, mode_t mode, dev_t rdev);
int mkdir(const char* path, mode_t mode);
int unlink(const char* path);
int rmdir(const char* path);
int symlink(const char* target, const char* linkPath);
int rename(const char* from, const char* to);
int link(const char* existing, const char* linkPath);
int chmod(const char* path, mode_t mode);
int chown(const char* path, uid_t uid, gid_t gid);
int open(const char* path, struct fuse_file_info* fi);
int read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi);
int write(const char* path, const char* buffer, size_t size, off_t offset,
          struct fuse_file_info* fi);
int statfs(const char* path, struct statvfs* st);
int flush(const char* path, struct fuse_file_info* fi);
int release(const char* path, struct fuse_file_info* fi);
int fsync(const char* path, int datasync, struct fuse_file_info* fi);
int setxattr(const char* path, const char* name, const char* value, size_t size, int flags);
int getxattr(const char* path, const char* name, char* value, size_t size);
int listxattr(const char* path, char* list, size_t size);
int removexattr(const char* path, const char* name);
int opendir(const char* path, struct fuse_file_info* fi);
int readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset,
            struct fuse_file_info* fi);
int releasedir(const char* path, struct fuse_file_info* fi);
int access(const char* path, int mask);
int create(const char* path, mode_t mode, struct fuse_file_info* fi);
int truncate(const char* path, off_t size);
int ftruncate(const char* path, off_t size, struct fuse_file_info* fi);
int flock(const char* path, struct fuse_file_info* fi, int op);
int lock(const char* path, struct fuse_file_info* fi, int cmd, struct flock* lock);
int utimens(const char* path, const struct timespec tv[2]);
int ioctl(const char* path, int cmd, void* arg, struct fuse_file_info* fi, unsigned flags,
          void* data);
int poll(const char* path, struct fuse_file_info* fi, struct fuse_pollhandle* ph,
         unsigned* reventsp);
int exchange(const char* lhs, const char* rhs, unsigned long flags);

}  // namespace lyr_fuse
}  // namespace lyr
