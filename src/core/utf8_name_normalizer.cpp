/*
 * Normalises and case-folds names, with a shortcut for pure ASCII, which normalisation cannot
 * change. normalize builds its result aside and assigns it to the name as the last step, so each
 * early return leaves the name untouched. foldCase walks the bytes one code point at a time and
 * appends to a new string.
 */
#include "core/utf8_name_normalizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstring>

namespace lyr {

Mutex gNormalizerMutex;

namespace {

bool isAscii(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  for (; left >= 4; p += 4, left -= 4) {
    uint32_t word;
    // memcpy avoids an unaligned read; the mask then tests the top bit of four bytes at once, so
    // byte order does not matter.
    std::memcpy(&word, p, sizeof(word));
    if (word & 0x80808080u) {
      return false;
    }
  }
  for (; left > 0; ++p, --left) {
    if (static_cast<unsigned char>(*p) & 0x80) {
      return false;
    }
  }
  return true;
}

}  // namespace

void Utf8NameNormalizer::normalize(std::string& name, bool compose) {
  if (isAscii(name)) {
    return;
  }
  // Invalid UTF-8 becomes U+FFFD here; such a name is left alone.
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(name);
  if (source.isBogus() || source.indexOf(static_cast<UChar32>(0xFFFD)) >= 0) {
    return;
  }
  std::string result;
  {
    MutexLock lock(gNormalizerMutex);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getInstance(
        nullptr, "nfc", compose ? UNORM2_COMPOSE : UNORM2_DECOMPOSE, status);
    if (U_FAILURE(status) || normalizer == nullptr) {
      return;
    }
    // done is the length of the prefix ICU can confirm as normalised by its quick check; only the
    // rest needs converting.
    const int32_t done = normalizer->spanQuickCheckYes(source, status);
    if (U_FAILURE(status) || done == source.length()) {
      return;
    }
    icu::UnicodeString normalized(source, 0, done);
    // Also normalises across the seam, where characters of the two parts may interact.
    normalizer->normalizeSecondAndAppend(normalized, source.tempSubString(done), status);
    if (U_FAILURE(status) || normalized == source) {
      return;
    }
    normalized.toUTF8String(result);
  }
  name = std::move(result);
}

std::string Utf8NameNormalizer::foldCase(const std::string& name) {
  std::string folded;
  folded.reserve(name.size());
  if (isAscii(name)) {
    for (char c : name) {
      folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return folded;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  int32_t position = 0;
  while (position < length) {
    const int32_t start = position;
    UChar32 c;
    // Advances position past the code point or the ill-formed sequence, so the loop always
    // progresses; c is negative for the latter.
    U8_NEXT(bytes, position, length, c);
    if (c < 0) {
      // Not valid UTF-8: keep the bytes of the ill-formed sequence as they are.
      folded.append(name, start, position - start);
      continue;
    }
    const UChar32 lower = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    uint8_t encoded[U8_MAX_LENGTH];
    int32_t encodedLength = 0;
    U8_APPEND_UNSAFE(encoded, encodedLength, lower);
    folded.append(reinterpret_cast<const char*>(encoded), encodedLength);
  }
  return folded;
}

}  // namespace lyr
