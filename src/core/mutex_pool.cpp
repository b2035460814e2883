/*
 * Grants each key by ticket: lock draws nextTicket and waits until servedTicket reaches it, and
 * unlock advances servedTicket or retires the record. A record in the map therefore means that its
 * key is held or being handed over, and a missing one means that the key is free. mutex_ guards
 * this state and is released while a thread waits.
 */
#include "core/mutex_pool.h"

namespace lyr {
namespace {

// Publish the live-object counters (at 0) before any descriptor exists.
[[maybe_unused]] const bool kCountersBound = [] {
  StatsCountable<MutexPool::MutexDescriptor>::classCounter();
  StatsCountable<Pool<std::unique_ptr<MutexPool::MutexDescriptor>>::ItemEntry>::classCounter();
  return true;
}();

}  // namespace

MutexPool::Keys MutexPool::keys;

MutexPool::MutexPool() : descriptorPool_(kIdleDescriptors, 0) {}

MutexPool::~MutexPool() = default;

MutexPool::MutexDescriptor& MutexPool::findDescriptor(uint64_t key) {
  auto it = descriptors_.find(key);
  if (it != descriptors_.end()) {
    return *it->second;
  }
  std::unique_ptr<MutexDescriptor> descriptor = descriptorPool_.get();
  if (descriptor) {
    // A recycled record still carries its old tickets; equal counters mark the key as free.
    // waitingCount needs no reset, because unlock recycles a record only when it is 0.
    descriptor->nextTicket = 0;
    descriptor->servedTicket = 0;
  } else {
    descriptor = std::make_unique<MutexDescriptor>();
  }
  return *descriptors_.emplace(key, std::move(descriptor)).first->second;
}

void MutexPool::lock(uint64_t key) {
  MutexLock lock(mutex_);
  MutexDescriptor& descriptor = findDescriptor(key);
  const uint32_t ticket = descriptor.nextTicket++;
  ++descriptor.waitingCount;
  // The first caller draws ticket 0, matches servedTicket 0 and goes straight through; a second
  // draws 1 and waits. The reference stays valid meanwhile, because unlock does not erase a record
  // with a non-zero waitingCount.
  while (ticket != descriptor.servedTicket) {
    descriptor.condition.wait(lock);
  }
  --descriptor.waitingCount;
}

void MutexPool::unlock(uint64_t key) {
  MutexLock lock(mutex_);
  MutexDescriptor& descriptor = findDescriptor(key);
  if (descriptor.waitingCount != 0) {
    ++descriptor.servedTicket;
    // All waiters of the key share one condition variable and just one holds the served ticket, so
    // waking a single thread could pick the wrong one and leave the key unused.
    descriptor.condition.notifyAll();
    return;
  }
  auto it = descriptors_.find(key);
  descriptorPool_.put(std::move(it->second));
  descriptors_.erase(it);
}

bool MutexPool::tryLock(uint64_t key) {
  // A busy table also gives false, so failure does not prove that the key is taken.
  if (!mutex_.tryLock()) {
    return false;
  }
  const bool taken = tryLockLocked(key);
  mutex_.unlock();
  return taken;
}

bool MutexPool::tryLockLocked(uint64_t key) {
  MutexDescriptor& descriptor = findDescriptor(key);
  // Unequal counters mean that the key is held or promised to a waiter, so tryLock cannot overtake
  // the queue.
  if (descriptor.nextTicket != descriptor.servedTicket) {
    return false;
  }
  ++descriptor.nextTicket;
  return true;
}

// The analysis cannot follow a lock that leaves in its holder.
std::unique_lock<Mutex> MutexPool::lockIfIdle() LYR_NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock() && !descriptors_.empty()) {
    lock.unlock();
  }
  return lock;
}

size_t MutexPool::activeKeyCount() const {
  MutexLock lock(mutex_);
  return descriptors_.size();
}

uint32_t MutexPool::waitingCount(uint64_t key) const {
  MutexLock lock(mutex_);
  // Uses find instead of findDescriptor so that a query does not create a record, which would make
  // the key look held.
  auto it = descriptors_.find(key);
  return it == descriptors_.end() ? 0 : it->second->waitingCount;
}

}  // namespace lyr
