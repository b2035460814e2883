/*
 * Lists parameters as a table and changes the settable ones by command. The constructor maps names
 * to wrappers around configuration fields; generateContent prints them after two values asked from
 * the master client, and handleCommand finds the wrapper by name and lets it parse the text.
 */
#include "control/params_special_file.h"

#include <algorithm>
#include <vector>

#include "control/control_access.h"
#include "core/exception.h"
#include "core/text_table.h"

namespace lyr {

ParamsSpecialFile::ParamsSpecialFile(MasterClient& master, Configuration& configuration)
    : master_(master) {
  values_.emplace("check-read-crc",
                  std::make_unique<SettableAtomicValue<bool>>(configuration.checkReadCrc));
  values_.emplace("registration-flags",
                  std::make_unique<SettableAtomicValue<uint64_t>>(configuration.registrationFlags));
}

std::string ParamsSpecialFile::generateContent() {
  TextTable table;
  table << "Name" << "Writability" << "Value";
  table.endRow();
  table << "chunk-size" << "ro" << master_.getChunkSize();
  table.endRow();
  table << "master-uuid" << "ro" << master_.getMasterUuid();
  table.endRow();
  for (const auto& [name, value] : values_) {
    table << name << "rw" << value->toString();
    table.endRow();
  }
  return table.toString();
}

bool ParamsSpecialFile::handleCommand(const std::string& command) {
  requireRootOrMountOwner();
  std::vector<std::string> words;
  size_t position = 0;
  while (position < command.size()) {
    // With no further blank, find returns npos and min turns it into the command's end. Repeated
    // blanks give empty spans, which are skipped, so extra blanks between words do no harm.
    const size_t blank = std::min(command.find(' ', position), command.size());
    if (blank > position) words.push_back(command.substr(position, blank - position));
    position = blank + 1;
  }
  if (words.size() != 3 || words[0] != "set") return false;
  auto found = values_.find(words[1]);
  if (found == values_.end()) return false;
  try {
    // The wrapper's exception for a refused value becomes false, the same answer as for an unknown
    // name.
    found->second->set(words[2]);
  } catch (const Exception&) {
    return false;
  }
  return true;
}

}  // namespace lyr
