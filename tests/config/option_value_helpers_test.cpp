/*
 * Checks two parsers of option text, one for octal permission modes and one for event lists that
 * become a bit mask. Each test walks a table of accepted texts with their results, then a table of
 * refused ones whose exception message must match exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "config/configuration_provider.h"
#include "core/exception.h"

namespace lyr {
namespace {

TEST(ParseOctalMode, TakesThreeOrFourOctalDigitsOrFiveWithALeadingZero) {
  // A fifth digit is allowed only behind a leading zero, so "01777" passes while "11777" is
  // refused.
  const std::pair<std::string, uint16_t> accepted[] = {
      {"0000", 0}, {"777", 0777}, {"01777", 01777}, {"0660", 0660}, {"7777", 07777}, {"000", 0},
  };
  for (const auto& [text, mode] : accepted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseOctalMode(text), mode);
  }
  for (const char* text : {"11777", "0", "77", "0o777", "778", "777777", "", " 777", "-777"}) {
    SCOPED_TRACE(text);
    try {
      parseOctalMode(text);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigurationException& e) {
      EXPECT_STREQ(e.what(), "invalid mode specification");
    }
  }
}

TEST(ParseMetawatchEvents, OrsTheBitsOfTheNamedEvents) {
  // Empty pieces add nothing, so ":" gives 0, and bits are ORed rather than summed: "perm:perm"
  // stays 0x04.
  const std::pair<std::string, uint16_t> accepted[] = {
      {"create,delete,move,perm", 0x37},
      {"create:length", 0x09},
      {"move", 0x30},
      {"metafile", 0x40},
      {"create,,delete", 0x03},
      {":", 0},
      {",", 0},
      {"perm:perm", 0x04},
  };
  for (const auto& [text, mask] : accepted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseMetawatchEvents(text), mask);
  }
  // Once a colon is present it is the separator and a comma belongs to the name, so "delete,move"
  // is refused as one event.
  const std::pair<std::string, std::string> refused[] = {
      {"Create", "Create"},
      {"", ""},
      {"create:delete,move", "delete,move"},
      {"create,bogus", "bogus"},
  };
  for (const auto& [text, name] : refused) {
    SCOPED_TRACE(text);
    try {
      parseMetawatchEvents(text);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigurationException& e) {
      EXPECT_EQ(e.what(), "invalid event: '" + name +
                              "'. Possible events are: create, delete, move, perm, length, "
                              "metafile");
    }
  }
}

}  // namespace
}  // namespace lyr
