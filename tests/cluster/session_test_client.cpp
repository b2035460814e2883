/*
 * Registers in the constructor and then separates two kinds of packet on one connection: replies,
 * matched by message id, and packets the master pushes, known by their type. Pushed packets met
 * while waiting for a reply go into a queue that is emptied before the connection is read again,
 * which keeps their order.
 */
#include "tests/cluster/session_test_client.h"

#include <stdexcept>
#include <variant>

#include "protocol/namespace_messages.h"
#include "protocol/session_messages.h"

namespace lyr::test {

namespace reg = cltoma::registerClient;

SessionTestClient::SessionTestClient(const NetworkAddress& master, const std::string& subfolder)
    : client_(master) {
  NetworkPacket reply = client_.exchange(
      reg::buildPasswordWithHostname("lyr", "secret", reg::Mount{"/mnt/lyr", subfolder}, 0,
                                     "session-test-client"));
  auto outcome = matocl::registerClient::deserializeAfterPassword(reply.bytes());
  auto* session = std::get_if<matocl::registerClient::Session>(&outcome);
  if (session == nullptr) throw std::runtime_error("registration refused");
  sessionId_ = session->sessionId;
  token_ = session->sessionToken;
}

// A pushed type missing from this list would be taken for a reply, and exchange() would throw over
// its message id.
bool SessionTestClient::isPushed(uint32_t type) {
  switch (type) {
    case 1528:  // bandwidth configuration
    case 4496:  // sharing restrictions dropped
    case 4551:  // file length changed
    case 4558:  // change notice
    case 4574:  // whole-file lock released
    case 4592:  // range locks changed
    case 4605:  // mandatory locks changed
      return true;
    default:
      return false;
  }
}

NetworkPacket SessionTestClient::exchange(NetworkPacket request) {
  uint32_t id = nextMessageId_++;
  request.setMessageId(kMessageIdPlaceholder, id);
  client_.send(request);
  while (true) {
    NetworkPacket packet = client_.receive();
    if (isPushed(packet.header().type)) {
      pushed_.push_back(std::move(packet));
      continue;
    }
    // One request is outstanding at a time, so a packet that was not pushed must be its reply.
    if (packet.getMessageId() != id) {
      throw std::runtime_error("reply with message id " + std::to_string(packet.getMessageId()) +
                               ", expected " + std::to_string(id));
    }
    return packet;
  }
}

NetworkPacket SessionTestClient::nextPushed() {
  if (!pushed_.empty()) {
    NetworkPacket packet = std::move(pushed_.front());
    pushed_.pop_front();
    return packet;
  }
  NetworkPacket packet = client_.receive();
  if (!isPushed(packet.header().type)) {
    throw std::runtime_error("expected a pushed packet, got type " +
                             std::to_string(packet.header().type));
  }
  return packet;
}

void SessionTestClient::sync() { exchange(cltoma::fsStats::serialize(kMessageIdPlaceholder)); }

void SessionTestClient::unregister() {
  client_.send(reg::buildUnregister(sessionId_));
  // Unregistration has no reply; once this later request on the same connection is answered, the
  // master has dealt with it.
  sync();
}

}  // namespace lyr::test
