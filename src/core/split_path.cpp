/*
 * Finds the name by scanning backwards from the end: "a//b/" has its name end at 3 and the slash
 * before it at 2, giving "b".
 */
#include "core/split_path.h"

namespace lyr {

std::pair<std::string, std::string> splitPath(const std::string& path) {
  if (path.empty()) {
    return {};
  }
  const size_t nameEnd = path.find_last_not_of('/');
  if (nameEnd == std::string::npos) {
    return {"/", ""};
  }
  const size_t slashBeforeName = path.rfind('/', nameEnd);
  if (slashBeforeName == std::string::npos) {
    return {"", path.substr(0, nameEnd + 1)};
  }
  std::string name = path.substr(slashBeforeName + 1, nameEnd - slashBeforeName);
  // Skips the whole run of slashes: "a//b" gives "a", while "/b" finds nothing else and is under
  // the root.
  const size_t directoryEnd = path.find_last_not_of('/', slashBeforeName);
  if (directoryEnd == std::string::npos) {
    return {"/", std::move(name)};
  }
  return {path.substr(0, directoryEnd + 1), std::move(name)};
}

}  // namespace lyr
