/*
 * Turns option text into prefix and suffix pairs, throwing on the first malformed piece, so a
 * caller gets the whole list or an exception.
 */
#include "config/sequence_pattern.h"

#include "core/exception.h"

namespace lyr {

namespace {

const char kInvalidPattern[] = "invalid pattern definition for sequence prediction: '";

}  // namespace

SequencePattern::SequencePattern(const std::string& text) {
  const size_t asterisk = text.find('*');
  if (asterisk == std::string::npos) {
    throw Exception(kInvalidPattern + text + "' (must contain an asterisk)");
  }
  prefix = text.substr(0, asterisk);
  suffix = text.substr(asterisk + 1);
  if (suffix.find('*') != std::string::npos) {
    throw Exception(kInvalidPattern + text + "' (must contain only one asterisk)");
  }
}

std::vector<SequencePattern> parseSequencePredictionPatterns(const std::string& text) {
  // The size test refuses a lone "/", which is both first and last character.
  if (text.size() < 2 || text.front() != '/' || text.back() != '/') {
    throw Exception(kInvalidPattern + text + "' (must start and end with a slash)");
  }
  std::vector<SequencePattern> patterns;
  size_t start = 1;
  while (start < text.size()) {
    const size_t slash = text.find('/', start);  // found: the text ends with '/'
    if (slash > start) {
      patterns.emplace_back(text.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return patterns;
}

}  // namespace lyr
