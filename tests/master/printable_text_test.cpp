/*
 * Checks by table which bytes are escaped and which pass, then that error texts escape the
 * server's details before adding the status text.
 */
#include "master/printable_text.h"

#include <gtest/gtest.h>

namespace lyr {
namespace {

TEST(PrintableTextTest, ControlCharactersAndBackslashesAreEscaped) {
  struct Case {
    // A std::string, not a char pointer, so that the case with an embedded NUL keeps all its 7
    // bytes.
    std::string in;
    std::string out;
  } cases[] = {
      {"7e57c105-0000", "7e57c105-0000"},
      {"line\nbreak", "line\\x0abreak"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 stays as it is
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escapeControlCharacters(c.in), c.out);
  }
}

TEST(PrintableTextTest, ErrorTextEscapesTheServersDetails) {
  EXPECT_EQ(lyrErrorText(LyrError(LyrStatus::kIncorrectPassword)), "Incorrect password");
  EXPECT_EQ(lyrErrorText(LyrError(LyrStatus::kNotMaster, "moved\r\n[ERROR] x")),
            "moved\\x0d\\x0a[ERROR] x (Server is not the master)");
}

}  // namespace
}  // namespace lyr
