/*
 * Checks that file names are brought to composed or decomposed UTF-8 form and folded to lower
 * case, including names that are not valid UTF-8. Tables drive normalize and foldCase over good
 * and broken input, and a last test runs normalize from four threads at once. On broken input
 * normalize leaves the whole name alone, while foldCase keeps the bad bytes and folds the rest.
 */
#include "core/utf8_name_normalizer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lyr {
namespace {

const std::string kEAcute = "\xC3\xA9";         // U+00E9
const std::string kEAcuteNfd = "e\xCC\x81";     // U+0065 U+0301
const std::string kHangulHan = "\xED\x95\x9C";  // U+D55C
// The syllable splits into three jamo, U+1112, U+1161 and U+11AB, so decomposing turns 3 bytes
// into 9.
const std::string kHangulHanNfd = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";

struct NormalizeCase {
  const char* name;
  std::string input;
  std::string nfc;
  std::string nfd;
};

TEST(Utf8NameNormalizerTest, NormalizeTable) {
  // One bad byte keeps the whole name as it was: the accent after \xFF is not composed, and the
  // one before a cut-off \xC3 is not decomposed. A valid U+FFFD in the input has the same effect.
  const std::vector<NormalizeCase> cases = {
      {"empty", "", "", ""},
      {"ascii", "Dir/File_1.txt", "Dir/File_1.txt", "Dir/File_1.txt"},
      {"composed e acute", kEAcute, kEAcute, kEAcuteNfd},
      {"decomposed e acute", kEAcuteNfd, kEAcute, kEAcuteNfd},
      {"ascii prefix then accent", "caf" + kEAcute + ".txt", "caf" + kEAcute + ".txt",
       "caf" + kEAcuteNfd + ".txt"},
      {"hangul syllable", kHangulHan, kHangulHan, kHangulHanNfd},
      {"invalid byte", "a\xFF" + kEAcuteNfd, "a\xFF" + kEAcuteNfd, "a\xFF" + kEAcuteNfd},
      {"truncated sequence", kEAcute + "\xC3", kEAcute + "\xC3", kEAcute + "\xC3"},
      {"replacement character", "\xEF\xBF\xBD" + kEAcuteNfd, "\xEF\xBF\xBD" + kEAcuteNfd,
       "\xEF\xBF\xBD" + kEAcuteNfd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // normalize changes its argument in place, so each direction starts from a new copy of the
    // input.
    std::string composed = c.input;
    Utf8NameNormalizer::normalize(composed, true);
    EXPECT_EQ(composed, c.nfc);
    std::string decomposed = c.input;
    Utf8NameNormalizer::normalize(decomposed, false);
    EXPECT_EQ(decomposed, c.nfd);
  }
}

TEST(Utf8NameNormalizerTest, FoldCaseTable) {
  // Literals are split before letters such as B and E because a hex escape takes in every hex
  // digit that follows it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"ReadMe-2.TXT", "readme-2.txt"},
      {"\xC3\x84"
       "B",
       "\xC3\xA4"
       "b"},  // Ä B -> ä b
      {"Stra\xC3\x9F"
       "E",
       "stra\xC3\x9F"
       "e"},                                                     // ß stays one character
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // capital sharp s -> ß
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ -> σασ
      // Invalid bytes stay as they are and folding goes on after them.
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},
      {"\xC3\x84\xFF"
       "B",
       "\xC3\xA4\xFF"
       "b"},
      {"A\xC3"
       "B",
       "a\xC3"
       "b"},                                     // lead byte without its continuation
      {"\xC3\x84\xE2\x82", "\xC3\xA4\xE2\x82"},  // truncated at the end
      {"\x80Q", "\x80q"},                        // stray continuation byte
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(Utf8NameNormalizer::foldCase(input), expected);
  }
}

TEST(Utf8NameNormalizerTest, NamesDifferingOnlyInInvalidBytesKeepDistinctKeys) {
  // Two different names must not meet under one key just because their bad bytes were dropped or
  // replaced by the same mark.
  EXPECT_NE(Utf8NameNormalizer::foldCase("A\xFF"
                                         "B"),
            Utf8NameNormalizer::foldCase("AB"));
  EXPECT_NE(Utf8NameNormalizer::foldCase("\xC3\x84\xFE"),
            Utf8NameNormalizer::foldCase("\xC3\x84\xFF"));
  EXPECT_EQ(Utf8NameNormalizer::foldCase("\xC3\x84"
                                         "x"),
            Utf8NameNormalizer::foldCase("\xC3\xA4"
                                         "X"));
}

TEST(Utf8NameNormalizerTest, ConcurrentNormalisationGivesTheSameResults) {
  std::vector<std::thread> threads;
  // Each thread adds to its own element, so the counts need no lock; they are read after the
  // joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 500; ++i) {
        std::string name = "x" + kEAcute + kHangulHan;
        Utf8NameNormalizer::normalize(name, false);
        failures[t] += name != "x" + kEAcuteNfd + kHangulHanNfd;
        Utf8NameNormalizer::normalize(name, true);
        failures[t] += name != "x" + kEAcute + kHangulHan;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace lyr
