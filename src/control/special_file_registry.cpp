/*
 * Stores and looks up control files by their exact path.
 */
#include "control/special_file_registry.h"

#include <stdexcept>

namespace lyr {

void SpecialFileRegistry::add(const std::string& path, std::unique_ptr<SpecialFile> file) {
  files_[path] = std::move(file);
}

SpecialFile& SpecialFileRegistry::at(const std::string& path) const {
  auto found = files_.find(path);
  if (found == files_.end()) throw std::out_of_range("_Map_base::at");
  // Dereferenced unchecked, so add() must be given a non-null file.
  return *found->second;
}

}  // namespace lyr
