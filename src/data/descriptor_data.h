// DescriptorData: the record of one open descriptor of the data service: the file it names, how
// it was opened, its read history, its write handle on the write cache (held from open to
// release, so that the descriptor learns of writes lost while it is open, whether it wrote or
// not), its sharing words and its own file reader. Owned by the data service's descriptor table
// from open to release; the inode's record points at it. Read history, write handle and
// writtenTo_ change only under the inode's key, the sharing words only under the service's
// descriptors mutex; the rest is constant.
// Destroying a record that still holds a write handle is a fatal assertion; destruction stops
// the reader's prefetching first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/stats_countable.h"
#include "data/read_history.h"
#include "data/sharing_words.h"
#include "protocol/request_context.h"
#include "read/file_reader.h"
#include "write/write_cache.h"

namespace lyr {

struct DescriptorData : StatsCountable<DescriptorData> {
  static constexpr const char* kTypeName = "DescriptorData";
  // Bit of flags_: an Apple Double file (the last name of its path begins with "._").
  static constexpr uint32_t kMetadataFile = 0x1;

  DescriptorData(uint32_t inode, std::string path, uint8_t mode, SharingWords sharing,
                 std::shared_ptr<FileReader> fileReader, std::string storageNodeGroup);
  DescriptorData(const DescriptorData&) = delete;
  DescriptorData& operator=(const DescriptorData&) = delete;
  ~DescriptorData();

  bool isMetadataFile() const { return (flags_ & kMetadataFile) != 0; }
  SharingWords sharing() const { return {accessMask_, shareMode_}; }

  const uint32_t inode_;
  const std::string path_;
  const uint8_t mode_;
  ReadHistory readHistory_;
  WriteCache::WriteHandle* inodeWriteStateHandle_ = nullptr;  // from open to release
  bool writtenTo_ = false;  // a write was made through it
  uint32_t accessMask_;
  uint32_t shareMode_;
  const uint32_t flags_;
  const std::shared_ptr<FileReader> fileReader_;
  const std::string storageNodeGroup_;  // the file's group of bandwidth grants
  const uint32_t uid_ = RequestContext::current().uid;  // who opened it
};

// Whether the last name of the path begins with "._".
bool isAppleDoubleName(const std::string& path);

}  // namespace lyr
