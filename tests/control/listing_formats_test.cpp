/*
 * Pins the text that two listings show for raw values: the names of open-mode bits and the layout
 * of a lock's time.
 */
#include <gtest/gtest.h>

#include <string>

#include "control/locks_special_file.h"
#include "control/open_files_special_file.h"

namespace lyr {
namespace {

TEST(OpenFilesListingTest, OpenModesAreNamedInTableOrder) {
  struct Case {
    uint8_t mode;
    const char* text;
  };
  // Bits without a name are gathered in hex: 0x41 gives R for 0x01, then 0x40.
  for (const Case& c : {Case{0x03, "RW"}, Case{0x01, "R"}, Case{0x0D, "R|create|rnd"},
                        Case{0x30, "dio-RW"}, Case{0x12, "W|dio-R"}, Case{0x33, "RW|dio-RW"},
                        Case{0x22, "W|dio-W"}, Case{0x00, "0"}, Case{0x41, "R|0x40"},
                        Case{0xC0, "0xc0"}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(describeOpenMode(c.mode), c.text);
  }
}

TEST(LocksListingTest, LockTimesCarryThreeDigitsOfMilliseconds) {
  const std::string text = formatLockTime(LockTime{1'000'000'000, 7'999});
  ASSERT_EQ(text.size(), 23u) << text;
  // 7,999 microseconds print as .007: the remainder is cut off, not rounded.
  EXPECT_EQ(text.substr(19), ".007");
  EXPECT_EQ(formatLockTime(LockTime{1'000'000'000, 999'999}).substr(19), ".999");
}

}  // namespace
}  // namespace lyr
