/*
 * Checks the form of the two build strings but not their values, so the tests hold for any build.
 */
#include "build_info.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace lyr {
namespace {

TEST(BuildInfoTest, RevisionIsTenLowercaseHexDigits) {
  // regex_match has to cover the whole string, so a suffix after the ten digits fails.
  EXPECT_TRUE(
      std::regex_match(std::string(build_info::kSourceRevision), std::regex("[0-9a-f]{10}")))
      << build_info::kSourceRevision;
}

TEST(BuildInfoTest, DateIsLocalTimeWithUtcOffset) {
  EXPECT_TRUE(std::regex_match(std::string(build_info::kBuildDate),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4})")))
      << build_info::kBuildDate;
}

}  // namespace
}  // namespace lyr
