/*
 * Checks a table that collects cells with <<, closes a row with endRow() and renders left-aligned
 * columns. A column is as wide as its longest cell, but at least 6 bytes, and two spaces follow
 * each cell, the last one included.
 */
#include "core/text_table.h"

#include <gtest/gtest.h>

namespace lyr {
namespace {

TEST(TextTableTest, HeaderAndRowWorkedExample) {
  TextTable table;
  table << "Name"
        << "Value";
  table.endRow();
  table << "x"
        << "0123456789";
  table.endRow();
  EXPECT_EQ(table.toString(),
            "Name    Value       \n"
            "x       0123456789  \n");
  // Both lines are 20 bytes before their line feeds.
}

TEST(TextTableTest, Layouts) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> rows;
    std::string expected;
  };
  // In the byte-width case the single character takes two bytes, so it gets 4 spaces of padding
  // and 2 of separator.
  const std::vector<Case> cases = {
      {"empty table is one line feed", {}, "\n"},
      {"header only", {{"A", "B"}}, "A       B       \n"},
      {"cell of exactly the width gets only the separator",
       {{"abcdef"}, {"x"}},
       "abcdef  \nx       \n"},
      {"longer cell widens its column for every row",
       {{"id", "path"}, {"1234567", "/a"}},
       "id       path    \n1234567  /a      \n"},
      {"wider row adds a column; the header keeps its two cells",
       {{"a", "b"}, {"1", "2", "3"}},
       "a       b       \n1       2       3       \n"},
      {"shorter row adds no empty cells",
       {{"a", "b", "c"}, {"1"}},
       "a       b       c       \n1       \n"},
      {"widths count bytes, not characters", {{"\xC3\xA9"}}, "\xC3\xA9      \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextTable table;
    for (const auto& row : c.rows) {
      for (const auto& cell : row) {
        table << cell;
      }
      table.endRow();
    }
    EXPECT_EQ(table.toString(), c.expected);
  }
}

TEST(TextTableTest, CellValuesUseStreamText) {
  TextTable table;
  const char* none = nullptr;
  // A null C string becomes an empty cell. It shows as 8 spaces, which with the separator after
  // the long number makes the run of 10.
  table << 42 << -7 << uint64_t{18446744073709551615u} << none << std::string("s");
  table.endRow();
  EXPECT_EQ(table.toString(), "42      -7      18446744073709551615          s       \n");
}

TEST(TextTableTest, UnfinishedRowUsesItsOwnCellLengths) {
  TextTable table;
  table << "a";
  table.endRow();
  // No finished row has a second column, so its width comes from this row: 9 bytes plus the
  // separator.
  table << "b"
        << "long-cell";
  EXPECT_EQ(table.toString(), "a       \nb       long-cell  \n");
  EXPECT_EQ(table.toString(), table.toString());  // rendering changes nothing
}

}  // namespace
}  // namespace lyr
