/*
 * Serves a log as a read-only file whose descriptors translate file offsets into log positions.
 * Opening checks the caller, makes sure the log keeps its contents and fixes the descriptor's
 * start position, which read then adds to each offset.
 */
#include "control/oplog_file.h"

#include <algorithm>

#include "control/control_access.h"
#include "core/exception.h"

namespace lyr {

class OplogFile::OplogDescriptor : public SpecialFile::FileDescriptor<OplogFile> {
 public:
  OplogDescriptor(OplogFile& file, uint64_t start) : FileDescriptor(file), start_(start) {}

  uint64_t read(char* buffer, uint64_t offset, uint64_t size) override {
    if (offset >= kSizeLimit) return 0;
    // The offset is already below the limit, so the subtraction cannot wrap.
    const uint64_t count = std::min(size, kSizeLimit - offset);
    return file_.oplog_.readContents(start_ + offset, count, buffer);
  }

  uint64_t write(const char* /*buffer*/, uint64_t /*offset*/, uint64_t /*size*/) override {
    throw LyrError(LyrStatus::kPermissionDenied);
  }

 private:
  const uint64_t start_;  // the log position that file offset 0 stands for
};

std::unique_ptr<SpecialFile::Descriptor> OplogFile::open() {
  requireRootOrMountOwner();
  oplog_.createContents();
  const uint64_t total = oplog_.contentsSize();
  // A log 5 bytes over the limit starts at position 5, so the newest bytes stay reachable.
  return std::make_unique<OplogDescriptor>(*this, total > kSizeLimit ? total - kSizeLimit : 0);
}

FileAttributes OplogFile::getattr() {
  FileAttributes attributes;
  attributes.type = FileAttributes::kTypeFile;
  attributes.mode = 0444;
  attributes.nlink = 1;
  attributes.length = std::min(oplog_.contentsSize(), kSizeLimit);
  return attributes;
}

}  // namespace lyr
