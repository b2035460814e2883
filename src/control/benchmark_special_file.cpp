/*
 * Turns text commands into calls on the benchmark service and keeps the lines it hands back. The
 * callback set in the constructor adds a line to results_ as each run ends, generateContent joins
 * them for a reader, and "reset" erases them. A run command returns once the run is queued, so its
 * outcome appears only in a later read.
 */
#include "control/benchmark_special_file.h"

#include <optional>
#include <sstream>

#include "control/control_access.h"
#include "protocol/request_context.h"

namespace lyr {

BenchmarkSpecialFile::BenchmarkSpecialFile(BenchmarkService& service) : service_(service) {
  service_.setProcessCallback([this](uint32_t uid, std::string line) {
    MutexLock lock(mutex_);
    results_.push_back({uid, std::move(line)});
  });
}

bool BenchmarkSpecialFile::handleCommand(const std::string& command) {
  std::istringstream in(command);
  std::string word;
  in >> word >> std::ws;
  if (word == "read_stripes" || word == "write_chunk") {
    try {
      std::string path;
      std::getline(in, path);
      if (path.empty() || path == "\r") throw Exception("no filename given");
      // Writing "read_stripes /a b\r\n" leaves "/a b\r" here, since getline stops only at the
      // newline; the carriage return would otherwise become part of the file name.
      if (path.back() == '\r') path.pop_back();
      if (word == "read_stripes") {
        service_.benchmarkReadStripes(path);
      } else {
        service_.benchmarkWriteChunk(path);
      }
    } catch (const Exception& e) {
      throw Exception("failed to write to benchmark control file", e);
    }
    return true;
  }
  // The superuser and the mount's owner act on every user's runs, others on their own.
  const std::optional<uint32_t> owner =
      callerIsRootOrMountOwner() ? std::nullopt
                                 : std::optional<uint32_t>(RequestContext::current().uid);
  if (word == "reset") {
    MutexLock lock(mutex_);
    std::erase_if(results_, [&](const Result& result) { return !owner || result.uid == *owner; });
    return true;
  }
  if (word == "cancel") {
    service_.cancel(owner);
    return true;
  }
  return false;
}

std::string BenchmarkSpecialFile::generateContent() {
  MutexLock lock(mutex_);
  std::string text;
  for (const Result& result : results_) text += result.line + "\n";
  return text;
}

}  // namespace lyr
