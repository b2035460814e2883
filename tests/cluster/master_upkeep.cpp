/*
 * Runs a background thread that sleeps until it is woken or the earliest session lifetime runs
 * out, then settles. Settling first ends overdue sessions, then forgets freed files, then gathers
 * posted packets and change notices and sends them through the current master's connections.
 * Request threads run the same pass directly, and settleMutex_ keeps the passes apart. Ending a
 * session may post packets for others, which is why expiry comes before the queue is emptied.
 */
#include "tests/cluster/master_upkeep.h"

#include <algorithm>
#include <optional>

#include "core/logging.h"
#include "tests/cluster/cluster_core.h"
#include "tests/cluster/request_origin.h"
#include "tests/cluster/server_session.h"

namespace lyr::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

MasterUpkeep::MasterUpkeep(ClusterCore& core) : core_(core) {
  // A request's changes are settled by its own thread before its replies go out; waking this
  // thread for them as well would only have it contend with the next request for the settle
  // and the models' locks, which made every round trip of a busy client slower.
  core_.namespaceModel.setChangeListener([this] {
    if (!servingRequest()) wake();
  });
  thread_ = std::thread([this] { run(); });
}

MasterUpkeep::~MasterUpkeep() {
  core_.namespaceModel.setChangeListener({});
  {
    // Setting the flag under the mutex keeps run() from missing it between testing its condition
    // and going to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wakeUp_.notify_all();
  thread_.join();
}

// Queues without waking the thread; a caller outside a settling request has to call wake() itself,
// as endSession() does.
void MasterUpkeep::post(uint32_t sessionId, NetworkPacket packet) {
  std::lock_guard lock(mutex_);
  posted_.emplace_back(sessionId, std::move(packet));
}

void MasterUpkeep::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wakeUp_.notify_all();
}

void MasterUpkeep::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // Recomputed on each round, since sessions may have disconnected, come back or ended
    // meanwhile; it stays empty when no session is running out.
    std::optional<SteadyClock::time_point> next;
    {
      std::lock_guard state(core_.state.mutex);
      for (const auto& [id, session] : core_.state.sessions) {
        if (!session.registered || !session.disconnectedSince) continue;
        auto due = *session.disconnectedSince + core_.state.sessionLifetime;
        if (!next || due < *next) next = due;
      }
    }
    auto ready = [&] { return woken_ || stop_; };
    if (next) {
      wakeUp_.wait_until(lock, *next, ready);
    } else {
      wakeUp_.wait(lock, ready);
    }
    if (stop_) break;
    // Cleared before settling, so a wake() that arrives during settle() is kept and starts another
    // round.
    woken_ = false;
    // settle() locks mutex_ itself to take the posted packets, so holding it here would deadlock.
    lock.unlock();
    // An exception leaving the thread function would terminate the whole process.
    try {
      settle();
    } catch (const std::exception& e) {
      LYR_LOG_ERROR << "test cluster: master upkeep failed: " << e.what();
    }
    lock.lock();
  }
}

void MasterUpkeep::settle() {
  std::lock_guard settling(settleMutex_);
  expireSessions();
  std::vector<uint32_t> freed = core_.namespaceModel.takeFreedInodes();
  if (!freed.empty()) core_.chunkModel.forgetFiles(freed);

  std::vector<std::pair<uint32_t, NetworkPacket>> packets;
  {
    std::lock_guard lock(mutex_);
    packets.swap(posted_);
  }
  // Locks the state on each call, so noticesFor() must run without that mutex held. Unknown
  // sessions and empty subfolders both count as the root.
  auto subfolderOf = [this](uint32_t sessionId) {
    std::lock_guard lock(core_.state.mutex);
    auto it = core_.state.sessions.find(sessionId);
    return it == core_.state.sessions.end() || it->second.subfolder.empty()
               ? std::string("/")
               : it->second.subfolder;
  };
  for (const NamespaceChange& change : core_.namespaceModel.takeChanges()) {
    for (SessionNotice& notice : core_.changeNotices.noticesFor(change, subfolderOf)) {
      packets.emplace_back(notice.sessionId, std::move(notice.packet));
    }
  }
  deliver(std::move(packets));
}

void MasterUpkeep::deliver(std::vector<std::pair<uint32_t, NetworkPacket>> packets) {
  if (packets.empty()) return;
  std::optional<int> master;
  {
    std::lock_guard lock(core_.state.mutex);
    master = core_.state.masterIndex;
  }
  // The packets have already left posted_, so they are dropped, not kept for a later master.
  if (!master) return;  // no master: nobody to push from
  for (const auto& [sessionId, packet] : packets) {
    core_.connections.send(sessionId, *master, packet);
  }
}

void MasterUpkeep::expireSessions() {
  std::vector<uint32_t> expired;
  {
    std::lock_guard lock(core_.state.mutex);
    auto now = SteadyClock::now();
    for (const auto& [id, session] : core_.state.sessions) {
      // With the default 60 s, a session disconnected at second 100 is due from second 160 on, the
      // same moment run() sleeps until.
      if (session.registered && session.disconnectedSince &&
          *session.disconnectedSince + core_.state.sessionLifetime <= now) {
        expired.push_back(id);
      }
    }
  }
  // Ids are collected first because endSession() locks the state mutex again and changes the
  // session.
  for (uint32_t id : expired) {
    LYR_LOG_INFO << "test cluster: session " << id << " expired";
    endSession(id);
  }
}

void MasterUpkeep::endSession(uint32_t sessionId) {
  {
    std::lock_guard lock(core_.state.mutex);
    auto it = core_.state.sessions.find(sessionId);
    if (it != core_.state.sessions.end()) {
      it->second.registered = false;
      it->second.disconnectedSince.reset();
    }
  }
  core_.namespaceModel.closeSession(sessionId);
  core_.changeNotices.dropSession(sessionId);
  for (SessionNotice& notice : core_.locks.releaseSession(sessionId)) {
    post(notice.sessionId, std::move(notice.packet));
  }
  {
    // Recorded after the releases above, so a waiter that sees the id knows they are done. Ids
    // stay in the set, and a later wait returns at once.
    std::lock_guard lock(endedMutex_);
    ended_.insert(sessionId);
  }
  sessionEnded_.notify_all();
  wake();
}

bool MasterUpkeep::waitForSessionEnd(uint32_t sessionId, std::chrono::milliseconds limit) {
  std::unique_lock lock(endedMutex_);
  return sessionEnded_.wait_for(lock, limit, [&] { return ended_.count(sessionId) != 0; });
}

void MasterUpkeep::connectionEnded(const ServerSession& connection) {
  uint32_t sessionId = connection.sessionId();
  // Session ids start at 1, so 0 means the connection never got a session.
  if (sessionId == 0) return;
  bool last = core_.connections.remove(sessionId, connection);
  if (!last || connection.onAdvertiser()) return;
  {
    std::lock_guard lock(core_.state.mutex);
    if (!core_.state.isMaster(connection.serverIndex())) return;
    auto it = core_.state.sessions.find(sessionId);
    if (it == core_.state.sessions.end() || !it->second.registered) return;
    it->second.disconnectedSince = SteadyClock::now();
  }
  // Makes run() work out its deadline again; it may be sleeping without one.
  wake();
}

}  // namespace lyr::test
