// Lays out rows of text cells in left-aligned columns for the listing control files. A plain
// value: no locking (one thread at a time), no I/O, never throws beyond allocation failure.
// Widths count bytes; every column is at least 6 wide and every cell is followed by two blanks.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace lyr {

// The text a default-formatted output stream writes for a value; a null C string is empty.
inline std::string toString(const std::string& value) {
  return value;
}
inline std::string toString(const char* value) {
  return value == nullptr ? std::string() : value;
}
template <typename T>
std::string toString(const T& value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

class TextTable {
 public:
  // Appends the value's text as the next cell, opening a new row when none is open.
  template <typename T>
  TextTable& operator<<(const T& value) {
    if (!rowOpen_) {
      rows_.emplace_back();
      rowOpen_ = true;
    }
    rows_.back().push_back(lyr::toString(value));
    return *this;
  }

  // Finishes the open row; its cells widen their columns.
  void endRow();

  // The rendered table: one line per row, lines joined and ended by a line feed.
  std::string toString() const;

 private:
  uint64_t minColumnWidth_ = 6;
  bool rowOpen_ = false;
  std::vector<uint64_t> columnWidths_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace lyr
