// The write cache writing through the test cluster in this process (master and chunk servers on
// loopback), against a minimal client that writes the same chunks straight to the chunk servers
// (copy, CRC, pipelined blocks, every part of a chunk at once), in one run: sequential 1 MiB
// writes with a waiting flush at the end for a plain and a 4+2 file, many files at once, and the
// latency of a small write followed by a waiting flush. Also the peak of the write path's
// accounted buffers against write-buffers-max-size.
// Usage: write_cache_bench [--brief]   (--brief: one short round, figures not meaningful)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/gauge_registry.h"
#include "tests/cluster/chunk_test_client.h"
#include "tests/write/write_test_cluster.h"
#include "write/write_cache.h"

namespace {

using lyr::test::ChunkLayout;
using lyr::SyncMode;
using lyr::WriteCache;
using lyr::test::WriteTestCluster;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kBlock = lyr::kLyrBlockSize;

double mbPerSecond(uint64_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count() / 1e6;
}

double best(int rounds, const std::function<double()>& run) {
  double result = 0;
  for (int i = 0; i < rounds; ++i) result = std::max(result, run());
  return result;
}

class Bench {
 public:
  Bench(bool brief)
      : brief_(brief),
        fileSize_(brief ? 16 * kMiB : 1024 * kMiB),
        source_(lyr::test::randomBytes(kMiB, 7)) {
    WriteTestCluster::Options options;
    options.chunkServers = 6;
    options.chunkSizeBits = brief ? 20 : 26;
    options.arguments = {"--request-timeout=120s"};
    cluster_ = std::make_unique<WriteTestCluster>(options);
    cache_ = std::make_unique<WriteCache>(cluster_->master());
  }

  // Sequential 1 MiB writes of a whole file, then a waiting flush.
  double writeFile(const ChunkLayout& layout, uint64_t size) {
    const uint32_t inode = cluster_->newFile("f" + std::to_string(next_++), layout);
    const auto start = Clock::now();
    WriteCache::WriteHandle* handle = cache_->createWriteHandle(inode, "/bench");
    for (uint64_t offset = 0; offset < size; offset += kMiB) {
      cache_->write(handle, offset, kMiB, source_.data(), lyr::Deadline(std::chrono::seconds(120)));
    }
    cache_->flush(handle, SyncMode::kWait);
    cache_->releaseWriteHandle(handle);
    const auto elapsed = Clock::now() - start;
    forget(inode);
    return mbPerSecond(size, elapsed);
  }

  // The same chunks written by a minimal client: each part of a chunk on its own connection,
  // all parts at once, chunk after chunk.
  double writeDirectly(const ChunkLayout& layout, uint64_t size) {
    const uint32_t k = layout.stripeWidth();
    const std::vector<lyr::ChunkPart> parts = layout.parts();
    const uint64_t chunkSize = cluster_->chunkSize();
    const uint32_t blocksPerPart = static_cast<uint32_t>(chunkSize / kBlock / k);
    const auto start = Clock::now();
    for (uint64_t chunk = 0; chunk < size / chunkSize; ++chunk) {
      std::vector<std::thread> senders;
      for (size_t p = 0; p < parts.size(); ++p) {
        senders.emplace_back([&, p] {
          std::map<uint16_t, std::vector<uint8_t>> blocks;
          for (uint32_t b = 0; b < blocksPerPart; ++b) {
            const size_t at = (b * kBlock) % kMiB;
            blocks[static_cast<uint16_t>(b)].assign(source_.begin() + at,
                                                    source_.begin() + at + kBlock);
          }
          lyr::test::ChunkTestClient client(
              cluster_->core().chunkServers.address(static_cast<int>(p)));
          client.write(1'000'000 + chunk, 1, parts[p], {}, blocks);
        });
      }
      for (std::thread& sender : senders) sender.join();
      cluster_->core().chunkServers.store().eraseChunk(1'000'000 + chunk);
    }
    return mbPerSecond(size, Clock::now() - start);
  }

  double writeManyFiles(int files, uint64_t sizeEach) {
    std::vector<uint32_t> inodes;
    for (int i = 0; i < files; ++i) {
      inodes.push_back(
          cluster_->newFile("m" + std::to_string(next_++), ChunkLayout::plainCopies(1)));
    }
    const auto start = Clock::now();
    std::vector<std::thread> writers;
    for (uint32_t inode : inodes) {
      writers.emplace_back([&, inode] {
        WriteCache::WriteHandle* handle = cache_->createWriteHandle(inode, "/many");
        for (uint64_t offset = 0; offset < sizeEach; offset += kMiB) {
          cache_->write(handle, offset, kMiB, source_.data(),
                        lyr::Deadline(std::chrono::seconds(120)));
        }
        cache_->flush(handle, SyncMode::kWait);
        cache_->releaseWriteHandle(handle);
      });
    }
    for (std::thread& writer : writers) writer.join();
    const auto elapsed = Clock::now() - start;
    for (uint32_t inode : inodes) forget(inode);
    return mbPerSecond(sizeEach * files, elapsed);
  }

  // Median microseconds of a 4 KiB write and a waiting flush.
  double smallWriteAndFlush(int count) {
    const uint32_t inode = cluster_->newFile("small", ChunkLayout::plainCopies(1));
    WriteCache::WriteHandle* handle = cache_->createWriteHandle(inode, "/small");
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      cache_->write(handle, uint64_t{4096} * i, 4096, source_.data(),
                    lyr::Deadline(std::chrono::seconds(20)));
      cache_->flush(handle, SyncMode::kWait);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    cache_->releaseWriteHandle(handle);
    forget(inode);
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
  }

  // Median microseconds of one block written straight to a chunk server and acknowledged.
  double smallDirectWrite(int count) {
    std::map<uint16_t, std::vector<uint8_t>> blocks{
        {0, std::vector<uint8_t>(source_.begin(), source_.begin() + 4096)}};
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      lyr::test::ChunkTestClient client(cluster_->core().chunkServers.address(0));
      client.write(2'000'000, 1, lyr::ChunkPart::standard(), {}, blocks);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    cluster_->core().chunkServers.store().eraseChunk(2'000'000);
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
  }

  uint64_t fileSize() const { return fileSize_; }

 private:
  // Frees what the chunk servers hold for a written file, so memory stays bounded.
  void forget(uint32_t inode) {
    for (const auto& [index, chunk] : cluster_->core().chunkModel.chunksOf(inode)) {
      cluster_->core().chunkServers.store().eraseChunk(chunk.chunkId);
    }
  }

  bool brief_;
  uint64_t fileSize_;
  std::vector<uint8_t> source_;
  std::unique_ptr<WriteTestCluster> cluster_;
  std::unique_ptr<WriteCache> cache_;
  int next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const bool brief = argc > 1 && std::strcmp(argv[1], "--brief") == 0;
  const int rounds = brief ? 1 : 3;
  lyr::GaugeRegistry::instance().setEnabled(true);
  Bench bench(brief);
  const uint64_t size = bench.fileSize();

  // Peak of the write path's accounted buffers, sampled while the runs go on.
  std::atomic<bool> sampling{true};
  std::atomic<uint64_t> peakBuffers{0};
  std::thread sampler([&] {
    while (sampling) {
      peakBuffers = std::max<uint64_t>(peakBuffers,
                                       WriteCache::getBlockBufferPool().acquiredBlockBufferCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  for (const auto& [name, layout] : {std::pair{"plain", ChunkLayout::plainCopies(1)},
                                     std::pair{"4+2", ChunkLayout::erasure(4, 2)}}) {
    const double cache = best(rounds, [&] { return bench.writeFile(layout, size); });
    const double direct = best(rounds, [&] { return bench.writeDirectly(layout, size); });
    std::printf(
        "%-5s %4lu MiB sequential: write cache %7.1f MB/s   direct %7.1f MB/s   ratio %.2f\n", name,
        static_cast<unsigned long>(size / kMiB), cache, direct, cache / direct);
  }
  const int files = 8;
  const double many = best(rounds, [&] { return bench.writeManyFiles(files, size / files); });
  const double one =
      best(rounds, [&] { return bench.writeFile(ChunkLayout::plainCopies(1), size); });
  std::printf("%d plain files at once: %7.1f MB/s   one file: %7.1f MB/s   ratio %.2f\n", files,
              many, one, many / one);
  const int count = brief ? 5 : 200;
  const double small = bench.smallWriteAndFlush(count);
  const double direct = bench.smallDirectWrite(count);
  std::printf("4 KiB write + waiting flush: median %7.0f us   one direct block write: %7.0f us\n",
              small, direct);
  sampling = false;
  sampler.join();
  std::printf("peak write-path buffers: %lu MiB of write-buffers-max-size %lu MiB\n",
              static_cast<unsigned long>(peakBuffers * kBlock / kMiB),
              static_cast<unsigned long>(lyr::gConfiguration->writeBuffersMaxSize.count() / kMiB));
  std::printf("goal: at least 0.5 of the direct writes%s\n",
              brief ? " (brief run: not meaningful)" : "");
  return 0;
}
