// LyrAsyncConnection: one packet connection to one server, driven by readiness. Owns its
// AprSocket and keeps a greedy PacketReader and a PacketWriter over it; records when it last
// read and wrote for the multiplexer's limits, on the clock given at construction (the steady clock
// by default; the synchronous forms always wait in real time). It never interprets packets.
// One thread drives it (the one polling its multiplexer, or its owner while nobody polls);
// enqueuePacket, enqueueWritable and wantsToWrite may be called from any thread.
// Neither copied nor moved (the reader and writer refer to the socket member).
// Throws PacketReaderException, SocketException and TimeoutException (synchronous forms).
#pragma once

#include <memory>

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
  bool wantsToWrite() override { return writer_.hasPendingData(); }
  void sendData() override;
  uint64_t usSinceLastWrite() override { return lastWrite_.elapsedUs(); }
  AprSocket& socket() override { return socket_; }

  void enqueuePacket(NetworkPacket packet) { writer_.enqueuePacket(std::move(packet)); }
  void enqueueWritable(std::shared_ptr<const Writable> item) { writer_.enqueue(std::move(item)); }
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
  Stopwatch lastRead_;
  Stopwatch lastWrite_;
};

}  // namespace lyr
