/*
 * Keeps the handles behind FUSE's file numbers. A handle is a small tagged value made by one of
 * three factories, and each accessor asserts the tag before reading its field. Lookups copy the
 * handle out under the mutex, so an erase cannot take it from a caller.
 */
#include "fuse/handle_table.h"

#include <limits>
#include <stdexcept>

#include "core/logging.h"

namespace lyr {

Handle Handle::descriptor(uint64_t descriptor) {
  Handle handle;
  handle.type_ = Type::kDescriptor;
  handle.descriptor_ = descriptor;
  return handle;
}

Handle Handle::inode(uint32_t inode) {
  Handle handle;
  handle.type_ = Type::kInode;
  handle.inode_ = inode;
  return handle;
}

Handle Handle::special(std::unique_ptr<SpecialFile::Descriptor> special) {
  Handle handle;
  handle.type_ = Type::kSpecial;
  // Sole ownership becomes shared, because find returns copies that must all reach the same
  // descriptor.
  handle.special_ = std::move(special);
  return handle;
}

uint64_t Handle::descriptor() const {
  LYR_ASSERT(type_ == Type::kDescriptor);
  return descriptor_;
}

uint32_t Handle::inode() const {
  LYR_ASSERT(type_ == Type::kInode);
  return inode_;
}

SpecialFile::Descriptor& Handle::special() const {
  LYR_ASSERT(type_ == Type::kSpecial);
  return *special_;
}

HandleTable::HandleTable() : handles_(kInitialBuckets) {
  // No insert can exceed an infinite load factor; past 10,000 handles the chains just grow longer.
  handles_.max_load_factor(std::numeric_limits<float>::infinity());
}

HandleTable& HandleTable::instance() {
  static HandleTable table;
  return table;
}

uint64_t HandleTable::insert(Handle handle) {
  MutexLock lock(mutex_);
  const uint64_t fh = next_++;
  handles_.emplace(fh, std::move(handle));
  return fh;
}

Handle HandleTable::find(uint64_t fh) const {
  MutexLock lock(mutex_);
  auto found = handles_.find(fh);
  if (found == handles_.end()) throw std::out_of_range("_Map_base::at");
  return found->second;
}

void HandleTable::erase(uint64_t fh) {
  MutexLock lock(mutex_);
  handles_.erase(fh);
}

size_t HandleTable::size() const {
  MutexLock lock(mutex_);
  return handles_.size();
}

}  // namespace lyr
