// PacketWriter: a queue of Writable items (packets, data cache blocks) written to a Socket from
// their own memory, never copied; up to 32 items go out in one vectored send. Producers may
// queue from any thread; writeSome and sendPacket run on one thread at a time. The mutex guards
// the queue only and is never held during a socket call. Does not own the socket.
// Throws the socket's exception (SocketException) and TimeoutException (sendPacket).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "core/thread_annotations.h"
#include "core/writable.h"
#include "net/socket.h"
#include "protocol/packet.h"

namespace lyr {

class PacketWriter {
 public:
  static constexpr size_t kMaxItemsPerWrite = 32;

  explicit PacketWriter(Socket& socket);
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  void enqueuePacket(NetworkPacket packet);
  // The item is sent from its own memory and kept alive until written. Empty items are dropped.
  void enqueue(std::shared_ptr<const Writable> item);
  bool hasPendingData() const;
  // One socket write of the front item (send) or of up to 32 items (sendv); returns the bytes
  // written, 0 when the socket takes nothing now. Precondition: something is pending.
  uint32_t writeSome();
  // Queues the packet and writes until the whole queue is empty, waiting at most `timeoutUs`.
  void sendPacket(NetworkPacket packet, uint64_t timeoutUs);

 private:
  Socket& socket_;
  mutable Mutex mutex_;
  std::deque<std::shared_ptr<const Writable>> outgoing_ LYR_GUARDED_BY(mutex_);
  uint32_t offset_ = 0;  // bytes of the front item already written; owned by the writing thread
};

}  // namespace lyr
