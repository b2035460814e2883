/*
 * Checks how a path with a running number is taken apart by a wildcard pattern and rebuilt as the
 * path of a neighbour. Pattern text is parsed first, then a path is analysed under a number mode,
 * and the result feeds the generators of the next path, of a path with a given number, or of an ID
 * shared by the sequence. A failed analysis equals a default-constructed one, and the generators
 * tested with one throw.
 */
#include "read/path_sequence_predictor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exception.h"

namespace lyr {
namespace {

const char* modeName(NumberMode mode) {
  switch (mode) {
    case NumberMode::kDecimal:
      return "decimal";
    case NumberMode::kLowercaseHex:
      return "lower hex";
    case NumberMode::kUppercaseHex:
      return "upper hex";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

TEST(PathSequencePredictorTest, AnalysesAndSuccessors) {
  const auto patterns = parseSequencePredictionPatterns("/img_*.png/scan*/");
  // The mode decides which characters count as digits, and the last run of them in the asterisk's
  // text is the number. For "12b.tif", decimal finds 12, lowercase hex finds the final "f" (15, so
  // the next is hex 10), and uppercase hex reads "12" as 18 because "b" and "f" are not its
  // digits.
  const struct {
    const char* path;
    NumberMode mode;
    const char* prefix;
    const char* suffix;
    int32_t width;
    uint64_t number;
    const char* next;
  } cases[] = {
      {"/data/run7/img_0099.png", NumberMode::kDecimal, "/data/run7/img_", ".png", 4, 99,
       "/data/run7/img_0100.png"},
      {"/data/run7/img_0099.png", NumberMode::kLowercaseHex, "/data/run7/img_", ".png", 4, 153,
       "/data/run7/img_009a.png"},
      {"/data/run7/img_0099.png", NumberMode::kUppercaseHex, "/data/run7/img_", ".png", 4, 153,
       "/data/run7/img_009A.png"},
      {"/scans/scan12b.tif", NumberMode::kDecimal, "/scans/scan", "b.tif", 2, 12,
       "/scans/scan13b.tif"},
      {"/scans/scan12b.tif", NumberMode::kLowercaseHex, "/scans/scan12b.ti", "", 1, 15,
       "/scans/scan12b.ti10"},
      {"/scans/scan12b.tif", NumberMode::kUppercaseHex, "/scans/scan", "b.tif", 2, 18,
       "/scans/scan13b.tif"},
      {"/img_7.png", NumberMode::kDecimal, "/img_", ".png", 1, 7, "/img_8.png"},
      {"/img_7.png", NumberMode::kUppercaseHex, "/img_", ".png", 1, 7, "/img_8.png"},
  };
  for (const auto& c : cases) {
    // The same path appears under several modes, so a failure message needs both to identify the
    // row.
    SCOPED_TRACE(std::string(c.path) + " " + modeName(c.mode));
    SequenceAnalysis analysis = getNextWildcardedPart(patterns, c.path, c.mode);
    ASSERT_TRUE(analysis.valid);
    EXPECT_EQ(analysis.mode, c.mode);
    EXPECT_EQ(analysis.prefix, c.prefix);
    EXPECT_EQ(analysis.suffix, c.suffix);
    EXPECT_EQ(analysis.width, c.width);
    EXPECT_EQ(analysis.number, c.number);
    EXPECT_EQ(generateNextFilePath(analysis), c.next);
  }
  SequenceAnalysis decimal =
      getNextWildcardedPart(patterns, "/data/run7/img_0099.png", NumberMode::kDecimal);
  // The asterisk replaces the number alone, so img_0099.png and img_0102.png get the same ID.
  EXPECT_EQ(generateSequenceId(decimal), "/data/run7/img_*.png");
  // Padded with zeros to the analysed width of 4.
  EXPECT_EQ(generateFilePath(decimal, 102), "/data/run7/img_0102.png");
  // The ID depends on the mode too: here just the "f" is the number, and "12b" stays as fixed
  // text.
  EXPECT_EQ(generateSequenceId(
                getNextWildcardedPart(patterns, "/scans/scan12b.tif", NumberMode::kLowercaseHex)),
            "/scans/scan12b.ti*");
}

TEST(PathSequencePredictorTest, NumbersOfOtherWidthsAndPatterns) {
  const auto patterns = parseSequencePredictionPatterns("/f_*.dat/");
  // The width is a minimum: 999 grows to 1000, while hex 0ff becomes 100 and keeps three digits.
  // The largest 64-bit number still parses, and its successor wraps to zero, padded to 20 digits.
  const struct {
    const char* path;
    NumberMode mode;
    const char* next;  // empty: no analysis
  } cases[] = {
      {"/d/f_999.dat", NumberMode::kDecimal, "/d/f_1000.dat"},
      {"/d/f_0ff.dat", NumberMode::kLowercaseHex, "/d/f_100.dat"},
      {"/d/f_0ff.dat", NumberMode::kDecimal, "/d/f_1ff.dat"},
      {"/d/f_0ff.dat", NumberMode::kUppercaseHex, "/d/f_1ff.dat"},
      {"/d/f_12_v3.dat", NumberMode::kDecimal, "/d/f_12_v4.dat"},
      {"/d/f_12_v3.dat", NumberMode::kLowercaseHex, "/d/f_12_v4.dat"},
      {"/d/f_.dat", NumberMode::kDecimal, ""},                      // nothing for the asterisk
      {"/d/f_x.dat", NumberMode::kDecimal, ""},                     // no number
      {"/d/g_1.dat", NumberMode::kDecimal, ""},                     // no pattern
      {"/d/f_18446744073709551616.dat", NumberMode::kDecimal, ""},  // past 64 bits
      {"/d/f_18446744073709551615.dat", NumberMode::kDecimal, "/d/f_00000000000000000000.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + modeName(c.mode));
    SequenceAnalysis analysis = getNextWildcardedPart(patterns, c.path, c.mode);
    if (std::string(c.next).empty()) {
      // Comparing the whole value shows that no prefix, number or width is left behind by a failed
      // attempt.
      EXPECT_EQ(analysis, SequenceAnalysis{});
    } else {
      ASSERT_TRUE(analysis.valid);
      EXPECT_EQ(generateNextFilePath(analysis), c.next);
    }
  }
}

TEST(PathSequencePredictorTest, FirstPatternWithANumberDecides) {
  // "a*" matches without a number, so "*b" decides; "*" alone would also hold one.
  const auto patterns = parseSequencePredictionPatterns("/a*/*b/*/");
  SequenceAnalysis analysis = getNextWildcardedPart(patterns, "/x/ax7b", NumberMode::kDecimal);
  ASSERT_TRUE(analysis.valid);
  EXPECT_EQ(analysis.prefix, "/x/ax");
  EXPECT_EQ(analysis.suffix, "b");
}

TEST(PathSequencePredictorTest, FailedAnalysesCannotBeUsed) {
  const SequenceAnalysis failed;
  try {
    generateFilePath(failed, 1);
    // Fails the test when nothing was thrown; it returns from the function, so the catch below
    // does not see it.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "trying to generate file path from a failed sequence analysis");
  }
  try {
    generateSequenceId(failed);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "trying to generate sequence ID from a failed sequence analysis");
  }
  const auto patterns = parseSequencePredictionPatterns("/img_*/");
  try {
    // The name matches the pattern, so the mode is looked at and rejected with an exception, not
    // with an invalid analysis.
    getNextWildcardedPart(patterns, "/img_1", static_cast<NumberMode>(7));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "unknown number mode in getNextWildcardedPart()");
  }
  // Noticed only when a pattern matches.
  EXPECT_FALSE(getNextWildcardedPart(patterns, "/other", static_cast<NumberMode>(7)).valid);
}

}  // namespace
}  // namespace lyr
