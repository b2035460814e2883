#include "control/benchmark_special_file.h"

#include <sstream>

namespace lyr {

BenchmarkSpecialFile::BenchmarkSpecialFile(BenchmarkService& service) : service_(service) {
  service_.setProcessCallback([this](std::string line) {
    MutexLock lock(mutex_);
    results_.push_back(std::move(line));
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
  if (word == "reset") {
    MutexLock lock(mutex_);
    results_.clear();
    return true;
  }
  if (word == "cancel") {
    service_.cancel();
    return true;
  }
  return false;
}

std::string BenchmarkSpecialFile::generateContent() {
  MutexLock lock(mutex_);
  std::string text;
  for (const std::string& line : results_) text += line + "\n";
  return text;
}

}  // namespace lyr
