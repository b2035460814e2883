/*
 * Compares the full text openModeText gives for a table of mode bytes, with and without the
 * object-storage flag.
 */
#include "data/open_mode.h"

#include <gtest/gtest.h>

namespace lyr {
namespace {

TEST(OpenModeTest, BitsShowByNameWithCombinedNamesFirst) {
  struct Case {
    uint8_t mode;
    bool objectStorage;
    const char* text;
  };
  // Two bits that share a combined name show as one: 0x33 is 0x03 plus 0x30 and reads RW|dio-RW,
  // while 0x23 has just 0x20 of the second pair and reads RW|dio-W.
  const Case cases[] = {
      {0x01, false, "R"},        {0x02, false, "W"},         {0x03, false, "RW"},
      {0x06, false, "W|create"}, {0x07, false, "RW|create"}, {0x21, false, "R|dio-W"},
      {0x23, false, "RW|dio-W"}, {0x33, false, "RW|dio-RW"}, {0x19, false, "R|rnd|dio-R"},
      {0xC1, false, "R"},  // bits without a name are left out
      {0x00, false, ""},         {0x01, true, "S3|R"},       {0x33, true, "S3|RW|dio-RW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << int{c.mode});
    EXPECT_EQ(openModeText(c.mode, c.objectStorage), c.text);
  }
}

}  // namespace
}  // namespace lyr
