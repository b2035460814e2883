// The master's side of file data in the test cluster: which chunk holds each chunk index of a
// file, with its id, version, layout and servers; write locks with lock ids; the end of a
// write raising the file length and modification time in the namespace model; truncation, in
// the master's own form or in the lock form that lets the client rewrite the cut stripe of an
// erasure-coded chunk. A version change reaches the parts in the chunk store that answer.
// Layouts of new chunks are set per file or directory (the directory's setting reaches the
// files in it); the locations a reader is given may be reordered, duplicated or missing parts.
// Lost chunk servers are modelled as a master sees them: a killed server is left out of every
// answer at once, a hung one after the silent-server time-out; a write lock moves a lost part
// to a spare server (rebuilt from the other parts) or answers without it, and raises the
// version of the parts it reaches only, so a server that returns serves just the parts that
// are still current.
// Thread-safe: one mutex guards the chunk tables; the namespace model and the store lock on
// their own and are called with it held (this mutex first). Statuses are results, not throws.
// The constructor installs the namespace's data-exchange hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "protocol/file_messages.h"
#include "tests/cluster/chunk_layout.h"
#include "tests/cluster/chunk_servers.h"
#include "tests/cluster/namespace_model.h"

namespace lyr::test {

// How the locations of a file's chunks are edited in read replies.
struct LocationEdit {
  bool reverse = false;
  std::vector<ChunkPart> drop;       // parts left out
  std::vector<ChunkPart> duplicate;  // parts listed twice
};

struct ChunkRecord {
  uint64_t chunkId = 0;
  uint32_t version = 0;
  ChunkLayout layout;
  std::vector<int> servers;  // one per layout part, in layout.parts() order
  uint32_t lockId = 0;       // 0: not locked
  bool truncationLock = false;
  std::chrono::steady_clock::time_point lockedAt;  // when the write lock was taken or renewed
  uint32_t endedLockId = 0;  // the last write lock ended: its unlock, sent again, is answered OK
};

class ChunkModel {
 public:
  ChunkModel(NamespaceModel& names, ChunkServers& servers);

  void setDefaultLayout(const ChunkLayout& layout);
  // For a directory: the files in it (directly) that have no setting of their own.
  void setLayout(uint32_t inode, const ChunkLayout& layout);
  // inode 0: every file.
  void setLocationEdit(uint32_t inode, LocationEdit edit);
  uint64_t chunkSize() const;
  // A write lock its holder has not renewed for this long goes to the next writer that asks
  // (a holder can lose its lock id with a lost reply); a lone holder keeps it.
  void setLockExpiry(std::chrono::milliseconds expiry);
  // How long a hung chunk server stays listed before it counts as lost (5 s).
  void setSilentServerTimeout(std::chrono::milliseconds timeout);

  NsResult<ChunkReadInfo> readChunk(uint32_t inode, uint32_t chunkIndex);
  NsResult<ChunkWriteInfo> writeChunk(uint32_t inode, uint32_t chunkIndex, uint32_t lockId);
  LyrStatus writeChunkEnd(uint64_t chunkId, uint32_t lockId, uint32_t inode, uint64_t fileLength,
                          bool keepMtime);

  struct TruncateOutcome {
    FileAttributes attributes;  // when complete
    uint64_t currentLength = 0;
    uint32_t lockId = 0;  // 0: complete
  };
  NsResult<TruncateOutcome> truncate(const Identity& who, uint32_t inode, uint64_t length);
  NsResult<FileAttributes> truncateEnd(const Identity& who, uint32_t inode, uint64_t length,
                                       uint32_t lockId);

  // The files are gone from the namespace: their chunks are freed on every server.
  void forgetFiles(const std::vector<uint32_t>& inodes);
  // Two files swapped their contents (the namespace's data exchange).
  void exchangeFiles(uint32_t first, uint32_t second);

  std::optional<ChunkRecord> chunk(uint32_t inode, uint32_t chunkIndex) const;
  // The layout a new chunk of the file gets.
  ChunkLayout layoutOf(uint32_t inode) const;
  // Every chunk of the file by chunk index.
  std::map<uint32_t, ChunkRecord> chunksOf(uint32_t inode) const;

 private:
  using Chunks = std::map<uint32_t, ChunkRecord>;

  // Callers hold mutex_.
  ChunkLayout layoutFor(uint32_t inode) const;
  bool lockExpired(const ChunkRecord& chunk) const;
  LyrStatus createChunk(uint32_t inode, ChunkRecord& chunk);
  // Raises the version of the chunk and of its current parts on servers that answer.
  void bumpVersion(ChunkRecord& chunk);
  // Whether the server is listed in answers: not killed, and hung for less than the time-out.
  bool serverListed(int server) const;
  // Whether the server answers now (not killed, not hung): new parts and versions reach it.
  bool serverAnswers(int server) const;
  // Whether part i of the chunk is given to readers and writers.
  bool partListed(const ChunkRecord& chunk, size_t i) const;
  // A write lock: parts that are no longer listed move to spare servers when their data can be
  // rebuilt, else the answer goes without them; either way the version is raised (also for
  // every new lock), so that only the parts written under the lock carry it. "Chunk lost"
  // (a temporary status) when the listed parts cannot hold the chunk: no copy, fewer than k
  // erasure-coded parts; nothing changes then, and a server that returns brings the chunk back.
  LyrStatus renewParts(ChunkRecord& chunk, bool newLock);
  bool replaceLostParts(ChunkRecord& chunk);
  void trimChunk(const ChunkRecord& chunk, uint64_t lengthInChunk);
  void dropChunksFrom(Chunks& chunks, uint32_t firstIndex);
  std::vector<ChunkPartWithAddress> locations(uint32_t inode, const ChunkRecord& chunk) const;
  NsResult<FileAttributes> fileAttributes(uint32_t inode) const;

  NamespaceModel& names_;
  ChunkServers& servers_;

  mutable std::mutex mutex_;  // guards every field below
  std::map<uint32_t, Chunks> files_;
  std::map<uint32_t, ChunkLayout> layouts_;
  std::map<uint32_t, LocationEdit> edits_;
  ChunkLayout defaultLayout_ = ChunkLayout::plainCopies(1);
  uint64_t nextChunkId_ = 1;
  uint32_t nextLockId_ = 1;
  std::chrono::milliseconds lockExpiry_{5000};
  std::chrono::milliseconds silentServerTimeout_{5000};
  int nextServer_ = 0;
};

}  // namespace lyr::test
