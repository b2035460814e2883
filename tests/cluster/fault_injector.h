// Faults and scripted replies that tests put on the cluster's servers, per component and
// request type. A server asks take() for every request it reads; the first matching rule wins
// and loses one of its uses. Thread-safe: one mutex guards the rules; waits (stall, delay) end
// when the rule is removed or the injector is shut down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/lyr_status.h"

namespace lyr::test {

enum class FaultKind {
  kDelay,        // answer normally after `delay`
  kStall,        // stop reading and writing the connection until the rule is removed
  kDrop,         // close the connection without answering
  kDropReply,    // carry the request out, then close the connection before the reply goes out
  kSilence,      // swallow the request: no answer, the connection goes on
  kError,        // answer matoan::error (4012) with `status`
  kStatusReply,  // answer the status form of the reply type with `status`
  kRefuse,       // refuse a registration: 4401 version 0 or 4439 with `status`
  kMalformed,    // answer a packet of the reply type that no reader accepts
  kScript,       // answer `bytes` (the request's message id written in unless told not to)
};

// "delay", "stall", ... as used by the admin interface; throws std::invalid_argument.
FaultKind parseFaultKind(const std::string& name);
std::string faultKindName(FaultKind kind);

struct FaultRule {
  // "any", "advertiser", "master" (the server holding the master role when the request
  // arrives), "shadows" (every other metadata server), "shadow<i>" or "server<i>" (server i).
  std::string component = "master";
  std::optional<uint32_t> type;  // none: every request type
  FaultKind kind = FaultKind::kError;
  LyrStatus status = LyrStatus::kIoError;
  std::chrono::microseconds delay{0};
  std::vector<uint8_t> bytes;   // kScript: the whole reply packet
  bool patchMessageId = true;   // kScript
  int uses = -1;                // how many requests it applies to; -1 = until removed
};

// Where a request arrived: its server's index, whether that server is the master now, and
// whether it came in on the topology advertiser's listener.
struct FaultSite {
  bool advertiser = false;
  int serverIndex = 0;
  bool isMaster = false;
};

class FaultInjector {
 public:
  // Returns the rule's id.
  uint64_t add(FaultRule rule);
  void remove(uint64_t id);
  void clear();
  // Wakes every wait for good (the cluster is stopping).
  void shutdown();

  struct Match {
    uint64_t id = 0;
    FaultRule rule;
  };
  std::optional<Match> take(const FaultSite& site, uint32_t type);

  // Waits until the rule is gone or shutdown; false on shutdown.
  bool waitUntilRemoved(uint64_t id);
  // Waits `delay` unless shutdown comes first; false on shutdown.
  bool sleepFor(std::chrono::microseconds delay);

  static bool matches(const std::string& component, const FaultSite& site);

 private:
  std::mutex mutex_;  // guards rules_, nextId_, shutdown_
  std::condition_variable changed_;
  std::vector<Match> rules_;
  uint64_t nextId_ = 1;
  bool shutdown_ = false;
};

}  // namespace lyr::test
