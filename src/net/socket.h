// Socket: the byte-stream interface under every connection of the client (plain TCP, TLS).
// `receive` and `send` of a plain socket never wait; callers wait with waitForRead/waitForWrite
// or through a Multiplexer. Implementations are used by one thread at a time and report
// failures as exceptions derived from Exception.
#pragma once

#include <cstdint>
#include <span>

namespace lyr {

// One buffer of a vectored send: a view of bytes that stay valid for the call.
struct IoBuffer {
  const uint8_t* data;
  uint32_t length;
};

class Socket {
 public:
  virtual ~Socket() = default;

  // Copies up to `capacity` bytes available now; 0 when nothing is available yet.
  virtual uint32_t receive(uint8_t* buffer, uint32_t capacity) = 0;
  // Hands up to `length` bytes to the connection; returns how many were taken (0: none now).
  virtual uint32_t send(const uint8_t* bytes, uint32_t length) = 0;
  // Like send over the buffers in order; the count may end inside a buffer.
  virtual uint32_t sendv(std::span<const IoBuffer> buffers) = 0;
  // True as soon as receive can return data (or fail); false when the time-out passes first.
  virtual bool waitForRead(uint64_t timeoutUs) = 0;
  // True as soon as send can take data (or a pending connect has completed).
  virtual bool waitForWrite(uint64_t timeoutUs) = 0;
};

}  // namespace lyr
