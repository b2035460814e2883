// One client connection to one of the cluster's servers (the advertiser's listener or a
// metadata server's), served by its own thread: it reads request packets (inside TLS between
// the start and end of TLS), logs them, applies faults and scripted replies, dispatches to the
// MasterDispatch table and writes the replies. It serves in bulk: every request already read
// is answered before the next wait for bytes, and the plain-text replies of such a pass go out
// in one write (a packet sent from another thread first writes the replies held before it, so
// the order on the wire stays the order of answering). Handlers receive it to learn where the
// request arrived, to bind the connection to a client session and to switch TLS on and off.
// Created shared (make_shared): it joins the session registry as a shared object.
// Thread-safety: run() and the handler-facing methods belong to the connection's thread;
// send(), close(), sessionId() and the accessors may be called from any thread (one I/O mutex
// guards the socket's writing side and the TLS channel).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "tests/cluster/cluster_core.h"
#include "tests/cluster/packet_stream.h"
#include "tests/cluster/tls_server_channel.h"

namespace lyr::test {

class ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  // Takes ownership of the connected descriptor `fd`.
  ServerSession(ClusterCore& core, int fd, int serverIndex, bool advertiser);
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // The connection's thread: serves requests until the peer or close() ends the connection.
  void run() noexcept;
  // Ends the connection from any thread; run() returns soon after.
  void close();
  bool finished() const { return finished_.load(); }

  ClusterCore& core() { return core_; }
  uint64_t id() const { return id_; }
  // The metadata server this connection belongs to (the advertised one for the advertiser).
  int serverIndex() const { return serverIndex_; }
  bool onAdvertiser() const { return advertiser_; }
  // "advertiser", "master" or "shadow<i>", by the server's role now.
  std::string component() const;

  uint32_t sessionId() const { return sessionId_.load(); }
  // The connection now carries this client session (registration, reclaim, shadow
  // registration); earlier log entries of the connection are given it too, the master can
  // push to the session through it, and the session's lifetime stops running out.
  void bindSession(uint32_t sessionId);

  bool inTls() const { return tlsOn_.load(); }
  // TLS starts after the current request has been answered: the next bytes are a handshake.
  void startTlsAfterReply() { tlsChange_ = TlsChange::kStart; }
  // TLS ends after the current request: no close_notify, the connection goes on in plain text.
  void endTlsAfterReply() { tlsChange_ = TlsChange::kEnd; }

  // Writes one packet now (inside TLS when it is on), after the replies the connection's
  // thread holds; false when the connection is gone.
  bool send(const NetworkPacket& packet);

 private:
  enum class TlsChange { kNone, kStart, kEnd };

  std::optional<NetworkPacket> readPacket();
  bool readMore();
  // False when the connection must end.
  bool handle(const NetworkPacket& request);
  bool applyFault(const FaultInjector::Match& match, const NetworkPacket& request);
  void dispatch(const NetworkPacket& request);
  // Replies of the connection's thread: held for the pass's one write in plain text, written
  // at once inside TLS.
  bool reply(const NetworkPacket& packet);
  bool replyAll(const std::vector<NetworkPacket>& packets);
  // Writes the held replies; false when the connection is gone.
  bool flushReplies();
  bool flushRepliesLocked();  // caller holds ioMutex_
  void applyTlsChange();
  bool writeRaw(std::span<const uint8_t> bytes);  // caller holds ioMutex_

  ClusterCore& core_;
  const int fd_;
  const int serverIndex_;
  const bool advertiser_;
  const uint64_t id_;
  std::atomic<uint32_t> sessionId_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> tlsOn_{false};
  TlsChange tlsChange_ = TlsChange::kNone;  // connection thread only

  PacketStream received_;  // connection thread only

  std::mutex ioMutex_;  // guards writes to fd_, tls_ and heldReplies_
  std::unique_ptr<TlsServerChannel> tls_;
  // Plain-text replies answered in this pass and not yet written; only the connection's thread
  // adds to it, any writer empties it first.
  std::vector<uint8_t> heldReplies_;
  std::atomic<std::thread::id> runner_{};  // the connection's thread, once run() has started
};

}  // namespace lyr::test
