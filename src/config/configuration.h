// Configuration: the one record of every setting of the client, filled once on the main thread
// at start-up by the configuration provider and then published through gConfiguration, from
// which every subsystem reads its fields in place for the rest of the process. Plain fields are
// read-only once published; registrationFlags and checkReadCrc are atomics that the parameters
// control file may change while mounted. No locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/data_amount.h"

namespace lyr {

// What the command line asked for besides a normal run.
enum class RequestedAction : int32_t {
  kRun = 0,
  kHelp = 1,     // print the usage text
  kVersion = 2,  // print the version report
};

// Server-side symbolic-link resolution requested at registration.
enum class ClientSymlinks : uint32_t {
  kAuto = 0,
  kAlways = 1,
  kNever = 2,
};

// Bits of Configuration::registrationFlags, sent to the master at registration.
// Wire values: never renumber.
constexpr uint64_t kRegistrationPrecomposedUtf8Lookup = 0x2;
constexpr uint64_t kRegistrationDecomposedUtf8Lookup = 0x4;
constexpr uint64_t kRegistrationFailOpenWithoutChunkservers = 0x8;
constexpr uint64_t kRegistrationReadOnly = 0x10;
constexpr uint64_t kRegistrationClientSymlinks = 0x20;
constexpr uint64_t kRegistrationNoServerSymlinks = 0x40;

// Event bits of the metawatch subscription.
constexpr uint16_t kMetawatchCreate = 0x01;
constexpr uint16_t kMetawatchDelete = 0x02;
constexpr uint16_t kMetawatchPerm = 0x04;
constexpr uint16_t kMetawatchLength = 0x08;
constexpr uint16_t kMetawatchMove = 0x30;
constexpr uint16_t kMetawatchMetafile = 0x40;

// Every field starts zero (numbers 0, switches off, texts and sets empty, the optional absent);
// the defaults are applied through the option setters.
class Configuration {
 public:
  using Duration = std::chrono::microseconds;

  Configuration() = default;
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;
  virtual ~Configuration() = default;

  RequestedAction requestedAction = RequestedAction::kRun;
  std::string host;
  int32_t port = 0;
  std::string user;
  std::string password;
  std::string passwordFile;
  std::string subfolder;
  std::string mountpoint;
  std::string volumeName;
  std::atomic<uint64_t> registrationFlags{0};
  std::string localHostname;
  std::string logFile;
  bool logMicroseconds = false;
  std::string oplogFile;
  std::string eventFile;
  bool delayedInit = false;
  DataAmount doubleReadAheadThreshold{0};
  double readWindowExponent = 0;     // Y of X * (MB/s) ^ Y
  double readWindowCoefficient = 0;  // X
  uint32_t minReadWindow = 0;
  uint32_t maxReadWindow = 0;
  uint32_t maxStreamsPerDescriptor = 0;
  uint32_t readRequestsToRemember = 0;
  int32_t minLogSeverity = 0;
  bool showQuota = false;
  bool showProjectQuota = false;
  Duration masterConnectTimeout{0};
  Duration requestTimeout{0};
  Duration csConnectTimeout{0};
  Duration csReadTimeout{0};
  Duration csHardReadTimeout{0};
  Duration csTcpRto{0};
  Duration csWriteTimeout{0};
  Duration csWriteStallThreshold{0};
  uint64_t maxRushFetchConnectionsPerSecond = 0;
  uint64_t maxRushFetchConnectionsBurst = 0;
  bool decomposePaths = false;
  ClientSymlinks clientSymlinks = ClientSymlinks::kAuto;
  bool caseInsensitiveLookup = false;
  bool flushOnClose = false;
  bool allowChangingPermissions = false;
  DataAmount socketBufferSize{0};
  DataAmount writeBuffersMaxSize{0};
  DataAmount writeBuffersInodeSizeSoftLimit{0};
  DataAmount recentWritesCacheSize{0};
  DataAmount residualMemorySize{0};
  uint32_t writeBuffersMaxFlushedInodes = 0;
  uint32_t writebackThreads = 0;
  uint32_t maxConnPerSendThread = 0;
  uint32_t minSendThreadsPerWritebackThread = 0;
  uint32_t writeWindow = 0;
  Duration writeRetryTimeout{0};
  Duration fileAttributesCacheTimeout{0};
  Duration negativeLookupCacheTimeout{0};
  Duration symlinkCacheTimeout{0};
  bool autocacheAppleDouble = false;
  bool cacheAcls = false;
  Duration statfsCacheTimeout{0};
  Duration xattrCacheTimeout{0};
  bool dropCacheSubtreeOnExternalChanges = false;
  bool directorySizeSummary = false;
  std::atomic<bool> checkReadCrc{false};
  uint32_t stripePrefetchThreads = 0;
  uint32_t prefetchFiles = 0;
  DataAmount prefetchMinRequestSize{0};
  DataAmount prefetchMinS3RequestSize{0};
  DataAmount prefetchMaxRequestSize{0};
  std::string prefetchPatterns;
  bool prefetchEagerly = false;
  bool sortReaddir = false;
  bool tls = false;
  std::string tlsCaFile;
  std::string tlsCaDir;
  bool masterProxy = false;
  std::optional<std::string> masterProxyUnixSocketDir;
  uint16_t masterProxyUnixSocketMode = 0;
  Duration closedFilesInterval{0};
  Duration locksHeldInterval{0};
  bool keepRetryingAuth = false;
  std::string masterNetbiosName;
  bool kerberos = false;
  bool metawatch = false;
  uint16_t metawatchEvents = 0;
  Duration metawatchRepeatDelay{0};
  Duration maxChunkLockTime{0};
  Duration fileLockTimeout{0};
  bool obeyWindowsSharing = false;
  bool enableDistributedFileRangeLocks = false;
  bool synchronizeFilesWithLockedRange = false;
  bool obeyMandatoryRangeLocks = false;
  uint16_t minimalFilePermissions = 0;
  uint16_t minimalDirectoryPermissions = 0;
  std::set<std::string> blockFiles;
  Duration histogramBucketSize{0};
  uint64_t histogramBucketCount = 0;
  Duration objectStorageCredentialsPrefetchPeriod{0};
  bool objectStorageDebug = false;
  bool hiddenOptions = false;
};

// The published record (always a UnixConfiguration in the client); empty until main publishes
// it, destroyed at process exit.
extern std::unique_ptr<Configuration> gConfiguration;

// Publishes `configuration` as gConfiguration and applies the settings it holds for the whole
// process: the bucket layout of the latency histograms (which must not have been used yet).
// Main thread at start-up, before other threads exist.
void publishConfiguration(std::unique_ptr<Configuration> configuration);

}  // namespace lyr
