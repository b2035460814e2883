// ParamsSpecialFile: "/.-params", a table of run-time parameters (the chunk size and the current
// master's UUID, read-only; check-read-crc and registration-flags, settable) and the command
// "set <name> <value>", words separated by blanks, which changes a settable one in the
// configuration record at once (the block readers check CRCs while check-read-crc is true; the
// master session refreshes its registration when the flags change). Parameters can switch off
// CRC checks and set the read-only flag, so only the superuser and the mount's owner may set them
// (LyrError 4). A command that is not understood or a refused value fails the write with the
// framework's parse error and changes nothing.
// Thread-safe: `values_` is fixed at construction; the fields are atomics. The master client and
// the configuration record outlive the file.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "config/configuration.h"
#include "control/settable_value.h"
#include "core/special_file.h"
#include "master/master_client.h"

namespace lyr {

class ParamsSpecialFile : public RwSpecialFile {
 public:
  ParamsSpecialFile(MasterClient& master, Configuration& configuration);

  bool handleCommand(const std::string& command) override;
  std::string generateContent() override;

 private:
  MasterClient& master_;
  std::map<std::string, std::unique_ptr<SettableValue>> values_;
};

}  // namespace lyr
