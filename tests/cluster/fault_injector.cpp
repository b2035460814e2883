/*
 * Keeps the fault rules in the order they were added and gives a server the first one that fits
 * its request. take returns a copy, whose id the server can pass to waitUntilRemoved to hold a
 * connection until the test lifts the rule. remove, clear and shutdown change the state under the
 * mutex and then notify, which makes the waiting threads check their conditions again.
 */
#include "tests/cluster/fault_injector.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace lyr::test {

namespace {

// Searched in both directions, so a new FaultKind needs a row here; without one it cannot be
// parsed and its name comes out as "?".
constexpr std::array<std::pair<const char*, FaultKind>, 10> kKindNames{{
    {"delay", FaultKind::kDelay},
    {"stall", FaultKind::kStall},
    {"drop", FaultKind::kDrop},
    {"drop-reply", FaultKind::kDropReply},
    {"silence", FaultKind::kSilence},
    {"error", FaultKind::kError},
    {"status", FaultKind::kStatusReply},
    {"refuse", FaultKind::kRefuse},
    {"malformed", FaultKind::kMalformed},
    {"script", FaultKind::kScript},
}};

// Accepts only digits after the prefix: "shadow12" gives 12, while "shadow" and "shadows" give
// nothing. Digits beyond the range of int make std::stoi throw.
std::optional<int> indexAfter(const std::string& text, const std::string& prefix) {
  if (text.rfind(prefix, 0) != 0 || text.size() == prefix.size()) return std::nullopt;
  std::string digits = text.substr(prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoi(digits);
}

}  // namespace

FaultKind parseFaultKind(const std::string& name) {
  for (const auto& [text, kind] : kKindNames) {
    if (name == text) return kind;
  }
  throw std::invalid_argument("unknown fault kind: " + name);
}

std::string faultKindName(FaultKind kind) {
  for (const auto& [text, value] : kKindNames) {
    if (value == kind) return text;
  }
  return "?";
}

bool FaultInjector::matches(const std::string& component, const FaultSite& site) {
  if (component == "any") return true;
  if (component == "advertiser") return site.advertiser;
  // From here on a request on the advertiser's listener matches nothing, not even "server<i>" with
  // its own index; only "any" and "advertiser" reach it.
  if (site.advertiser) return false;
  if (component == "master") return site.isMaster;
  if (component == "shadows") return !site.isMaster;
  if (auto index = indexAfter(component, "shadow")) return *index == site.serverIndex;
  if (auto index = indexAfter(component, "server")) return *index == site.serverIndex;
  return false;
}

uint64_t FaultInjector::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  uint64_t id = nextId_++;
  rules_.push_back(Match{id, std::move(rule)});
  return id;
}

void FaultInjector::remove(uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(rules_, [&](const Match& m) { return m.id == id; });
  }
  changed_.notify_all();
}

void FaultInjector::clear() {
  {
    std::lock_guard lock(mutex_);
    rules_.clear();
  }
  changed_.notify_all();
}

void FaultInjector::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  changed_.notify_all();
}

// Rules are tried in the order they were added, so an earlier broad rule hides a later specific
// one. With uses 2, the first match leaves 1 and the second removes the rule; -1 is not counted
// down.
std::optional<FaultInjector::Match> FaultInjector::take(const FaultSite& site, uint32_t type) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->rule.type && *it->rule.type != type) continue;
    if (!matches(it->rule.component, site)) continue;
    // Copied before the count changes, because erasing the rule would leave nothing to return.
    Match match = *it;
    // A stall stays until removed, so that its wait can watch for the removal.
    if (it->rule.kind != FaultKind::kStall && it->rule.uses > 0 && --it->rule.uses == 0) {
      rules_.erase(it);
    }
    return match;
  }
  return std::nullopt;
}

bool FaultInjector::waitUntilRemoved(uint64_t id) {
  std::unique_lock lock(mutex_);
  // The condition is checked before the first wait, so a rule removed between take and this call
  // returns at once.
  changed_.wait(lock, [&] {
    return shutdown_ ||
           std::none_of(rules_.begin(), rules_.end(), [&](const Match& m) { return m.id == id; });
  });
  return !shutdown_;
}

bool FaultInjector::sleepFor(std::chrono::microseconds delay) {
  std::unique_lock lock(mutex_);
  // Only shutdown cuts the delay short: a wake-up from remove or clear finds shutdown_ unset and
  // the wait goes on for the remaining time.
  changed_.wait_for(lock, delay, [&] { return shutdown_; });
  return !shutdown_;
}

}  // namespace lyr::test
