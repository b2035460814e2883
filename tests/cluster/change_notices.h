// The master's change-notice subscriptions and the notices a namespace change gives: a change
// notice (4558, in the version the admin interface chose) to each session that watches a
// directory holding the changed node for one of the change's events, unless the session made
// the change itself and did not ask for its own changes; and, for a length change, a
// file-length notice (4551) to every other session that has the file open.
// Paths in notices are relative to the session's mounted subfolder; a change outside that
// subfolder is not announced to it.
// Thread-safe: one mutex guards the subscriptions; noticesFor() builds packets outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/packet.h"
#include "tests/cluster/namespace_types.h"

namespace lyr::test {

// A packet for one session.
struct SessionNotice {
  uint32_t sessionId = 0;
  NetworkPacket packet;
};

class ChangeNotices {
 public:
  static constexpr uint32_t kDefaultVersion = 2;
  static constexpr uint32_t kMaxVersion = 3;

  struct Subscription {
    uint16_t events = 0;
    uint16_t options = 0;
  };

  // Replaces the session's subscription for `directory`.
  void subscribe(uint32_t sessionId, uint32_t directory, uint16_t events, uint16_t options);
  // False when the session did not watch `directory`.
  bool unsubscribe(uint32_t sessionId, uint32_t directory);
  void dropSession(uint32_t sessionId);
  std::map<uint32_t, Subscription> subscriptionsOf(uint32_t sessionId) const;

  // 0 to 3; throws std::invalid_argument for another version.
  void setVersion(uint32_t version);
  uint32_t version() const;

  // `subfolderOf` gives the mounted subfolder of a session ("/" for the whole volume).
  std::vector<SessionNotice> noticesFor(
      const NamespaceChange& change,
      const std::function<std::string(uint32_t)>& subfolderOf) const;

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::map<uint32_t, std::map<uint32_t, Subscription>> subscriptions_;  // session -> dir -> sub
  uint32_t version_ = kDefaultVersion;
};

// `path` as seen below `subfolder` ("/" itself for the subfolder), or none when outside it.
std::optional<std::string> pathBelow(const std::string& path, const std::string& subfolder);

}  // namespace lyr::test
