/*
 * Pins down which texts the option parsers accept and the exact wording of their refusals. The
 * numeric tests pass tables of text and expected message to expectParseRefusals(), while the
 * others catch OptionsHandlerException or ConfigurationException themselves. Accepted values are
 * mostly the ends of each range, and refused ones sit just beyond them or differ slightly in
 * spelling.
 */
#include "config/option_parsers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/exception.h"

namespace lyr {
namespace {

struct Refusal {
  std::string text;
  std::string message;
};

// Runs `parse` on each text and requires a ParseException with exactly this message and status 22.
// An accepted text is recorded as a failure and the loop goes on, with SCOPED_TRACE naming the
// text; an exception of an unrelated type leaves the helper and fails the whole test.
template <typename Parse>
void expectParseRefusals(Parse parse, std::initializer_list<Refusal> cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ParseException& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.status(), LyrStatus{22});
    }
  }
}

TEST(ParseBool, AcceptsTheThreeWordPairsExactly) {
  for (const char* text : {"1", "true", "yes"}) {
    EXPECT_TRUE(parseBool(text)) << text;
  }
  for (const char* text : {"0", "false", "no"}) {
    EXPECT_FALSE(parseBool(text)) << text;
  }
  // Near misses: other capitalisation, a leading blank, and "2", which shows that a nonzero number
  // does not count as true.
  for (const char* text : {"True", "YES", "on", "", " 1", "2"}) {
    SCOPED_TRACE(text);
    try {
      parseBool(text);
      ADD_FAILURE() << "accepted";
    } catch (const OptionsHandlerException& e) {
      EXPECT_STREQ(e.what(), "wrong boolean value, expected 0/1, true/false, or yes/no");
    }
  }
}

TEST(ParseChar, TakesExactlyOneCharacter) {
  EXPECT_EQ(parseChar("x"), 'x');
  EXPECT_THROW(parseChar(""), OptionsHandlerException);
  try {
    parseChar("xy");
    ADD_FAILURE();
  } catch (const OptionsHandlerException& e) {
    EXPECT_STREQ(e.what(), "must be a single character");
  }
}

TEST(ParseUnsignedLong, AcceptsTheWholeRange) {
  EXPECT_EQ(parseUnsignedLong("0"), 0UL);
  EXPECT_EQ(parseUnsignedLong("7"), 7UL);
  // This is 2^64 - 1, the largest 64-bit value; the refusals below start at the next number.
  EXPECT_EQ(parseUnsignedLong("18446744073709551615"), 18446744073709551615UL);
}

TEST(ParseUnsignedLong, RefusesEveryOtherForm) {
  // The message depends on where parsing stops. "abc" has no leading number, whereas "12ab" and
  // "0x10" yield 12 and 0 with text left over. " 5", "+5" and "007" are spellings strtoul() would
  // take, yet they are refused as malformed. 184467440737095516160 is ten times 2^64, so it would
  // wrap to 0 in 64-bit arithmetic and look valid without an overflow check.
  expectParseRefusals(parseUnsignedLong, {
                                             {"", "not a number"},
                                             {"abc", "not a number"},
                                             {"-", "not a number"},
                                             {"184467440737095516160", "out of range"},
                                             {"18446744073709551616", "out of range"},
                                             {"5 ", "text after the number"},
                                             {"0x10", "text after the number"},
                                             {"12ab", "text after the number"},
                                             {"-5", "only non-negative values accepted"},
                                             {" 5", "malformed number"},
                                             {"+5", "malformed number"},
                                             {"007", "malformed number"},
                                             {"00", "malformed number"},
                                         });
}

TEST(ParseUnsignedLong, KeepsTheCallersErrnoOnSuccess) {
  // EBADF is an arbitrary marker: a successful parse must neither clear errno nor leave its own
  // value there.
  errno = EBADF;
  parseUnsignedLong("12");
  EXPECT_EQ(errno, EBADF);
}

TEST(ParseUnsignedInt, StopsAtTheLargestU32) {
  EXPECT_EQ(parseUnsignedInt("4294967295"), 4294967295U);
  // 4294967296 is 2^32 and still fits in 64 bits, so its refusal comes from the narrower limit,
  // which the message names. "-1" matters because converting it to 32 unsigned bits would give
  // 4294967295, an accepted value.
  expectParseRefusals(parseUnsignedInt,
                      {
                          {"4294967296", "out of range -- should be less or equal to 4294967295"},
                          {"-1", "only non-negative values accepted"},
                          {"00", "malformed number"},
                          {"+5", "malformed number"},
                          {"12ab", "text after the number"},
                          {"abc", "not a number"},
                          {"", "not a number"},
                      });
}

TEST(ParseInt, AcceptsTheI32RangeAndNoOtherSpelling) {
  EXPECT_EQ(parseInt("0"), 0);
  EXPECT_EQ(parseInt("-5"), -5);
  EXPECT_EQ(parseInt("-2147483648"), -2147483648);
  EXPECT_EQ(parseInt("2147483647"), 2147483647);
  // Two range messages are expected. One step outside the 32-bit limits gives the text with both
  // bounds, but 99999999999999999999 does not fit in 64 bits either and gives the bare "out of
  // range". "-0" is refused although "0" is accepted, so zero has a single spelling.
  expectParseRefusals(
      parseInt, {
                    {"2147483648", "out of range -- should be between-2147483648 and 2147483647"},
                    {"-2147483649", "out of range -- should be between-2147483648 and 2147483647"},
                    {"99999999999999999999", "out of range"},
                    {"-0", "malformed number"},
                    {"-05", "malformed number"},
                    {"05", "malformed number"},
                    {"+5", "malformed number"},
                    {" 5", "malformed number"},
                    {"5x", "text after the number"},
                    {"", "not a number"},
                    {"x", "not a number"},
                });
}

TEST(ParseNumber, AcceptsDigitsMinusAndDotOnly) {
  EXPECT_DOUBLE_EQ(parseNumber("0.75"), 0.75);
  EXPECT_DOUBLE_EQ(parseNumber("-1"), -1.0);
  EXPECT_DOUBLE_EQ(parseNumber("3"), 3.0);
  // The character check comes before the conversion: "1e3" is refused for its "e", though strtod()
  // would read 1000. "1.2.3" has only allowed characters, so it gets further and fails on the ".3"
  // left after 1.2. "." and "-" also pass that check but contain no number.
  expectParseRefusals(parseNumber, {
                                       {"1e3", "only digits, -, and . are allowed"},
                                       {"+1", "only digits, -, and . are allowed"},
                                       {" 1", "only digits, -, and . are allowed"},
                                       {"1.2.3", "text after the number"},
                                       {"1-2", "text after the number"},
                                       {".", "not a number"},
                                       {"-", "not a number"},
                                       {"", "not a number"},
                                   });
}

TEST(ParseNumber, RefusesValuesBeyondTheLargestDouble) {
  // A 1 followed by 400 zeros is 10^400, far above the largest double of about 1.8 * 10^308.
  const std::string huge = "1" + std::string(400, '0');
  try {
    parseNumber(huge);
    ADD_FAILURE();
  } catch (const ParseException& e) {
    const std::string text = e.what();
    // rfind() with position 0 can match only at the start, so this is a prefix check. Only the
    // leading digits of each bound and the six decimals are compared, as the bounds are printed in
    // full with 309 digits before the point.
    EXPECT_EQ(text.rfind("out of range -- should be between -1797693134862315", 0), 0u) << text;
    EXPECT_NE(text.find(".000000 and 1797693134862315"), std::string::npos) << text;
  }
}

TEST(ParseColonSeparated, PicksOnePieceOfExactlyN) {
  unsigned int minimum = 0;
  unsigned int maximum = 0;
  // The arguments after the text are the required number of pieces and the zero-based index of the
  // wanted one. "4::16" counts as two pieces, so the empty text between the colons is not one of
  // them.
  parseColonSeparated("4::16", 2, 0, minimum);
  parseColonSeparated("4::16", 2, 1, maximum);
  EXPECT_EQ(minimum, 4u);
  EXPECT_EQ(maximum, 16u);
  // The type of the output variable selects the conversion: a double accepts "0.5".
  double factor = 0;
  parseColonSeparated("0.5:2", 2, 0, factor);
  EXPECT_DOUBLE_EQ(factor, 0.5);

  // These give one, one, three and no pieces. A trailing colon adds none, so "4:" is refused just
  // like "4".
  for (const char* text : {"4", "4:", "1:2:3", ""}) {
    SCOPED_TRACE(text);
    unsigned int untouched = 99;
    try {
      parseColonSeparated(text, 2, 0, untouched);
      ADD_FAILURE();
    } catch (const ConfigurationException& e) {
      EXPECT_STREQ(e.what(), "expected exactly 2 values separated by colons");
    }
    // The output must keep its old value when the text is refused; 99 appears in none of the
    // inputs, so a stray write would show.
    EXPECT_EQ(untouched, 99u);
  }
}

}  // namespace
}  // namespace lyr
