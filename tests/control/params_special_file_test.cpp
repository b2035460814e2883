/*
 * Checks how SettableAtomicValue parses text and stores the result in an atomic that the test
 * owns. The object works on that field itself, so a successful set shows in the field at once,
 * while a refused text throws ConfigurationException and leaves the field as it was.
 */
#include "control/settable_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/exception.h"

namespace lyr {
namespace {

TEST(SettableValueTest, BooleansTakeTheirEightWordsOnly) {
  std::atomic<bool> field{true};
  SettableAtomicValue<bool> value(field);
  struct Case {
    std::string text;
    bool accepted;
    bool stored;
  };
  // The field carries over from case to case. The accepted words alternate between false and true,
  // so each has to change it; the refused ones come after "true" and must leave it true.
  for (const Case& c : {Case{"off", true, false}, Case{"enabled", true, true},
                        Case{"no", true, false}, Case{"yes", true, true},
                        Case{"false", true, false}, Case{"on", true, true},
                        Case{"disabled", true, false}, Case{"true", true, true},
                        Case{"Yes", false, true}, Case{"1", false, true}, Case{"", false, true}}) {
    SCOPED_TRACE(c.text);
    if (c.accepted) {
      value.set(c.text);
    } else {
      EXPECT_THROW(value.set(c.text), ConfigurationException);
    }
    EXPECT_EQ(field.load(), c.stored);
    EXPECT_EQ(value.toString(), c.stored ? "true" : "false");
  }
}

TEST(SettableValueTest, FlagsTakeAPlainUnsignedDecimalOnly) {
  std::atomic<uint64_t> field{8};
  SettableAtomicValue<uint64_t> value(field);
  value.set("24");
  EXPECT_EQ(value.toString(), "24");
  // This is 2^64 - 1, the largest value that fits. One more is among the refused texts below and
  // must not wrap to 0.
  value.set("18446744073709551615");
  EXPECT_EQ(field.load(), ~uint64_t{0});
  value.set("0");
  EXPECT_EQ(field.load(), 0u);
  // A lenient parser would store something other than 8, such as 16 for "0x10" or 7 for "7a", so a
  // partial parse shows.
  field.store(8);
  for (const std::string refused : {"", "0x10", "-1", "+5", " 5", "7a", "letters",
                                    "18446744073709551616", "1e3"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(value.set(refused), ConfigurationException);
    EXPECT_EQ(field.load(), 8u);
  }
}

}  // namespace
}  // namespace lyr
