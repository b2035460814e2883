// Path sequence predictor: recognises that a file belongs to a numbered sequence (frame_0001.png,
// frame_0002.png, ...) and names its successors. A path's last name is matched against the
// patterns of the prefetch-patterns option (parsed by parseSequencePredictionPatterns); the
// number is the last run of digits of the given NumberMode in the part the asterisk stands for.
// Pure functions over values; any thread. Generating from a failed analysis, or analysing with
// an unknown mode when a pattern matches, throws Exception.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "config/sequence_pattern.h"

namespace lyr {

enum class NumberMode : uint32_t {
  kDecimal = 0,       // 0-9
  kLowercaseHex = 1,  // 0-9a-f
  kUppercaseHex = 2,  // 0-9A-F
};

// The modes in the order callers try them.
inline constexpr std::array<NumberMode, 3> kNumberModes = {
    NumberMode::kLowercaseHex, NumberMode::kUppercaseHex, NumberMode::kDecimal};

struct SequenceAnalysis {
  bool valid = false;
  NumberMode mode = NumberMode::kDecimal;
  std::string prefix;  // everything in front of the number, directory included
  std::string suffix;  // everything behind it
  int32_t width = 0;   // digits the number had, leading zeros included
  uint64_t number = 0;
  bool operator==(const SequenceAnalysis&) const = default;
};

// The analysis of `path` under `mode` by the first pattern that matches its last name and holds
// a number that fits 64 bits; a failed analysis (valid false, the rest empty) when none does.
SequenceAnalysis getNextWildcardedPart(const std::vector<SequencePattern>& patterns,
                                       const std::string& path, NumberMode mode);
// prefix + number written in the analysis's mode, zero-padded to its width + suffix.
std::string generateFilePath(const SequenceAnalysis& analysis, uint64_t number);
std::string generateNextFilePath(const SequenceAnalysis& analysis);
// prefix + "*" + suffix: names the sequence whatever the member.
std::string generateSequenceId(const SequenceAnalysis& analysis);

}  // namespace lyr
