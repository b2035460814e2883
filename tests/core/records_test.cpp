/*
 * Checks that LyrVersion prints plain decimal parts and compares them as numbers, from major down
 * to micro.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/file_attributes.h"
#include "core/lyr_version.h"

namespace lyr {
namespace {

TEST(LyrVersionTest, TextHasNoPadding) {
  EXPECT_EQ((LyrVersion{5, 13, 1}).toString(), "5.13.1");
  EXPECT_EQ((LyrVersion{5, 4, 4}).toString(), "5.4.4");
  EXPECT_EQ((LyrVersion{65535, 255, 0}).toString(), "65535.255.0");
}

TEST(LyrVersionTest, OrderedMajorThenMinorThenMicro) {
  // As text "4" would sort after "13"; as numbers 4 is less than 13.
  EXPECT_LT((LyrVersion{5, 4, 4}), (LyrVersion{5, 13, 1}));
  EXPECT_LT((LyrVersion{4, 255, 255}), (LyrVersion{5, 0, 0}));
  EXPECT_LT((LyrVersion{5, 13, 0}), (LyrVersion{5, 13, 1}));
  EXPECT_EQ((LyrVersion{5, 13, 1}), (LyrVersion{5, 13, 1}));
}

}  // namespace
}  // namespace lyr
