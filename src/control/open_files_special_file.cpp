/*
 * Turns the data service's open-file entries into a text table, with one row for each entry the
 * caller may see. generateContent fetches the entries anew on each run, skips hidden ones and
 * formats the rest, with describeOpenMode and bandwidth making the cell text. Header and data rows
 * must keep the same cell order, since only position ties a value to its column.
 */
#include "control/open_files_special_file.h"

#include <chrono>
#include <cstdio>

#include "core/data_amount.h"
#include "core/duration.h"
#include "core/text_table.h"

namespace lyr {

std::string describeOpenMode(uint8_t mode) {
  static constexpr struct {
    uint8_t bits;
    const char* name;
  } kNames[] = {{0x03, "RW"},     {0x01, "R"},     {0x02, "W"},    {0x04, "create"},
                {0x08, "rnd"},    {0x30, "dio-RW"}, {0x10, "dio-R"}, {0x20, "dio-W"}};
  std::string text;
  unsigned remaining = mode;
  for (const auto& name : kNames) {
    if (remaining == 0) break;
    // Each match clears its bits, and pairs come before their single bits, so 0x03 gives RW and
    // not R|W. Mode 0x43 takes RW, leaves 0x40 and ends as RW|0x40.
    if ((remaining & name.bits) == name.bits) {
      text += name.name;
      text += '|';
      remaining &= ~unsigned{name.bits};
    }
  }
  // The trailing separator goes only when every bit had a name; otherwise the leftover hex follows
  // it. Mode 0 has empty text and takes the other branch.
  if (remaining == 0 && !text.empty()) {
    text.pop_back();
  } else {
    char hex[8];
    std::snprintf(hex, sizeof(hex), remaining == 0 ? "%x" : "0x%x", remaining);
    text += hex;
  }
  return text;
}

namespace {

std::string bandwidth(uint64_t bytesPerSecond) {
  char text[64];
  std::snprintf(text, sizeof(text), "%5.1f MiB/s", static_cast<double>(bytesPerSecond) / 1048576.0);
  return text;
}

}  // namespace

std::string OpenFilesSpecialFile::generateContent() {
  TextTable table;
  table << "descriptor" << "inode" << "mode" << "node-group" << "read-bandwidth" << "read-window"
        << "caching" << "read-ahead" << "size" << "streams" << "ready-blocks" << "last-cleanup"
        << "prf-offset" << "prf-size" << "req-blocks" << "path";
  table.endRow();
  for (const OpenFileEntry& entry : dataService_.openFilesSpecialFileEntries()) {
    if (!visibleToCaller(entry.uid)) continue;
    const FileReader::Status& status = entry.status;
    table << entry.descriptor << entry.inode
          << (status.objectStorage ? "S3|" : "") + describeOpenMode(entry.mode)
          << entry.storageNodeGroup << bandwidth(status.readBandwidth) << status.readWindow
          << (status.caching ? "yes" : "no") << (status.readAhead ? "yes" : "no")
          << (status.size == 0 ? std::string("?") : formatDataAmount(status.size))
          << status.streams << status.readyBlocks
          << formatDuration(std::chrono::nanoseconds(status.lastCleanup), true)
          << formatDataAmount(status.prefetchOffset) << formatDataAmount(status.prefetchSize)
          << (status.requestedBlocks == FileReader::kRequestedBlocksUnknown
                  ? std::string("-")
                  : std::to_string(status.requestedBlocks))
          << entry.path;
    table.endRow();
  }
  return table.toString();
}

}  // namespace lyr
