/*
 * Checks how a slash-delimited text is split into prefix and suffix pairs around one asterisk. One
 * table lists texts with the pairs they give, the other lists refused texts with their messages.
 */
#include "config/sequence_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/exception.h"

namespace lyr {
namespace {

using Pieces = std::vector<std::pair<std::string, std::string>>;

// Turns the patterns into plain pairs, which can be compared and printed.
Pieces piecesOf(const std::vector<SequencePattern>& patterns) {
  Pieces pieces;
  for (const auto& p : patterns) {
    pieces.emplace_back(p.prefix, p.suffix);
  }
  return pieces;
}

TEST(ParseSequencePredictionPatterns, SplitsBetweenSlashesSkippingEmptyPieces) {
  const std::pair<std::string, Pieces> cases[] = {
      {"//", {}},
      {"///", {}},
      {"/img_*.png/scan*/", {{"img_", ".png"}, {"scan", ""}}},
      {"/a*b//c*/", {{"a", "b"}, {"c", ""}}},
      {"/*/", {{"", ""}}},
      {"/shot_*/", {{"shot_", ""}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(piecesOf(parseSequencePredictionPatterns(text)), expected);
  }
}

TEST(ParseSequencePredictionPatterns, RefusesMalformedTexts) {
  // A lone "/" is refused because it cannot be both the opening and the closing slash. Slash
  // errors quote the whole text, asterisk errors only the faulty piece.
  const std::pair<std::string, std::string> cases[] = {
      {"", "'' (must start and end with a slash)"},
      {"/", "'/' (must start and end with a slash)"},
      {"abc", "'abc' (must start and end with a slash)"},
      {"/a*", "'/a*' (must start and end with a slash)"},
      {"a*/", "'a*/' (must start and end with a slash)"},
      {"/abc/", "'abc' (must contain an asterisk)"},
      {"/a*/shot/", "'shot' (must contain an asterisk)"},
      {"/a**/", "'a**' (must contain only one asterisk)"},
      {"/a*b*/", "'a*b*' (must contain only one asterisk)"},
  };
  for (const auto& [text, tail] : cases) {
    SCOPED_TRACE(text);
    try {
      parseSequencePredictionPatterns(text);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), "invalid pattern definition for sequence prediction: " + tail);
      EXPECT_EQ(e.status(), LyrStatus{22});
    }
  }
}

}  // namespace
}  // namespace lyr
