/*
 * Turns one file path into its neighbours in a numbered sequence by splitting it around its last
 * digit run and putting it back together with another number. getNextWildcardedPart() makes the
 * split, and its SequenceAnalysis carries all that the generators need, so they take no patterns
 * and keep no state. Callers must check `valid` first, because the generators throw on a failed
 * analysis.
 */
#include "read/path_sequence_predictor.h"

#include <string_view>

#include "core/exception.h"
#include "core/split_path.h"

namespace lyr {

namespace {

// A character's index in `alphabet` is its digit value, so the order matters to parsing and
// writing alike.
struct Digits {
  std::string_view alphabet;
  uint64_t base;
};

Digits digitsOf(NumberMode mode, const char* operation) {
  switch (mode) {
    case NumberMode::kDecimal:
      return {"0123456789", 10};
    case NumberMode::kLowercaseHex:
      return {"0123456789abcdef", 16};
    case NumberMode::kUppercaseHex:
      return {"0123456789ABCDEF", 16};
  }
  throw Exception(std::string("unknown number mode in ") + operation);
}

// The value of `run` in the base, or false when it does not fit 64 bits.
bool parseNumber(std::string_view run, const Digits& digits, uint64_t& value) {
  // `run` must hold only characters of the alphabet, since find() has no digit value for others.
  value = 0;
  for (char c : run) {
    const uint64_t digit = digits.alphabet.find(c);
    // Tests before multiplying, so nothing wraps: in decimal, 1844674407370955161 may still take a
    // 5 (UINT64_MAX) but not a 6.
    if (value > (UINT64_MAX - digit) / digits.base) return false;
    value = value * digits.base + digit;
  }
  return true;
}

}  // namespace

SequenceAnalysis getNextWildcardedPart(const std::vector<SequencePattern>& patterns,
                                       const std::string& path, NumberMode mode) {
  const auto [directory, name] = splitPath(path);
  for (const SequencePattern& pattern : patterns) {
    // The asterisk must stand for at least one character; this also keeps prefix and suffix from
    // overlapping, as "ab" and "bc" would in "abc".
    if (pattern.prefix.size() + pattern.suffix.size() >= name.size() ||
        !name.starts_with(pattern.prefix) || !name.ends_with(pattern.suffix)) {
      continue;
    }
    const std::string_view wildcard = std::string_view(name).substr(
        pattern.prefix.size(), name.size() - pattern.prefix.size() - pattern.suffix.size());
    const Digits digits = digitsOf(mode, "getNextWildcardedPart()");
    const size_t last = wildcard.find_last_of(digits.alphabet);
    if (last == std::string_view::npos) continue;
    // Decimal "v2_010x" gives last = 5 and first = 3: run "010", number 10, width 3, with "v2_"
    // joining the prefix and "x" the suffix.
    size_t first = last;
    while (first > 0 && digits.alphabet.find(wildcard[first - 1]) != std::string_view::npos) {
      --first;
    }
    const std::string_view run = wildcard.substr(first, last - first + 1);
    uint64_t number = 0;
    // An oversized number moves on to the next pattern, not to an earlier run of digits.
    if (!parseNumber(run, digits, number)) continue;

    SequenceAnalysis analysis;
    analysis.valid = true;
    analysis.mode = mode;
    analysis.prefix = directory + (directory == "/" ? "" : "/") + pattern.prefix +
                      std::string(wildcard.substr(0, first));
    analysis.suffix = std::string(wildcard.substr(last + 1)) + pattern.suffix;
    analysis.width = static_cast<int32_t>(run.size());
    analysis.number = number;
    return analysis;
  }
  return SequenceAnalysis{};
}

std::string generateFilePath(const SequenceAnalysis& analysis, uint64_t number) {
  if (!analysis.valid) {
    throw Exception("trying to generate file path from a failed sequence analysis");
  }
  const Digits digits = digitsOf(analysis.mode, "generateFilePath()");
  std::string text;
  // Runs at least once, so 0 is written as "0".
  do {
    text.insert(text.begin(), digits.alphabet[number % digits.base]);
    number /= digits.base;
  } while (number != 0);
  // The width is a minimum: with width 3, 7 becomes "007" while 1000 keeps four digits.
  if (text.size() < static_cast<size_t>(analysis.width)) {
    text.insert(0, analysis.width - text.size(), '0');
  }
  return analysis.prefix + text + analysis.suffix;
}

std::string generateNextFilePath(const SequenceAnalysis& analysis) {
  return generateFilePath(analysis, analysis.number + 1);
}

std::string generateSequenceId(const SequenceAnalysis& analysis) {
  if (!analysis.valid) {
    throw Exception("trying to generate sequence ID from a failed sequence analysis");
  }
  return analysis.prefix + "*" + analysis.suffix;
}

}  // namespace lyr
