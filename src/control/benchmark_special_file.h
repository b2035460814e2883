// BenchmarkSpecialFile: the control file of the benchmark service. Writing "read_stripes <path>"
// or "write_chunk <path>" queues a run (the path is the rest of the line, blanks included);
// "cancel" drops the queued runs; "reset" forgets the result lines. Reading shows one result
// line per finished run, oldest first. Open to every user: each run works under the identity
// of the process that wrote the command, and "cancel" and "reset" act on the writer's own runs
// only, unless the writer is the superuser or the mount's owner.
// Thread-safe: FUSE threads write and read, the benchmark worker appends results; the mutex
// guards the result lines only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/benchmark_service.h"
#include "core/special_file.h"
#include "core/thread_annotations.h"

namespace lyr {

class BenchmarkSpecialFile : public RwSpecialFile {
 public:
  // Installs the service's process callback, which appends to this file's results: the file
  // must outlive the service's worker (shut the service down first).
  explicit BenchmarkSpecialFile(BenchmarkService& service);

  bool handleCommand(const std::string& command) override;
  std::string generateContent() override;

 private:
  BenchmarkService& service_;
  Mutex mutex_;
  struct Result {
    uint32_t uid;  // whose run it was
    std::string line;
  };
  std::vector<Result> results_ LYR_GUARDED_BY(mutex_);
};

}  // namespace lyr
