/*
 * Records packets as the servers receive them and lets tests query or wait on the record. add()
 * decodes the header words before taking the lock, then appends the entry and wakes the waiters.
 * Entries logged before a connection has a session carry 0 until bindConnection fills it in.
 * Queries return copies, so results stay valid while the log goes on changing.
 */
#include "tests/cluster/packet_log.h"

#include <algorithm>

namespace lyr::test {

bool requestHasMessageId(uint32_t type) {
  switch (type) {
    case 0:     // keep-alive
    case 510:   // server information
    case 1549:  // chunk-server list
    case 4005:  // chunk size
    case 4008:  // topology
    case 4014:  // demotion acknowledgement
    case 4400:  // registration in every form
    case 4402:  // start of TLS
    case 4403:  // end of TLS
    case 4438:  // registration with a shadow
      return false;
    default:
      // Types not listed are taken to carry an id, so a new type without one must be added above
      // or its first payload word is logged as the id.
      return !requestIsOneWay(type);
  }
}

bool requestIsOneWay(uint32_t type) {
  switch (type) {
    case 499:   // open inodes, legacy form
    case 4499:  // open inodes
    case 4559:  // change announcement
    case 4575:  // whole-file locks held
    case 4595:  // range locks held
    case 4606:  // acknowledgement of a mandatory-lock change
      return true;
    default:
      return false;
  }
}

void PacketLog::add(const std::string& component, int serverIndex, uint64_t connectionId,
                    uint32_t sessionId, const NetworkPacket& packet) {
  LoggedPacket entry;
  entry.component = component;
  entry.serverIndex = serverIndex;
  entry.connectionId = connectionId;
  entry.sessionId = sessionId;
  entry.bytes = packet.frame();
  auto bytes = packet.bytes();
  // Reads a big-endian word, so 0, 0, 17, 48 gives 4400. A packet too short for the word yields
  // nothing and is still logged.
  auto u32At = [&](size_t offset) -> std::optional<uint32_t> {
    if (bytes.size() < offset + 4) return std::nullopt;
    return uint32_t{bytes[offset]} << 24 | uint32_t{bytes[offset + 1]} << 16 |
           uint32_t{bytes[offset + 2]} << 8 | bytes[offset + 3];
  };
  entry.type = u32At(0).value_or(0);
  bool versioned = PacketHeader::isVersionedType(entry.type);
  if (versioned) entry.version = u32At(8);
  // Type and length fill the first 8 bytes. A versioned packet has its version at 8 and its id at
  // 12; otherwise the id is at 8.
  if (requestHasMessageId(entry.type)) entry.messageId = u32At(versioned ? 12 : 8);
  {
    std::lock_guard lock(mutex_);
    // The capacity is at least 2, so at least one entry goes. With a capacity of 4, two of four
    // are dropped and the new one makes three.
    if (entries_.size() >= capacity_) {
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(capacity_ / 2));
    }
    entries_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

void PacketLog::bindConnection(uint64_t connectionId, uint32_t sessionId) {
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      // Entries that already have a session keep it.
      if (entry.connectionId == connectionId && entry.sessionId == 0) entry.sessionId = sessionId;
    }
  }
  changed_.notify_all();
}

bool PacketLog::waitUntil(const std::function<bool(const std::vector<LoggedPacket>&)>& predicate,
                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with the mutex held, so it must not call the log's own methods.
  return changed_.wait_for(lock, limit, [&] { return predicate(entries_); });
}

std::vector<LoggedPacket> PacketLog::all() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<LoggedPacket> PacketLog::forSession(uint32_t sessionId) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedPacket> selected;
  std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(selected),
               [&](const LoggedPacket& e) { return e.sessionId == sessionId; });
  return selected;
}

std::vector<LoggedPacket> PacketLog::forConnection(uint64_t connectionId) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedPacket> selected;
  std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(selected),
               [&](const LoggedPacket& e) { return e.connectionId == connectionId; });
  return selected;
}

void PacketLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace lyr::test
