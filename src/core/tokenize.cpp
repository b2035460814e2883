/*
 * Scans left to right for the delimiter, collects the pieces between matches and adds what follows
 * the last cut as the final token.
 */
#include "core/tokenize.h"

#include "core/logging.h"

namespace lyr {

std::vector<std::string> tokenize(const std::string& text, const std::string& delimiter,
                                  TokenizeMode mode, uint64_t splitLimit) {
  LYR_ASSERT(!delimiter.empty());
  if (splitLimit == 0) {
    return {text};
  }
  std::vector<std::string> tokens;
  if (text.empty()) {
    return tokens;
  }
  const bool keepEmpty = mode == TokenizeMode::kKeepEmpty;
  size_t start = 0;
  uint64_t added = 0;
  for (;;) {
    const size_t found = text.find(delimiter, start);
    if (found == std::string::npos) {
      break;
    }
    if (found != start || keepEmpty) {
      tokens.push_back(text.substr(start, found - start));
      ++added;
    }
    start = found + delimiter.size();
    // start is already past the delimiter here: "a,b,c" with limit 1 gives "a" and "b,c".
    if (added == splitLimit) {
      break;
    }
  }
  // Cutting "a," at "," gives just "a" when empty tokens are skipped, and "a" plus an empty token
  // when they are kept.
  if (start < text.size() || keepEmpty) {
    tokens.push_back(text.substr(start));
  }
  return tokens;
}

}  // namespace lyr
