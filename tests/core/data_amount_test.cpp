/*
 * Checks that parseDataAmount() turns text into a byte count and that formatDataAmount() turns a
 * byte count into short text. The two are not inverses: parsing is exact, while formatting drops
 * the remainder once a value reaches ten of the next unit, so 10'241 prints as 10 KiB. The parse
 * and format tests walk tables and trace the current row, so a failure names its input.
 */
#include "core/data_amount.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/exception.h"

namespace lyr {
namespace {

TEST(ParseDataAmountTest, AcceptedTexts) {
  struct Case {
    std::string text;
    uint64_t bytes;
  } cases[] = {
      {"0B", 0},
      {"1B", 1},
      {"64KiB", 65'536},
      {"64 KiB", 65'536},
      {"3MiB", 3 * 1'048'576ULL},
      {"2GiB", 2 * 1'073'741'824ULL},
      {" 5B", 5},
      {"2147483647GiB", 2'305'843'008'139'952'128ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDataAmount(c.text).count(), c.bytes);
  }
}

// One space between number and unit is skipped, so two spaces leave ' KiB' as the refused unit.
// The number itself ends at 2'147'483'647 whatever the unit; one more is reported as no integer at
// all.
TEST(ParseDataAmountTest, RefusedTexts) {
  const std::string notInteger =
      "data amount should be a non-negative integer followed by one of {B/KiB/MiB/GiB})";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"0", "no unit provided for data amount expression"},
      {"5", "no unit provided for data amount expression"},
      {"64  KiB", "invalid unit ' KiB' provided for data amount expression"},
      {"10 ", "invalid unit ' ' provided for data amount expression"},
      {"10kib", "invalid unit 'kib' provided for data amount expression"},
      {"10KB", "invalid unit 'KB' provided for data amount expression"},
      {"-1B", "data amount should be non-negative"},
      {"KiB", notInteger},
      {"", notInteger},
      {"2147483648B", notInteger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseDataAmount(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.status(), LyrStatus::kIoError);
    }
  }
}

// A larger unit is expected for an exact multiple or from ten of it upwards: 1'536 stays in bytes,
// 1'024 becomes 1 KiB. 1'048'577 is past ten KiB, is cut to 1024 KiB, and that is exactly 1 MiB.
TEST(FormatDataAmountTest, SwitchesUnitsAtTheirLimits) {
  struct Case {
    uint64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 KiB"},
      {1, "1 B"},
      {1'023, "1023 B"},
      {1'024, "1 KiB"},
      {1'536, "1536 B"},
      {10'239, "10239 B"},
      {10'240, "10 KiB"},
      {10'241, "10 KiB"},
      {1'048'576, "1 MiB"},
      {1'048'577, "1 MiB"},
      {1'500'000, "1464 KiB"},
      {10'485'759, "10239 KiB"},
      {10'485'760, "10 MiB"},
      {1'073'741'824, "1 GiB"},
      {10'737'418'239ULL, "10239 MiB"},
      {10'737'418'240ULL, "10 GiB"},
      {UINT64_MAX, "17179869183 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(formatDataAmount(c.bytes), c.text);
  }
}

TEST(DataAmountTest, TickIsOneByte) {
  EXPECT_EQ(DataAmount(3).count(), 3U);
  // The period is counted in bits, so 8 of them make one tick a byte.
  EXPECT_EQ((DataAmount::period::num), 8);
}

}  // namespace
}  // namespace lyr
