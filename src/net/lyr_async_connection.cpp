#include "net/lyr_async_connection.h"

#include <thread>

#include "core/deadline.h"

namespace lyr {
namespace {

// The writing flag of a connection, held for a scope when it was free.
class WritingTurn {
 public:
  explicit WritingTurn(std::atomic<bool>& flag)
      : flag_(flag), held_(!flag.exchange(true, std::memory_order_acquire)) {}
  WritingTurn(const WritingTurn&) = delete;
  WritingTurn& operator=(const WritingTurn&) = delete;
  ~WritingTurn() {
    if (held_) flag_.store(false, std::memory_order_release);
  }

  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  const bool held_;
};

}  // namespace

LyrAsyncConnection::LyrAsyncConnection(AprSocket socket, Clock& clock)
    : socket_(std::move(socket)),
      reader_(socket_, true),
      writer_(socket_),
      clock_(clock),
      lastRead_(clock),
      lastWriteNs_(clock.now()) {}

void LyrAsyncConnection::receiveData() {
  reader_.readAvailable();
  lastRead_.reset();
}

uint64_t LyrAsyncConnection::usSinceLastWrite() {
  return static_cast<uint64_t>((clock_.now() - lastWriteNs_.load()) / 1'000);
}

void LyrAsyncConnection::sendData() {
  WritingTurn turn(writing_);
  // A thread that queued may have written everything since the poll asked.
  if (!turn.held() || !writer_.hasPendingData()) {
    return;
  }
  writer_.writeSome();
  lastWriteNs_.store(clock_.now());
}

bool LyrAsyncConnection::writeQueuedNow() noexcept {
  // Whoever gives the flag back looks at the queue again: a packet queued by a thread that
  // found the flag taken is never left behind.
  while (writer_.hasPendingData()) {
    WritingTurn turn(writing_);
    if (!turn.held()) {
      return true;
    }
    try {
      while (writer_.hasPendingData()) {
        if (writer_.writeSome() == 0) {
          return false;
        }
        lastWriteNs_.store(clock_.now());
      }
    } catch (const std::exception&) {
      return false;  // the polling thread's write fails the same way and reports it
    }
  }
  return true;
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
    if (!socket_.waitForWrite(remaining)) {
      continue;
    }
    WritingTurn turn(writing_);
    if (!turn.held()) {
      // A thread that queued a packet is writing it: it is done within one send.
      std::this_thread::yield();
      continue;
    }
    if (writer_.hasPendingData()) {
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
