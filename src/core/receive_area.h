// ReceiveArea: memory that a FUSE worker reads requests into, laid out so that the payload of a
// write request lands in two whole, page-aligned block pieces. A request of `headerSize` bytes of
// headers followed by its payload is read at receiveStart(); the payload's first 64 KiB then
// fill piece 0 and the next 64 KiB piece 1. Areas are cut from slabs of one huge page and come
// from, and go back to, a ReceiveAreaFreeList (the process's workers share
// processReceiveAreas()).
//
// Lending received blocks: the one statement of the rules; the worker loop, the block buffers,
// their pools and the write cache follow them and point here.
// 1. Only the request that the calling thread serves lends (between startServing and
//    finishServing of its ReceiveBuffer), and only through takeReceivedBlock: a piece whose
//    first byte is the given source, lent at most once. The caller must know that all
//    kLyrBlockSize bytes there are the request's own (a whole 64 KiB piece of its payload).
// 2. The borrowed BlockBuffer owns its piece as if allocated: its holder may read and write it
//    from any thread, and gives it back by destroying (or assigning to) the buffer, from any
//    thread. A BlockBufferPool counts it as a borrowed buffer and hands it back to its lender,
//    never to the shared pool of idle buffers.
// 3. Once a piece is lent, the worker never reads another request into its area: at
//    finishServing it moves to a fresh area first. The lent area goes back to its free list
//    when the worker has let go of it and every borrowed piece has come back; only then are its
//    bytes received into again.
// 4. A lent piece pins its whole area (about 136 KiB for a FUSE worker's), not 64 KiB: from the
//    first piece lent until the last comes back, the area's bytes count in
//    ReceiveAreaFreeList::lentBytes(), which the write cache counts against its memory limit.
// Threads: a worker uses its own ReceiveBuffer; borrowed pieces are given back from any thread
// (an atomic count; the last one returns the area under the free list's mutex).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "core/block_buffer.h"
#include "core/thread_annotations.h"

namespace lyr {

class ReceiveArea;

// The areas cut for one set of workers, and those idle among them. Thread-safe (its own mutex,
// taken alone). Must outlive every buffer and borrowed piece of its areas; destroying it unmaps
// its slabs. Getting an area throws std::bad_alloc when a new slab cannot be mapped.
class ReceiveAreaFreeList {
 public:
  ReceiveAreaFreeList();
  ReceiveAreaFreeList(const ReceiveAreaFreeList&) = delete;
  ReceiveAreaFreeList& operator=(const ReceiveAreaFreeList&) = delete;
  virtual ~ReceiveAreaFreeList();

  // Areas lent out or being received into, and areas idle in the list.
  size_t inUse();
  size_t idle();
  // Bytes of the areas that have pieces lent now (rule 4 above).
  uint64_t lentBytes() const;

 protected:
  // kSlabSize bytes aligned to kSlabSize, which the list unmaps with munmap; throws
  // std::bad_alloc when there is no memory. A test's list may refuse here.
  virtual uint8_t* mapSlab();

 private:
  friend class ReceiveBuffer;
  friend class ReceiveArea;
  struct Slab;

  ReceiveArea* get(size_t headerSize, size_t capacity);
  void put(ReceiveArea* area);
  // A new slab's first area; the others wait in the list.
  ReceiveArea* cutSlab(size_t headerSize, size_t capacity) LYR_REQUIRES(mutex_);

  Mutex mutex_;
  std::list<Slab> slabs_ LYR_GUARDED_BY(mutex_);
  std::vector<ReceiveArea*> idle_ LYR_GUARDED_BY(mutex_);
  size_t inUse_ LYR_GUARDED_BY(mutex_) = 0;
  // Signed: an area's last piece may come back just before the count of its first lend lands.
  std::atomic<int64_t> lentBytes_{0};
};

// The free list of the process's FUSE workers; never destroyed (borrowed pieces may come back
// while the process exits).
ReceiveAreaFreeList& processReceiveAreas();

// A worker's handle on its current area. One thread at a time (the worker's).
class ReceiveBuffer {
 public:
  // Room for a request of up to `capacity` bytes whose payload follows `headerSize` bytes of
  // headers (at most 4 KiB), in areas of `areas`.
  ReceiveBuffer(size_t headerSize, size_t capacity,
                ReceiveAreaFreeList& areas = processReceiveAreas());
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
  ~ReceiveBuffer();

  // Where the next request is read, and how many bytes it may take.
  uint8_t* data();
  size_t capacity() const;

  // Makes this buffer the calling thread's request in service, for takeReceivedBlock(), until
  // finishServing(); that call moves on to a fresh area when a piece was lent meanwhile. When no
  // fresh area can be had it throws std::bad_alloc and keeps the lent area until destroyed: the
  // buffer must then receive nothing more.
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

}  // namespace lyr
