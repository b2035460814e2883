// BenchmarkService: measures how fast this client moves data to and from the chunk servers,
// past the file-system interface, the read-ahead and the write cache. "read_stripes" reads every
// stripe of every chunk of an existing file; "write_chunk" creates a file and writes one full
// chunk of it. Runs are queued (up to 1000, at most 4 of one user) and carried out one at a time
// on the service's worker thread, each under the identity of the process that asked for it;
// every run ends with one result line, logged and handed to the process callback with the uid
// of its user. Queueing never waits: a full queue, or a user's fifth queued run, is refused with
// ErrnoRefusal EBUSY.
// Thread-safe: any thread may queue, cancel and shut down; the callback runs on the worker
// thread. Queueing after shutdown throws QueueShuttingDownException.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "control/pipeline_worker.h"

namespace lyr {

class MasterClient;

class BenchmarkService {
 public:
  static constexpr uint64_t kQueueCapacity = 1000;
  static constexpr size_t kMaxQueuedPerUser = 4;

  // Bytes moved and the time they took.
  struct Result {
    uint64_t bytes = 0;
    int64_t nanoseconds = 0;
  };

  // One queued run.
  struct BenchmarkRequest {
    std::string operation;  // "read_stripes" or "write_chunk"
    std::string path;
    uint32_t uid = 0;  // who asked for it
    uint32_t gid = 0;
    int64_t pid = 0;
    std::function<Result()> run;
  };

  explicit BenchmarkService(MasterClient& master);
  BenchmarkService(const BenchmarkService&) = delete;
  BenchmarkService& operator=(const BenchmarkService&) = delete;
  ~BenchmarkService();

  // Receives every result line with the uid of the run's user; set once, before any run is
  // queued.
  void setProcessCallback(std::function<void(uint32_t uid, std::string line)> callback);

  // Queue a run under the calling thread's identity and return.
  void benchmarkReadStripes(std::string path);
  void benchmarkWriteChunk(std::string path);
  // Drops the queued runs of `uid` (of every user when empty); the one in progress goes on.
  void cancel(std::optional<uint32_t> uid = std::nullopt);
  // Drops the queued runs and waits for the one in progress.
  void shutdown();

  // The runs themselves; they throw on any failure. A chunk locked for writing is unlocked on
  // every path.
  Result readStripes(const std::string& path);
  Result writeChunk(const std::string& path);

  // The result line of a run that moved `result`, or of one that failed with `error`.
  static std::string successLine(const std::string& operation, const std::string& path,
                                 const Result& result);
  static std::string failureLine(const std::string& operation, const std::string& path,
                                 const std::string& error);

 private:
  void queue(const std::string& operation, std::string path,
             std::function<Result(const std::string&)> run);
  void processRequest(BenchmarkRequest request);

  MasterClient& master_;
  std::function<void(uint32_t, std::string)> processCallback_;
  PipelineWorker<BenchmarkRequest> worker_;  // last: its thread ends before the rest goes
};

}  // namespace lyr
