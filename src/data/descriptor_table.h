// DescriptorTable: the data service's table of open descriptors and of the inodes they hold open
// at the master: `descriptors_` (numbers from `nextDescriptor_`, never reused), `inodes_` (one
// InodeData per inode, at most maxInodeRecords), and `descriptorsMutex_`, which guards both
// tables and every field of every InodeData and DescriptorData that changes (the lock tables'
// waiters wait with it; see inode_data.h and descriptor_data.h).
// Thread-safe: lookupDescriptor and readersOf take the mutex; the rest requires it. Records keep
// their addresses from their insertion to their erasure.
// Lock order (declared on descriptorsMutex_, checked by the lock analysis): an inode's key in
// the service's MutexPool before descriptorsMutex_; descriptorsMutex_ before the write cache's
// lock, a reader's mutex and a thread's trigger.
// descriptorsMutex_ is held for short steps, never across a master request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/lyr_version.h"
#include "core/mutex_pool.h"
#include "core/thread_annotations.h"
#include "data/descriptor_data.h"
#include "data/inode_data.h"
#include "read/file_reader_lyr.h"
#include "write/write_cache_implementation.h"

namespace lyr {

class DescriptorTable {
 public:
  DescriptorTable(LockSemantics lockSemantics, size_t maxInodeRecords)
      : lockSemantics_(lockSemantics), maxInodeRecords_(maxInodeRecords) {}
  DescriptorTable(const DescriptorTable&) = delete;
  DescriptorTable& operator=(const DescriptorTable&) = delete;

  Mutex& mutex() LYR_RETURN_CAPABILITY(descriptorsMutex_) { return descriptorsMutex_; }

  // The descriptor's record; Exception "Bad file descriptor" when it is not open. The record
  // stays valid until the descriptor's release.
  DescriptorData& lookupDescriptor(uint64_t descriptor) LYR_EXCLUDES(descriptorsMutex_);
  // The record of a descriptor open on the inode; Exception otherwise. Requires the mutex.
  static DescriptorData& descriptorAt(InodeData& inodeData, uint64_t descriptor);
  // The readers of the descriptors open on the inode, in descriptor order; none without a record.
  std::vector<std::shared_ptr<FileReader>> readersOf(uint32_t inode)
      LYR_EXCLUDES(descriptorsMutex_);

  std::map<uint64_t, DescriptorData>& descriptors() LYR_REQUIRES(descriptorsMutex_) {
    return descriptors_;
  }
  std::map<uint32_t, InodeData>& inodes() LYR_REQUIRES(descriptorsMutex_) { return inodes_; }
  // The inode's record; std::out_of_range when it has none.
  InodeData& inodeData(uint32_t inode) LYR_REQUIRES(descriptorsMutex_) { return inodes_.at(inode); }
  // The inode's record, or null.
  InodeData* findInode(uint32_t inode) LYR_REQUIRES(descriptorsMutex_);

  // A new record of an inode that has none, made under the master's version; LyrError 69 when
  // the table is full.
  InodeData& addInode(uint32_t inode, LyrVersion masterVersion) LYR_REQUIRES(descriptorsMutex_);
  // A new descriptor, the next number, entered in its inode's record (which must exist).
  std::pair<uint64_t, DescriptorData&> addDescriptor(uint32_t inode, const std::string& path,
                                                     uint8_t mode, SharingWords sharing,
                                                     std::shared_ptr<FileReader> reader,
                                                     std::string storageNodeGroup)
      LYR_REQUIRES(descriptorsMutex_);
  // Forgets the descriptor, in its inode's record too, which keeps its combined sharing words.
  void eraseDescriptor(uint32_t inode, uint64_t descriptor) LYR_REQUIRES(descriptorsMutex_);

 private:
  const LockSemantics lockSemantics_;
  const size_t maxInodeRecords_;

  std::map<uint64_t, DescriptorData> descriptors_ LYR_GUARDED_BY(descriptorsMutex_);
  uint64_t nextDescriptor_ LYR_GUARDED_BY(descriptorsMutex_) = 1;
  Mutex descriptorsMutex_ LYR_ACQUIRED_AFTER(MutexPool::keys)
      LYR_ACQUIRED_BEFORE(std::declval<WriteCache::Implementation&>().mutex(),
                          std::declval<FileReaderLyr&>().mutex());
  std::map<uint32_t, InodeData> inodes_ LYR_GUARDED_BY(descriptorsMutex_);
};

}  // namespace lyr
