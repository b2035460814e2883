// The data service against the local test cluster, in one run:
// - open + close + release of one file per round, beside the two master round trips that
//   cost (MasterClient open and close of the same inode). Goal: at least 0.8 of their rate.
// - 4 KiB reads per second through the data service from 1 and 16 threads, each on its own
//   file, served by readers that copy from memory (the service's own cost per read).
// `--brief` runs each figure once quickly.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/data_service_cluster.h"
#include "bench/threaded_rate.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kReadSize = 4096;
constexpr uint64_t kFileSize = 1 << 20;

// The bytes every file holds: each byte is its offset's low byte.
const std::vector<uint8_t>& fileBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kFileSize);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    return b;
  }();
  return bytes;
}

// Serves reads from memory.
class MemoryReader : public lyr::FileReader {
 public:
  MemoryReader(const std::string& path, uint32_t inode, uint8_t mode, lyr::MasterClient& master)
      : FileReader(path, inode, mode, master), bytes_(fileBytes()) {}
  ReadResult read(uint64_t offset, uint64_t size, uint64_t, uint8_t* destination,
                  const lyr::Deadline&) override {
    const uint64_t copied = offset < bytes_.size() ? std::min(size, bytes_.size() - offset) : 0;
    std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(offset, kFileSize)),
                copied, destination);
    recordRead(copied);
    return {copied, offset + copied >= bytes_.size()};
  }
  Status describe() override { return {}; }

 private:
  const std::vector<uint8_t>& bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  const lyr::bench::RunSettings run = lyr::bench::startRun(argc, argv);
  const bool brief = run.brief;
  const std::chrono::milliseconds duration = run.duration;
  const int rounds = run.rounds;
  lyr::bench::DataServiceCluster setup([](lyr::MasterClient& master) {
    lyr::DataServiceSeams seams;
    seams.readerFactory = [&master](const std::string& path, uint32_t inode, uint8_t mode,
                                    bool) {
      return std::make_shared<MemoryReader>(path, inode, mode, master);
    };
    return seams;
  });
  lyr::test::WriteTestCluster& cluster = setup.cluster();
  lyr::DataService& service = setup.service();

  std::vector<uint32_t> inodes;
  for (int i = 0; i < 16; ++i) {
    inodes.push_back(
        cluster.newFile("f" + std::to_string(i), lyr::test::ChunkLayout::plainCopies(1)));
  }

  // The two sides take turns in short slices and each sums its own, so that changes of the
  // machine's load reach both alike.
  // The bare loop has a session of its own: the data service's periodic report of its open
  // files tells the master which inodes its session holds open, which would not list this one.
  std::unique_ptr<lyr::MasterClient> bare = cluster.newSession();
  auto bareOpenClose = [&](int, const std::atomic<bool>& stop) {
    uint64_t done = 0;
    for (; !stop; ++done) {
      bare->open(inodes[0], 0x01, lyr::kNeutralSharingPair);
      bare->close(inodes[0]);
    }
    return done;
  };
  auto ourOpenClose = [&](int, const std::atomic<bool>& stop) {
    uint64_t done = 0;
    for (; !stop; ++done) {
      const uint64_t descriptor = service.open(inodes[0], "/f0", 0x01, 0, 7).descriptor;
      service.close(descriptor);
      service.release(descriptor);
    }
    return done;
  };
  const int slices = brief ? 1 : 20;
  const auto slice = duration * rounds / slices;
  double bareOpen = 0;
  double ourOpen = 0;
  for (int i = 0; i < slices; ++i) {
    bareOpen += lyr::bench::threadedRate(1, slice, bareOpenClose) / slices;
    ourOpen += lyr::bench::threadedRate(1, slice, ourOpenClose) / slices;
  }

  std::vector<uint64_t> descriptors;
  for (int i = 0; i < 16; ++i) {
    descriptors.push_back(service.open(inodes[i], "/f" + std::to_string(i), 0x01, 0, 7).descriptor);
  }
  auto reads = [&](int thread, const std::atomic<bool>& stop) {
    std::vector<uint8_t> buffer(kReadSize);
    uint64_t done = 0;
    for (uint64_t offset = 0; !stop; ++done, offset = (offset + kReadSize) % kFileSize) {
      service.pread(descriptors[thread], offset, kReadSize, buffer.data());
    }
    return done;
  };
  double oneThread = 0;
  double sixteenThreads = 0;
  for (int round = 0; round < rounds; ++round) {
    oneThread = std::max(oneThread, lyr::bench::threadedRate(1, duration, reads));
    sixteenThreads = std::max(sixteenThreads, lyr::bench::threadedRate(16, duration, reads));
  }
  for (uint64_t descriptor : descriptors) {
    service.release(descriptor);
  }
  service.shutdown();

  std::printf("data_service: open+close in %d alternating slices of %lld ms; reads %lld ms per "
              "figure, best of %d\n",
              slices, static_cast<long long>(slice.count()),
              static_cast<long long>(duration.count()), rounds);
  std::printf(
      "  open+close per second: MasterClient open and close %9.0f   DataService %9.0f"
      "  (%.2f of the master round trips)\n",
      bareOpen, ourOpen, ourOpen / bareOpen);
  std::printf("  4 KiB reads per second from memory readers: 1 thread %10.0f   16 threads %10.0f\n",
              oneThread, sixteenThreads);
  std::printf("  goal: open+close >= 0.8 of its master round trips: %s\n",
              ourOpen >= 0.8 * bareOpen ? "met" : "missed");
  bare->closeSession();
  return 0;
}
