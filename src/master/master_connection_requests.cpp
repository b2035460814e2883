// MasterConnection: requests to the master and synchronous exchanges on session sockets.
#include <chrono>
#include <optional>

#include "core/deadline.h"
#include "core/duration.h"
#include "core/logging.h"
#include "core/scoped_gauge_increment.h"
#include "master/master_connection.h"
#include "master/master_connection_internal.h"
#include "master/printable_text.h"
#include "net/packet_reader.h"
#include "net/packet_writer.h"
#include "protocol/request_context.h"

namespace lyr {

using master_detail::requestTimeoutUs;
using master_detail::steadyPoint;

namespace {
constexpr int kMaxAttempts = 10;

std::string typeText(uint32_t type) {
  return "(type " + std::to_string(type) + ")";
}

// What a server's error reply says, as a LyrError that keeps its details text. Only for the
// failure texts of the session set-up, which escape it; a request's caller gets the status
// alone.
LyrError errorReplyToLyrError(const NetworkPacket& reply) {
  matoan::error::Error error = matoan::error::deserialize(reply.bytes());
  return LyrError(error.status, std::move(error.details));
}

// A status that only says "not now": worth another attempt of the first session.
bool isTemporaryDuringSetUp(LyrStatus status) {
  return status == LyrStatus::kNotMaster || status == LyrStatus::kTemporarilyNotPossible ||
         isTemporaryStatus(status);
}
}  // namespace

// The reply to one attempt of a request, checked against the type expected; an error reply
// becomes a LyrError with the status alone (the server's own text would reach every log of
// the callers). Runs without the lock.
MasterResponse MasterConnection::awaitReply(ReplySlot& slot, const Deadline& deadline,
                                            uint32_t type, uint32_t expectedType,
                                            const std::string& sourceUuid,
                                            uint64_t connectionId) {
  // A failure handed over by the dispatcher passes unchanged.
  std::optional<NetworkPacket> taken = slot.waitUntil(steadyPoint(deadline.expiryTime()));
  if (!taken) {
    throw MasterConnectionException("timeout when waiting for response while handling message " +
                                    typeText(type));
  }
  NetworkPacket reply = std::move(*taken);
  const uint32_t replyType = reply.header().type;
  if (replyType == matoan::error::kType) {
    throw LyrError(matoan::error::deserialize(reply.bytes()).status);
  }
  if (expectedType != 0 && replyType != expectedType) {
    throw MasterConnectionException("unexpected response type #" + std::to_string(replyType) + " " +
                                    "while waiting for a packet of type #" +
                                    std::to_string(expectedType) + " " +
                                    "in response to request of type #" + std::to_string(type));
  }
  return MasterResponse{std::move(reply), sourceUuid, connectionId};
}

void MasterConnection::wakeDispatcher() noexcept {
  // One wake-up at a time: the dispatcher clears the flag once its poll has returned, before
  // it looks at the queues again, so a packet queued while the flag is set is still seen.
  if (!wakeupPending_.exchange(true)) {
    multiplexer_.interrupt();
  }
}

void MasterConnection::sendQueued(LyrAsyncConnection& connection) noexcept {
  // The thread that queued a packet writes it itself when it can: the dispatcher is woken only
  // for what the socket does not take now (or for a failed write, which it then reports).
  if (!connection.writeQueuedNow()) {
    wakeDispatcher();
  }
}

MasterResponse MasterConnection::sendAndReceive(NetworkPacket& request, uint32_t expectedType) {
  const uint32_t type = request.header().type;
  if (std::this_thread::get_id() == dispatcherThreadId_.load()) {
    // Only the dispatcher reads replies: waiting here would stall every connection.
    throw MasterConnectionException("a request " + typeText(type) +
                                    " cannot wait for its reply on the dispatcher thread");
  }
  const uint64_t timeoutUs = requestTimeoutUs();
  const Deadline deadline{std::chrono::microseconds(timeoutUs)};
  RequestContext::countMasterRequest();
  uint32_t currentId = kMessageIdPlaceholder;

  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::shared_ptr<ReplySlot> slot = ReplySlot::forThisThread();
    MutexLock lock(mutex_);
    const uint32_t id = takeMessageId();
    request.setMessageId(currentId, id);
    currentId = id;
    if (shutdownRequested_) {
      throw MasterConnectionException("shutdown requested before request could be sent");
    }
    while (!isSessionReady()) {
      if (steadyNowNs() - masterLostSince_ > static_cast<int64_t>(timeoutUs) * 1000) {
        throw MasterConnectionException("no connection to master server");
      }
      condition_.waitUntil(lock, steadyPoint(deadline.expiryTime()));
      if (shutdownRequested_) {
        throw MasterConnectionException("shutdown requested while waiting to connect");
      }
      if (!isSessionReady() && deadline.expired()) {
        throw TimeoutException("timeout waiting for master connection while handling message " +
                               typeText(type) + ": " +
                               formatDuration(std::chrono::microseconds(timeoutUs), false) +
                               " elapsed");
      }
    }

    const std::string sourceUuid = masterUuid_;
    ConnectionRecord& record = *masterRecord();
    // The connection this attempt uses: a failure condemns it, never a later one.
    const uint64_t connectionId = record.connectionId;
    record.pendingRequests[id] = slot;
    // A request that finds others in flight leaves its writing to the dispatcher, which is
    // woken for their replies anyway and writes everything queued at once.
    const bool alone = record.pendingRequests.size() == 1;
    std::shared_ptr<LyrAsyncConnection> connection = record.connection;
    ++master_detail::requestsTotal();
    std::optional<ScopedGaugeIncrement> pending(master_detail::requestsPending());
    // The request is queued, written and its reply awaited without the lock, which only a
    // failure takes again: its reply is already expected, and a connection discarded meanwhile
    // has failed the request, which then goes nowhere.
    lock.unlock();
    connection->enqueuePacket(request);
    if (alone) {
      sendQueued(*connection);
    } else {
      wakeDispatcher();
    }
    connection.reset();
    try {
      return awaitReply(*slot, deadline, type, expectedType, sourceUuid, connectionId);
    } catch (const LyrError& e) {
      pending.reset();
      lock.lock();
      const bool retryable =
          e.status() == LyrStatus::kNotMaster || e.status() == LyrStatus::kNotShadowMaster;
      if (!retryable || deadline.expired() || shutdownRequested_) {
        throw;
      }
      if (e.status() == LyrStatus::kNotMaster && sourceUuid == masterUuid_) {
        LYR_LOG_INFO << "The current master server (UUID " << escapeControlCharacters(sourceUuid)
                     << " responded with a 'not-master' error and will no longer be "
                     << "considered to be the master server.";
        // The master is missing from now on: the next attempt waits for a new one.
        dropMaster();
      }
      if (attempt == kMaxAttempts - 1) {
        throw MasterConnectionException("failed to handle message " + typeText(type) +
                                            " after " + std::to_string(kMaxAttempts) +
                                            " attempts",
                                        e.status());
      }
    } catch (const Exception& e) {
      pending.reset();
      lock.lock();
      // Condemn only the connection this attempt used, not a newer one to the same server.
      ConnectionRecord* record = findRecord(sourceUuid);
      if (record != nullptr && record->connectionState == ConnectionState::kActive &&
          record->connectionId == connectionId) {
        record->connectionState = ConnectionState::kError;
        multiplexer_.interrupt();
      }
      if (deadline.expired() || shutdownRequested_) {
        throw;
      }
      if (attempt == kMaxAttempts - 1) {
        throw MasterConnectionException("failed to handle message " + typeText(type) +
                                            " after " + std::to_string(kMaxAttempts) +
                                            " attempts",
                                        e);
      }
      LYR_LOG_WARNING
          << Exception("Failed to handle message " + typeText(type) + ", will retry", e).message();
    }
  }
  LYR_ASSERT(!"sendAndReceive left its attempt loop");
  throw MasterConnectionException("failed to handle message " + typeText(type));
}

void MasterConnection::sendMessage(NetworkPacket packet) {
  const uint32_t type = packet.header().type;
  std::shared_ptr<LyrAsyncConnection> connection;
  try {
    MutexLock lock(mutex_);
    if (masterUuid_ == kNoMasterUuid) {
      throw Exception("no master present in cluster");
    }
    ConnectionRecord* record = masterRecord();
    if (record == nullptr || !record->hasConnection()) {
      throw Exception("no connection to master");
    }
    record->connection->enqueuePacket(std::move(packet));
    connection = record->connection;
  } catch (const Exception& e) {
    throw MasterConnectionException("failed to send message " + typeText(type), e);
  }
  sendQueued(*connection);
}

NetworkPacket MasterConnection::exchangeSynchronously(Socket& socket, NetworkPacket request,
                                                      uint32_t expectedType,
                                                      uint64_t timeoutUs) {
  RequestContext::countMasterRequest();
  const uint32_t type = request.header().type;
  const Deadline deadline{std::chrono::microseconds(timeoutUs)};
  const std::string failure = "failed to handle message " + typeText(type) + " synchronously";
  try {
    PacketWriter writer(socket);
    writer.sendPacket(std::move(request), deadline.remainingUs());
    for (;;) {
      PacketReader reader(socket, false);
      NetworkPacket reply = reader.receivePacket(deadline.remainingUs());
      const uint32_t replyType = reply.header().type;
      if (replyType == expectedType) {
        return reply;
      }
      if (replyType == matoan::error::kType) {
        LyrError error = errorReplyToLyrError(reply);
        const std::string text = "master signaled an error while processing request type " +
                                 std::to_string(type) + ": " + lyrErrorText(error);
        if (isTemporaryDuringSetUp(error.status())) {
          throw MasterConnectionTemporaryIssue(text);
        }
        throw MasterConnectionException(text);
      }
      if (!processSpecialPacket(reply, "")) {
        throw MasterConnectionException("unexpected response type " + std::to_string(replyType) +
                                        " " + "while waiting for " +
                                        std::to_string(expectedType));
      }
    }
  } catch (const MasterConnectionTemporaryIssue& e) {
    throw MasterConnectionTemporaryIssue(failure, e);
  } catch (const Exception& e) {
    throw MasterConnectionException(failure, e);
  }
}

void MasterConnection::waitForSession(uint64_t timeoutUs) {
  if (std::this_thread::get_id() == dispatcherThreadId_.load()) {
    throw MasterConnectionException("cannot wait for a session on the dispatcher thread");
  }
  const Deadline deadline{std::chrono::microseconds(timeoutUs)};
  MutexLock lock(mutex_);
  if (!isSessionReady() && !shutdownRequested_ &&
      steadyNowNs() - masterLostSince_ > static_cast<int64_t>(requestTimeoutUs()) * 1000) {
    throw MasterConnectionException("no connection to master server");
  }
  for (;;) {
    if (isSessionReady()) {
      return;
    }
    if (shutdownRequested_) {
      throw MasterConnectionException(
          "client was requested to shut down before establishing a session with the master "
          "server");
    }
    if (deadline.expired()) {
      break;
    }
    condition_.waitUntil(lock, steadyPoint(deadline.expiryTime()));
  }
  throw MasterConnectionException(
      "timeout while waiting for a session with the master server to be established");
}

void MasterConnection::closeOnProtocolError(const MasterResponse& response) {
  MutexLock lock(mutex_);
  ConnectionRecord* record = findRecord(response.serverUuid);
  if (record != nullptr && record->connectionState == ConnectionState::kActive &&
      record->connectionId == response.connectionId) {
    LYR_LOG_INFO << "Closing connection with the metadata server due to a protocol error";
    record->connectionState = ConnectionState::kError;
    multiplexer_.interrupt();
  }
}

}  // namespace lyr
