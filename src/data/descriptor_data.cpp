/*
 * Builds and tears down the record of one open descriptor. The constructor takes over the path and
 * the reader and insists that the reader serves the same inode; the destructor insists that the
 * write handle was given back first.
 */
#include "data/descriptor_data.h"

#include <exception>

#include "core/logging.h"
#include "core/split_path.h"

namespace lyr {

bool isAppleDoubleName(const std::string& path) {
  return splitPath(path).second.starts_with("._");
}

// flags_ is computed from the member path_ because the parameter has been moved from by then; this
// needs path_ declared before flags_.
DescriptorData::DescriptorData(uint32_t inode, std::string path, uint8_t mode, SharingWords sharing,
                               std::shared_ptr<FileReader> fileReader, std::string storageNodeGroup)
    : inode_(inode),
      path_(std::move(path)),
      mode_(mode),
      accessMask_(sharing.accessMask),
      shareMode_(sharing.shareMode),
      flags_(isAppleDoubleName(path_) ? kMetadataFile : 0),
      fileReader_(std::move(fileReader)),
      storageNodeGroup_(std::move(storageNodeGroup)) {
  LYR_ASSERT(fileReader_ != nullptr);
  LYR_ASSERT(fileReader_->inode() == inode);
}

DescriptorData::~DescriptorData() {
  LYR_ASSERT(inodeWriteStateHandle_ == nullptr);
  // An exception leaving a destructor would end the process, so a failure is only logged.
  try {
    fileReader_->stopPrefetch();
  } catch (...) {
    LYR_LOG_WARNING << "Failed to stop prefetching " << path_ << ": "
                    << exceptionMessage(std::current_exception());
  }
}

}  // namespace lyr
