/*
 * Pins the exact text of the build tag, the one-line description and the multi-line report, along
 * with the client's protocol number. Revision and date come from build_info constants, so the
 * tests compare against those or against a pattern.
 */
#include "core/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "build_info.h"

namespace lyr {
namespace {

TEST(VersionTest, BuildTagReplacesDateSeparators) {
  // Dashes and colons become underscores, the space before the time becomes a dash, and the zone
  // offset is dropped without shifting the time.
  EXPECT_EQ(makeBuildTag("2024-01-02 03:04:05 +0100"), "2024_01_02-03_04_05");
  EXPECT_EQ(makeBuildTag("1999-12-31 23:59:59 -0930"), "1999_12_31-23_59_59");
  EXPECT_EQ(buildTag(), makeBuildTag(build_info::kBuildDate));
}

TEST(VersionTest, DescriptionIsOneLine) {
  EXPECT_TRUE(std::regex_match(
      describeBuild(),
      std::regex(
          R"(PLATFORM=Linux, PROTOCOL=5\.13\.1, HASH=[0-9a-f]{10}, DATE=\d{4}_\d{2}_\d{2}-\d{2}_\d{2}_\d{2})")))
      << describeBuild();
}

TEST(VersionTest, ReportHasSixLinesInOrder) {
  std::string report = versionReport();
  ASSERT_FALSE(report.empty());
  // Checked apart because getline yields the same six lines with or without a final newline.
  EXPECT_EQ(report.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::vector<std::string> expected = {
      "LYR_CLIENT_PROTOCOL = 5.13.1",
      "LYR_CLIENT_PLATFORM = Linux",
      "LYR_CLIENT_BUILD = Release",
      std::string("LYR_CLIENT_HASH  = ") + build_info::kSourceRevision,
      "LYR_CLIENT_TAG = " + buildTag(),
      std::string("LYR_CLIENT_DATE = ") + build_info::kBuildDate,
  };
  EXPECT_EQ(lines, expected);
}

TEST(VersionTest, ClientProtocolVersion) {
  EXPECT_EQ(kClientProtocolVersion, (LyrVersion{5, 13, 1}));
  EXPECT_EQ(kClientProtocolVersion.toString(), "5.13.1");
}

}  // namespace
}  // namespace lyr
