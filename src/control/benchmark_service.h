// BenchmarkService: measures how fast this client moves data to and from the chunk servers,
// past the file-system interface, the read-ahead and the write cache. "read_stripes" reads every
// stripe of every chunk of an existing file; "write_chunk" creates a file and writes one full
// chunk of it. Runs are queued (up to 1000) and carried out one at a time on the service's
// worker thread, each under the identity of the process that asked for it; every run ends with
// one result line, logged and handed to the process callback.
// Thread-safe: any thread may queue, cancel and shut down; the callback runs on the worker
// thread. Queueing after shutdown throws QueueShuttingDownException.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "control/pipeline_worker.h"

namespace lyr {

class MasterClient;

class BenchmarkService {
 public:
  static constexpr uint64_t kQueueCapacity = 1000;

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

  // Receives every result line; set once, before any run is queued.
  void setProcessCallback(std::function<void(std::string)> callback);

  // Queue a run under the calling thread's identity and return.
  void benchmarkReadStripes(std::string path);
  void benchmarkWriteChunk(std::string path);
  // Drops the queued runs; the one in progress goes on.
  void cancel();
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
  std::function<void(std::string)> processCallback_;
  PipelineWorker<BenchmarkRequest> worker_;  // last: its thread ends before the rest goes
};

}  // namespace lyr
