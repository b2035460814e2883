/*
 * Measures the speed of reading a file's stripes and of writing one chunk. The public calls
 * capture the requester's identity and a closure, and worker_ passes accepted requests to
 * processRequest(), which runs them under that identity and hands one result line to the callback.
 * A failure inside a run becomes a line as well, while a request the queue does not take is
 * refused to the caller at once. The callback has to be set before the first request, because it
 * is called without a check.
 */
#include "control/benchmark_service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <vector>

#include "core/block_buffer_pool.h"
#include "core/data_amount.h"
#include "core/data_cache_block.h"
#include "core/errno_refusal.h"
#include "core/deadline.h"
#include "core/logging.h"
#include "core/split_path.h"
#include "core/stopwatch.h"
#include "core/thread_annotations.h"
#include "master/master_client.h"
#include "protocol/request_context.h"
#include "read/stripe_reader.h"
#include "write/located_parts.h"
#include "write/stripe_writer.h"

namespace lyr {

namespace {

constexpr uint64_t kBlockSize = 65536;
constexpr auto kStripeReadTimeout = std::chrono::seconds(10);
constexpr uint8_t kPatternByte = 'x';
constexpr uint16_t kNewFileMode = 0666;
constexpr uint16_t kNewFileUmask = 0002;

// Rounds up: ceilDiv(5, 4) is (5 + 3) / 4 = 2, and 0 gives 0. The divisor must not be 0, and the
// quotient must fit 32 bits.
uint32_t ceilDiv(uint64_t value, uint64_t divisor) {
  return static_cast<uint32_t>((value + divisor - 1) / divisor);
}

// The stripe writer takes parts of one stripe width only; a target that mixes plain copies
// and erasure-coded parts, or parts of different widths, cannot be written as one chunk here.
void checkOneLayout(const std::vector<ChunkPartWithAddress>& locations) {
  if (locations.empty()) throw Exception("the master gave no chunk server to write to");
  for (const ChunkPartWithAddress& location : locations) {
    if (location.chunkPart.blocksInStripe() != locations.front().chunkPart.blocksInStripe()) {
      throw Exception("the chunk's parts mix layouts (" + locations.front().chunkPart.toString() +
                      " and " + location.chunkPart.toString() + ")");
    }
  }
}

}  // namespace

BenchmarkService::BenchmarkService(MasterClient& master)
    : master_(master),
      worker_(kQueueCapacity, [this](BenchmarkRequest request) {
        processRequest(std::move(request));
      }) {}

BenchmarkService::~BenchmarkService() = default;

void BenchmarkService::setProcessCallback(
    std::function<void(uint32_t uid, std::string line)> callback) {
  processCallback_ = std::move(callback);
}

void BenchmarkService::benchmarkReadStripes(std::string path) {
  queue("read_stripes", std::move(path), [this](const std::string& p) { return readStripes(p); });
}

void BenchmarkService::benchmarkWriteChunk(std::string path) {
  queue("write_chunk", std::move(path), [this](const std::string& p) { return writeChunk(p); });
}

void BenchmarkService::queue(const std::string& operation, std::string path,
                             std::function<Result(const std::string&)> run) {
  const RequestContext& requester = RequestContext::current();
  // Identity is taken here, while the requester's context is current. path is copied into the
  // request first, since the closure below takes the original.
  BenchmarkRequest request{operation, path, requester.uid, requester.gid, requester.pid, {}};
  request.run = [run = std::move(run), path = std::move(path)] { return run(path); };
  const uint32_t uid = request.uid;
  // uid was copied out because request is moved here. The strict comparison admits a run while
  // fewer than kMaxQueuedPerUser of this user's are queued.
  const bool queued = worker_.tryPush(std::move(request), [uid](const auto& queue) {
    return std::ranges::count_if(queue, [uid](const BenchmarkRequest& r) { return r.uid == uid; }) <
           static_cast<std::ptrdiff_t>(kMaxQueuedPerUser);
  });
  if (!queued) {
    throw ErrnoRefusal(EBUSY, "the benchmark queue holds no more runs of uid " +
                                  std::to_string(uid));
  }
}

void BenchmarkService::cancel(std::optional<uint32_t> uid) {
  if (!uid) {
    worker_.clear();
    return;
  }
  // Works on queued entries; neither benchmark looks for a cancellation once it runs.
  worker_.removeIf([&](const BenchmarkRequest& request) { return request.uid == *uid; });
}

void BenchmarkService::shutdown() {
  worker_.clear();
  worker_.stop();
}

std::string BenchmarkService::successLine(const std::string& operation, const std::string& path,
                                          const Result& result) {
  // A run over no time (an empty file) moved nothing: its speed is 0, not a division by 0.
  double speed = 0;
  if (result.nanoseconds > 0) {
    // 67108864 bytes in 500000000 ns are 64 MiB in 0.5 s, printed as 128.000 MiB/s with
    // time_elapsed=500000 us.
    speed = static_cast<double>(result.bytes) / (static_cast<double>(result.nanoseconds) / 1e9) /
            (1024.0 * 1024.0);
  }
  char speedText[64];
  std::snprintf(speedText, sizeof speedText, "%.3f", speed);
  return operation + " succeeded: path=" + path + ", size=" + formatDataAmount(result.bytes) +
         ", time_elapsed=" + std::to_string(result.nanoseconds / 1000) +
         " us, avg_speed=" + speedText + " MiB/s";
}

std::string BenchmarkService::failureLine(const std::string& operation, const std::string& path,
                                          const std::string& error) {
  return operation + " failed: path=" + path + ", exception=" + error;
}

void BenchmarkService::processRequest(BenchmarkRequest request) {
  // The run acts as the requester, and the request counter starts from 0 instead of the previous
  // run's total.
  RequestContext::set(request.uid, request.gid, request.pid);
  RequestContext::current().masterRequests = 0;
  std::string line;
  try {
    line = successLine(request.operation, request.path, request.run());
    LYR_LOG_INFO << line;
  } catch (...) {
    line = failureLine(request.operation, request.path,
                       exceptionMessage(std::current_exception()));
    LYR_LOG_WARNING << line;
  }
  // Stands outside the try, so an exception from the callback is not turned into a failure line.
  processCallback_(request.uid, std::move(line));
}

BenchmarkService::Result BenchmarkService::readStripes(const std::string& path) {
  const LookupResult file = master_.lookupPath(path);
  const uint64_t length = file.attributes.length;
  const uint64_t chunkSize = master_.getChunkSize();
  const uint32_t chunkCount = ceilDiv(length, chunkSize);
  std::vector<ChunkReadInfo> chunks;
  // Chunk locations are fetched ahead of the stopwatch, so the result times the stripe reads and
  // not these master calls.
  for (uint32_t index = 0; index < chunkCount; ++index) {
    chunks.push_back(master_.readChunk(file.inode, index));
  }

  const Stopwatch watch;
  for (uint32_t k = 0; k < chunkCount; ++k) {
    StripeReader reader(chunks[k].chunkId, chunks[k].chunkVersion, chunks[k].locations,
                        static_cast<uint32_t>(chunkSize / kBlockSize));
    // Only the last chunk can be short: 100 MiB in 64 MiB chunks gives 2 chunks, the last with 36
    // MiB. At 2 blocks of 64 KiB per stripe that is 288 stripes.
    const uint64_t bytes = k + 1 < chunkCount ? chunkSize : length - k * chunkSize;
    const uint32_t stripes = ceilDiv(bytes, reader.blocksInStripe() * kBlockSize);
    reader.requestStripes(0, stripes);
    for (uint32_t s = 0; s < stripes; ++s) {
      reader.read(Deadline(kStripeReadTimeout));  // the blocks go back at once, unread
    }
    reader.releaseConnections();
  }
  return {length, watch.elapsedNs()};
}

BenchmarkService::Result BenchmarkService::writeChunk(const std::string& path) {
  const auto [directory, name] = splitPath(path);
  const uint32_t parent = master_.lookupPath(directory).inode;
  const uint32_t inode =
      master_.mknod(parent, name, kNewFileMode, kNewFileUmask, FileAttributes::kTypeFile, 0).inode;
  const ChunkWriteInfo lock = master_.writeChunk(inode, 0, 0, false);
  const uint64_t chunkSize = master_.getChunkSize();
  Result result;
  try {
    // Must come first: the next call takes front(), which needs a non-empty list.
    checkOneLayout(lock.locations);
    checkLocatedParts(lock.chunkId,
                      {{lock.locations.front().chunkPart.blocksInStripe(), lock.locations}});
    // The writer's callbacks refer to these locals, so they are declared before it and destroyed
    // after it.
    Mutex mutex;
    CondVar changed;
    std::exception_ptr error;
    uint64_t pending = 0;
    BlockBufferPool pool;
    std::list<std::shared_ptr<DataCacheBlock>> blocks;  // outlive the writer
    StripeWriter writer({lock.chunkId, lock.chunkVersion, lock.locations},
                        [&](std::exception_ptr e) {
                          MutexLock guard(mutex);
                          error = e;
                          changed.notifyAll();
                        });
    const uint32_t blocksInChunk = static_cast<uint32_t>(chunkSize / kBlockSize);
    const uint32_t width = writer.blocksInStripe();
    const uint32_t stripeCount = ceilDiv(blocksInChunk, width);
    const std::vector<uint8_t> pattern(kBlockSize, kPatternByte);
    std::vector<StripeWriter::Stripe> stripes(stripeCount);
    for (uint32_t m = 0; m < stripeCount; ++m) {
      stripes[m].stripeIndex = m;
      stripes[m].blocks.resize(width);
      for (uint32_t j = 0; j < width; ++j) {
        const uint32_t block = m * width + j;
        // The last stripe may be partial: 1024 blocks at width 3 give 342 stripes, and stripe 341
        // holds block 1023 while its other two slots stay null.
        if (block >= blocksInChunk) continue;
        auto cached = std::make_shared<DataCacheBlock>(0, block, pool);
        cached->write(0, kBlockSize, pattern.data());
        stripes[m].blocks[j] = cached;
        blocks.push_back(std::move(cached));
      }
    }

    // Blocks were filled beforehand, so preparing the data is not timed.
    const Stopwatch watch;
    for (StripeWriter::Stripe& stripe : stripes) {
      {
        MutexLock guard(mutex);
        // Counted before the stripe is handed over, because its completion may run before
        // enqueueStripe() returns. The count may touch 0 between two stripes without harm, as the
        // wait starts after the last one was queued.
        ++pending;
      }
      writer.enqueueStripe(std::move(stripe), [&] {
        MutexLock guard(mutex);
        if (--pending == 0) changed.notifyAll();
      });
    }
    {
      MutexLock guard(mutex);
      // An error ends the wait too, so it does not depend on the remaining completions; the
      // rethrow then leads to the cleanup below.
      changed.wait(guard, [&] { return pending == 0 || error != nullptr; });
      if (error) std::rethrow_exception(error);
    }
    writer.finish();
    result = {chunkSize, watch.elapsedNs()};
  } catch (...) {
    // Whatever failed, the chunk must not stay locked at the master.
    try {
      // Ends the write with length 0. A second failure is only logged, so that the rethrow below
      // still carries the first one.
      master_.writeChunkEnd(lock.chunkId, inode, lock.lockId, 0, false);
    } catch (...) {
      LYR_LOG_WARNING << "Benchmark could not end the write of chunk " << lock.chunkId << ": "
                      << exceptionMessage(std::current_exception());
    }
    throw;
  }
  // Outside the try, so a failure here does not end the same write twice.
  master_.writeChunkEnd(lock.chunkId, inode, lock.lockId, chunkSize, false);
  return result;
}

}  // namespace lyr
