// MetadataService: construction and destruction, the cache cleanup, subscriptions and their
// renewal after a new session, and the operations that only forward to MasterClient.
#include "metadata/metadata_service.h"

#include <sstream>

#include "config/configuration.h"
#include "core/logging.h"
#include "metadata/metadata_service_counters.h"
#include "protocol/request_context.h"

namespace lyr {

// Decides from the mount options whether callers may share cached answers. Both spellings count:
// {"-o", "allow_other"} and {"-oallow_other"} each give kPerCaller, while
// "-oallow_other,default_permissions" gives kShared. Items are compared whole, and arguments
// outside -o are ignored.
CacheSharing cacheSharingFor(const std::vector<std::string>& fuseArguments) {
  bool otherUsers = false;
  bool kernelChecks = false;
  auto scan = [&](const std::string& items) {
    std::stringstream stream(items);
    std::string item;
    while (std::getline(stream, item, ',')) {
      if (item == "allow_other" || item == "allow_root") otherUsers = true;
      if (item == "default_permissions") kernelChecks = true;
    }
  };
  for (size_t i = 0; i < fuseArguments.size(); ++i) {
    const std::string& argument = fuseArguments[i];
    if (argument == "-o" && i + 1 < fuseArguments.size()) {
      // Steps over the value too, so the loop does not look at it again as an argument.
      scan(fuseArguments[++i]);
    } else if (argument.starts_with("-o")) {
      scan(argument.substr(2));
    }
  }
  // With default_permissions the kernel checks access itself, so separate entries are kept only
  // when other users can reach the mount without that check.
  return otherUsers && !kernelChecks ? CacheSharing::kPerCaller : CacheSharing::kShared;
}

MetadataService::MetadataService(DataService& dataService, MasterClient& masterClient,
                                 ReplayLog& replayLog, Oplog<char>& metadataChangesLog,
                                 Options options)
    : dataService_(dataService),
      masterClient_(masterClient),
      replayLog_(replayLog),
      sharing_(options.sharing),
      clock_(options.clock != nullptr ? *options.clock : defaultClock()),
      fileAttributesCache_(clock_),
      aclCache_(clock_),
      statfsCache_(clock_),
      xattrCache_(clock_),
      symlinkCache_(gConfiguration->symlinkCacheTimeout, clock_),
      cleanupThread_(clock_),
      notificationsDispatcher_(clock_),
      changeLog_(metadataChangesLog) {
  // The callbacks from here on capture this, so they are installed in the body, once the members
  // are initialised.
  cleanupThread_.start("Metadata cache cleanup", std::chrono::seconds(1),
                       [this] { cleanupCaches(); });
  auto guard = masterClient_.addSessionRoutine(
      SessionRoutineKind::kPostRegister,
      [this](Socket& socket, LyrVersion /*masterVersion*/) { resubscribe(socket); });
  routineGuards_.push_back(std::move(guard.arm()));
  masterClient_.setPacketHandler(
      matocl::metadataChanged::kType,
      [this](const NetworkPacket& packet, const std::string& sourceUuid) {
        handleMetadataChangedPacket(packet, sourceUuid);
      });
}

MetadataService::~MetadataService() {
  // The handler set by the constructor captures this; an empty one replaces it so that later
  // packets do not reach a destroyed object.
  masterClient_.setPacketHandler(matocl::metadataChanged::kType,
                                 [](const NetworkPacket&, const std::string&) {});
}

void MetadataService::shutdown() {
  routineGuards_.clear();
}

void MetadataService::cleanupCaches() {
  fileAttributesCache_.removeExpired();
  statfsCache_.removeExpired();
  xattrCache_.removeExpired();
  {
    // MetadataCache locks itself, but symlinkCache_ is swept under a mutex of this class.
    MutexLock lock(symlinkMutex_);
    symlinkCache_.removeExpired();
  }
  if (gConfiguration->cacheAcls) aclCache_.removeExpired();
}

// The subscription is recorded only after the master call returns, so one that throws is not
// renewed by resubscribe(). A second call for the same inode overwrites its events and flags.
void MetadataService::subscribeForChanges(uint32_t inode, uint16_t events, uint16_t flags) {
  masterClient_.subscribeForChanges(inode, events, flags);
  MutexLock lock(subscriptionsMutex_);
  subscriptions_[inode] = {events, flags};
}

// The record goes first, so a later session does not renew the subscription even if the master
// call throws.
void MetadataService::unsubscribeFromChanges(uint32_t inode) {
  {
    MutexLock lock(subscriptionsMutex_);
    subscriptions_.erase(inode);
  }
  masterClient_.unsubscribeFromChanges(inode);
}

void MetadataService::resubscribe(Socket& socket) {
  std::map<uint32_t, std::pair<uint16_t, uint16_t>> subscriptions;
  {
    MutexLock lock(subscriptionsMutex_);
    // The loop works on a copy so that subscriptionsMutex_ is not held during the requests to the
    // master.
    subscriptions = subscriptions_;
  }
  for (const auto& [inode, subscription] : subscriptions) {
    try {
      masterClient_.subscribeForChanges(socket, inode, subscription.first, subscription.second);
    } catch (...) {
      // The session goes on without this subscription.
    }
  }
}

void MetadataService::setChangeNotificationHandler(ChangeHandler handler) {
  notificationsDispatcher_.setHandler(std::move(handler));
}

// Not recorded in subscriptions_, so resubscribe() does not renew it on a new session.
void MetadataService::subscribeForChangesInRoot(Socket& socket, uint16_t events, uint16_t flags) {
  masterClient_.subscribeForChangesInRoot(socket, events, flags);
}

ElementEraserGuard<MasterConnection::RoutineList> MetadataService::addPostRegisterRoutine(
    SessionRoutine routine) {
  return masterClient_.addSessionRoutine(SessionRoutineKind::kPostRegister, std::move(routine));
}

LyrVersion MetadataService::getMasterVersion() const {
  return masterClient_.getMasterVersion();
}

uint32_t MetadataService::getSessionId() const {
  return masterClient_.getSessionId();
}

// The owner that cache entries are matched against. MetadataCache compares owners for equality, so
// with kPerCaller uid 1000, gid 100 misses an entry fetched for uid 1000, gid 200; with kShared
// the owner is empty and matches entries stored without one.
std::optional<CacheOwner> MetadataService::cacheOwner() const {
  if (sharing_ == CacheSharing::kShared) return std::nullopt;
  const RequestContext& context = RequestContext::current();
  return CacheOwner{context.uid, context.gid};
}

bool MetadataService::caseInsensitive() const {
  return gConfiguration->caseInsensitiveLookup;
}

}  // namespace lyr
