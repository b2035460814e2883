#include "tests/cluster/server_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/logging.h"
#include "tests/cluster/request_origin.h"
#include "tests/cluster/server_session_messages.h"
#include "tests/support/tls_test_server.h"

namespace lyr::test {

namespace {

uint32_t u32At(const std::vector<uint8_t>& bytes, size_t offset) {
  return uint32_t{bytes[offset]} << 24 | uint32_t{bytes[offset + 1]} << 16 |
         uint32_t{bytes[offset + 2]} << 8 | bytes[offset + 3];
}

// The message id of a request that carries one, else 0.
uint32_t requestMessageId(const NetworkPacket& request) {
  uint32_t type = request.header().type;
  size_t offset = PacketHeader::isVersionedType(type) ? 12 : 8;
  if (!requestHasMessageId(type) || request.size() < offset + 4) return 0;
  return u32At(request.frame(), offset);
}

// A request of a type that carries a message id, cut off before it: no reply can name it.
bool lacksItsMessageId(const NetworkPacket& request) {
  uint32_t type = request.header().type;
  size_t offset = PacketHeader::isVersionedType(type) ? 12 : 8;
  return requestHasMessageId(type) && request.size() < offset + 4;
}

}  // namespace

ServerSession::ServerSession(ClusterCore& core, int fd, int serverIndex, bool advertiser)
    : core_(core),
      fd_(fd),
      serverIndex_(serverIndex),
      advertiser_(advertiser),
      id_(core.nextConnectionId.fetch_add(1)) {}

ServerSession::~ServerSession() { ::close(fd_); }

std::string ServerSession::component() const {
  if (advertiser_) return "advertiser";
  std::lock_guard lock(core_.state.mutex);
  return core_.state.isMaster(serverIndex_) ? "master"
                                            : "shadow" + std::to_string(serverIndex_);
}

void ServerSession::bindSession(uint32_t sessionId) {
  sessionId_ = sessionId;
  core_.log.bindConnection(id_, sessionId);
  core_.connections.add(sessionId, shared_from_this());
  std::lock_guard lock(core_.state.mutex);
  auto it = core_.state.sessions.find(sessionId);
  if (it != core_.state.sessions.end()) it->second.disconnectedSince.reset();
}

void ServerSession::close() {
  // A handler closing its own connection lets the replies answered before it go out first;
  // another thread never waits here for a writer.
  if (std::this_thread::get_id() == runner_.load()) flushReplies();
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void ServerSession::run() noexcept {
  runner_ = std::this_thread::get_id();
  try {
    while (!closed_) {
      std::optional<NetworkPacket> request = readPacket();
      if (!request) break;
      core_.log.add(component(), advertiser_ ? -1 : serverIndex_, id_, sessionId_,
                    *request);
      if (!handle(*request)) break;
    }
  } catch (const std::exception& e) {
    if (!closed_) LYR_LOG_WARNING << "test cluster connection " << id_ << " ended: " << e.what();
  }
  ::shutdown(fd_, SHUT_RDWR);
  finished_ = true;
  core_.upkeep.connectionEnded(*this);
}

bool ServerSession::readMore() {
  uint8_t buffer[65536];
  while (true) {
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    received_.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    return true;
  }
}

std::optional<NetworkPacket> ServerSession::readPacket() {
  while (true) {
    std::optional<NetworkPacket> packet;
    try {
      packet = received_.next();
    } catch (const OversizedPacketError& e) {
      LYR_LOG_WARNING << "test cluster connection " << id_ << ": " << e.what();
      flushReplies();
      return std::nullopt;
    }
    if (packet) return packet;
    // Everything read so far is answered: its replies go out before the next wait.
    if (!flushReplies() || !readMore()) return std::nullopt;
  }
}

bool ServerSession::writeRaw(std::span<const uint8_t> bytes) {
  return writeAll(fd_, bytes.data(), bytes.size());
}

bool ServerSession::send(const NetworkPacket& packet) {
  std::lock_guard lock(ioMutex_);
  if (closed_) return false;
  if (tls_) {
    try {
      tls_->send(packet.bytes());
      return true;
    } catch (const std::exception& e) {
      LYR_LOG_WARNING << "test cluster connection " << id_ << ": TLS send failed: " << e.what();
      return false;
    }
  }
  if (heldReplies_.empty()) return writeRaw(packet.bytes());
  heldReplies_.insert(heldReplies_.end(), packet.bytes().begin(), packet.bytes().end());
  return flushRepliesLocked();
}

bool ServerSession::reply(const NetworkPacket& packet) {
  // A pass of many small replies is one write; a large reply is not held back.
  constexpr size_t kHeldRepliesLimit = 64 * 1024;
  {
    std::lock_guard lock(ioMutex_);
    if (closed_) return false;
    if (!tls_) {
      heldReplies_.insert(heldReplies_.end(), packet.bytes().begin(), packet.bytes().end());
      return heldReplies_.size() < kHeldRepliesLimit || flushRepliesLocked();
    }
  }
  return send(packet);
}

bool ServerSession::replyAll(const std::vector<NetworkPacket>& packets) {
  for (const NetworkPacket& packet : packets) {
    if (!reply(packet)) return false;
  }
  return true;
}

bool ServerSession::flushReplies() {
  std::lock_guard lock(ioMutex_);
  return flushRepliesLocked();
}

bool ServerSession::flushRepliesLocked() {
  if (heldReplies_.empty()) return true;
  const bool written = !closed_ && writeRaw(heldReplies_);
  heldReplies_.clear();
  return written;
}

void ServerSession::applyTlsChange() {
  TlsChange change = std::exchange(tlsChange_, TlsChange::kNone);
  if (change == TlsChange::kStart) {
    std::lock_guard lock(ioMutex_);
    // The reply that starts TLS, and those before it, are the last plain-text bytes.
    flushRepliesLocked();
    tls_ = std::make_unique<TlsServerChannel>(
        core_.tlsCertFile, core_.tlsKeyFile,
        [this](std::span<const uint8_t> bytes) { return writeRaw(bytes); });
    tlsOn_ = true;
    received_.startTls([this](std::span<const uint8_t> record, std::vector<uint8_t>& plaintext) {
      std::lock_guard lock(ioMutex_);
      tls_->receiveRecord(record, plaintext);
    });
  } else if (change == TlsChange::kEnd) {
    std::lock_guard lock(ioMutex_);
    tls_.reset();
    tlsOn_ = false;
    // Bytes decrypted after the end of TLS cannot exist: the client sends nothing more inside.
    received_.endTls();
  }
}

bool ServerSession::handle(const NetworkPacket& request) {
  uint32_t type = request.header().type;
  FaultSite site;
  site.advertiser = advertiser_;
  site.serverIndex = serverIndex_;
  {
    std::lock_guard lock(core_.state.mutex);
    site.isMaster = core_.state.isMaster(serverIndex_);
  }
  if (auto match = core_.faults.take(site, type)) {
    return applyFault(*match, request);
  }
  dispatch(request);
  applyTlsChange();
  return !closed_;
}

bool ServerSession::applyFault(const FaultInjector::Match& match, const NetworkPacket& request) {
  const FaultRule& rule = match.rule;
  // A request held up or dropped does not hold back the replies answered before it.
  const bool holdsUp = rule.kind == FaultKind::kDelay || rule.kind == FaultKind::kStall ||
                       rule.kind == FaultKind::kDrop || rule.kind == FaultKind::kDropReply;
  if (holdsUp && !flushReplies()) return false;
  uint32_t type = request.header().type;
  uint32_t messageId = requestMessageId(request);
  LYR_LOG_INFO << "test cluster: fault " << faultKindName(rule.kind) << " on request #" << type
               << " (connection " << id_ << ")";
  switch (rule.kind) {
    case FaultKind::kDelay:
      if (!core_.faults.sleepFor(rule.delay)) return false;
      dispatch(request);
      applyTlsChange();
      return !closed_;
    case FaultKind::kStall:
      if (!core_.faults.waitUntilRemoved(match.id)) return false;
      dispatch(request);
      applyTlsChange();
      return !closed_;
    case FaultKind::kDrop:
      return false;
    case FaultKind::kDropReply:
      // Closed first, so the reply the handler sends goes nowhere: the client sees its
      // request's effect only through later requests.
      close();
      dispatch(request);
      return false;
    case FaultKind::kSilence:
      return true;
    case FaultKind::kError:
      return reply(server::buildError(messageId, rule.status, ""));
    case FaultKind::kStatusReply:
      return reply(server::buildStatusReply(type + 1, messageId, rule.status));
    case FaultKind::kRefuse:
      if (type == server::kRegisterClient) {
        return reply(server::buildRegisterRefusal(rule.status, "refused by the test cluster"));
      }
      if (type == server::kRegisterToShadow) {
        return reply(server::buildRegisterToShadowReply(rule.status));
      }
      return reply(server::buildError(messageId, rule.status, ""));
    case FaultKind::kMalformed: {
      // A reply of the right type whose payload ends after one byte: no reader accepts it.
      std::vector<uint8_t> frame{0, 0, 0, 0, 0, 0, 0, 1, 0xFF};
      uint32_t replyType = type + 1;
      for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(replyType >> (24 - 8 * i));
      return reply(NetworkPacket(std::move(frame)));
    }
    case FaultKind::kScript: {
      std::vector<uint8_t> frame = rule.bytes;
      if (rule.patchMessageId && requestHasMessageId(type) && frame.size() >= 8) {
        size_t offset = PacketHeader::isVersionedType(u32At(frame, 0)) ? 12 : 8;
        if (frame.size() >= offset + 4) {
          for (int i = 0; i < 4; ++i) {
            frame[offset + i] = static_cast<uint8_t>(messageId >> (24 - 8 * i));
          }
        }
      }
      return reply(NetworkPacket(std::move(frame)));
    }
  }
  return true;
}

void ServerSession::dispatch(const NetworkPacket& request) {
  uint32_t type = request.header().type;
  uint32_t messageId = requestMessageId(request);
  const MasterDispatch::Entry* entry = core_.dispatch.find(type);
  unsigned here = kOnAdvertiser;
  if (!advertiser_) {
    std::lock_guard lock(core_.state.mutex);
    here = core_.state.isMaster(serverIndex_) ? kOnMaster : kOnShadow;
  }
  if (entry == nullptr) {
    // A server that lost the master role answers what only a master could have served (a
    // scripted request that arrives just after a switch) with "not the master", as a shadow
    // does; the client then retries on the new master.
    if (here == kOnShadow) {
      if (!requestIsOneWay(type)) reply(server::buildError(messageId, LyrStatus::kNotMaster, ""));
      return;
    }
    LYR_LOG_WARNING << "test cluster: no handler for request #" << type;
    if (!requestIsOneWay(type) && !lacksItsMessageId(request)) {
      reply(server::buildError(messageId, LyrStatus::kOperationNotSupported, ""));
    }
    return;
  }
  if ((entry->servedOn & here) == 0) {
    if (!requestIsOneWay(type)) reply(server::buildError(messageId, LyrStatus::kNotMaster, ""));
    return;
  }
  std::vector<NetworkPacket> replies;
  try {
    ScopedRequestSession origin(sessionId_);
    replies = entry->handler(*this, request);
  } catch (const std::exception& e) {
    LYR_LOG_WARNING << "test cluster: request #" << type << " failed: " << e.what();
    replies.clear();
    if (!requestIsOneWay(type)) {
      replies.push_back(server::buildError(messageId, LyrStatus::kIoError, e.what()));
    }
    tlsChange_ = TlsChange::kNone;
  }
  // The notices of this request's changes go out before its replies.
  core_.upkeep.settle();
  replyAll(replies);
}

}  // namespace lyr::test
