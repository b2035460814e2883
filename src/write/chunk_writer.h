// ChunkWriter: writes the data of one chunk of one file while holding the chunk's write lock
// from the master. It locks the chunk (MasterClient::writeChunk), takes 64 KiB blocks of the
// chunk, groups them into combined stripes (the least common multiple of the stripe widths of
// the chunk's parts) with a StripeAssembler, completes stripes that do not cover the chunk's
// existing data (zero fill, or a read-back from the chunk servers that decodes from parity only
// a data part without a location: after a failed write parity may be stale until the write is
// resent), hands them one at a time to a Session that sends them, counts the blocks on their
// way, and ends the write at the master (MasterClient::writeChunkEnd) with the end of the data
// written.
// Users: the write cache's writeback workers (lock id 0; a writer per inode between passes) and
// the data service's truncation (its own lock id; it never unlocks). After a failed attempt the
// user calls markChunkUnlocked and drops the session; the next lockChunk asks the master again
// and a new session resends every stripe not yet accounted. A re-lock whose parts have a stripe
// width the combined stripe does not cover re-cuts the stripes not yet accounted for the new
// layout, so the write goes on instead of failing until the retry time-out. A re-lock that the
// master refuses because it no longer knows the lock id (it expired, during a partition for
// instance) locks the chunk afresh with lock id 0, and every stripe not yet accounted starts
// over: erasure-coded stripes that lack existing data read it back again, since another writer
// may have changed the chunk meanwhile; the truncation's writer, bound to its own lock, does not.
// Threads: one thread drives a writer at a time (construction, lockChunk, addBlock, addData,
// the session, unlockChunk). blocksBeingProcessedCount and hasBlocksInRange may be called from
// any thread; mutex_ guards the block counts they read (taken after a session's mutex, and after
// the write cache's lock). No lockChunk while a session of the writer exists.
// Failures: writeChunk and writeChunkEnd errors propagate unchanged (LyrError, or the master
// client's exceptions); read-back failures propagate from the session's makeProgress. Broken
// invariants are fatal assertions. Counted under "objects.ChunkWriter".
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/data_cache_block.h"
#include "core/deadline.h"
#include "core/stats_countable.h"
#include "core/stopwatch.h"
#include "core/thread_annotations.h"
#include "master/master_client.h"
#include "write/stripe_assembler.h"
#include "write/stripe_writer.h"

namespace lyr {

class ChunkWriter : public StatsCountable<ChunkWriter> {
 public:
  static constexpr const char* kTypeName = "ChunkWriter";
  // A read-back waits at most this long per attempt.
  static constexpr int64_t kReadBackLimitNs = 2'000'000'000;

  class Session;
  using StripeList = std::list<StripeWriter::Stripe>;

  // Locks the chunk; a failed lock leaves no writer (the exception propagates). `keepMtime`
  // asks the master to leave the file's modification time alone. `clock` times the lock's age
  // and the time since the last block.
  ChunkWriter(MasterClient& masterClient, uint32_t inode, uint32_t chunkIndex, uint32_t lockId,
              bool keepMtime, Clock& clock = defaultClock());
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter();

  // Locks again with the kept lock id unless still locked; takes the new chunk id, version and
  // locations (re-cutting the stripes when their widths changed). A writer that took its own
  // lock whose id the master no longer knows locks afresh (as above); a temporary refusal of
  // that lock ("Chunk locked") propagates and the next call asks again with lock id 0.
  void lockChunk(bool keepMtime);
  void markChunkUnlocked() { chunkLocked_ = false; }
  // Ends the write at the master; returns max(file length at lock time, end of data written).
  uint64_t unlockChunk(bool keepMtime);

  // A block of this chunk with a non-empty written range.
  void addBlock(DataCacheBlock&& block);
  // Copies [offset, offset + size) of the chunk into blocks of the write cache's pool.
  void addData(uint64_t offset, uint64_t size, const uint8_t* data);
  void finishAddingData() { addingDataFinished_ = true; }
  bool isAddingDataFinished() const { return addingDataFinished_; }

  // More blocks welcome: fewer than write-window stripes in flight, none waiting to start.
  bool wantsMoreData() const;
  // A stripe is in flight or ready to start.
  bool hasStripesToWrite() const;
  // Nothing in flight or waiting, and finishing was ordered or the lock is old enough.
  bool isReadyToUnlock() const;

  // Blocks added whose stripe has not completed. Any thread.
  int blocksBeingProcessedCount() const;
  // Whether such a block has an index in [first, last]. Any thread.
  bool hasBlocksInRange(uint32_t first, uint32_t last) const;

  uint32_t chunkIndex() const { return chunkIndex_; }
  uint32_t combinedStripeSize() const { return combinedStripeSize_; }
  int64_t timeSinceLastBlock() const { return lastBlockStopwatch_.elapsedUs(); }
  int64_t lockAge() const { return lockStopwatch_.elapsedUs(); }

 private:
  // The session's side: the next stripe to send (end() when none now), and its completion.
  StripeList::iterator takeNextStripe(const Deadline& deadline);
  void markStripeWritten(StripeList::iterator stripe);

  void storeLock(const ChunkWriteInfo& info);
  // Re-cuts every stripe not yet accounted when the locations' widths do not fit.
  void adoptLayout();
  // Puts every block not yet accounted into a new assembler of `stripeSize` blocks per stripe,
  // oldest first; blocks that were only read back are dropped. Returns how many were kept.
  size_t recutStripes(uint32_t stripeSize);
  // After a lost lock: every stripe not yet accounted goes through the assembler again.
  void restartStripes();
  bool assemblerOffersStripe() const;
  // Bytes of existing data at the start of combined stripe `stripeIndex`.
  uint64_t existingPrefix(uint32_t stripeIndex) const;
  StripeList::iterator startCurrentStripe();
  // Reads the combined stripe back from the chunk servers and fills in what `stripe` lacks.
  void readBack(StripeWriter::Stripe& stripe, const Deadline& deadline);

  MasterClient& masterClient_;
  const uint32_t inode_;
  const uint32_t chunkIndex_;
  uint32_t lockId_;
  const bool ownLock_;  // locked with lock id 0 (not a truncation's lock)
  uint64_t fileLength_ = 0;
  uint64_t chunkId_ = 0;
  uint32_t chunkVersion_ = 0;
  std::vector<ChunkPartWithAddress> locations_;
  bool chunkLocked_ = false;
  bool addingDataFinished_ = false;
  uint32_t combinedStripeSize_ = 1;
  const uint32_t blocksPerChunk_;
  const uint64_t chunkSize_;
  std::unique_ptr<StripeAssembler> stripeAssembler_;
  std::optional<StripeWriter::Stripe> currentStripe_;  // taken, its read-back still to do
  StripeList stripesBeingWritten_;                     // in the order they were started

  mutable Mutex mutex_;  // guards the two fields below only
  std::map<uint32_t, int> blocksBeingProcessed_ LYR_GUARDED_BY(mutex_);  // index -> not written
  int blocksBeingProcessedCount_ LYR_GUARDED_BY(mutex_) = 0;

  Stopwatch lockStopwatch_;
  Stopwatch lastBlockStopwatch_;
  uint64_t startedDataEnd_ = 0;  // file offsets
  uint64_t writtenDataEnd_ = 0;
};

// One attempt at writing a chunk writer's stripes over one set of connections: one StripeWriter
// per stripe width of the chunk's parts; stripes left from a failed attempt are resent first,
// oldest first. Each step starts the stripes the writer hands out, waits briefly for
// completions and accounts them; a stripe counts as written only once every older stripe with
// the same index has, so a failure can never leave older bytes over newer ones. The first
// stripe writer error ends the attempt: every later step rethrows it.
// A chunk whose located parts cannot hold its data (no location at all, fewer than k parts of a
// k-wide group) fails at construction with LyrError "not enough chunk servers", a temporary
// status. One thread drives a session; completions and errors arrive on send workers and take
// only the session's mutex. Destroying a session cancels the sends not yet made and waits,
// bounded, until the servers are done with the blocks already sent (StripeWriter's
// destructor), so that the next session's resent stripes are never overtaken by this one's.
class ChunkWriter::Session {
 public:
  explicit Session(ChunkWriter& chunkWriter);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // One step: starts what it can, waits up to `timeoutUs` when nothing started, accounts
  // completions, rethrows a stored error. `deadline` bounds read-backs; the wait and the
  // read-backs run on its clock.
  void makeProgress(uint64_t timeoutUs, const Deadline& deadline);
  // Everything handed out was written and the connections were given back.
  bool isFinished() const;
  // The last step saw a stripe complete.
  bool madeProgress() const;

 private:
  struct State;
  void startWritingStripe(StripeList::iterator stripe);
  void accountWrittenStripes(const std::vector<StripeList::iterator>& written);

  std::unique_ptr<State> state_;
};

}  // namespace lyr
