// Uncontended lock and unlock cycles per second through the data service against the local
// test cluster (a master that takes part in locking), beside MasterClient round trips of the
// same messages, in one run:
// - whole-file (flock): lockFile + unlockFile against the master's lock and unlock;
// - byte-range (fcntl): lockFileRange + unlockFileRange against two range-set updates.
// Goal: each at least 0.8 of its master round trips. `--brief` runs each figure once quickly.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "bench/data_service_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kExclusive = lyr::FileLockMode::kExclusive;
constexpr auto kNonBlocking = lyr::BlockingMode::kNonBlocking;

// Runs `cycle` for `duration`; cycles per second.
double rate(std::chrono::milliseconds duration, const std::function<void()>& cycle) {
  uint64_t done = 0;
  const auto start = Clock::now();
  const auto end = start + duration;
  for (; Clock::now() < end; ++done) {
    cycle();
  }
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

void check(lyr::LyrStatus status) {
  if (status != lyr::LyrStatus::kOk) {
    throw std::runtime_error("the master refused an uncontended lock");
  }
}

struct Figure {
  const char* name;
  std::function<void()> bare;
  std::function<void()> ours;
  double bareRate = 0;
  double ourRate = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const lyr::bench::RunSettings run = lyr::bench::startRun(argc, argv);
  const std::chrono::milliseconds duration = run.duration;
  const int rounds = run.rounds;
  lyr::bench::DataServiceCluster setup;
  lyr::test::WriteTestCluster& cluster = setup.cluster();
  lyr::MasterClient& master = setup.master();
  lyr::DataService& service = setup.service();

  // Each side locks a file of its own, so that neither ever meets the other's lock.
  const uint32_t bareInode = cluster.newFile("bare", lyr::test::ChunkLayout::plainCopies(1));
  const uint32_t ourInode = cluster.newFile("ours", lyr::test::ChunkLayout::plainCopies(1));
  const uint64_t descriptor = service.open(ourInode, "/ours", 0x03, 0, 7).descriptor;
  constexpr uint64_t kOwner = 1;
  const lyr::LockedRange range(0, 4096, kExclusive, lyr::LockSemantics::kPosix, false);

  Figure figures[] = {
      {"whole-file lock+unlock",
       [&] {
         check(master.lockFile(bareInode, kExclusive, kNonBlocking));
         master.unlockFile(bareInode);
       },
       [&] {
         service.lockFile(descriptor, kExclusive, kNonBlocking);
         service.unlockFile(descriptor);
       }},
      {"range lock+unlock",
       [&] {
         check(master.updateRangeLocks(bareInode, kNonBlocking, {range}));
         check(master.updateRangeLocks(bareInode, kNonBlocking, {}));
       },
       [&] {
         service.lockFileRange(descriptor, kOwner, kExclusive, kNonBlocking, false, range.start,
                               range.end);
         service.unlockFileRange(descriptor, kOwner, range.start, range.end);
       }},
  };
  // Alternate rounds and keep the best of each, so that outside load favours neither side.
  for (int round = 0; round < rounds; ++round) {
    for (Figure& figure : figures) {
      figure.bareRate = std::max(figure.bareRate, rate(duration, figure.bare));
      figure.ourRate = std::max(figure.ourRate, rate(duration, figure.ours));
    }
  }
  service.release(descriptor);
  service.shutdown();

  std::printf("lock: %lld ms per figure, best of %d, uncontended, one thread\n",
              static_cast<long long>(duration.count()), rounds);
  bool met = true;
  for (const Figure& figure : figures) {
    std::printf("  %-24s per second: MasterClient %9.0f   DataService %9.0f  (%.2f)\n",
                figure.name, figure.bareRate, figure.ourRate, figure.ourRate / figure.bareRate);
    met = met && figure.ourRate >= 0.8 * figure.bareRate;
  }
  std::printf("  goal: each >= 0.8 of its master round trips: %s\n", met ? "met" : "missed");
  return 0;
}
