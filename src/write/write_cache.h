// WriteCache: the client's write-back buffer for file data. The data service hands it every
// write; it keeps the bytes in 64 KiB blocks per inode and returns, and writeback workers
// (started by the constructor, joined by the destructor after everything buffered was written
// or declared lost) later move the blocks to the chunk servers through one ChunkWriter per
// chunk. A whole block that the request's FUSE worker received into a receive area is borrowed
// where it arrived; every other byte is copied (core/receive_area.h states the lending rules).
// It decides when a writer must wait (the write-buffers-max-size limit, which counts the whole
// receive area a borrowed block keeps; the inode's allowance; the number of inodes being
// flushed), offers background and waiting flushes, flushes before a read that could miss
// buffered data, tells how far buffered writes extend each file, remembers lost data, and keeps
// each inode's recently written bytes for reads.
// Lost data: when writeback fails for good, the inode's buffered data is dropped and the loss is
// kept for every write handle open at that moment. The data service gives every descriptor a
// handle from open to release, so each descriptor open when the loss happened, whether it wrote
// or not, reports it once at its next flush (fsync, close), with the failure's status; one opened
// afterwards does not. Until a waiting flush has passed, new writes to the inode fail with the
// loss; afterwards they are admitted again.
// Thread-safe: one lock guards the cache and every inode's state; waits release it. No master
// or chunk-server request is made under it. Lock order: the cache lock, then the block-buffer
// pool's mutex, then a chunk writer's mutex.
// Failures: WriteCacheException (status 22 unless stated: the lost data's status, 67 for a
// write past the largest file offset); flushes propagate the writeback's losses as such.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/block_buffer_pool.h"
#include "core/clock.h"
#include "core/deadline.h"
#include "core/exception.h"
#include "master/master_client.h"

namespace lyr {

LYR_DEFINE_EXCEPTION(WriteCacheException, Exception);

// How a flush treats buffered data. Values: never renumber.
enum class SyncMode : uint8_t {
  kWait = 0,        // write everything out and wait (drops the recently written copy first)
  kBackground = 1,  // only ask the writeback workers to write the inode out now
};

class WriteCache {
 public:
  // One descriptor's hold on an inode's write state, and its view of losses: created when the
  // descriptor opens and released when it goes. Opaque; owned by the cache.
  class WriteHandle;

  // Starts `writeback-threads` workers. `clock` times the cache's waits, holds, retries and
  // recent writes (not the requests to the master and the chunk servers).
  explicit WriteCache(MasterClient& masterClient, Clock& clock = defaultClock());
  WriteCache(const WriteCache&) = delete;
  WriteCache& operator=(const WriteCache&) = delete;
  // Refuses new data, writes out (or declares lost) everything buffered, joins the workers and
  // empties the send-worker pool.
  ~WriteCache();

  // Throws WriteCacheException once shutdown began.
  WriteHandle* createWriteHandle(uint32_t inode, const std::string& path);
  // Throws WriteCacheException once shutdown began (the handle is then gone with its state).
  void releaseWriteHandle(WriteHandle* handle);

  // Buffers `size` bytes at file `offset`; waits for room until `deadline`. Throws on
  // shutdown, an unreported loss, the deadline, or an offset past the largest file.
  void write(WriteHandle* handle, uint64_t offset, uint64_t size, const uint8_t* data,
             const Deadline& deadline);

  // Returns whether the inode still holds data afterwards (false for an unknown inode).
  // kWait waits up to request-timeout and reports (and clears) a loss of the inode.
  bool flush(uint32_t inode, SyncMode mode);
  // A descriptor's flush (fsync, close): as above, and reports a loss that happened while the
  // handle was open, once, whatever the mode.
  bool flush(WriteHandle* handle, SyncMode mode);

  // Flushes and waits when buffered data of the inode lies within 21 blocks of the range, or
  // the widened range passes the inode's known length; nothing when it holds no data.
  void flushBeforeRead(uint32_t inode, uint64_t offset, uint64_t size);
  // Drops the recent writes, flushes and waits, and takes `length` as the known file length.
  // Returns the known length it replaced (0 for an unknown inode), for restoreKnownFileLength.
  uint64_t flushForTruncate(uint32_t inode, uint64_t length);
  // Puts back the known length that flushForTruncate replaced, after the master refused the
  // truncation. Lowering the known length is always safe: it only forces more flushes.
  void restoreKnownFileLength(uint32_t inode, uint64_t length);

  // Copies the range from the recently written data when all of it is held.
  bool readFromRecentWrites(uint32_t inode, uint64_t offset, uint64_t size, uint8_t* destination);
  // (inode, end of the furthest buffered write) for every inode whose buffered writes extend it.
  std::vector<std::pair<uint32_t, uint64_t>> getFileLengthLowerBounds();
  // Blocks, a chunk writer, handles, a waiting flush or a running writeback.
  bool isInodeInUse(uint32_t inode);
  // Waits for a running chunk lock or unlock of the inode (request-timeout), then makes later
  // writebacks leave its modification time alone, until the next write.
  void disableMtimeUpdatesOnWriteback(uint32_t inode);

  // The accounting of every block of the write path (buffered, written, read back, parity).
  static BlockBufferPool& getBlockBufferPool();

  class Implementation;

 private:
  std::unique_ptr<Implementation> pimpl_;
};

}  // namespace lyr
