/*
 * Runs one thread per accepted connection and keeps it beside its session until it can be joined.
 * Finished workers are joined at the next accept or in stop(), so an ended connection can stay in
 * the list for a while.
 */
#include "tests/cluster/server_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/logging.h"

namespace lyr::test {

ServerListener::ServerListener(ClusterCore& core, int serverIndex, bool advertiser,
                               uint16_t port)
    : core_(core),
      serverIndex_(serverIndex),
      advertiser_(advertiser),
      acceptor_("test cluster", port, 128) {
  acceptor_.start([this](int fd) { accepted(fd); });
}

ServerListener::~ServerListener() { stop(); }

void ServerListener::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Called without mutex_, because an accepted() still under way needs it to finish.
  acceptor_.stop();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // All sessions are closed before the first join, so the threads wind down side by side.
  for (Worker& worker : workers) worker.session->close();
  for (Worker& worker : workers) worker.thread.join();
}

std::vector<std::shared_ptr<ServerSession>> ServerListener::connections() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ServerSession>> open;
  for (const Worker& worker : workers_) {
    if (!worker.session->finished()) open.push_back(worker.session);
  }
  return open;
}

void ServerListener::closeConnections() {
  for (auto& session : connections()) session->close();
}

void ServerListener::reapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->session->finished()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ServerListener::accepted(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::lock_guard lock(mutex_);
  // Finished workers are removed first, so they do not count towards the limit.
  reapFinished();
  if (stopped_ || workers_.size() >= kMaxConnections) {
    LYR_LOG_WARNING << "test cluster: connection refused (" << workers_.size()
                    << " connections open)";
    ::close(fd);
    return;
  }
  // The list and the thread share ownership of the session, which bindSession() also relies on for
  // shared_from_this().
  auto session = std::make_shared<ServerSession>(core_, fd, serverIndex_, advertiser_);
  workers_.push_back(Worker{session, std::thread([session] { session->run(); })});
}

}  // namespace lyr::test
