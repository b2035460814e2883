// QosService: the bandwidth limits the master sets per storage node group (optionally per
// user). It keeps the configuration the master pushes (the limited groups and whether limits
// apply per uid) and one BandwidthLimiter per limited group and key (the uid, or 0), each fed
// by the master through MasterBandwidthSource. The data service calls acquire before it moves
// file data; groups that are not limited pass at once.
// Thread-safe. mutex_ guards limiters_ and perUid_; it is held only to find, create, disable or
// list limiters, never while a caller waits. Lock order: mutex_ before a limiter's mutex.
// The configuration handler runs on the master connection's dispatcher thread and throws
// IncorrectDeserializationException for a malformed message (nothing changes then); acquire
// throws TimeoutException when the deadline passes first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/deadline.h"
#include "core/special_file.h"
#include "core/thread_annotations.h"
#include "data/bandwidth_limiter.h"
#include "data/bandwidth_source.h"

namespace lyr {

class MasterClient;

class QosService {
 public:
  // Asks the master for bandwidth of one group (MasterClient::iolimit, with the identity of
  // the calling thread's request). Failures pass to the limiter, which retries after 1 s.
  class MasterBandwidthSource : public BandwidthSource {
   public:
    MasterBandwidthSource(MasterClient& masterClient, std::string group)
        : masterClient_(masterClient), group_(std::move(group)) {}
    BandwidthGrant request(uint64_t bytes) override;

   private:
    MasterClient& masterClient_;
    const std::string group_;
  };

  // The "/.-qos" listing: one line per limited group without a limiter and one per limiter
  // with its queue and throughput. Must not outlive its service.
  class QosSpecialFile : public CachedReadSpecialFile {
   public:
    explicit QosSpecialFile(QosService& qosService) : qosService_(qosService) {}
    std::string generateContent() override;

   private:
    QosService& qosService_;
  };

  // Makes the bandwidth source of a new limiter for a group.
  using SourceFactory = std::function<std::shared_ptr<BandwidthSource>(const std::string& group)>;

  // Installs the configuration handler; limiters ask the master and use the real clock.
  explicit QosService(MasterClient& masterClient);
  // The same with limiters fed by `sourceFactory` and timed by `clock`, which must outlive the
  // service (tests).
  QosService(MasterClient& masterClient, SourceFactory sourceFactory, Clock& clock);
  // Replaces the configuration handler by one that drops messages first.
  ~QosService();
  QosService(const QosService&) = delete;
  QosService& operator=(const QosService&) = delete;

  // Returns once `bytes` of the group may be moved; at once for a group that is not limited.
  void acquire(const std::string& group, uint32_t uid, uint64_t bytes, const Deadline& deadline)
      LYR_EXCLUDES(mutex_);
  // Drops the limiters that no request holds and that hold no usable grant.
  void removeIdleLimiters() LYR_EXCLUDES(mutex_);
  // Takes a configuration: bit 0 of flags = per-uid limits; the groups that are limited.
  void applyConfiguration(uint64_t flags, const std::vector<std::string>& groups)
      LYR_EXCLUDES(mutex_);
  // Decodes a pushed configuration message and applies it (a version other than 1 as an empty
  // configuration).
  void handleConfigurationPacket(std::span<const uint8_t> packet);

 private:
  std::string generateListing() LYR_EXCLUDES(mutex_);

  MasterClient& masterClient_;
  const SourceFactory sourceFactory_;
  Clock& clock_;
  // Taken before a limiter's own mutex (the listing asks the limiters for their figures).
  Mutex mutex_;
  std::map<std::string, std::map<uint32_t, std::shared_ptr<BandwidthLimiter>>> limiters_
      LYR_GUARDED_BY(mutex_);
  bool perUid_ LYR_GUARDED_BY(mutex_) = false;
};

}  // namespace lyr
