// OplogFile: "/.-oplog" and "/.-metachanges", a log of lines (Oplog<char>) read as a file that
// grows. The first open makes the log's tail buffer (twice its capacity); from then on every
// line is kept there, and each descriptor reads the stream from offset 0 = the first byte kept,
// as far as the ring still holds it (older bytes come back as zeros). The size is the count of
// bytes kept so far, capped at 100 TiB. Writing is refused (LyrError 4). The lines show every
// user's paths: only the superuser and the mount's owner may open the file (LyrError 4).
// Thread-safe: every access to the log takes the log's own mutex. The log outlives the file and
// its descriptors.
#pragma once

#include <cstdint>
#include <memory>

#include "core/special_file.h"
#include "metadata/oplog.h"

namespace lyr {

class OplogFile : public SpecialFile {
 public:
  static constexpr uint64_t kSizeLimit = uint64_t{100} << 40;  // 100 TiB

  explicit OplogFile(Oplog<char>& oplog) : oplog_(oplog) {}

  std::unique_ptr<Descriptor> open() override;
  FileAttributes getattr() override;

 private:
  class OplogDescriptor;

  Oplog<char>& oplog_;
};

}  // namespace lyr
