// PacketReader: turns the byte stream of a Socket into whole NetworkPackets (8-byte header
// {u32 type, u32 payload length}, big-endian, then the payload). One thread at a time; does not
// own the socket, which must outlive it. A greedy reader takes as much as its buffer holds per
// receive; a non-greedy one never reads past the frame it is assembling, so the next packet
// stays in the socket. A frame whose payload exceeds kMaxPayloadSize is refused; the buffer
// grows with the bytes received (up to the frame's size), not with what a header announces.
// Throws PacketReaderException (socket failure, oversized frame; the connection is then
// unusable) and TimeoutException (receivePacket).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

#include "core/exception.h"
#include "net/socket.h"
#include "protocol/packet.h"

namespace lyr {

LYR_DEFINE_EXCEPTION(PacketReaderException, Exception);

class PacketReader {
 public:
  static constexpr uint32_t kInitialBufferSize = 8192;
  static constexpr uint32_t kRetainedBufferMaximum = 16 * 1024 * 1024;

  PacketReader(Socket& socket, bool greedy);
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // One receive from the socket, then splits off every complete frame.
  void readAvailable();
  bool isPacketComplete() const { return !complete_.empty(); }
  // The oldest complete packet; precondition isPacketComplete().
  NetworkPacket takePacket();
  // The oldest complete packet, reading and waiting at most `timeoutUs`.
  NetworkPacket receivePacket(uint64_t timeoutUs);

  // For tests and statistics: the current receive buffer's size and the bytes it holds.
  uint32_t bufferSize() const { return bufferSize_; }
  uint32_t bufferedBytes() const { return bufferDataLength_; }

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  void resizeBuffer(uint32_t size);
  void splitFrames();

  Socket& socket_;
  std::deque<NetworkPacket> complete_;
  std::unique_ptr<uint8_t, FreeDeleter> buffer_;
  uint32_t bufferSize_ = 0;
  uint32_t bufferDataLength_ = 0;
  uint64_t frameSize_ = 8;  // header and payload of the frame being assembled; 8: header unread
  const bool greedy_;
};

}  // namespace lyr
