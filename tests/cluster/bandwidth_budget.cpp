/*
 * Draws each bandwidth grant from the token bucket of the storage node group, or gives it in full
 * when the group has none, and records the answer. The validity, window and retry terms are only
 * stored and handed back here; they do not affect a grant.
 */
#include "tests/cluster/bandwidth_budget.h"

#include <chrono>
#include <cmath>

namespace lyr::test {

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void BandwidthBudget::setBudget(const std::string& group, uint64_t bytes,
                                uint64_t bytesPerSecond) {
  std::lock_guard lock(mutex_);
  // Setting a budget again replaces the whole bucket, so whatever was drawn from the old one is
  // forgotten.
  budgets_.insert_or_assign(group, TokenBucket(nowNs(), static_cast<double>(bytesPerSecond),
                                               static_cast<double>(bytes),
                                               static_cast<double>(bytes)));
}

void BandwidthBudget::removeBudget(const std::string& group) {
  std::lock_guard lock(mutex_);
  budgets_.erase(group);
}

void BandwidthBudget::setTerms(const BandwidthGrantTerms& terms) {
  std::lock_guard lock(mutex_);
  terms_ = terms;
}

BandwidthGrantTerms BandwidthBudget::terms() const {
  std::lock_guard lock(mutex_);
  return terms_;
}

uint64_t BandwidthBudget::grant(const std::string& group, uint32_t uid, uint32_t gid,
                                uint64_t requested) {
  std::lock_guard lock(mutex_);
  uint64_t granted = requested;
  auto budget = budgets_.find(group);
  if (budget != budgets_.end()) {
    granted = 0;
    if (requested > 0) {
      // Whole bytes only, rounded down, so that the grants never add up past the budget.
      double wanted = static_cast<double>(requested);
      double taken = budget->second.attempt(nowNs(), wanted);
      // A request the bucket covers is returned as the integer it was, because a double cannot
      // hold every value above 2^53. Otherwise an attempt that yields 2.7 of 10 bytes grants 2.
      granted = taken >= wanted ? requested : static_cast<uint64_t>(std::floor(taken));
    }
  }
  requests_.push_back({group, uid, gid, requested, granted});
  return granted;
}

std::vector<BandwidthRequestRecord> BandwidthBudget::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace lyr::test
