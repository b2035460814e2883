/*
 * Limits bandwidth per storage node group, for the groups the master lists. Configuration packets
 * add and drop groups in limiters_; acquire finds or creates the group's limiter there and then
 * waits on it without the mutex. By default a limiter's source passes its requests to the master.
 * mutex_ guards the map and perUid_, which the clean-up and the listing read too.
 */
#include "data/qos_service.h"

#include <cstdio>
#include <set>
#include <utility>

#include "core/logging.h"
#include "core/text_table.h"
#include "master/master_client.h"
#include "protocol/bandwidth_messages.h"
#include "protocol/packet.h"

namespace lyr {

namespace {

constexpr uint64_t kPerUidFlag = 0x1;

}  // namespace

BandwidthGrant QosService::MasterBandwidthSource::request(uint64_t bytes) {
  return masterClient_.iolimit(group_, bytes);
}

QosService::QosService(MasterClient& masterClient)
    : QosService(
          masterClient,
          [&masterClient](const std::string& group) {
            return std::make_shared<MasterBandwidthSource>(masterClient, group);
          },
          defaultClock()) {}

QosService::QosService(MasterClient& masterClient, SourceFactory sourceFactory, Clock& clock)
    : masterClient_(masterClient), sourceFactory_(std::move(sourceFactory)), clock_(clock) {
  // The handler captures this, so the destructor has to replace it.
  masterClient_.setPacketHandler(matocl::iolimitsConfig::kType,
                                 [this](const NetworkPacket& packet, const std::string&) {
                                   handleConfigurationPacket(packet.bytes());
                                 });
}

QosService::~QosService() {
  masterClient_.setPacketHandler(matocl::iolimitsConfig::kType,
                                 [](const NetworkPacket&, const std::string&) {});
}

void QosService::handleConfigurationPacket(std::span<const uint8_t> packet) {
  matocl::iolimitsConfig::Config config = matocl::iolimitsConfig::deserialize(packet);
  applyConfiguration(config.flags, config.groups);
}

// Brings limiters_ in line with the list: missing groups go, new ones start empty, and groups that
// stay keep their limiters. A name listed twice has no further effect, and an empty list removes
// every group.
void QosService::applyConfiguration(uint64_t flags, const std::vector<std::string>& groups) {
  MutexLock lock(mutex_);
  perUid_ = (flags & kPerUidFlag) != 0;
  std::set<std::string> listed(groups.begin(), groups.end());
  for (auto it = limiters_.begin(); it != limiters_.end();) {
    if (listed.count(it->first) != 0) {
      ++it;
      continue;
    }
    LYR_LOG_INFO << "Disabling QoS for storage node group " << it->first;
    // A running acquire may hold its own pointer to the limiter, so erasing the entry alone would
    // not reach it.
    for (auto& [key, limiter] : it->second) limiter->disable();
    it = limiters_.erase(it);
  }
  for (const std::string& group : groups) {
    if (limiters_.try_emplace(group).second) {
      LYR_LOG_INFO << "Enabling QoS for storage node group " << group;
    }
  }
}

void QosService::acquire(const std::string& group, uint32_t uid, uint64_t bytes,
                         const Deadline& deadline) {
  std::shared_ptr<BandwidthLimiter> limiter;
  {
    MutexLock lock(mutex_);
    auto found = limiters_.find(group);
    // A group the master did not list is not limited at all.
    if (found == limiters_.end()) return;
    // With per-user limits, uid 1000 in group "g" gets key 1000 and the name "g1000"; without them
    // all users share key 0 and the name "g". The source is given the plain group either way.
    uint32_t key = perUid_ ? uid : 0;
    std::shared_ptr<BandwidthLimiter>& slot = found->second[key];
    if (!slot) {
      std::string name = perUid_ ? group + std::to_string(uid) : group;
      slot = std::make_shared<BandwidthLimiter>(name, sourceFactory_(group), clock_);
    }
    // The copy keeps the limiter alive once the mutex is released, and raises its use count so
    // that removeIdleLimiters passes it over.
    limiter = slot;
  }
  limiter->acquire(bytes, deadline.expiryTime());
}

void QosService::removeIdleLimiters() {
  MutexLock lock(mutex_);
  for (auto& [group, limiters] : limiters_) {
    std::erase_if(limiters, [](const auto& entry) {
      // A count of 1 means that only the map holds the limiter. acquire copies the pointer under
      // this same mutex, so no new user can appear before the erasure. The group's entry stays
      // even when emptied, because its presence is what makes acquire apply a limit.
      return entry.second.use_count() == 1 && entry.second->isIdle();
    });
  }
}

std::string QosService::QosSpecialFile::generateContent() {
  return qosService_.generateListing();
}

std::string QosService::generateListing() {
  TextTable table;
  table << "storage-node-group"
        << "uid"
        << "req-waiting-count"
        << "req-waiting-size"
        << "throughput";
  table.endRow();
  MutexLock lock(mutex_);
  for (const auto& [group, limiters] : limiters_) {
    // A group without limiters still gets a row, so the listing shows that it is subject to
    // limits.
    if (limiters.empty()) {
      table << group << "-"
            << "-"
            << "-"
            << "-";
      table.endRow();
      continue;
    }
    for (const auto& [key, limiter] : limiters) {
      BandwidthLimiter::Stats stats = limiter->getStats();
      char throughput[64];
      // Dividing by 1024 twice turns 1572864 into "  1.5 MiB/s".
      std::snprintf(throughput, sizeof(throughput), "%5.1f MiB/s",
                    stats.throughput / 1024.0 / 1024.0);
      table << group << (perUid_ ? std::to_string(key) : std::string("-")) << stats.waitingRequests
            << stats.waitingBytes << std::string(throughput);
      table.endRow();
    }
  }
  return table.toString();
}

}  // namespace lyr
