/*
 * Builds the client's services, opens the master session and takes everything down again; it also
 * works out the sharing parameters and mode bits of an open. Services wires the services together
 * and fills the control-file registry. The LyrClient constructor then adds what needs its own
 * members: the oplog files, the file-change notifier and the metadata-change subscription. The
 * session opens last, and the destructor stops users before the services they use.
 */
#include "fuse/lyr_client.h"

#include "fuse/request_frame.h"

#include "config/unix_configuration.h"
#include "control/benchmark_special_file.h"
#include "control/dev_zero_special_file.h"
#include "control/locks_special_file.h"
#include "control/log_control_special_file.h"
#include "control/log_special_file.h"
#include "control/nonexistent_special_file.h"
#include "control/open_files_special_file.h"
#include "control/oplog_file.h"
#include "control/params_special_file.h"
#include "control/performance_monitor_special_file.h"
#include "control/usage_stats_file.h"
#include "control/watch_stats_file.h"
#include "core/execution_log.h"
#include "core/exception.h"
#include "core/logging.h"
#include "fuse/shutdown_steps.h"
#include "master/master_connections_file.h"

namespace lyr {

std::unique_ptr<LyrClient> gClient;

namespace {

// The cast gives null both when nothing is published and when the record is of another type, so
// callers get the defaults in either case and need no check.
const UnixConfiguration& configuration() {
  static const UnixConfiguration kDefaults;
  auto* unix = dynamic_cast<const UnixConfiguration*>(gConfiguration.get());
  return unix != nullptr ? *unix : kDefaults;
}

// The record whose settable fields the parameters file changes: the published one, or one of
// this process's own when none is (a client built in a test).
Configuration& mutableConfiguration() {
  // One record for the whole process: a change made through one such client is still there for the
  // next.
  static Configuration kUnpublished;
  return gConfiguration != nullptr ? *gConfiguration : kUnpublished;
}

}  // namespace

LyrClient::Services::Services(std::function<void()> shutdownCallback,
                              LockSemantics lockSemantics, MetadataServiceOptions options)
    : masterClient(std::move(shutdownCallback)),
      dataService(masterClient, replayLog, lockSemantics),
      metadataService(dataService, masterClient, replayLog, metadataChangeLog, options) {
  // A lock wait of a FUSE request ends when the kernel interrupts the request (the caller got a
  // signal or was killed); other threads are never interrupted.
  dataService.setLockInterruptCheck(
      [] { return currentFuseContext() != nullptr && fuse_interrupted() != 0; });
  // Several files are given references to members declared before the registry in Services, so the
  // registry is destroyed before them. Keep that declaration order.
  specialFiles.add("/.-stats", std::make_unique<UsageStatsFile>());
  specialFiles.add("/.-watch", std::make_unique<WatchStatsFile>());
  specialFiles.add("/.-replayctl",
                   std::make_unique<LogControlSpecialFile<ReplayLog>>(replayLog, "replay log"));
  specialFiles.add("/.-master-connections", masterClient.createMasterConnectionsFile());
  specialFiles.add("/.-metachanges", std::make_unique<OplogFile>(metadataChangeLog));
  specialFiles.add("/.-locks", std::make_unique<LocksSpecialFile>(dataService));
  specialFiles.add("/.-open-files", std::make_unique<OpenFilesSpecialFile>(dataService));
  specialFiles.add("/.-qos", dataService.createQosSpecialFile());
  specialFiles.add("/.-params",
                   std::make_unique<ParamsSpecialFile>(masterClient, mutableConfiguration()));
  specialFiles.add("/.-performance-monitor", std::make_unique<PerformanceMonitorSpecialFile>());
  specialFiles.add("/.-log", std::make_unique<LogSpecialFile>());
  specialFiles.add("/.-logctl", std::make_unique<LevelAwareLogControlSpecialFile>());
  specialFiles.add("/.-execlogctl", std::make_unique<LogControlSpecialFile<ExecutionLog>>(
                                        ExecutionLog::instance(), "execution log"));
  specialFiles.add("/.-devzero", std::make_unique<DevZeroSpecialFile>());
  specialFiles.add("/.-benchmark", std::make_unique<BenchmarkSpecialFile>(benchmarkService));
  // Declared last in Services, so it goes before the three services it is given even when
  // construction fails and no shutdown step runs.
  if (configuration().masterProxy) {
    masterProxy = std::make_unique<MasterProxy>(metadataService, dataService, masterClient);
  }
  // A blocked path takes the place of a control file of the same name.
  for (const std::string& path : configuration().blockFiles) {
    specialFiles.add(path, std::make_unique<NonexistentSpecialFile>());
  }
}

LyrClient::LyrClient(std::function<void()> shutdownCallback, MetadataServiceOptions options)
    : statOptions_(gConfiguration != nullptr ? StatOptions::fromConfiguration(*gConfiguration)
                                             : StatOptions{}),
      services_(std::move(shutdownCallback), LockSemantics::kPosix, options),
      metadataService_(services_.metadataService),
      dataService_(services_.dataService) {
  if (!configuration().oplogFile.empty()) oplog_.startFile(configuration().oplogFile);
  // oplog_ is declared before services_, so it outlives the registry whose files refer to it.
  services_.specialFiles.add("/.-oplog", std::make_unique<OplogFile>(oplog_));
  services_.specialFiles.add(
      "/.-oplogctl", std::make_unique<LogControlSpecialFile<Oplog<char>>>(oplog_, "oplog"));
  // The metadata service is built from the data service, so the link back can only be made once
  // both exist.
  dataService_.registerFileChangeNotifier([this](const std::string& path, uint32_t inode) {
    metadataService_.invalidateFileAttributes(path, inode);
  });
  // Added before the session opens, so that the first registration with the master can already
  // subscribe.
  if (configuration().metawatch) {
    auto guard = metadataService_.addPostRegisterRoutine(
        [this](Socket& socket, LyrVersion version) { subscribeForMetadataChanges(socket, version); });
    guard.arm();
    routineGuards_.push_back(std::move(guard));
  }
  // If this throws, the destructor body does not run; the members are destroyed in reverse order,
  // routineGuards_ before services_.
  services_.masterClient.initializeSession();
}

LyrClient::~LyrClient() {
  // The data service goes before the metadata service and the session, so that buffered writes can
  // still reach the master and the change notifier still has its target. The guards are cleared
  // while the services still exist, since members are destroyed only after this body.
  runShutdownSteps({
      // Tools' requests must not reach services that are shutting down.
      [&] { services_.masterProxy.reset(); },
      // The run in progress ends before the services it uses go.
      [&] { services_.benchmarkService.shutdown(); },
      [&] { dataService_.shutdown(); },
      [&] { metadataService_.shutdown(); },
      [&] { services_.masterClient.closeSession(); },
      [&] { routineGuards_.clear(); },
  });
}

// A master older than kMetawatch is skipped without a message. A LyrError is only logged, so the
// mount goes on without notifications; other exceptions pass to the caller.
void LyrClient::subscribeForMetadataChanges(Socket& socket, LyrVersion /*version*/) {
  const UnixConfiguration& c = configuration();
  if (metadataService_.getMasterVersion() < master_versions::kMetawatch) return;
  // The options add their bits to 9: showing paths alone gives 11, the other alone 13, both 15.
  uint16_t flags = 9;
  if (c.metawatchShowPath) flags |= 2;
  if (c.metawatchGetMine) flags |= 4;
  try {
    metadataService_.subscribeForChangesInRoot(socket, c.metawatchEvents, flags);
  } catch (const LyrError& e) {
    LYR_LOG_WARNING << "Master server responded with an error to request for metadata "
                       "change notifications: "
                    << statusMessage(e.status())
                    << ". Metadata change notifications will not be provided.";
  }
}

LyrClient::SharingParameters LyrClient::sharingParameters(const std::string& path,
                                                          uint8_t openMode) const {
  const UnixConfiguration& c = configuration();
  // A matching suffix overrides both the open mode and obeyWindowsSharing: with the suffix .db,
  // /a/x.db gets access mask 3 and share mode 0 even when opened read-only. The size test keeps
  // the subtraction from wrapping on shorter paths.
  for (const std::string& suffix : c.autolockSuffixes) {
    if (path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return {3, 0};
    }
  }
  // Only the two access bits of the mode count: a write-only create, 0x06, gives 2.
  return {c.obeyWindowsSharing ? static_cast<uint32_t>(openMode & 3) : 0u, 7};
}

// The create bit comes from the argument, not from O_CREAT in the flags: O_RDWR with create true
// gives 0x07.
uint8_t openModeFromFlags(int flags, bool create) {
  uint8_t mode = 0x01;
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      mode = 0x02;
      break;
    case O_RDWR:
      mode = 0x03;
      break;
    default:
      break;
  }
  if (create) mode |= 0x04;
  // Either bit of the mask is enough: 0x1000 alone adds 0x20.
  if ((flags & 0x101000) != 0) mode |= 0x20;
  return mode;
}

}  // namespace lyr
