// ReceiveArea: memory that a FUSE worker reads requests into, laid out so that the payload of a
// write request lands in two whole, page-aligned block pieces. A request of `headerSize` bytes of
// headers followed by its payload is read at receiveStart(); the payload's first 64 KiB then
// fill piece 0 and the next 64 KiB piece 1. While the worker serves the request, the write cache
// may keep such a piece as a block's buffer instead of copying its bytes (takeReceivedBlock); the
// area is then lent out, and the worker reads its next request into another area.
// Areas come from and go back to a process-wide free list: an area returns there once its worker
// has let go of it and every borrowed piece has been given back.
// Threads: a worker uses its own ReceiveBuffer; borrowed pieces are given back from any thread
// (an atomic count; the last one returns the area under the free list's mutex).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/block_buffer.h"

namespace lyr {

class ReceiveArea;

// A worker's handle on its current area. One thread at a time (the worker's).
class ReceiveBuffer {
 public:
  // Room for a request of up to `capacity` bytes whose payload follows `headerSize` bytes of
  // headers (at most 4 KiB).
  ReceiveBuffer(size_t headerSize, size_t capacity);
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
  ~ReceiveBuffer();

  // Where the next request is read, and how many bytes it may take.
  uint8_t* data();
  size_t capacity() const;

  // Makes this buffer the calling thread's request in service, for takeReceivedBlock(), until
  // finishServing(); that call moves on to a fresh area when a piece was lent meanwhile.
  void startServing();
  void finishServing();

 private:
  ReceiveArea* area_;
};

// While the calling thread serves a request that it read into a ReceiveBuffer: when `source` is
// the start of one of that buffer's block pieces (and that piece was not lent already), a buffer
// borrowing that piece, whose bytes are the request's; otherwise an unallocated buffer. The
// caller must know that the kLyrBlockSize bytes at `source` are all part of the request.
BlockBuffer takeReceivedBlock(const uint8_t* source);

// How many areas are lent out or serving now, and how many wait in the free list (for tests).
size_t receiveAreasInUse();
size_t idleReceiveAreas();

}  // namespace lyr
