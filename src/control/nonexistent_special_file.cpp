/*
 * Both operations throw unconditionally, so neither a descriptor nor attributes ever come back
 * from this object.
 */
#include "control/nonexistent_special_file.h"

#include "core/exception.h"

namespace lyr {

std::unique_ptr<SpecialFile::Descriptor> NonexistentSpecialFile::open() {
  throw LyrError(LyrStatus::kNoSuchFileOrDirectory);
}

FileAttributes NonexistentSpecialFile::getattr() {
  throw LyrError(LyrStatus::kNoSuchFileOrDirectory);
}

}  // namespace lyr
