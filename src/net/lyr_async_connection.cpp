#include "net/lyr_async_connection.h"

#include "core/deadline.h"

namespace lyr {

LyrAsyncConnection::LyrAsyncConnection(AprSocket socket, Clock& clock)
    : socket_(std::move(socket)),
      reader_(socket_, true),
      writer_(socket_),
      lastRead_(clock),
      lastWrite_(clock) {}

void LyrAsyncConnection::receiveData() {
  reader_.readAvailable();
  lastRead_.reset();
}

void LyrAsyncConnection::sendData() {
  writer_.writeSome();
  lastWrite_.reset();
}

bool LyrAsyncConnection::isIdle() const {
  return !writer_.hasPendingData() && !reader_.isPacketComplete() &&
         reader_.bufferedBytes() == 0;
}

void LyrAsyncConnection::sendPacketSync(NetworkPacket packet, uint64_t timeoutUs) {
  enqueuePacket(std::move(packet));
  Deadline deadline{std::chrono::microseconds(timeoutUs)};
  while (writer_.hasPendingData()) {
    const uint64_t remaining = deadline.remainingUs();
    if (remaining == 0) {
      throw TimeoutException("timeout when synchronously sending packet");
    }
    if (socket_.waitForWrite(remaining)) {
      writer_.writeSome();
    }
  }
}

NetworkPacket LyrAsyncConnection::receivePacketSync(uint64_t timeoutUs) {
  Deadline deadline{std::chrono::microseconds(timeoutUs)};
  while (!reader_.isPacketComplete()) {
    const uint64_t remaining = deadline.remainingUs();
    if (remaining == 0) {
      throw TimeoutException("timeout when synchronously receiving packet");
    }
    if (socket_.waitForRead(remaining)) {
      reader_.readAvailable();
    }
  }
  return reader_.takePacket();
}

}  // namespace lyr
