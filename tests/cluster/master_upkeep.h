// The master's work that follows changes rather than requests: the change and file-length
// notices of the namespace's changes, the freeing of the chunks of files that are gone, the
// packets that handlers post to other sessions (lock notices), and the end of sessions whose
// connections have been gone longer than the session lifetime, or that unregistered.
// settle() does all of it at once, in order. A connection calls it after each request and
// before the request's replies go out, so a client that has its reply knows that the notices
// of its change have been written to the other sessions; the upkeep's own thread calls it when
// the namespace changes outside a request and when a session's lifetime runs out.
// Thread-safe. Lock order: settle's mutex, then the models' and the state's own mutexes, one
// at a time; the wake-up mutex is a leaf (the namespace's change listener takes it under the
// namespace's lock). The destructor stops and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "protocol/packet.h"

namespace lyr::test {

struct ClusterCore;
class ServerSession;

class MasterUpkeep {
 public:
  explicit MasterUpkeep(ClusterCore& core);
  ~MasterUpkeep();
  MasterUpkeep(const MasterUpkeep&) = delete;
  MasterUpkeep& operator=(const MasterUpkeep&) = delete;

  // Queues `packet` for the session's connections to the master; sent by the next settle().
  void post(uint32_t sessionId, NetworkPacket packet);
  void settle();
  // Makes the thread settle soon.
  void wake();

  // A connection has ended: when it was the session's last one to the master, the session's
  // lifetime starts to run out.
  void connectionEnded(const ServerSession& connection);
  // The session is over (unregistered, expired, dropped by a restart): its open files,
  // subscriptions and locks are released and the sessions waiting for them are told.
  void endSession(uint32_t sessionId);
  // Waits until the session has ended, at most `limit` (a safety net, never a measure).
  bool waitForSessionEnd(uint32_t sessionId, std::chrono::milliseconds limit);

 private:
  void run();
  void expireSessions();  // caller holds settleMutex_
  void deliver(std::vector<std::pair<uint32_t, NetworkPacket>> packets);

  ClusterCore& core_;

  std::mutex settleMutex_;  // one settle at a time, so notices leave in the order of changes

  std::mutex mutex_;  // guards the fields below; a leaf
  std::condition_variable wakeUp_;
  bool woken_ = false;
  bool stop_ = false;
  std::vector<std::pair<uint32_t, NetworkPacket>> posted_;

  std::mutex endedMutex_;  // guards ended_; a leaf
  std::condition_variable sessionEnded_;
  std::set<uint32_t> ended_;

  std::thread thread_;  // last: starts when everything else exists
};

}  // namespace lyr::test
