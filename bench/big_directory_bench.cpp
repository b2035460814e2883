// Directories of many entries through a real mount of the test cluster: per entry, what
// creating the entries, listing the directory (readdir of all of it), stat of every entry and
// unlinking them cost at 1,000 and at 100,000 entries in one directory, as time and as the CPU
// time the client and the test cluster spent, and the client's resident memory with each
// directory full. "list" is the first listing of a directory, "relist" the median of five more
// (whose entries' attributes the client has cached). The client mounts with entry_timeout=0, so
// that every stat reaches it (one look-up) rather than the kernel's caches, which would answer a
// small directory's stats made right after its creation and not a large one's. The small
// directory is measured in a round before and one after the large one, and its figures are the
// means of the two, so that a change of the machine's load during the run touches both sizes
// alike: compare the ratios, not single figures. Goal: each per-entry time at 100,000 entries at
// most twice that at 1,000.
// Usage: big_directory_bench [--brief] [--entries=<large size>] (--brief: 100 and 1,000 entries,
// one round of each, one relisting). Needs root and /dev/fuse.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/mount_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using lyr::test::MountHarness;

constexpr int kOperations = 5;
const char* const kOperationNames[kOperations] = {"create", "list", "relist", "stat", "unlink"};
// Listings of each directory: the first, while its entries' attributes are not yet cached, then
// these more, of which the median is the "relist" figure.
constexpr int kRelistings = 5;

// CPU time that process `pid` (all its threads) has spent, in seconds.
double cpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec now{};
  if (pid <= 0 || ::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) {
    return 0;
  }
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

uint64_t residentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The test cluster that the harness started: this process's child running lyr-testcluster.
pid_t clusterPid() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold blanks, so parse after its closing parenthesis.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(lyr-testcluste") == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == ::getpid()) {
      return std::stoi(name);
    }
  }
  return 0;
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// Per entry: seconds, and CPU seconds of the client and of the cluster.
struct Cost {
  double seconds = 0, clientCpu = 0, clusterCpu = 0;
};

struct SizeFigures {
  size_t entries = 0;
  Cost costs[kOperations];
  uint64_t residentFull = 0;  // the client's, after the listings and stats, before the unlinks
};

class Meter {
 public:
  Meter(pid_t client, pid_t cluster) : client_(client), cluster_(cluster) {}

  // Runs `work`, which handles `entries` entries; its cost per entry.
  Cost measure(size_t entries, const std::function<void()>& work) const {
    const double client = cpuSeconds(client_), cluster = cpuSeconds(cluster_);
    const auto start = Clock::now();
    work();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double count = static_cast<double>(std::max<size_t>(entries, 1));
    return {elapsed / count, (cpuSeconds(client_) - client) / count,
            (cpuSeconds(cluster_) - cluster) / count};
  }

 private:
  pid_t client_, cluster_;
};

std::string entryName(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "entry-%07zu", i);
  return name;
}

void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

size_t listAll(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) fail("opendir " + directory);
  size_t names = 0;
  errno = 0;
  while (::readdir(dir) != nullptr) ++names;
  const int error = errno;
  ::closedir(dir);
  errno = error;
  if (error != 0) fail("readdir " + directory);
  return names;
}

SizeFigures measureSize(MountHarness& harness, const Meter& meter, const std::string& directory,
                        size_t entries, bool brief) {
  if (::mkdir(directory.c_str(), 0755) != 0) fail("mkdir " + directory);
  std::vector<std::string> paths;
  paths.reserve(entries);
  for (size_t i = 0; i < entries; ++i) paths.push_back(directory + "/" + entryName(i));
  SizeFigures f;
  f.entries = entries;
  auto listing = [&] {
    if (listAll(directory) != entries + 2) {
      throw std::runtime_error("the listing of " + directory + " lacks entries");
    }
  };

  f.costs[0] = meter.measure(entries, [&] {
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (fd < 0) fail("create " + path);
      ::close(fd);
    }
  });
  f.costs[1] = meter.measure(entries, listing);
  std::vector<Cost> relistings;
  for (int i = 0; i < (brief ? 1 : kRelistings); ++i) {
    relistings.push_back(meter.measure(entries, listing));
  }
  std::sort(relistings.begin(), relistings.end(),
            [](const Cost& a, const Cost& b) { return a.seconds < b.seconds; });
  f.costs[2] = relistings[relistings.size() / 2];
  f.costs[3] = meter.measure(entries, [&] {
    struct stat st;
    for (const std::string& path : paths) {
      if (::stat(path.c_str(), &st) != 0) fail("stat " + path);
    }
  });
  f.residentFull = residentBytes(harness.clientPid());
  f.costs[4] = meter.measure(entries, [&] {
    for (const std::string& path : paths) {
      if (::unlink(path.c_str()) != 0) fail("unlink " + path);
    }
  });
  if (::rmdir(directory.c_str()) != 0) fail("rmdir " + directory);
  return f;
}

SizeFigures meanOf(const std::vector<SizeFigures>& rounds) {
  SizeFigures mean;
  mean.entries = rounds.front().entries;
  const double n = static_cast<double>(rounds.size());
  for (const SizeFigures& round : rounds) {
    for (int op = 0; op < kOperations; ++op) {
      mean.costs[op].seconds += round.costs[op].seconds / n;
      mean.costs[op].clientCpu += round.costs[op].clientCpu / n;
      mean.costs[op].clusterCpu += round.costs[op].clusterCpu / n;
    }
  }
  // Memory the client took for the large directory stays with it: the first round alone shows
  // what the small one needs.
  mean.residentFull = rounds.front().residentFull;
  return mean;
}

double mib(uint64_t bytes) {
  return static_cast<double>(bytes) / (1 << 20);
}

void print(const SizeFigures& small, const SizeFigures& large, uint64_t idleResident,
           uint64_t residentAfter, double loadBefore, double loadAfter) {
  std::printf(
      "big_directory: per entry, µs of time (and of client / test cluster CPU), one "
      "directory of %zu and of %zu entries; load %.1f before, %.1f after, %ld CPUs\n",
      small.entries, large.entries, loadBefore, loadAfter, ::sysconf(_SC_NPROCESSORS_ONLN));
  bool met = true;
  for (int op = 0; op < kOperations; ++op) {
    const Cost& s = small.costs[op];
    const Cost& l = large.costs[op];
    const double ratio = l.seconds / s.seconds;
    // On a loaded machine a long operation shares its CPUs and a short one may not: the CPU
    // time spent tells the two sizes apart when the times do not.
    const double cpuRatio = (l.clientCpu + l.clusterCpu) / (s.clientCpu + s.clusterCpu);
    met = met && ratio <= 2;
    std::printf(
        "  %-7s %9.1f (%6.1f / %6.1f)   %9.1f (%6.1f / %6.1f)   %5.2f of the small "
        "directory's (CPU %.2f)\n",
        kOperationNames[op], s.seconds * 1e6, s.clientCpu * 1e6, s.clusterCpu * 1e6,
        l.seconds * 1e6, l.clientCpu * 1e6, l.clusterCpu * 1e6, ratio, cpuRatio);
  }
  const double extraEntries = static_cast<double>(large.entries - small.entries);
  std::printf(
      "  client resident memory: %.1f MiB idle, %.1f MiB with %zu entries, %.1f MiB with "
      "%zu entries (%.0f bytes an entry more), %.1f MiB after the unlinks\n",
      mib(idleResident), mib(small.residentFull), small.entries, mib(large.residentFull),
      large.entries,
      (static_cast<double>(large.residentFull) - static_cast<double>(small.residentFull)) /
          extraEntries,
      mib(residentAfter));
  std::printf("  goal: each per-entry time at %zu entries at most 2x that at %zu: %s\n",
              large.entries, small.entries, met ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  bool brief = false;
  size_t largeSize = 100'000;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--brief") {
      brief = true;
      largeSize = 1'000;
    } else if (argument.rfind("--entries=", 0) == 0) {
      largeSize = std::stoull(argument.substr(10));
    } else {
      std::cerr << "usage: big_directory_bench [--brief] [--entries=<large size>]\n";
      return 2;
    }
  }
  const size_t smallSize = brief ? 100 : 1'000;
  if (largeSize <= smallSize) {
    std::cerr << "big_directory_bench: the large directory must hold more than " << smallSize
              << " entries\n";
    return 2;
  }
  const double loadBefore = loadAverage();
  try {
    lyr::test::MountOptions options;
    options.client.arguments = {"-o", "entry_timeout=0"};
    MountHarness harness(options);
    try {
      const Meter meter(harness.clientPid(), clusterPid());
      const uint64_t idleResident = residentBytes(harness.clientPid());
      std::vector<SizeFigures> small = {
          measureSize(harness, meter, harness.path("/small-1"), smallSize, brief)};
      const SizeFigures large =
          measureSize(harness, meter, harness.path("/large"), largeSize, brief);
      if (!brief) {
        small.push_back(measureSize(harness, meter, harness.path("/small-2"), smallSize, brief));
      }
      const uint64_t residentAfter = residentBytes(harness.clientPid());
      print(meanOf(small), large, idleResident, residentAfter, loadBefore, loadAverage());
    } catch (...) {
      std::cerr << harness.failureReport() << "\n";
      throw;
    }
  } catch (const std::exception& e) {
    std::cerr << "big_directory_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
