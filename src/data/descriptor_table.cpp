/*
 * Keeps two maps in step: descriptors_ owns the records by number, and each inode's record holds
 * pointers into it. An inode's record must exist before its first descriptor is added.
 * lookupDescriptor and readersOf lock the mutex themselves, while the methods that add or erase
 * expect the caller to hold it.
 */
#include "data/descriptor_table.h"

#include "core/exception.h"
#include "core/lyr_status.h"

namespace lyr {

// The reference outlives the lock: map nodes do not move, so it holds until eraseDescriptor is
// called for this number.
DescriptorData& DescriptorTable::lookupDescriptor(uint64_t descriptor) {
  MutexLock lock(descriptorsMutex_);
  auto it = descriptors_.find(descriptor);
  if (it == descriptors_.end()) {
    throw Exception("Bad file descriptor");
  }
  return it->second;
}

DescriptorData& DescriptorTable::descriptorAt(InodeData& inodeData, uint64_t descriptor) {
  auto it = inodeData.openDescriptors_.find(descriptor);
  if (it == inodeData.openDescriptors_.end()) {
    throw Exception("Descriptor " + std::to_string(descriptor) + " does not refer to the file.");
  }
  return *it->second;
}

// Returns shared pointers, so the caller can use the readers without the mutex even if a
// descriptor is erased meanwhile.
std::vector<std::shared_ptr<FileReader>> DescriptorTable::readersOf(uint32_t inode) {
  std::vector<std::shared_ptr<FileReader>> readers;
  MutexLock lock(descriptorsMutex_);
  auto it = inodes_.find(inode);
  if (it != inodes_.end()) {
    for (const auto& [descriptor, data] : it->second.openDescriptors_) {
      readers.push_back(data->fileReader_);
    }
  }
  return readers;
}

InodeData* DescriptorTable::findInode(uint32_t inode) {
  auto it = inodes_.find(inode);
  return it == inodes_.end() ? nullptr : &it->second;
}

InodeData& DescriptorTable::addInode(uint32_t inode, LyrVersion masterVersion) {
  // The limit is tested before the key, so a full table refuses even an inode that has a record.
  if (inodes_.size() >= maxInodeRecords_) {
    throw LyrError(LyrStatus::kTooManyOpenFiles);
  }
  return inodes_.try_emplace(inode, lockSemantics_, masterVersion).first->second;
}

std::pair<uint64_t, DescriptorData&> DescriptorTable::addDescriptor(
    uint32_t inode, const std::string& path, uint8_t mode, SharingWords sharing,
    std::shared_ptr<FileReader> reader, std::string storageNodeGroup) {
  const uint64_t descriptor = nextDescriptor_++;
  DescriptorData& data = descriptors_
                             .try_emplace(descriptor, inode, path, mode, sharing, std::move(reader),
                                          std::move(storageNodeGroup))
                             .first->second;
  inodes_.at(inode).openDescriptors_.emplace(descriptor, &data);
  return {descriptor, data};
}

void DescriptorTable::eraseDescriptor(uint32_t inode, uint64_t descriptor) {
  // The pointer goes before the record it points at, so openDescriptors_ is not left dangling.
  inodes_.at(inode).openDescriptors_.erase(descriptor);
  descriptors_.erase(descriptor);
}

}  // namespace lyr
