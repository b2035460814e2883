/*
 * Checks splitting a text at a delimiter string, with empty tokens kept or dropped and an optional
 * limit, and splitting a path into directory and last name. Both parts are tables of input and
 * expected result, and the input is quoted in the trace so that empty texts and trailing
 * separators stay visible in a failure.
 */
#include "core/tokenize.h"

#include <gtest/gtest.h>

#include "core/split_path.h"

namespace lyr {
namespace {

using Tokens = std::vector<std::string>;

TEST(TokenizeTest, ColonWithoutLimit) {
  struct Case {
    std::string text;
    Tokens skipEmpty;
    Tokens keepEmpty;
  };
  // Without a limit an empty text gives no token even when empties are kept, whereas ":" gives
  // two, one on each side.
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"a", {"a"}, {"a"}},
      {"a:b", {"a", "b"}, {"a", "b"}},
      {"a::b", {"a", "b"}, {"a", "", "b"}},
      {":a", {"a"}, {"", "a"}},
      {"a:", {"a"}, {"a", ""}},
      {":", {}, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(tokenize(c.text, ":", TokenizeMode::kSkipEmpty), c.skipEmpty);
    EXPECT_EQ(tokenize(c.text, ":", TokenizeMode::kKeepEmpty), c.keepEmpty);
  }
}

// The limit counts splits, not tokens, so limit 1 yields at most two. For ":a:b" in skip mode the
// leading empty token is dropped for free, "a" uses the one split, and "b" is the rest.
TEST(TokenizeTest, SplitLimits) {
  struct Case {
    std::string text;
    std::string delimiter;
    TokenizeMode mode;
    uint64_t limit;
    Tokens expected;
  };
  const auto keep = TokenizeMode::kKeepEmpty;
  const auto skip = TokenizeMode::kSkipEmpty;
  const std::vector<Case> cases = {
      {"10.0.0.1:9421", ":", keep, 1, {"10.0.0.1", "9421"}},
      {"10.0.0.1", ":", keep, 1, {"10.0.0.1"}},
      {"10.0.0.1:", ":", keep, 1, {"10.0.0.1", ""}},
      {"a:b:c", ":", keep, 1, {"a", "b:c"}},  // the rest comes back whole
      {"a::b:c", ":", skip, 1, {"a", ":b:c"}},
      {":a:b", ":", skip, 1, {"a", "b"}},  // a dropped empty token does not use up the limit
      {"1.2.3.4.5", ".", keep, 3, {"1", "2", "3", "4.5"}},
      {"a:b", ":", keep, 2, {"a", "b"}},
      {"a:b:", ":", skip, 2, {"a", "b"}},  // limit reached exactly at the end
      {"a:b:", ":", keep, 2, {"a", "b", ""}},
      {"a:b", ":", keep, 0, {"a:b"}},
      {"", ":", skip, 0, {""}},  // limit 0: even an empty text is one token
      {"x, y, z", ", ", skip, kNoSplitLimit, {"x", "y", "z"}},
      {"aaaa", "aa", keep, kNoSplitLimit, {"", "", ""}},  // occurrences never overlap
      {"a,b", ",", static_cast<TokenizeMode>(7), kNoSplitLimit, {"a", "b"}},
      {",a", ",", static_cast<TokenizeMode>(7), kNoSplitLimit, {"a"}},  // unknown mode skips
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' on '" + c.delimiter + "' limit " + std::to_string(c.limit));
    EXPECT_EQ(tokenize(c.text, c.delimiter, c.mode, c.limit), c.expected);
  }
}

// An empty delimiter would match at every position without advancing, so it is a caller's error
// and not an input with a result.
TEST(TokenizeDeathTest, EmptyDelimiterAborts) {
  EXPECT_DEATH(tokenize("a", "", TokenizeMode::kKeepEmpty),
               "tokenize\\.cpp:[0-9]+ assertion failed: !delimiter\\.empty\\(\\)");
}

TEST(SplitPathTest, Table) {
  struct Case {
    std::string path;
    std::string directory;
    std::string name;
  };
  // Trailing slashes are ignored, and so are repeated ones between directory and name, but those
  // inside the directory stay, as in "p//q". A path of slashes only gives "/" and no name. "." and
  // ".." are treated as ordinary names and not resolved.
  const std::vector<Case> cases = {
      {"", "", ""},        {"/", "/", ""},     {"///", "/", ""},      {"/a", "/", "a"},
      {"//a", "/", "a"},   {"/a/", "/", "a"},  {"/a/b", "/a", "b"},   {"/a//b/", "/a", "b"},
      {"p//q/r", "p//q", "r"}, {"a", "", "a"}, {"a//", "", "a"},      {"/a/..", "/a", ".."},
      {"/x/./", "/x", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.path + "'");
    const auto [directory, name] = splitPath(c.path);
    EXPECT_EQ(directory, c.directory);
    EXPECT_EQ(name, c.name);
  }
}

}  // namespace
}  // namespace lyr
