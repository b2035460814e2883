// SequencePattern: one file-name pattern of numbered file sequences ("img_*.png"), split at its
// single asterisk; parseSequencePredictionPatterns reads the prefetch-patterns option text
// ("/pattern_1/.../pattern_k/") into the ordered list of patterns. Immutable values; any thread.
// Malformed texts throw Exception (status 22).
#pragma once

#include <string>
#include <vector>

namespace lyr {

struct SequencePattern {
  // Throws Exception unless the text holds exactly one asterisk.
  explicit SequencePattern(const std::string& text);

  std::string prefix;  // text before the asterisk, may be empty
  std::string suffix;  // text after it, may be empty
};

// "//" gives an empty list, which disables sequence prediction.
std::vector<SequencePattern> parseSequencePredictionPatterns(const std::string& text);

}  // namespace lyr
