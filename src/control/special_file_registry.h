// SpecialFileRegistry: the control files served at the root of the mount, by path (absolute in
// the mount, compared byte for byte). Owns every file. Filled while the client is built and only
// read afterwards, so it takes no lock: build it on one thread, then share it read-only.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "core/special_file.h"

namespace lyr {

class SpecialFileRegistry {
 public:
  // Stores `file` under `path`; a file registered there before is destroyed (last one wins).
  void add(const std::string& path, std::unique_ptr<SpecialFile> file);
  bool contains(const std::string& path) const { return files_.count(path) != 0; }
  size_t count(const std::string& path) const { return files_.count(path); }
  // The file of `path`; std::out_of_range "_Map_base::at" when absent.
  SpecialFile& at(const std::string& path) const;
  void clear() { files_.clear(); }
  size_t size() const { return files_.size(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<SpecialFile>> files_;
};

}  // namespace lyr
