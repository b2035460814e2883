/*
 * Covers the conversion of time texts to microseconds by parseTimeInterval() and of durations to
 * readable text by formatDuration(). Parsing is strict about the unit and reports each kind of
 * mistake with its own message. Formatting picks one unit and truncates, so its text can lose
 * precision.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/exception.h"

namespace lyr {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Leading blanks and a plus sign are accepted, and a bare 0 needs no unit because it means the
// same in all of them. The largest number, 2'147'483'647, still fits in 64 bits as hours: about
// 7.7e18 microseconds.
TEST(ParseTimeIntervalTest, AcceptedTexts) {
  struct Case {
    std::string text;
    int64_t micros;
  } cases[] = {
      {"100us", 100},
      {"7ms", 7'000},
      {"3s", 3'000'000},
      {"2min", 120'000'000},
      {"2h", 7'200'000'000},
      {"0", 0},
      {"0s", 0},
      {" 7s", 7'000'000},
      {"+4s", 4'000'000},
      {"2147483647h", 2'147'483'647LL * 3'600'000'000LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTimeInterval(c.text), microseconds(c.micros));
  }
}

// Everything after the digits is taken as the unit, blanks and letter case included, so "5 ms"
// fails on ' ms'. A number above 2'147'483'647 is reported like missing digits.
TEST(ParseTimeIntervalTest, RefusedTexts) {
  const std::string notInteger =
      "time interval not specified as integer and unit of {us/ms/s/min/h}";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"5", "no unit provided for time interval expression"},
      {"5 ms", "invalid unit ' ms' provided for time interval expression"},
      {"5MS", "invalid unit 'MS' provided for time interval expression"},
      {"5s ", "invalid unit 's ' provided for time interval expression"},
      {"-1s", "time interval expression does not have a positive number"},
      {"ms", notInteger},
      {"", notInteger},
      {"99999999999us", notInteger},
      {"2147483648s", notInteger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseTimeInterval(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.status(), LyrStatus::kIoError);
    }
  }
}

// The next unit is used for an exact multiple or from ten of it upwards: 9'999 stays in
// microseconds, 10'000 becomes 10 milliseconds, and 90 seconds is neither whole minutes nor ten of
// them. The plural starts above 1, so 0 and negative values take the singular.
TEST(FormatDurationTest, LongUnits) {
  struct Case {
    int64_t micros;
    std::string text;
  } cases[] = {
      {0, "0 microsecond"},         {1, "1 microsecond"},         {999, "999 microseconds"},
      {1'000, "1 millisecond"},     {9'999, "9999 microseconds"}, {10'000, "10 milliseconds"},
      {12'345, "12 milliseconds"},  {2'000'000, "2 seconds"},     {9'999'999, "9999 milliseconds"},
      {10'000'000, "10 seconds"},   {90'000'000, "90 seconds"},   {120'000'000, "2 minutes"},
      {599'999'999, "599 seconds"}, {600'000'000, "10 minutes"},  {-2'000, "-2 millisecond"},
      {-5, "-5 microsecond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.micros);
    EXPECT_EQ(formatDuration(microseconds(c.micros), false), c.text);
    // The nanosecond form truncates toward zero before printing.
    int64_t extraNanos = c.micros < 0 ? -999 : 999;
    // For -5 this passes -5'999 ns, which must still print as -5; rounding down would give -6.
    EXPECT_EQ(formatDuration(nanoseconds(c.micros * 1'000 + extraNanos), false), c.text);
  }
}

TEST(FormatDurationTest, ShortUnits) {
  EXPECT_EQ(formatDuration(microseconds(1'500), true), "1500 us");
  EXPECT_EQ(formatDuration(microseconds(5'000'000), true), "5 s");
  // A full hour prints as 60 minutes.
  EXPECT_EQ(formatDuration(microseconds(3'600'000'000), true), "60 min");
  EXPECT_EQ(formatDuration(microseconds(2'000), true), "2 ms");
  EXPECT_EQ(formatDuration(nanoseconds(-1'999), true), "-1 us");
}

}  // namespace
}  // namespace lyr
