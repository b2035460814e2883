// LyrAsyncConnection: one packet connection to one server, driven by readiness. Owns its
// AprSocket and keeps a greedy PacketReader and a PacketWriter over it; records when it last
// read and wrote for the multiplexer's limits, on the clock given at construction (the steady clock
// by default; the synchronous forms always wait in real time). It never interprets packets.
// One thread drives it (the one polling its multiplexer, or its owner while nobody polls);
// enqueuePacket, enqueueWritable, wantsToWrite and writeQueuedNow may be called from any
// thread. Writing belongs to one thread at a time, whichever holds the writing flag: the
// polling thread (sendData), a thread that queued a packet (writeQueuedNow) or the owner
// (sendPacketSync); reading belongs to the driving thread alone.
// Neither copied nor moved (the reader and writer refer to the socket member).
// Throws PacketReaderException, SocketException and TimeoutException (synchronous forms).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/clock.h"
#include "core/stopwatch.h"
#include "core/writable.h"
#include "net/apr_socket.h"
#include "net/multiplexer.h"
#include "net/packet_reader.h"
#include "net/packet_writer.h"

namespace lyr {

class LyrAsyncConnection : public Multiplexable {
 public:
  explicit LyrAsyncConnection(AprSocket socket, Clock& clock = defaultClock());
  LyrAsyncConnection(const LyrAsyncConnection&) = delete;
  LyrAsyncConnection& operator=(const LyrAsyncConnection&) = delete;

  bool wantsToRead() override { return true; }
  void receiveData() override;
  uint64_t usSinceLastRead() override { return lastRead_.elapsedUs(); }
  // False while another thread is writing: that thread hands back what it cannot send (see
  // writeQueuedNow).
  bool wantsToWrite() override { return writer_.hasPendingData() && !writing_.load(); }
  // Does nothing while another thread is writing.
  void sendData() override;
  uint64_t usSinceLastWrite() override;
  AprSocket& socket() override { return socket_; }

  void enqueuePacket(NetworkPacket packet) { writer_.enqueuePacket(std::move(packet)); }
  void enqueueWritable(std::shared_ptr<const Writable> item) { writer_.enqueue(std::move(item)); }
  // Writes what is queued from the calling thread, without waiting, so that a thread that has
  // just queued a packet need not wake the polling thread. True when nothing is left for the
  // polling thread to do: the queue is empty, or another thread is writing and will see what
  // is queued. False when something is left that only a wait for writability can send: the
  // socket would block, or the write failed (then the polling thread meets the failure itself
  // and reports it); the caller must then wake the polling thread. Never throws.
  bool writeQueuedNow() noexcept;
  bool hasCompletePacket() const { return reader_.isPacketComplete(); }
  // Precondition: hasCompletePacket().
  NetworkPacket takePacket() { return reader_.takePacket(); }
  // Queues the packet and writes until the whole queue is empty, at most `timeoutUs`.
  void sendPacketSync(NetworkPacket packet, uint64_t timeoutUs);
  // The oldest complete packet, reading and waiting at most `timeoutUs`.
  NetworkPacket receivePacketSync(uint64_t timeoutUs);
  // True when nothing is queued to send and no received byte is waiting (no partial frame, no
  // untaken packet): the socket may then be handed to another user.
  bool isIdle() const;

 private:
  AprSocket socket_;
  PacketReader reader_;
  PacketWriter writer_;
  Clock& clock_;
  Stopwatch lastRead_;                 // the driving thread's
  std::atomic<int64_t> lastWriteNs_;   // set by the writing thread, read by the driving one
  std::atomic<bool> writing_{false};   // one thread writes at a time
};

}  // namespace lyr
