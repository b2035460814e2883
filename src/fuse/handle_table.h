// HandleTable: the numbers FUSE keeps in fuse_file_info::fh. Each names an open file (a data
// service descriptor), an open directory (its inode) or an open control file (a descriptor the
// handle owns). Numbers start at 0, grow by one per insert and are never reused.
// Thread-safe: one mutex guards the map and the counter, held only inside these calls; a caller
// uses a found handle after the mutex is released, relying on FUSE never releasing a handle
// while other requests on it run. The bucket array is made once and never rehashed.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/special_file.h"
#include "core/thread_annotations.h"

namespace lyr {

class Handle {
 public:
  enum class Type { kDescriptor = 0, kInode = 1, kSpecial = 2 };

  static Handle descriptor(uint64_t descriptor);
  static Handle inode(uint32_t inode);
  static Handle special(std::unique_ptr<SpecialFile::Descriptor> special);

  Type type() const { return type_; }
  // The field of the handle's own type; another type is a fatal assertion.
  uint64_t descriptor() const;
  uint32_t inode() const;
  SpecialFile::Descriptor& special() const;

 private:
  Type type_ = Type::kDescriptor;
  uint64_t descriptor_ = 0;
  uint32_t inode_ = 0;
  std::shared_ptr<SpecialFile::Descriptor> special_;
};

class HandleTable {
 public:
  static constexpr size_t kInitialBuckets = 10'000;

  HandleTable();
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // The process-wide table.
  static HandleTable& instance();

  // Stores the handle under the next number and returns the number.
  uint64_t insert(Handle handle);
  // A copy of the handle of `fh`; std::out_of_range "_Map_base::at" when absent.
  Handle find(uint64_t fh) const;
  // Removes the handle (a control-file descriptor goes with its last copy); absent numbers are
  // ignored.
  void erase(uint64_t fh);
  size_t size() const;

 private:
  mutable Mutex mutex_;
  std::unordered_map<uint64_t, Handle> handles_ LYR_GUARDED_BY(mutex_);
  uint64_t next_ LYR_GUARDED_BY(mutex_) = 0;
};

}  // namespace lyr
