// LyrClient: the one object behind the mount. It owns every service of the client (master
// client, replay log, change log, data service, metadata service, control files), wires them to
// each other, opens the master session, and shuts everything down in a fixed order when it is
// destroyed. Its operations are what the FUSE callbacks call: thin forwards to the services.
// Thread-safe after construction: FUSE worker threads call the operations concurrently; the
// references and the control-file registry are only read once built. Construction and
// destruction run on the thread that runs the FUSE session. Failures of the services pass
// unchanged; refusals decided here are LyrError values with empty details.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <fuse.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "control/benchmark_service.h"
#include "control/master_proxy.h"
#include "control/special_file_registry.h"
#include "core/element_eraser_guard.h"
#include "data/data_service.h"
#include "fuse/stat_conversion.h"
#include "data/replay_log.h"
#include "master/master_client.h"
#include "metadata/metadata_service.h"
#include "metadata/oplog.h"

namespace lyr {

class UnixConfiguration;

class LyrClient {
 public:
  // The services in construction order; destroyed in reverse.
  struct Services {
    Services(std::function<void()> shutdownCallback, LockSemantics lockSemantics,
             MetadataServiceOptions metadataOptions);
    MasterClient masterClient;
    ReplayLog replayLog;
    Oplog<char> metadataChangeLog{16 * 1024 * 1024};
    DataService dataService;
    MetadataService metadataService;
    BenchmarkService benchmarkService{masterClient};
    SpecialFileRegistry specialFiles;
    // Only with the master-proxy option; goes first at shutdown.
    std::unique_ptr<MasterProxy> masterProxy;
  };

  struct SharingParameters {
    uint32_t accessMask = 0;
    uint32_t shareMode = 0;
  };

  // Builds every service and opens the master session; throws when any step fails (what was
  // built is destroyed again). `shutdownCallback` is called, on any thread, when the client must
  // unmount.
  explicit LyrClient(std::function<void()> shutdownCallback,
                     MetadataServiceOptions metadataOptions = {});
  LyrClient(const LyrClient&) = delete;
  LyrClient& operator=(const LyrClient&) = delete;
  // Shuts the services down (buffered writes written out) and closes the session. Never throws.
  ~LyrClient();

  Oplog<char>& oplog() { return oplog_; }
  const SpecialFileRegistry& specialFiles() const { return services_.specialFiles; }
  MetadataService& metadataService() { return metadataService_; }
  DataService& dataService() { return dataService_; }
  MasterClient& masterClient() { return services_.masterClient; }
  // The master proxy when the master-proxy option is on, else null.
  const MasterProxy* masterProxy() const { return services_.masterProxy.get(); }

  SharingParameters sharingParameters(const std::string& path, uint8_t openMode) const;
  // How attributes are shown, from the configuration the client was built with.
  const StatOptions& statOptions() const { return statOptions_; }
  void subscribeForMetadataChanges(Socket& socket, LyrVersion version);

  // Namespace.
  void mkdir(const std::string& path, uint16_t mode, uint16_t umask);
  void mknod(const std::string& path, mode_t mode, uint16_t umask, dev_t rdev);
  void symlink(const std::string& target, const std::string& linkPath);
  void link(const std::string& existing, const std::string& linkPath);
  void readlink(const std::string& path, char* buffer, size_t size);
  void unlink(const std::string& path);
  void rmdir(const std::string& path);
  void rename(const std::string& from, const std::string& to);
  void access(const std::string& path, int mask);
  // kOk with `st` filled, or the status the look-up was refused with (not thrown).
  LyrStatus getattr(const std::string& path, struct stat* st);
  void chmod(const std::string& path, mode_t mode);
  void chown(const std::string& path, uid_t uid, gid_t gid);
  void utimens(const std::string& path, const struct timespec tv[2]);
  void statfs(const std::string& path, struct statvfs* st);

  // Directories.
  uint32_t opendir(const std::string& path);
  void readdir(void* buffer, fuse_fill_dir_t filler, const std::string& path);

  // Open files.
  OpenResult open(const std::string& path, int flags);
  uint64_t create(const std::string& path, mode_t mode, uint16_t umask, int flags);
  void release(uint64_t descriptor);
  uint64_t read(uint64_t descriptor, char* buffer, uint64_t size, uint64_t offset);
  int write(const std::string& path, uint64_t descriptor, const char* buffer, uint64_t size,
            uint64_t offset);
  void ftruncate(const std::string& path, uint64_t descriptor, uint64_t length);
  void truncate(const std::string& path, uint64_t length);
  void flush(const std::string& path, uint64_t descriptor);
  void fsync(uint64_t descriptor);
  void exchange(const std::string& lhsPath, const std::string& rhsPath);

  // Locks: whole-file (flock(2) operations) and byte-range (fcntl(2) commands); lock writes the
  // answer of F_GETLK into `lock`. A blocking request waits in the data service.
  void flock(uint64_t descriptor, int op);
  void lock(uint64_t descriptor, uint64_t owner, int cmd, struct flock* lock);

  // Extended attributes.
  uint64_t getxattr(const std::string& path, const std::string& name, uint8_t* buffer,
                    uint64_t capacity);
  void setxattr(const std::string& path, const std::string& name, const std::string& value,
                int flags);
  void removexattr(const std::string& path, const std::string& name);
  uint64_t listxattr(const std::string& path, char* list, uint64_t capacity);

 private:
  // Opens an existing file with `mode`; a file gone at the master since the look-up drops the
  // path's cached entries before the error goes on.
  OpenResult openExisting(const std::string& path, uint8_t mode);
  // A create without O_EXCL met a name that another client made after this one looked it up
  // (the cached absence is forgotten already): opens what is there as an open without O_CREAT would (EISDIR for a directory), truncated
  // when `flags` hold O_TRUNC; returns the descriptor. Refuses any other kind of node with
  // ESTALE, on which the kernel looks the name up again and retries the open.
  uint64_t openCreatedElsewhere(const std::string& path, int flags);

  Oplog<char> oplog_{2 * 1024 * 1024};
  const StatOptions statOptions_;
  Services services_;
  MetadataService& metadataService_;
  DataService& dataService_;
  std::list<ElementEraserGuard<MasterConnection::RoutineList>> routineGuards_;
};

// The client of the mount; set by the FUSE session before its loop runs, cleared after.
extern std::unique_ptr<LyrClient> gClient;

// The open mode bits DataService::open takes, from open(2) flags.
uint8_t openModeFromFlags(int flags, bool create);

}  // namespace lyr
