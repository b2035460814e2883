// NonexistentSpecialFile: stands for a path of option `block-files`, which must look absent
// through the mount whatever the volume holds: stat and open fail with LyrError 3 ("No such
// file or directory"). Stateless: thread-safe.
#pragma once

#include <memory>

#include "core/special_file.h"

namespace lyr {

class NonexistentSpecialFile : public SpecialFile {
 public:
  std::unique_ptr<Descriptor> open() override;
  FileAttributes getattr() override;
};

}  // namespace lyr
