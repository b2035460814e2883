// Canonical forms of UTF-8 file names: NFC or NFD normalisation and simple case folding.
// Any thread may call both; normalize serialises its ICU work under gNormalizerMutex, foldCase
// takes no lock. Neither throws: input that is not valid UTF-8 never makes a name unusable.
#pragma once

#include <string>

#include "core/thread_annotations.h"

namespace lyr {

// Serialises normalisation through ICU; the FUSE front end's own path decomposition takes it too.
extern Mutex gNormalizerMutex;

class Utf8NameNormalizer {
 public:
  // Brings the name into NFC (compose) or NFD (!compose) in place. ASCII names, names that are
  // not valid UTF-8 (or hold U+FFFD) and names already in the form are left byte for byte as
  // they are; so is the name when ICU reports any failure.
  static void normalize(std::string& name, bool compose);

  // Simple (one-to-one) case folding of every code point. Bytes that are not valid UTF-8 are
  // kept unchanged and folding goes on after them, so different names never share a folded
  // form through dropped bytes.
  static std::string foldCase(const std::string& name);
};

}  // namespace lyr
