#include "core/receive_area.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "core/logging.h"

namespace lyr {
namespace {

constexpr size_t kPageSize = 4096;
// Room for the headers before piece 0, which starts on a page.
constexpr size_t kHeadroom = kPageSize;
constexpr unsigned kMaxPieces = 2;
// Areas are cut from slabs of one huge page. The kernel copies each request into its receiving
// buffer a page at a time, pinning, dirtying and releasing every page: areas that take turns
// over a few huge pages keep that bookkeeping on a few hot entries instead of on dozens of
// scattered ones.
constexpr size_t kSlabSize = 2 << 20;
// Idle areas beyond this many are freed, a whole slab at a time, once every area of that slab
// is idle. Enough for a writer's whole window of blocks in flight.
constexpr size_t kMaxIdleAreas = 64;

size_t roundUpToPage(size_t size) {
  return (size + kPageSize - 1) / kPageSize * kPageSize;
}

thread_local ReceiveArea* tServing = nullptr;

}  // namespace

// One huge page and the areas cut from it.
struct ReceiveAreaFreeList::Slab {
  explicit Slab(ReceiveAreaFreeList& list) : list(list), memory(list.mapSlab()) {}
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;
  ~Slab();

  ReceiveAreaFreeList& list;
  uint8_t* const memory;
  std::vector<std::unique_ptr<ReceiveArea>> areas;
  size_t idle = 0;
};

class ReceiveArea final : public BlockStorageLender {
 public:
  using Slab = ReceiveAreaFreeList::Slab;

  ReceiveArea(Slab& slab, uint8_t* memory, size_t headerSize, size_t capacity)
      : slab_(slab), headerSize_(headerSize), capacity_(capacity), memory_(memory) {
    LYR_ASSERT(headerSize <= kHeadroom);
  }
  ReceiveArea(const ReceiveArea&) = delete;
  ReceiveArea& operator=(const ReceiveArea&) = delete;

  static size_t bytesFor(size_t capacity) { return roundUpToPage(kHeadroom + capacity); }

  Slab& slab() const { return slab_; }
  ReceiveAreaFreeList& list() const { return slab_.list; }
  size_t headerSize() const { return headerSize_; }
  size_t capacity() const { return capacity_; }
  bool fits(size_t headerSize, size_t capacity) const {
    return headerSize == headerSize_ && capacity == capacity_;
  }
  uint8_t* receiveStart() { return memory_ + kHeadroom - headerSize_; }

  // The worker's own hold, taken when it gets the area.
  void hold() { holders_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one hold; the last one sends the area back to the free list.
  void letGo() {
    // The release half orders every use of a borrowed piece before the area's reuse.
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) list().put(this);
  }
  void giveBack(uint8_t* /*piece*/) noexcept override {
    if (borrowed_.fetch_sub(1, std::memory_order_relaxed) == 1) countLent(-1);
    letGo();
  }

  // Worker thread only, while it holds the area.
  BlockBuffer lend(const uint8_t* source) {
    // Only pieces that the receive span covers whole can hold a request's bytes.
    const size_t covered = capacity_ > headerSize_ ? capacity_ - headerSize_ : 0;
    const size_t pieces = std::min<size_t>(covered / kLyrBlockSize, kMaxPieces);
    for (unsigned i = 0; i < pieces; ++i) {
      uint8_t* piece = memory_ + kHeadroom + i * kLyrBlockSize;
      if (source == piece && (lent_ & (1U << i)) == 0) {
        lent_ |= 1U << i;
        hold();
        if (borrowed_.fetch_add(1, std::memory_order_relaxed) == 0) countLent(1);
        return BlockBuffer::borrowed(piece, *this);
      }
    }
    return BlockBuffer::unallocated();
  }
  bool lent() const { return lent_ != 0; }
  void clearLent() { lent_ = 0; }
  // Whether every piece lent from the area has come back: the worker holds it alone (worker
  // thread; the acquire half pairs with letGo's release).
  bool everyPieceBack() const { return holders_.load(std::memory_order_acquire) == 1; }

 private:
  void countLent(int64_t sign) {
    list().lentBytes_.fetch_add(sign * static_cast<int64_t>(bytesFor(capacity_)),
                                std::memory_order_relaxed);
  }

  Slab& slab_;
  const size_t headerSize_;
  const size_t capacity_;
  uint8_t* const memory_;
  std::atomic<int> holders_{0};
  std::atomic<int> borrowed_{0};  // pieces out now
  unsigned lent_ = 0;  // bit i: piece i was lent from this request; touched only by the worker
};

ReceiveAreaFreeList::Slab::~Slab() {
  ::munmap(memory, kSlabSize);
}

ReceiveAreaFreeList::ReceiveAreaFreeList() = default;

ReceiveAreaFreeList::~ReceiveAreaFreeList() {
  MutexLock lock(mutex_);
  LYR_ASSERT(inUse_ == 0);
}

uint8_t* ReceiveAreaFreeList::mapSlab() {
  void* mapped =
      ::mmap(nullptr, 2 * kSlabSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kSlabSize - 1) / kSlabSize * kSlabSize;
  if (aligned > start) ::munmap(mapped, aligned - start);
  ::munmap(reinterpret_cast<void*>(aligned + kSlabSize), start + kSlabSize - aligned);
  auto* slab = reinterpret_cast<uint8_t*>(aligned);
  ::madvise(slab, kSlabSize, MADV_HUGEPAGE);  // a hint: small pages work as well
  return slab;
}

ReceiveArea* ReceiveAreaFreeList::get(size_t headerSize, size_t capacity) {
  ReceiveArea* area = nullptr;
  {
    MutexLock lock(mutex_);
    // Last in, first out: the area most recently back is the likeliest to be in a cache.
    const auto fitting = std::find_if(idle_.rbegin(), idle_.rend(), [&](ReceiveArea* idle) {
      return idle->fits(headerSize, capacity);
    });
    if (fitting != idle_.rend()) {
      area = *fitting;
      idle_.erase(std::next(fitting).base());
      --area->slab().idle;
    } else {
      area = cutSlab(headerSize, capacity);
    }
    ++inUse_;
  }
  area->clearLent();
  area->hold();
  return area;
}

void ReceiveAreaFreeList::put(ReceiveArea* area) {
  std::list<Slab> unused;  // unmapped after the lock is let go
  MutexLock lock(mutex_);
  --inUse_;
  idle_.push_back(area);
  Slab& slab = area->slab();
  if (++slab.idle == slab.areas.size() && idle_.size() > kMaxIdleAreas) {
    std::erase_if(idle_, [&](ReceiveArea* idle) { return &idle->slab() == &slab; });
    unused.splice(
        unused.end(), slabs_,
        std::find_if(slabs_.begin(), slabs_.end(), [&](const Slab& s) { return &s == &slab; }));
  }
}

ReceiveArea* ReceiveAreaFreeList::cutSlab(size_t headerSize, size_t capacity) {
  Slab& slab = slabs_.emplace_back(*this);
  const size_t bytes = ReceiveArea::bytesFor(capacity);
  const size_t count = std::max<size_t>(kSlabSize / bytes, 1);
  LYR_ASSERT(bytes <= kSlabSize);
  for (size_t i = 0; i < count; ++i) {
    slab.areas.push_back(
        std::make_unique<ReceiveArea>(slab, slab.memory + i * bytes, headerSize, capacity));
  }
  for (size_t i = count - 1; i > 0; --i) idle_.push_back(slab.areas[i].get());
  slab.idle = count - 1;
  return slab.areas.front().get();
}

size_t ReceiveAreaFreeList::inUse() {
  MutexLock lock(mutex_);
  return inUse_;
}

size_t ReceiveAreaFreeList::idle() {
  MutexLock lock(mutex_);
  return idle_.size();
}

uint64_t ReceiveAreaFreeList::lentBytes() const {
  return static_cast<uint64_t>(std::max<int64_t>(lentBytes_.load(std::memory_order_relaxed), 0));
}

ReceiveAreaFreeList& processReceiveAreas() {
  static ReceiveAreaFreeList* const list = new ReceiveAreaFreeList;
  return *list;
}

ReceiveBuffer::ReceiveBuffer(size_t headerSize, size_t capacity, ReceiveAreaFreeList& areas)
    : area_(areas.get(headerSize, capacity)) {}

ReceiveBuffer::~ReceiveBuffer() {
  if (tServing == area_) tServing = nullptr;
  area_->letGo();
}

uint8_t* ReceiveBuffer::data() {
  return area_->receiveStart();
}

size_t ReceiveBuffer::capacity() const {
  return area_->capacity();
}

void ReceiveBuffer::startServing() {
  tServing = area_;
}

void ReceiveBuffer::finishServing() {
  tServing = nullptr;
  if (!area_->lent()) return;
  if (area_->everyPieceBack()) {
    // Lent and given back while the request was served (a write that failed): still the
    // worker's alone.
    area_->clearLent();
    return;
  }
  // The next area first: should none come, this buffer keeps its hold on the lent one, which
  // its destructor drops once.
  ReceiveArea* next = area_->list().get(area_->headerSize(), area_->capacity());
  std::exchange(area_, next)->letGo();
}

BlockBuffer takeReceivedBlock(const uint8_t* source) {
  return tServing != nullptr ? tServing->lend(source) : BlockBuffer::unallocated();
}

}  // namespace lyr
