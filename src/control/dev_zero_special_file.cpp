/*
 * Neither call looks at the offset, and both return the full size, so no transfer is short.
 */
#include "control/dev_zero_special_file.h"

#include <cstring>

namespace lyr {

uint64_t DevZeroSpecialFile::read(char* buffer, uint64_t /*offset*/, uint64_t size) {
  std::memset(buffer, 0, size);
  return size;
}

uint64_t DevZeroSpecialFile::write(const char* /*buffer*/, uint64_t /*offset*/, uint64_t size) {
  return size;
}

}  // namespace lyr
