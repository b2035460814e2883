/*
 * Keeps the master's chunk table for the test cluster: for each inode, a map from chunk index to a
 * record of id, version, layout, servers and lock. writeChunk creates or renews a chunk and locks
 * it, and writeChunkEnd unlocks it and reports the new length to the namespace. truncate either
 * finishes at once or leaves a lock that truncateEnd releases. The entry points take mutex_, while
 * helpers such as layoutFor, renewParts and locations do not and rely on the caller holding it. In
 * a record, servers[i] holds part i of layout.parts().
 */
#include "tests/cluster/chunk_model.h"

#include <algorithm>

#include "tests/cluster/chunk_parity.h"

namespace lyr::test {

namespace {

// Integer division drops the remainder: 5 in units of 4 gives 8 / 4 * 4 = 8, and 8 stays 8. The
// unit must not be 0.
uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

ChunkModel::ChunkModel(NamespaceModel& names, ChunkServers& servers)
    : names_(names), servers_(servers) {
  // The hook keeps a pointer to this model, so it must not be called once the model is gone.
  names_.setDataExchangeHook([this](uint32_t first, uint32_t second) { exchangeFiles(first, second); });
}

void ChunkModel::forgetFiles(const std::vector<uint32_t>& inodes) {
  std::lock_guard lock(mutex_);
  for (uint32_t inode : inodes) {
    auto file = files_.find(inode);
    if (file != files_.end()) {
      // The stored parts go first, because their chunk ids are known only from these records.
      dropChunksFrom(file->second, 0);
      files_.erase(file);
    }
    // A layout or an edit can be set for an inode that has no chunks, so both are cleared outside
    // the branch above.
    layouts_.erase(inode);
    edits_.erase(inode);
  }
}

// Swaps only the chunks; layouts and location edits stay with their inodes. operator[] makes an
// empty entry for a file without chunks, so such a file can take part too.
void ChunkModel::exchangeFiles(uint32_t first, uint32_t second) {
  std::lock_guard lock(mutex_);
  Chunks a = std::move(files_[first]);
  Chunks b = std::move(files_[second]);
  files_[first] = std::move(b);
  files_[second] = std::move(a);
}

void ChunkModel::setDefaultLayout(const ChunkLayout& layout) {
  std::lock_guard lock(mutex_);
  defaultLayout_ = layout;
}

// Chunks that exist keep the layout copied into their record; the setting counts for chunks
// created later. The inode may also be a directory, see layoutFor.
void ChunkModel::setLayout(uint32_t inode, const ChunkLayout& layout) {
  std::lock_guard lock(mutex_);
  layouts_[inode] = layout;
}

// An edit stored under inode 0 serves the inodes that have none of their own, see locations.
void ChunkModel::setLocationEdit(uint32_t inode, LocationEdit edit) {
  std::lock_guard lock(mutex_);
  edits_[inode] = std::move(edit);
}

uint64_t ChunkModel::chunkSize() const { return uint64_t{servers_.blocksPerChunk()} * kChunkBlockSize; }

NsResult<FileAttributes> ChunkModel::fileAttributes(uint32_t inode) const {
  NsResult<FileAttributes> attributes = names_.getattr(inode);
  if (!attributes.ok()) return attributes;
  if (attributes.value.type == FileAttributes::kTypeDirectory) return LyrStatus::kIsADirectory;
  if (attributes.value.type != FileAttributes::kTypeFile) return LyrStatus::kPermissionDenied;
  return attributes;
}

// A setting on the inode itself wins, then the first directory found that lists it, then the
// default. The search goes one level deep, and "." and ".." are skipped so that a directory does
// not count as its own child or its parent's.
ChunkLayout ChunkModel::layoutFor(uint32_t inode) const {
  if (auto own = layouts_.find(inode); own != layouts_.end()) return own->second;
  // A directory's setting reaches the files directly in it.
  for (const auto& [directory, layout] : layouts_) {
    auto listing = names_.readdir(rootIdentity(), directory);
    // layouts_ holds files as well as directories, so an entry that cannot be listed is passed
    // over.
    if (!listing.ok()) continue;
    for (const auto& entry : listing.value) {
      if (entry.inode == inode && entry.name != "." && entry.name != "..") return layout;
    }
  }
  return defaultLayout_;
}

LyrStatus ChunkModel::createChunk(uint32_t inode, ChunkRecord& chunk) {
  chunk.layout = layoutFor(inode);
  std::vector<int> answering;
  for (int server = 0; server < servers_.count(); ++server) {
    if (serverAnswers(server)) answering.push_back(server);
  }
  int count = static_cast<int>(answering.size());
  uint32_t needed = chunk.layout.serverCount();
  // Leaves before any id is used or any part stored. It also keeps count above 0 for the modulo
  // below, and needed <= count is what makes the chosen servers distinct.
  if (count <= 0 || needed > static_cast<uint32_t>(count)) return LyrStatus::kNotEnoughChunkServers;
  // Distinct servers, round robin over those that answer.
  chunk.servers.clear();
  // With servers 0, 2 and 3 answering, nextServer_ at 2 and two parts needed, this picks 3 and
  // then 0, and the next chunk starts from position 0.
  for (uint32_t i = 0; i < needed; ++i) chunk.servers.push_back(answering[(nextServer_ + i) % count]);
  nextServer_ = (nextServer_ + 1) % count;
  chunk.chunkId = nextChunkId_++;
  chunk.version = 1;
  std::vector<ChunkPart> parts = chunk.layout.parts();
  for (size_t i = 0; i < parts.size(); ++i) {
    servers_.store().setVersion({chunk.servers[i], chunk.chunkId, parts[i]}, chunk.version);
  }
  return LyrStatus::kOk;
}

// Moves only those parts that are on an answering server and were at the old version. If a chunk
// goes from 4 to 5 while one server hangs, its part stays at 4 and is known as stale from then on.
void ChunkModel::bumpVersion(ChunkRecord& chunk) {
  uint32_t old = chunk.version++;
  std::vector<ChunkPart> parts = chunk.layout.parts();
  for (size_t i = 0; i < parts.size(); ++i) {
    ChunkPartKey key{chunk.servers[i], chunk.chunkId, parts[i]};
    if (serverAnswers(key.server) && servers_.store().version(key) == old) {
      servers_.store().setVersion(key, chunk.version);
    }
  }
}

void ChunkModel::setSilentServerTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  silentServerTimeout_ = timeout;
}

// Listed is wider than answering: a killed server drops out at once, but a hung one stays listed
// until the timeout. With a timeout of 500 ms, a server hung for 200 ms is still handed to clients
// although serverAnswers is false.
bool ChunkModel::serverListed(int server) const {
  ChunkServer& s = servers_.server(server);
  if (s.killed()) return false;
  auto hung = s.hungSince();
  return !hung || std::chrono::steady_clock::now() - *hung < silentServerTimeout_;
}

bool ChunkModel::serverAnswers(int server) const {
  ChunkServer& s = servers_.server(server);
  return !s.killed() && !s.hungSince();
}

bool ChunkModel::partListed(const ChunkRecord& chunk, size_t i) const {
  int server = chunk.servers[i];
  if (!serverListed(server)) return false;
  // A master learns of a hung server's missed version change only when it stops waiting.
  if (servers_.server(server).hungSince()) return true;
  return servers_.store().version({server, chunk.chunkId, chunk.layout.parts()[i]}) == chunk.version;
}

// Prepares an existing chunk for writing. Lost parts are replaced first, so that the rebuilt ones
// count towards the minimum: one part for copies, k for erasure coding, so 3 of 5 for ec:3+2.
LyrStatus ChunkModel::renewParts(ChunkRecord& chunk, bool newLock) {
  bool lost = replaceLostParts(chunk);
  uint32_t listed = 0;
  for (size_t i = 0; i < chunk.servers.size(); ++i) listed += partListed(chunk, i) ? 1 : 0;
  if (listed < chunk.layout.stripeWidth()) return LyrStatus::kChunkLost;
  // A holder that renews its lock keeps the version as long as no part was lost. After a loss the
  // version rises, which leaves behind any part that could not be reached.
  if (newLock || lost) bumpVersion(chunk);
  return LyrStatus::kOk;
}

// Moves each lost part to a spare server where it can be rebuilt. For ec:2+1 on servers 0, 1 and 2
// with server 1 killed and server 3 free, part 1 is rebuilt from parts 0 and 2 and the servers
// become 0, 3, 2.
bool ChunkModel::replaceLostParts(ChunkRecord& chunk) {
  std::vector<ChunkPart> parts = chunk.layout.parts();
  std::map<size_t, int> intact;  // parts at the current version on servers that answer
  std::vector<size_t> lost;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!partListed(chunk, i)) {
      // A part on a hung server that is still listed lands in neither group: it is not replaced
      // yet, but it cannot serve as a source either.
      lost.push_back(i);
    } else if (serverAnswers(chunk.servers[i]) &&
               servers_.store().version({chunk.servers[i], chunk.chunkId, parts[i]}) == chunk.version) {
      intact[i] = chunk.servers[i];
    }
  }
  for (size_t i : lost) {
    // Built anew for each lost part, since the previous round may have put a spare into
    // chunk.servers.
    std::set<int> used(chunk.servers.begin(), chunk.servers.end());
    for (int spare = 0; spare < servers_.count(); ++spare) {
      if (used.count(spare) != 0 || !serverAnswers(spare)) continue;
      // On failure the part keeps its old server and no further spare is tried, as the sources
      // would be the same.
      if (!rebuildPart(servers_.store(), chunk.chunkId, chunk.version, chunk.layout, intact, i, spare)) break;
      // The lost server deletes its stale part when it comes back, as told by the master.
      servers_.store().erase({chunk.servers[i], chunk.chunkId, parts[i]});
      chunk.servers[i] = spare;
      // The rebuilt part can now be a source for the lost parts that follow.
      intact[i] = spare;
      break;
    }
  }
  // True even when no spare was found, so the caller still raises the version.
  return !lost.empty();
}

// Only ever shortens: lengthInChunk is turned into the length each part has for it, and parts
// already that short are left alone. With two data parts, three blocks leave blocks 0 and 2 in
// part 0 and block 1 in part 1.
void ChunkModel::trimChunk(const ChunkRecord& chunk, uint64_t lengthInChunk) {
  std::vector<ChunkPart> parts = chunk.layout.parts();
  for (size_t i = 0; i < parts.size(); ++i) {
    ChunkPartKey key{chunk.servers[i], chunk.chunkId, parts[i]};
    if (!servers_.store().hasPart(key)) continue;
    uint32_t partLength = parts[i].getLength(static_cast<uint32_t>(lengthInChunk));
    if (servers_.store().length(key) > partLength) servers_.store().truncate(key, partLength);
  }
}

void ChunkModel::dropChunksFrom(Chunks& chunks, uint32_t firstIndex) {
  for (auto it = chunks.lower_bound(firstIndex); it != chunks.end();) {
    servers_.store().eraseChunk(it->second.chunkId);
    it = chunks.erase(it);
  }
}

// Gives the listed parts with their addresses, changed by the test's edit if there is one. Drop
// wins over duplicate, and the reversal comes last: parts A, B, C with A dropped and B duplicated
// become C, B, B when reversed.
std::vector<ChunkPartWithAddress> ChunkModel::locations(uint32_t inode, const ChunkRecord& chunk) const {
  std::vector<ChunkPart> parts = chunk.layout.parts();
  std::vector<ChunkPartWithAddress> result;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (partListed(chunk, i)) result.push_back({servers_.address(chunk.servers[i]), parts[i]});
  }
  auto edit = edits_.find(inode);
  if (edit == edits_.end()) edit = edits_.find(0);
  if (edit == edits_.end()) return result;
  const LocationEdit& e = edit->second;
  std::vector<ChunkPartWithAddress> edited;
  for (const auto& location : result) {
    if (std::find(e.drop.begin(), e.drop.end(), location.chunkPart) != e.drop.end()) continue;
    edited.push_back(location);
    if (std::find(e.duplicate.begin(), e.duplicate.end(), location.chunkPart) != e.duplicate.end()) {
      edited.push_back(location);
    }
  }
  if (e.reverse) std::reverse(edited.begin(), edited.end());
  return edited;
}

// Takes no lock on the chunk and does not look at one, so a chunk being written can be read.
NsResult<ChunkReadInfo> ChunkModel::readChunk(uint32_t inode, uint32_t chunkIndex) {
  std::lock_guard lock(mutex_);
  NsResult<FileAttributes> attributes = fileAttributes(inode);
  if (!attributes.ok()) return attributes.status;
  ChunkReadInfo info;
  info.fileLength = attributes.value.length;
  auto file = files_.find(inode);
  if (file != files_.end()) {
    auto found = file->second.find(chunkIndex);
    if (found != file->second.end()) {
      info.chunkId = found->second.chunkId;
      info.chunkVersion = found->second.version;
      info.locations = locations(inode, found->second);
    }
  }
  return info;  // no chunk: id 0, a hole
}

void ChunkModel::setLockExpiry(std::chrono::milliseconds expiry) {
  std::lock_guard lock(mutex_);
  lockExpiry_ = expiry;
}

// Says only how old the lock is; callers check lockId != 0 first. A truncation's lock never
// expires, since only truncateEnd may release it.
bool ChunkModel::lockExpired(const ChunkRecord& chunk) const {
  return !chunk.truncationLock && std::chrono::steady_clock::now() - chunk.lockedAt >= lockExpiry_;
}

// Lock id 0 asks for a new lock; any other value must match the lock already on the chunk. A
// missing chunk is created, a held one renewed, and a free or expired one locked anew under a new
// id.
NsResult<ChunkWriteInfo> ChunkModel::writeChunk(uint32_t inode, uint32_t chunkIndex, uint32_t lockId) {
  std::lock_guard lock(mutex_);
  NsResult<FileAttributes> attributes = fileAttributes(inode);
  if (!attributes.ok()) return attributes.status;
  Chunks& chunks = files_[inode];
  auto found = chunks.find(chunkIndex);
  if (found == chunks.end()) {
    if (lockId != 0) return LyrStatus::kWrongLockId;
    ChunkRecord fresh;
    // The record enters the map only after createChunk succeeds, so a failure leaves no half-made
    // chunk.
    if (LyrStatus status = createChunk(inode, fresh); status != LyrStatus::kOk) return status;
    found = chunks.emplace(chunkIndex, fresh).first;
    found->second.lockId = nextLockId_++;
  } else if (found->second.lockId != 0 && !(lockId == 0 && lockExpired(found->second))) {
    if (lockId == 0) return LyrStatus::kChunkLocked;
    if (lockId != found->second.lockId) return LyrStatus::kWrongLockId;
    if (LyrStatus status = renewParts(found->second, false); status != LyrStatus::kOk) return status;
  } else {
    if (lockId != 0) return LyrStatus::kWrongLockId;
    if (LyrStatus status = renewParts(found->second, true); status != LyrStatus::kOk) return status;
    found->second.lockId = nextLockId_++;
  }
  // Each successful call, renewals included, restarts the expiry time.
  found->second.lockedAt = std::chrono::steady_clock::now();
  ChunkWriteInfo info;
  info.fileLength = attributes.value.length;
  info.lockId = found->second.lockId;
  info.chunkId = found->second.chunkId;
  info.chunkVersion = found->second.version;
  info.locations = locations(0xFFFFFFFF, found->second);  // writers get every listed part, unedited
  return info;
}

LyrStatus ChunkModel::writeChunkEnd(uint64_t chunkId, uint32_t lockId, uint32_t inode,
                                    uint64_t fileLength, bool keepMtime) {
  std::lock_guard lock(mutex_);
  auto file = files_.find(inode);
  if (file == files_.end()) return LyrStatus::kNoSuchChunk;
  // The request gives a chunk id while the map is keyed by index, hence the linear search.
  auto found = std::find_if(file->second.begin(), file->second.end(),
                            [&](const auto& entry) { return entry.second.chunkId == chunkId; });
  if (found == file->second.end()) return LyrStatus::kNoSuchChunk;
  ChunkRecord& chunk = found->second;
  // A client sends a request again when the connection broke before the reply came: an unlock
  // that went through is answered as it was the first time.
  if (chunk.lockId == 0 && lockId != 0 && lockId == chunk.endedLockId) return LyrStatus::kOk;
  if (chunk.lockId == 0 || chunk.lockId != lockId) return LyrStatus::kWrongLockId;
  // A truncation's lock stays until truncateEnd, which sets the length itself.
  if (chunk.truncationLock) return LyrStatus::kOk;
  // Released before the namespace calls, so the chunk is unlocked even if one of them fails.
  chunk.lockId = 0;
  chunk.endedLockId = lockId;
  // Length 0 is a plain unlock that leaves the file's length and times alone.
  if (fileLength == 0) return LyrStatus::kOk;
  // Read before noteWrite, both for the owner and for the mtime that keepMtime puts back
  // afterwards.
  NsResult<FileAttributes> before = names_.getattr(inode);
  if (!before.ok()) return before.status;
  // The request names no user: the write counts as the owner's.
  Identity owner = names_.identityFor(before.value.uid, before.value.gid);
  NsResult<FileAttributes> after = names_.noteWrite(owner, inode, fileLength);
  if (!after.ok()) return after.status;
  if (keepMtime) {
    names_.setattr(rootIdentity(), inode, kSetMtime, 0, 0, 0, 0, before.value.mtime);
  }
  return LyrStatus::kOk;
}

NsResult<ChunkModel::TruncateOutcome> ChunkModel::truncate(const Identity& who, uint32_t inode,
                                                           uint64_t length) {
  std::lock_guard lock(mutex_);
  NsResult<FileAttributes> attributes = fileAttributes(inode);
  if (!attributes.ok()) return attributes.status;
  Chunks& chunks = files_[inode];
  // One live lock on any chunk refuses the whole truncation before the length changes; expired
  // locks met on the way are cleared.
  for (auto& [index, chunk] : chunks) {
    if (chunk.lockId == 0) continue;
    if (!lockExpired(chunk)) return LyrStatus::kChunkLocked;
    chunk.lockId = 0;
  }
  uint64_t current = attributes.value.length;
  uint64_t size = chunkSize();
  uint32_t lastIndex = static_cast<uint32_t>(length / size);
  uint64_t inChunk = length % size;
  auto last = chunks.find(lastIndex);
  // True only when a shrink ends inside a stripe of an existing erasure-coded chunk. With two data
  // parts, 3 blocks into the chunk cuts a stripe and 4 blocks does not. Such a cut changes bytes
  // that the parity covers.
  bool cutsStripe = length < current && inChunk != 0 && last != chunks.end() &&
                    last->second.layout.kind == ChunkLayout::Kind::kErasure &&
                    inChunk % (uint64_t{last->second.layout.stripeWidth()} * kChunkBlockSize) != 0;

  // Comes before any chunk is touched, so a refusal by the namespace leaves the data whole.
  NsResult<FileAttributes> truncated = names_.truncate(who, inode, length);
  if (!truncated.ok()) return truncated.status;
  TruncateOutcome outcome;
  outcome.attributes = truncated.value;
  outcome.currentLength = current;
  // On a chunk boundary the chunk at lastIndex has no bytes left and goes too. With chunks of 10
  // blocks, length 20 drops from index 2 and length 25 from index 3. The iterator last stays valid
  // whenever inChunk is not 0, as its chunk is then kept.
  dropChunksFrom(chunks, inChunk == 0 ? lastIndex : lastIndex + 1);
  if (cutsStripe) {
    // The client rewrites the rest of the cut stripe with zeros under this lock, so the
    // parity of that stripe stays right; the stripes after it go now.
    ChunkRecord& chunk = last->second;
    chunk.lockId = nextLockId_++;
    chunk.truncationLock = true;
    bumpVersion(chunk);
    // Keeps the cut stripe whole for now: 3 blocks with two data parts are trimmed to 4. The
    // minimum matters where the chunk is no multiple of the stripe: 10 blocks with k = 3 would
    // otherwise round up to 12.
    trimChunk(chunk, std::min(size, roundUp(inChunk, uint64_t{chunk.layout.stripeWidth()} * kChunkBlockSize)));
    outcome.lockId = chunk.lockId;
    return outcome;
  }
  // Reached for plain copies and for cuts on a stripe boundary, and also when the file grows
  // within an existing chunk. No lock is left behind.
  if (inChunk != 0 && last != chunks.end()) {
    bumpVersion(last->second);
    trimChunk(last->second, inChunk);
  }
  return outcome;
}

// Second half of a truncation that cut a stripe. The lock id alone finds the chunk, and an
// ordinary write lock is not accepted.
NsResult<FileAttributes> ChunkModel::truncateEnd(const Identity& who, uint32_t inode,
                                                 uint64_t length, uint32_t lockId) {
  std::lock_guard lock(mutex_);
  auto file = files_.find(inode);
  if (file == files_.end()) return LyrStatus::kWrongLockId;
  auto found = std::find_if(file->second.begin(), file->second.end(), [&](const auto& entry) {
    return entry.second.truncationLock && entry.second.lockId == lockId;
  });
  if (lockId == 0 || found == file->second.end()) return LyrStatus::kWrongLockId;
  NsResult<FileAttributes> truncated = names_.truncate(who, inode, length);
  // The lock is still held on this path, so the client can send the request again.
  if (!truncated.ok()) return truncated.status;
  ChunkRecord& chunk = found->second;
  uint64_t chunkStart = uint64_t{found->first} * chunkSize();
  // Cuts the parts from the whole stripe down to the exact length. With chunks of 10 blocks, index
  // 2 starts at 20, so length 23 leaves 3 blocks. The condition keeps the unsigned subtraction
  // from wrapping.
  if (length > chunkStart) trimChunk(chunk, std::min(chunkSize(), length - chunkStart));
  chunk.lockId = 0;
  chunk.truncationLock = false;
  return truncated;
}

// Returns a copy made under the lock, so a test can keep it while the model changes.
std::optional<ChunkRecord> ChunkModel::chunk(uint32_t inode, uint32_t chunkIndex) const {
  std::lock_guard lock(mutex_);
  auto file = files_.find(inode);
  if (file == files_.end()) return std::nullopt;
  auto found = file->second.find(chunkIndex);
  if (found == file->second.end()) return std::nullopt;
  return found->second;
}

std::map<uint32_t, ChunkRecord> ChunkModel::chunksOf(uint32_t inode) const {
  std::lock_guard lock(mutex_);
  auto file = files_.find(inode);
  return file == files_.end() ? std::map<uint32_t, ChunkRecord>{} : file->second;
}

// Tells which layout a new chunk of the file would get; existing chunks may differ.
ChunkLayout ChunkModel::layoutOf(uint32_t inode) const {
  std::lock_guard lock(mutex_);
  return layoutFor(inode);
}

}  // namespace lyr::test
