// Faults that tests put on the cluster's chunk servers, per (server, chunk, part, block): what
// a server does at one block of a read, at the end of a read, or when it acknowledges a write.
// The first matching rule wins and loses one of its uses. Thread-safe: one mutex guards the
// rules. Server-wide faults (refusing connections, a listener that never accepts, kill and
// restart, a slow server) are methods of ChunkServer. parseChunkFaultKind throws
// std::invalid_argument.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/lyr_status.h"
#include "protocol/chunk_part.h"

namespace lyr::test {

enum class ChunkFaultKind {
  // Reads, at a block (`block`: its number within the part; unset: every block).
  kDelayBlock,           // wait `delay` before sending the block
  kStallBlock,           // send nothing more on the connection until the rule is removed
  kCloseAfterBlocks,     // close the connection once `count` blocks of the read are sent
  kWrongChunkId,         // the block's head names another chunk
  kWrongOffset,          // ... another offset
  kWrongSize,            // ... a size other than 65536
  kWrongCrcCode,         // ... CRC code 1
  kWrongCrc,             // ... a CRC that does not match the data
  kStatusInsteadOfData,  // a read status `status` where the block was due, ending the read
  // Reads, at the closing status.
  kDelayStatus,  // wait `delay` before the status
  kStallStatus,  // send nothing more until the rule is removed
  kErrorStatus,  // close the read with `status` instead of 0
  // Writes, at the acknowledgement of a write id (`block`: the written block number; writeInit
  // matches only rules without one).
  kAckDelay,       // wait `delay` before the acknowledgement
  kAckOutOfOrder,  // send it after the next acknowledgement
  kAckUnknownId,   // acknowledge a write id that was never sent
  kAckError,       // acknowledge with `status`
  kAckErrorLate,   // acknowledge with `status`, after the next acknowledgement
};

// "delay-block", "stall-block", ... "ack-error" as the admin interface names them.
ChunkFaultKind parseChunkFaultKind(const std::string& name);
std::string chunkFaultKindName(ChunkFaultKind kind);

struct ChunkFaultRule {
  ChunkFaultKind kind = ChunkFaultKind::kDelayBlock;
  int server = -1;                  // -1: every chunk server
  std::optional<uint64_t> chunkId;  // none: every chunk
  std::optional<ChunkPart> part;    // none: every part
  std::optional<uint32_t> block;    // none: every block
  std::chrono::microseconds delay{0};
  uint32_t count = 0;  // kCloseAfterBlocks
  LyrStatus status = LyrStatus::kIoError;
  int uses = -1;  // how many times it applies; -1: until removed
};

// Where a server is about to act.
struct ChunkFaultSite {
  enum class Phase { kReadStart, kBlock, kStatus, kAck };
  Phase phase = Phase::kBlock;
  int server = 0;
  uint64_t chunkId = 0;
  ChunkPart part;
  std::optional<uint32_t> block;
};

class ChunkFaults {
 public:
  uint64_t add(ChunkFaultRule rule);
  void remove(uint64_t id);
  void clear();
  bool contains(uint64_t id) const;

  struct Match {
    uint64_t id = 0;
    ChunkFaultRule rule;
  };
  std::optional<Match> take(const ChunkFaultSite& site);

  static ChunkFaultSite::Phase phaseOf(ChunkFaultKind kind);

 private:
  mutable std::mutex mutex_;  // guards rules_ and nextId_
  std::vector<Match> rules_;
  uint64_t nextId_ = 1;
};

}  // namespace lyr::test
