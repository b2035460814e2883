// The master's bandwidth grants: a budget of bytes per storage node group that the grants draw
// from (refilled at a rate when one is set, never above its size), and the validity, window and
// retry delay that every grant carries, chosen per test, hostile values (0, huge) included. A
// grant never exceeds what the budget holds; a group without a budget is granted in full.
// Every request is recorded for assertions.
// Thread-safe: one mutex guards everything.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/token_bucket.h"

namespace lyr::test {

struct BandwidthGrantTerms {
  uint64_t validityUs = 1'000'000;
  uint64_t windowUs = 1'000'000;
  uint64_t retryDelayUs = 100'000;
};

// One answered bandwidth request.
struct BandwidthRequestRecord {
  std::string group;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t requested = 0;
  uint64_t granted = 0;
};

class BandwidthBudget {
 public:
  // The group's budget starts full at `bytes` and refills at `bytesPerSecond`.
  void setBudget(const std::string& group, uint64_t bytes, uint64_t bytesPerSecond = 0);
  void removeBudget(const std::string& group);
  void setTerms(const BandwidthGrantTerms& terms);
  BandwidthGrantTerms terms() const;

  // The bytes granted now: at most `requested` and at most what the group's budget holds.
  uint64_t grant(const std::string& group, uint32_t uid, uint32_t gid, uint64_t requested);
  std::vector<BandwidthRequestRecord> requests() const;

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::map<std::string, TokenBucket> budgets_;
  BandwidthGrantTerms terms_;
  std::vector<BandwidthRequestRecord> requests_;
};

}  // namespace lyr::test
