/*
 * Renders an open-mode byte as names joined by "|", for example 0x13 as "RW|dio-R", or
 * "S3|RW|dio-R" for object storage. Bits without an entry in the table, such as kOpenNoRetry,
 * leave no trace in the text.
 */
#include "data/open_mode.h"

namespace lyr {

std::string openModeText(uint8_t mode, bool objectStorage) {
  struct Name {
    uint8_t bits;
    const char* text;
  };
  // Combined names first, so that both bits show as one.
  static constexpr Name kNames[] = {
      {kOpenRead | kOpenWrite, "RW"}, {kOpenRead, "R"},     {kOpenWrite, "W"},
      {kOpenCreate, "create"},        {kOpenRandom, "rnd"}, {kOpenDirectRead | kOpenSync, "dio-RW"},
      {kOpenDirectRead, "dio-R"},     {kOpenSync, "dio-W"},
  };
  std::string text;
  for (const Name& name : kNames) {
    if ((mode & name.bits) == name.bits) {
      if (!text.empty()) {
        text += '|';
      }
      text += name.text;
      // Clearing the matched bits keeps "R" and "W" from following "RW".
      mode &= ~name.bits;
    }
  }
  return objectStorage ? "S3|" + text : text;
}

}  // namespace lyr
