#include "tests/cluster/chunk_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/crc32_engine.h"

namespace lyr::test {

namespace {

std::shared_ptr<StoredBlock> newBlock() {
  auto block = std::make_shared<StoredBlock>();
  block->data.fill(0);
  return block;
}

void seal(StoredBlock& block) {
  block.crc = Crc32Engine::crc(block.data.data(), kChunkBlockSize, Crc32Engine::kCrc32cCode);
}

std::string describe(const ChunkPartKey& key) {
  return "part " + key.part.toString() + " of chunk " + std::to_string(key.chunkId) +
         " on chunk server " + std::to_string(key.server);
}

}  // namespace

// Under AddressSanitizer blocks come from the ordinary heap, so that misuse stays visible.
#if defined(__SANITIZE_ADDRESS__)
void* StoredBlock::operator new(size_t size) { return ::operator new(size); }
void StoredBlock::operator delete(void* block, size_t) noexcept { ::operator delete(block); }
void reserveBlockMemory(uint64_t) {}
#else
namespace {

// The memory of StoredBlocks: slabs whose pages are all made ready at once (mapReadySlab),
// carved into block-sized slots that are reused once freed. A thread of its own keeps a few slabs' worth of
// slots ready, so a receiving connection seldom faults pages in itself. Shared by every chunk
// server of the process; never destroyed, as blocks may outlive statics.
class BlockSlabs {
 public:
  static constexpr size_t kSlotSize = (sizeof(StoredBlock) + 63) / 64 * 64;
  static constexpr size_t kSlabSize = size_t{2} << 20;
  static constexpr size_t kSlotsPerSlab = kSlabSize / kSlotSize;
  static constexpr size_t kSlotsReady = 4 * kSlotsPerSlab;

  BlockSlabs() { std::thread([this] { refillLoop(); }).detach(); }

  void* take() {
    std::unique_lock lock(mutex_);
    if (free_.size() < kSlotsReady && !refilling_) {
      refilling_ = true;
      refill_.notify_one();
    }
    if (!fillTo(lock, 1)) throw std::bad_alloc();
    void* slot = free_.back();
    free_.pop_back();
    return slot;
  }

  void give(void* slot) {
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
  }

  // Maps slabs on several threads: making a page ready costs several microseconds (below), and a
  // reservation of gigabytes must not hold up the start for a minute.
  void reserve(uint64_t bytes) {
    const size_t slots = (bytes + kChunkBlockSize - 1) / kChunkBlockSize;
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::atomic<bool> failed{false};
    std::vector<std::thread> fillers;
    for (size_t i = 0; i < threads; ++i) {
      fillers.emplace_back([&] {
        std::unique_lock lock(mutex_);
        if (!fillTo(lock, slots)) failed = true;
      });
    }
    for (std::thread& filler : fillers) filler.join();
    if (failed) throw std::bad_alloc();
  }

 private:
  // Caller holds `lock` on mutex_. Adds slabs, made ready with the mutex released, until at
  // least `slots` slots are free; false when the system has no more memory. Threads that fill
  // at once may add a slab each beyond the need.
  bool fillTo(std::unique_lock<std::mutex>& lock, size_t slots) {
    while (free_.size() < slots) {
      lock.unlock();
      void* slab = mapReadySlab();
      lock.lock();
      if (slab == nullptr) return false;
      addSlots(slab);
    }
    return true;
  }

  // A new slab whose pages have all been faulted in and then written once by the kernel through
  // this process's mapping (a read from /dev/zero, as recv writes a block) and once from user
  // space (as the CRC reads it); nullptr when the system has no more memory. Faulting in alone
  // (MAP_POPULATE) is not enough under a hypervisor that shadows the guest's page tables, kernel
  // and user mode apart: there the first access of each kind to each page still costs a fault in
  // the host, and a fresh cluster's first gigabyte spent seconds of CPU on them in recv and in
  // the CRC, far more than a later gigabyte stored in reused slots.
  static void* mapReadySlab() {
    void* slab = ::mmap(nullptr, kSlabSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (slab == MAP_FAILED) return nullptr;
    auto* bytes = static_cast<uint8_t*>(slab);
    static const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    for (size_t done = 0; zero >= 0 && done < kSlabSize;) {
      const ssize_t got = ::read(zero, bytes + done, kSlabSize - done);
      if (got <= 0) break;  // the pages are still faulted in; only the first recv costs more
      done += static_cast<size_t>(got);
    }
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (size_t at = 0; at < kSlabSize; at += page) static_cast<volatile uint8_t*>(slab)[at] = 0;
    return slab;
  }

  // Caller holds mutex_. The lowest address goes last, so a slab fills from its start.
  void addSlots(void* slab) {
    auto* bytes = static_cast<uint8_t*>(slab);
    for (size_t i = kSlotsPerSlab; i > 0; --i) free_.push_back(bytes + (i - 1) * kSlotSize);
  }

  void refillLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      refill_.wait(lock, [&] { return refilling_; });
      fillTo(lock, kSlotsReady);  // without memory left, take() maps its own slab or fails
      refilling_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable refill_;
  std::vector<void*> free_;
  bool refilling_ = false;
};

BlockSlabs& blockSlabs() {
  static BlockSlabs* slabs = new BlockSlabs;
  return *slabs;
}

}  // namespace

void* StoredBlock::operator new(size_t size) {
  if (size != sizeof(StoredBlock)) return ::operator new(size);
  return blockSlabs().take();
}

void StoredBlock::operator delete(void* block, size_t size) noexcept {
  if (size != sizeof(StoredBlock)) {
    ::operator delete(block);
  } else if (block != nullptr) {
    blockSlabs().give(block);
  }
}

void reserveBlockMemory(uint64_t bytes) { blockSlabs().reserve(bytes); }
#endif

std::shared_ptr<const StoredBlock> ChunkStore::zeroBlock() {
  static const std::shared_ptr<const StoredBlock> zero = [] {
    auto block = newBlock();
    seal(*block);
    return std::shared_ptr<const StoredBlock>(std::move(block));
  }();
  return zero;
}

ChunkStore::Part& ChunkStore::partFor(const ChunkPartKey& key) { return parts_[key]; }

const ChunkStore::Part* ChunkStore::findPart(const ChunkPartKey& key) const {
  auto it = parts_.find(key);
  return it == parts_.end() ? nullptr : &it->second;
}

void ChunkStore::setVersion(const ChunkPartKey& key, uint32_t version) {
  std::lock_guard lock(mutex_);
  partFor(key).version = version;
}

std::optional<uint32_t> ChunkStore::version(const ChunkPartKey& key) const {
  std::lock_guard lock(mutex_);
  const Part* part = findPart(key);
  if (part == nullptr) return std::nullopt;
  return part->version;
}

void ChunkStore::setByteLimit(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  blockLimit_ = bytes == 0 ? 0 : std::max<uint64_t>(bytes / kChunkBlockSize, 1);
}

std::optional<ChunkStore::WriteResult> ChunkStore::install(
    const ChunkPartKey& key, uint32_t blockNumber, std::shared_ptr<const StoredBlock>& block,
    uint64_t end, std::optional<uint32_t> version, std::optional<const StoredBlock*> expected) {
  Part* part = nullptr;
  if (version) {
    auto found = parts_.find(key);
    if (found == parts_.end()) return WriteResult::kNoPart;
    if (found->second.version != *version) return WriteResult::kStaleVersion;
    part = &found->second;
  } else {
    part = &partFor(key);
  }
  auto it = part->blocks.find(blockNumber);
  const StoredBlock* current = it == part->blocks.end() ? nullptr : it->second.get();
  if (expected && *expected != current) return std::nullopt;
  if (blockLimit_ != 0 && blockCount_ >= blockLimit_ && current == nullptr) {
    return WriteResult::kNoSpace;
  }
  if (it == part->blocks.end()) {
    it = part->blocks.emplace(blockNumber, nullptr).first;
    ++blockCount_;
  }
  std::swap(it->second, block);
  part->length = static_cast<uint32_t>(
      std::max<uint64_t>(part->length, std::min<uint64_t>(end, UINT32_MAX)));
  return WriteResult::kStored;
}

ChunkStore::WriteResult ChunkStore::writeBlock(const ChunkPartKey& key, uint32_t blockNumber,
                                               uint32_t offset, std::span<const uint8_t> bytes,
                                               std::optional<uint32_t> version) {
  if (offset > kChunkBlockSize || bytes.size() > kChunkBlockSize - offset) {
    throw std::invalid_argument("write of " + std::to_string(bytes.size()) + " bytes at offset " +
                                std::to_string(offset) + " passes the end of a block");
  }
  const uint64_t end = uint64_t{blockNumber} * kChunkBlockSize + offset + bytes.size();
  // Build the new block outside the lock; only a partial write needs the old contents (or
  // zeros), a whole one is copied over uninitialised bytes. A partial write whose old block was
  // replaced meanwhile builds again on the new one.
  const bool whole = offset == 0 && bytes.size() == kChunkBlockSize;
  for (;;) {
    std::shared_ptr<const StoredBlock> old;
    std::shared_ptr<StoredBlock> fresh;
    if (whole) {
      fresh.reset(new StoredBlock);
    } else {
      fresh = newBlock();
      old = block(key, blockNumber);
      if (old) fresh->data = old->data;
    }
    std::memcpy(fresh->data.data() + offset, bytes.data(), bytes.size());
    seal(*fresh);
    std::shared_ptr<const StoredBlock> swapped = std::move(fresh);  // freed after the lock
    std::lock_guard lock(mutex_);
    std::optional<const StoredBlock*> expected;
    if (!whole) expected = old.get();
    if (auto result = install(key, blockNumber, swapped, end, version, expected)) return *result;
  }
}

ChunkStore::WriteResult ChunkStore::putBlock(const ChunkPartKey& key, uint32_t blockNumber,
                                             std::shared_ptr<const StoredBlock> block,
                                             uint32_t length, std::optional<uint32_t> version) {
  const uint64_t end = uint64_t{blockNumber} * kChunkBlockSize + std::min(length, kChunkBlockSize);
  std::lock_guard lock(mutex_);  // `block` ends holding the replaced one, freed after the lock
  return *install(key, blockNumber, block, end, version, std::nullopt);
}

std::shared_ptr<const StoredBlock> ChunkStore::block(const ChunkPartKey& key,
                                                     uint32_t blockNumber) const {
  std::lock_guard lock(mutex_);
  const Part* part = findPart(key);
  if (part == nullptr) return nullptr;
  auto it = part->blocks.find(blockNumber);
  return it == part->blocks.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const StoredBlock>> ChunkStore::blocks(const ChunkPartKey& key,
                                                                   uint32_t first,
                                                                   uint32_t count) const {
  std::vector<std::shared_ptr<const StoredBlock>> result(count);
  {
    std::lock_guard lock(mutex_);
    if (const Part* part = findPart(key)) {
      auto it = part->blocks.lower_bound(first);
      for (; it != part->blocks.end() && it->first - first < count; ++it) {
        result[it->first - first] = it->second;
      }
    }
  }
  for (auto& block : result) {
    if (!block) block = zeroBlock();
  }
  return result;
}

uint32_t ChunkStore::length(const ChunkPartKey& key) const {
  std::lock_guard lock(mutex_);
  const Part* part = findPart(key);
  return part == nullptr ? 0 : part->length;
}

void ChunkStore::truncate(const ChunkPartKey& key, uint32_t length) {
  uint32_t lastBlock = length / kChunkBlockSize;
  uint32_t tail = length % kChunkBlockSize;
  std::shared_ptr<StoredBlock> cut;
  if (tail != 0) {
    if (std::shared_ptr<const StoredBlock> old = block(key, lastBlock)) {
      cut = newBlock();
      std::memcpy(cut->data.data(), old->data.data(), tail);
      seal(*cut);
    }
  }
  std::lock_guard lock(mutex_);
  auto found = parts_.find(key);
  if (found == parts_.end()) throw std::invalid_argument("no " + describe(key));
  Part& part = found->second;
  auto from = part.blocks.lower_bound(tail == 0 ? lastBlock : lastBlock + 1);
  blockCount_ -= std::distance(from, part.blocks.end());
  part.blocks.erase(from, part.blocks.end());
  if (cut) part.blocks[lastBlock] = std::move(cut);
  part.length = std::min(part.length, length);
}

void ChunkStore::erase(const ChunkPartKey& key) {
  std::lock_guard lock(mutex_);
  auto found = parts_.find(key);
  if (found == parts_.end()) return;
  blockCount_ -= found->second.blocks.size();
  parts_.erase(found);
}

void ChunkStore::eraseChunk(uint64_t chunkId) {
  for (const ChunkPartKey& key : partsOf(chunkId)) erase(key);
}

std::vector<ChunkPartKey> ChunkStore::partsOf(uint64_t chunkId) const {
  std::lock_guard lock(mutex_);
  std::vector<ChunkPartKey> result;
  for (const auto& [key, part] : parts_) {
    if (key.chunkId == chunkId) result.push_back(key);
  }
  return result;
}

void ChunkStore::setChunkVersion(uint64_t chunkId, uint32_t version) {
  std::lock_guard lock(mutex_);
  for (auto& [key, part] : parts_) {
    if (key.chunkId == chunkId) part.version = version;
  }
}

void ChunkStore::corruptBlock(const ChunkPartKey& key, uint32_t blockNumber, uint32_t byteOffset) {
  if (byteOffset >= kChunkBlockSize) throw std::invalid_argument("byte offset past the block");
  std::shared_ptr<const StoredBlock> old = block(key, blockNumber);
  if (!old) {
    throw std::invalid_argument("block " + std::to_string(blockNumber) + " of " + describe(key) +
                                " is not stored");
  }
  auto bad = std::make_shared<StoredBlock>(*old);
  bad->data[byteOffset] ^= 0xFF;  // the CRC stays that of the good bytes
  std::lock_guard lock(mutex_);
  auto found = parts_.find(key);
  if (found == parts_.end()) return;
  auto stored = found->second.blocks.find(blockNumber);
  if (stored != found->second.blocks.end()) stored->second = std::move(bad);
}

uint64_t ChunkStore::blockCount() const {
  std::lock_guard lock(mutex_);
  return blockCount_;
}

ChunkStore::Usage ChunkStore::usage() const {
  std::lock_guard lock(mutex_);
  return {blockLimit_ * kChunkBlockSize, blockCount_ * kChunkBlockSize};
}

uint64_t ChunkStore::chunkBytes(uint64_t chunkId) const {
  std::lock_guard lock(mutex_);
  uint64_t blocks = 0;
  for (const auto& [key, part] : parts_) {
    if (key.chunkId == chunkId) blocks += part.blocks.size();
  }
  return blocks * kChunkBlockSize;
}

}  // namespace lyr::test
