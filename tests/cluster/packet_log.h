// Every packet the cluster's servers received, in arrival order, for assertions in tests: which
// component and connection it came in on, the client session the connection belongs to (0 until
// the connection registers or joins a session), type, version word, message id and bytes.
// The log keeps at most `capacity` entries (a long benchmark must not grow it without bound):
// past that the oldest half is dropped.
// Thread-safe: one mutex guards the entries; waiters are woken by every change.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/packet.h"

namespace lyr::test {

struct LoggedPacket {
  std::string component;  // role when it arrived: "advertiser", "master" or "shadow<i>"
  int serverIndex = -1;    // metadata server i; -1 for the advertiser's listener
  uint64_t connectionId = 0;
  uint32_t sessionId = 0;
  uint32_t type = 0;
  std::optional<uint32_t> version;    // versioned types only
  std::optional<uint32_t> messageId;  // requests that carry one
  std::vector<uint8_t> bytes;         // the whole packet, header included
};

// True for the request types whose frame carries no message id (session and topology
// messages, keep-alive, server information, chunk size, chunk-server list).
bool requestHasMessageId(uint32_t type);
// True for the one-way messages: reports and announcements that nothing answers, not even a
// failure.
bool requestIsOneWay(uint32_t type);

class PacketLog {
 public:
  static constexpr size_t kDefaultCapacity = 100000;

  explicit PacketLog(size_t capacity = kDefaultCapacity) : capacity_(std::max<size_t>(capacity, 2)) {}

  void add(const std::string& component, int serverIndex, uint64_t connectionId,
           uint32_t sessionId, const NetworkPacket& packet);
  // Gives the connection's earlier entries the session it has joined.
  void bindConnection(uint64_t connectionId, uint32_t sessionId);

  std::vector<LoggedPacket> all() const;
  std::vector<LoggedPacket> forSession(uint32_t sessionId) const;
  std::vector<LoggedPacket> forConnection(uint64_t connectionId) const;
  void clear();

  // Waits until `predicate` holds for the entries, at most `limit` (a safety net for tests
  // that wait for a client's packets, never a measure); returns whether it held.
  bool waitUntil(const std::function<bool(const std::vector<LoggedPacket>&)>& predicate,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;  // guards entries_
  mutable std::condition_variable changed_;
  const size_t capacity_;
  std::vector<LoggedPacket> entries_;
};

}  // namespace lyr::test
