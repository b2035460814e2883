// Splits a text at every occurrence of a delimiter string. Pure and reentrant: any thread.
// An empty delimiter is a programming error (fatal assertion).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace lyr {

enum class TokenizeMode : uint8_t {
  kSkipEmpty = 0,  // empty tokens are dropped and do not count towards the split limit
  kKeepEmpty = 1,  // empty tokens stay in the result
};

// Split limit meaning "cut at every occurrence".
inline constexpr uint64_t kNoSplitLimit = std::numeric_limits<uint64_t>::max();

// Cuts `text` at the first `splitLimit` occurrences of `delimiter` (matched whole, never
// overlapping); the rest of the text after the last cut is the final token. A split limit of 0
// returns the whole text as the only token; otherwise an empty text gives no tokens.
std::vector<std::string> tokenize(const std::string& text, const std::string& delimiter,
                                  TokenizeMode mode, uint64_t splitLimit = kNoSplitLimit);

}  // namespace lyr
