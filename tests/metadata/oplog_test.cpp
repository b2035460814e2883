// Oplog<char>: inactive until a reader makes its tail; then every line is kept with a time stamp
// carrying microseconds.
#include "metadata/oplog.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace lyr {
namespace {

std::string contents(const Oplog<char>& log) {
  std::string text(log.contentsSize(), '\0');
  text.resize(log.readContents(0, text.size(), text.data()));
  return text;
}

TEST(OplogTest, DropsLinesUntilItsTailExists) {
  Oplog<char> log(1024);
  EXPECT_FALSE(log.isActive());
  EXPECT_EQ(log.status(), "not logging");
  log.append("dropped");
  log.createContents();
  EXPECT_TRUE(log.isActive());
  log.append("17 D ");
  log.append("18 MFMT /a/b");
  log.createContents();  // a second reader keeps the tail
  const std::regex expected(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} 17 D \n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} 18 MFMT /a/b\n");
  EXPECT_TRUE(std::regex_match(contents(log), expected)) << contents(log);
}

}  // namespace
}  // namespace lyr
