/*
 * Turns raw request paths into strings, and creation modes into a mode and umask pair.
 */
#include "fuse/request_arguments.h"

#include "core/utf8_name_normalizer.h"

namespace lyr {

std::atomic<bool> gDontMask{false};

std::string normalizeFusePath(const char* path, bool decompose) {
  std::string converted(path == nullptr ? "" : path);
  if (decompose) Utf8NameNormalizer::normalize(converted, /*compose=*/false);
  return converted;
}

CreationMode creationModeAndUmask(mode_t mode, mode_t callerUmask, bool dontMask,
                                  uint16_t minimal) {
  uint32_t sentMode = mode & 07777;
  uint32_t umask = callerUmask & 07777;
  if (!dontMask) {
    // Derives the umask from the mode alone, ignoring callerUmask: 0640 becomes 0666 with umask
    // 026, which masks back to 0640.
    const uint32_t copies = ((sentMode >> 6) & 7) * 011;
    umask = copies & ~sentMode;
    sentMode |= copies;
  }
  // Bits in minimal are both granted and kept out of the umask.
  return {static_cast<uint16_t>((sentMode | minimal) & 07777),
          static_cast<uint16_t>(umask & ~uint32_t{minimal} & 07777)};
}

}  // namespace lyr
