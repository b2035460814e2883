/*
 * Queues outgoing items and drains them to a socket in order. writeSome takes pointers to the
 * front items under the lock, makes the socket call without it, then turns the byte count into
 * whole items popped plus an offset into the new front item. sendPacket repeats this until the
 * queue is empty, so it also sends whatever was queued before its own packet or is added
 * meanwhile.
 */
#include "net/packet_writer.h"

#include <array>

#include "core/logging.h"
#include "core/deadline.h"

namespace lyr {

namespace {

// A whole packet as a writer item.
class WritableNetworkPacket : public Writable {
 public:
  explicit WritableNetworkPacket(NetworkPacket packet) : packet_(std::move(packet)) {}
  const uint8_t* data() const override { return packet_.frame().data(); }
  uint32_t size() const override { return static_cast<uint32_t>(packet_.size()); }

 private:
  NetworkPacket packet_;
};

}  // namespace

PacketWriter::PacketWriter(Socket& socket) : socket_(socket) {}

void PacketWriter::enqueuePacket(NetworkPacket packet) {
  enqueue(std::make_shared<WritableNetworkPacket>(std::move(packet)));
}

void PacketWriter::enqueue(std::shared_ptr<const Writable> item) {
  // An empty item at the front would break the assertion in writeSome that offset_ lies inside the
  // front item.
  if (item->size() == 0) {
    return;
  }
  MutexLock lock(mutex_);
  outgoing_.push_back(std::move(item));
}

bool PacketWriter::hasPendingData() const {
  MutexLock lock(mutex_);
  return !outgoing_.empty();
}

uint32_t PacketWriter::writeSome() {
  std::array<IoBuffer, kMaxItemsPerWrite> buffers;
  size_t count;
  {
    MutexLock lock(mutex_);
    LYR_ASSERT(!outgoing_.empty());
    LYR_ASSERT(offset_ < outgoing_.front()->size());
    count = std::min(outgoing_.size(), kMaxItemsPerWrite);
    for (size_t i = 0; i < count; ++i) {
      buffers[i] = IoBuffer{outgoing_[i]->data(), outgoing_[i]->size()};
    }
  }
  // Only the front item can be partly sent, so the offset applies to the first buffer alone.
  buffers[0].data += offset_;
  buffers[0].length -= offset_;
  // Items leave the queue only here, so their memory stays valid without the lock.
  const uint32_t written = count == 1
                               ? socket_.send(buffers[0].data, buffers[0].length)
                               : socket_.sendv(std::span<const IoBuffer>(buffers.data(), count));
  offset_ += written;
  MutexLock lock(mutex_);
  // With items of 100 and 50 bytes, offset_ 20 and 90 written, offset_ becomes 110; the first item
  // is popped and 10 remains as the offset into the second.
  while (!outgoing_.empty() && outgoing_.front()->size() <= offset_) {
    offset_ -= outgoing_.front()->size();
    outgoing_.pop_front();
  }
  if (outgoing_.empty()) {
    LYR_ASSERT(offset_ == 0);
  }
  return written;
}

void PacketWriter::sendPacket(NetworkPacket packet, uint64_t timeoutUs) {
  Deadline deadline{std::chrono::microseconds(timeoutUs)};
  enqueuePacket(std::move(packet));
  // The first write comes before the deadline check, so even a time-out of 0 succeeds when the
  // socket takes the whole queue at once.
  writeSome();
  while (hasPendingData()) {
    const uint64_t remaining = deadline.remainingUs();
    if (remaining == 0) {
      // The unsent rest stays queued and offset_ keeps its place, possibly in the middle of a
      // packet.
      throw TimeoutException("timeout when sending packet");
    }
    if (socket_.waitForWrite(remaining)) {
      writeSome();
    }
  }
}

}  // namespace lyr
