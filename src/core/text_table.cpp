/*
 * Records column widths as rows are finished and pads cells only when rendering, so a wide cell in
 * a late row also widens the rows before it.
 */
#include "core/text_table.h"

#include <algorithm>

namespace lyr {

void TextTable::endRow() {
  rowOpen_ = false;
  if (rows_.empty()) {
    return;
  }
  const auto& row = rows_.back();
  // New columns start at the minimum width; existing ones keep theirs and can only grow.
  if (row.size() > columnWidths_.size()) {
    columnWidths_.resize(row.size(), minColumnWidth_);
  }
  for (size_t j = 0; j < row.size(); ++j) {
    columnWidths_[j] = std::max<uint64_t>(columnWidths_[j], row[j].size());
  }
}

std::string TextTable::toString() const {
  std::string text;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (i > 0) {
      text += '\n';
    }
    const auto& row = rows_[i];
    for (size_t j = 0; j < row.size(); ++j) {
      text += row[j];
      // A row that was never finished may have more cells than recorded widths.
      const uint64_t width = j < columnWidths_.size() ? columnWidths_[j] : row[j].size();
      // A two-byte cell in a column of width 6 gets 4 blanks here, then the 2 separating ones.
      if (width > row[j].size()) {
        text.append(width - row[j].size(), ' ');
      }
      text += "  ";
    }
  }
  text += '\n';
  return text;
}

}  // namespace lyr
