/*
 * Formats a version; std::to_string promotes the byte-sized fields to int, so they print as
 * numbers, not characters.
 */
#include "core/lyr_version.h"

namespace lyr {

std::string LyrVersion::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
}

}  // namespace lyr
