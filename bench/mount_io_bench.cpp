// File data through real mounts of the test cluster, in one run, each figure beside the same
// calls on the client's zero device ("/.-devzero") through the same mount:
// - writes: sequential 1 MiB writes of a file with fsync at the end, O_DIRECT and buffered, for
//   plain copies and 4+2 erasure-coded stripes, each of a new file and then of the same file
//   again (an overwrite; goal: a new plain file at least 0.9 of it), with the test cluster's CPU
//   per GiB of the first two new plain files; many files written in parallel; 4 KiB write +
//   fsync latency; the client's resident memory under that load less the idle mount's, beside
//   what the write cache may hold (write-buffers-max-size + residual-memory-size + writeback
//   threads x write window x parity parts x 64 KiB). Goal: at least 0.5 of the zero device.
// - reads, on a second mount that wrote nothing: sequential 1 MiB reads, O_DIRECT and buffered,
//   for plain and 4+2 files and for the 4+2 file with a chunk server stopped (one part of
//   every chunk missing, a data part in most); bytes the chunk
//   servers sent per byte delivered and the blocks the plain O_DIRECT read had to wait for
//   (read-ahead behind); random 4 KiB reads (p50/p99); with one chunk server of a
//   4+2 file delayed by 500 ms, the p99 of the first 200 random reads. Goals: 0.6 of the zero
//   device (0.4 with a server down), at most 1.05 bytes fetched per byte delivered, and the
//   delayed p99 under three times the extra-part read time-out.
// - cold random 4 KiB reads (each in a block, or a 4+2 stripe, no other read touched) beside the
//   same reads on the socket-fed file system, which fetches one block a read: p50 at most 1.2
//   times its p50, p99 at most 3 times their own p50, bytes fetched a read at most a block
//   (plain) or a stripe's data blocks (4+2);
//   the 4+2 ones also beside its stripe form, which fetches a stripe's four data blocks over four
//   connections a read (run with --socket-fs <mount point> <bytes> <sender CPUs> stripes), and
//   the plain ones beside its kept form, whose blocks land in a ring as large as what a client
//   keeps (... kept): how much of the gap to the one-block floor is the memory, not the client.
// - plain writes beside a plain floor (the socket-sink file system sending plain blocks): at
//   least 0.65 of the zero device, or 0.95 of the floor's ratio when that is lower.
// - buffered re-reads of a plain file the mount just read and one it just wrote: at most 1 % of
//   its bytes fetched again.
// - on a mount of its own with --write-buffers-max-size=8MiB and slow chunk servers, the client's
//   peak resident memory under aligned 64 KiB and 128 KiB O_DIRECT writes of four threads: at
//   most the write buffers and the receive areas of the requests in flight more than the idle
//   mount's (see printWriteMemory).
// The sequential O_DIRECT figures are medians of three alternating rounds (one with --brief).
// Usage: mount_io_bench [--brief] [--size-mib=<n>] [--writes-only | --reads-only |
// --random-reads-only | --write-memory-only] [--no-keep-cache] [--client-option=<option>]...
// (default 1024; --brief:
// 16; --writes-only: the write figures alone; --reads-only: the read figures alone, the files
// written once untimed;
// --random-reads-only: the cold random reads and their socket-fed figures alone, likewise;
// --no-keep-cache: both clients mount with --data-cache=no, so every open drops the kernel's
// cached pages whatever the master answers, for re-read figures to compare with;
// --client-option: passed to the writing client, e.g. --client-option=--write-window=30;
// --write-memory-only: the memory figure of a small write cache alone). Needs root and
// /dev/fuse. The reads are also set beside a file system of this program's own (run with
// --memory-fs <mount point> <bytes>) that holds the file in memory: the most that one copy per
// read request allows through FUSE; and beside one whose blocks arrive over TCP (run with
// --socket-fs <mount point> <bytes> <sender CPUs>, bench/socket_fed_file_system.h): the least
// work per read of any client that fetches, checks and copies blocks as this one does (both
// framed by bench/reference_file_system.h). The 4+2 writes are set beside one that sends its
// writes as 4+2 stripes over TCP (run with --socket-sink-fs <mount point> <bytes> <sink CPUs>,
// bench/socket_sink_file_system.h): the least work per write of any client that copies, checks,
// codes and sends blocks as this one does. With four CPUs or more the test cluster runs on CPUs
// of its own (see splitCpus).
#include <fcntl.h>
#include <fuse.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/process_mount.h"
#include "bench/reference_file_system.h"
#include "bench/socket_fed_file_system.h"
#include "bench/socket_sink_file_system.h"
#include "tests/support/cluster_admin.h"
#include "tests/support/mount_harness.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using lyr::test::adminCommand;
using lyr::test::MountHarness;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kBlock = 65536;
// What a cold read of a plain and of a 4+2 file fetches at most: a block, a stripe's data blocks.
constexpr uint64_t kUnit[2] = {kBlock, 4 * kBlock};
constexpr int kChunkServers = 6;
// The client's defaults, for the memory bound.
constexpr uint64_t kWriteBuffersMaxSize = 1024 * kMiB;
constexpr uint64_t kResidualMemorySize = 64 * kMiB;
constexpr uint64_t kWritebackThreads = 5, kWriteWindow = 15, kParityParts = 2;
constexpr double kExtraPartReadTimeoutMs = 30;  // cs-read-timeout

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A buffer aligned for O_DIRECT.
struct AlignedBuffer {
  explicit AlignedBuffer(size_t size) : size(size) {
    if (::posix_memalign(reinterpret_cast<void**>(&data), 4096, size) != 0) throw std::bad_alloc();
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  ~AlignedBuffer() { ::free(data); }
  uint8_t* data = nullptr;
  size_t size;
};

int openOrThrow(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  return fd;
}

// MiB/s of writing `size` bytes in writes of `request` bytes (1 MiB unless given) to `path`
// (created unless it is the zero device), with fsync before the clock stops.
double sequentialWrite(const std::string& path, uint64_t size, bool direct,
                       uint64_t request = kMiB) {
  AlignedBuffer buffer(request);
  const int fd = openOrThrow(path, O_WRONLY | O_CREAT | (direct ? O_DIRECT : 0));
  const auto start = Clock::now();
  for (uint64_t done = 0; done < size; done += request) {
    if (::pwrite(fd, buffer.data, request, static_cast<off_t>(done)) !=
        static_cast<ssize_t>(request)) {
      ::close(fd);
      throw std::runtime_error("write " + path + ": " + std::strerror(errno));
    }
  }
  if (::fsync(fd) != 0) throw std::runtime_error("fsync " + path + ": " + std::strerror(errno));
  const double elapsed = seconds(Clock::now() - start);
  ::close(fd);
  return static_cast<double>(size) / kMiB / elapsed;
}

// MiB/s of reading `size` bytes of `path` in 1 MiB reads; buffered reads start with the file's
// pages dropped from the kernel's cache unless `keepPages` (a re-read).
double sequentialRead(const std::string& path, uint64_t size, bool direct, bool keepPages = false) {
  AlignedBuffer buffer(kMiB);
  const int fd = openOrThrow(path, O_RDONLY | (direct ? O_DIRECT : 0));
  if (!direct && !keepPages) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  const auto start = Clock::now();
  for (uint64_t done = 0; done < size; done += kMiB) {
    if (::pread(fd, buffer.data, kMiB, static_cast<off_t>(done)) != static_cast<ssize_t>(kMiB)) {
      ::close(fd);
      throw std::runtime_error("read " + path + ": " + std::strerror(errno));
    }
  }
  const double elapsed = seconds(Clock::now() - start);
  ::close(fd);
  return static_cast<double>(size) / kMiB / elapsed;
}

// ---- a file system that reads from memory: "/file" holds the bytes of a buffer filled at start,
// "/zero" reads as zeros. What any client reaches through the same read callback when every byte
// is already in memory (one copy per request), beside its own zero file. ----

const uint8_t* memoryBytes = nullptr;

int readMemoryBytes(char* buffer, uint64_t size, uint64_t offset) {
  std::memcpy(buffer, memoryBytes + offset, size);
  return 0;
}

int runMemoryFileSystem(const char* mountpoint, uint64_t size) {
  const AlignedBuffer bytes(size);
  memoryBytes = bytes.data;
  return lyr::bench::serveReferenceFileSystem(mountpoint, "memory", size, readMemoryBytes);
}

// With four CPUs or more, the test cluster gets the upper three eighths of this process's CPUs
// and this process, the clients it mounts and the reference file systems the others: the
// servers stand in for other machines, and their threads must neither take the client's CPUs
// nor wake up on them, which a client's figure would then count as its own (on 8 CPUs,
// sequential reads of a plain file ran at about 0.4 of the zero device with the servers
// anywhere and at 0.5 to 0.6 with them on three CPUs of their own). The zero device runs on the
// same CPUs as the clients, so each ratio compares like with like. Call before any thread
// starts: later threads and children inherit the set. Returns the cluster's CPUs, empty when
// the machine is too small to split.
std::vector<int> splitCpus() {
  cpu_set_t own;
  if (::sched_getaffinity(0, sizeof own, &own) != 0) return {};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
  }
  if (cpus.size() < 4) return {};
  const auto firstServerCpu = cpus.end() - static_cast<std::ptrdiff_t>(cpus.size() * 3 / 8);
  const cpu_set_t client = lyr::test::cpuSetOf({cpus.begin(), firstServerCpu});
  if (::sched_setaffinity(0, sizeof client, &client) != 0) return {};
  return {firstServerCpu, cpus.end()};
}

std::string cpuList(const std::vector<int>& cpus) {
  std::string text;
  for (int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

std::vector<int> parseCpuList(const std::string& text) {
  std::vector<int> cpus;
  for (size_t at = 0; at < text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    cpus.push_back(std::stoi(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return cpus;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Latency {
  double p50Ms = 0, p99Ms = 0;
};

Latency randomReads(const std::string& path, uint64_t size, int count, uint32_t seed,
                    uint64_t unit);

struct ReferenceFigures {
  double file = 0, zero = 0;  // MiB/s
  Latency random[2];          // cold random reads by the units of a plain and a 4+2 file
};

// Sequential O_DIRECT reads (or, with `writes`, writes with fsync) of the file and the zero file
// of a reference file system that this program serves in a child (`option` and `arguments` after
// the mount point and size), median of `rounds` alternating rounds; then, with `randomCount`,
// that many cold random reads of the file as randomReads makes them for each layout from
// `firstLayout` on (0 plain, 1 4+2).
ReferenceFigures referenceFigures(const std::string& option, uint64_t size, int rounds,
                                  bool writes, const std::vector<std::string>& arguments = {},
                                  int randomCount = 0, int firstLayout = 0) {
  const lyr::test::TempDir folder("lyr-" + option.substr(2));
  const std::string mountpoint = folder / "mnt";
  ::mkdir(mountpoint.c_str(), 0755);
  std::vector<std::string> command = {"/proc/self/exe", option, mountpoint, std::to_string(size)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const lyr::bench::ProcessMount mount(command, mountpoint, folder / "file-system.log");
  auto run = [&](const std::string& path) {
    return writes ? sequentialWrite(path, size, true) : sequentialRead(path, size, true);
  };
  std::vector<double> file, zero;
  for (int i = 0; i < rounds; ++i) {
    zero.push_back(run(mountpoint + "/zero"));
    file.push_back(run(mountpoint + "/file"));
  }
  ReferenceFigures figures;
  if (rounds > 0) {
    figures.file = median(file);
    figures.zero = median(zero);
  }
  for (int l = firstLayout; randomCount > 0 && l < 2; ++l) {
    figures.random[l] = randomReads(mountpoint + "/file", size, randomCount, 5 + l, kUnit[l]);
  }
  return figures;
}

Latency percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  return {at(0.50), at(0.99)};
}

// Latencies of `count` O_DIRECT 4 KiB reads of the first `size` bytes, each at a random 4 KiB
// offset of its own `unit` (a block of a plain file, a stripe's data blocks of an erasure-coded
// one), the units drawn at random without repeats: no read finds what an earlier one fetched.
// Fewer reads when the file has fewer units.
Latency randomReads(const std::string& path, uint64_t size, int count, uint32_t seed,
                    uint64_t unit) {
  AlignedBuffer buffer(4096);
  const int fd = openOrThrow(path, O_RDONLY | O_DIRECT);
  std::mt19937_64 random(seed);
  std::vector<uint64_t> units(size / unit);
  for (uint64_t i = 0; i < units.size(); ++i) units[i] = i;
  std::shuffle(units.begin(), units.end(), random);
  units.resize(std::min<uint64_t>(units.size(), static_cast<uint64_t>(count)));
  std::vector<double> ms;
  for (uint64_t u : units) {
    const off_t offset = static_cast<off_t>(u * unit + random() % (unit / 4096) * 4096);
    const auto start = Clock::now();
    if (::pread(fd, buffer.data, 4096, offset) != 4096) {
      ::close(fd);
      throw std::runtime_error("random read " + path + ": " + std::strerror(errno));
    }
    ms.push_back(seconds(Clock::now() - start) * 1000);
  }
  ::close(fd);
  return percentiles(std::move(ms));
}

// Latencies of `count` 4 KiB writes each followed by fsync, at the start of a new file.
Latency smallWritesWithFsync(const std::string& path, int count) {
  AlignedBuffer buffer(4096);
  const int fd = openOrThrow(path, O_WRONLY | O_CREAT);
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (::pwrite(fd, buffer.data, 4096, static_cast<off_t>(i) * 4096) != 4096 || ::fsync(fd) != 0) {
      ::close(fd);
      throw std::runtime_error("write+fsync " + path + ": " + std::strerror(errno));
    }
    ms.push_back(seconds(Clock::now() - start) * 1000);
  }
  ::close(fd);
  return percentiles(std::move(ms));
}

// MiB/s of `files` threads each writing a file of `size` bytes in 1 MiB writes (or O_DIRECT
// writes of `request` bytes), with fsync.
double parallelWrites(const std::string& folder, int files, uint64_t size, bool direct = false,
                      uint64_t request = kMiB) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  for (int i = 0; i < files; ++i) {
    threads.emplace_back([&, i] {
      try {
        sequentialWrite(folder + "/p" + std::to_string(i), size, direct, request);
      } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failures > 0) throw std::runtime_error("parallel writes failed");
  return static_cast<double>(size) * files / kMiB / seconds(Clock::now() - start);
}

// The resident memory of process `pid`, in bytes.
uint64_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Samples the resident memory of a process every 10 ms while it lives; the peak.
class PeakResident {
 public:
  explicit PeakResident(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max<uint64_t>(peak_, residentBytes(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~PeakResident() { finish(); }
  uint64_t finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

// What the threads of a process have spent so far: time on a CPU and waiting for one (from
// the scheduler's per-thread statistics) and times they gave up the CPU to wait.
struct ProcessCpu {
  uint64_t runNs = 0, queuedNs = 0, switches = 0;

  static ProcessCpu of(pid_t pid) {
    ProcessCpu cpu;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream schedstat(task.path() / "schedstat");
      uint64_t run = 0, queued = 0;
      if (schedstat >> run >> queued) {
        cpu.runNs += run;
        cpu.queuedNs += queued;
      }
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) cpu.switches += std::stoull(line.substr(24));
      }
    }
    return cpu;
  }
  // Threads that ended meanwhile take their figures with them: a difference is at least 0.
  ProcessCpu operator-(const ProcessCpu& o) const {
    auto less = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
    return {less(runNs, o.runNs), less(queuedNs, o.queuedNs), less(switches, o.switches)};
  }
};

void admin(const MountHarness& harness, const std::string& line) {
  const std::string reply = adminCommand(harness, line);
  if (reply.rfind("ok", 0) != 0) throw std::runtime_error(line + ": " + reply);
}

// Blocks chunk server `server` has sent to readers so far.
uint64_t blocksSent(const MountHarness& harness, int server) {
  const std::string reply = adminCommand(harness, "chunk-counters " + std::to_string(server));
  const size_t at = reply.find("blocks-sent=");
  if (at == std::string::npos) throw std::runtime_error("chunk-counters: " + reply);
  return std::stoull(reply.substr(at + 12));
}

// Blocks all chunk servers have sent to readers so far.
uint64_t blocksSent(const MountHarness& harness) {
  uint64_t sum = 0;
  for (int i = 0; i < kChunkServers; ++i) sum += blocksSent(harness, i);
  return sum;
}

// A counter of the client mounted on `mountpoint`, from its statistics file ("<value> <name>"
// lines).
uint64_t clientCounter(const std::string& mountpoint, const std::string& name) {
  std::ifstream stats(mountpoint + "/.-stats");
  uint64_t value = 0;
  std::string counter;
  while (stats >> value >> counter) {
    if (counter == name) return value;
  }
  throw std::runtime_error("no counter " + name + " in " + mountpoint + "/.-stats");
}

std::string ratio(double value, double baseline) {
  if (baseline <= 0) return "  n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%5.2f", value / baseline);
  return text;
}

double loadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// ---- new files ----

// CPU seconds that process `pid` has spent so far, its ended threads included.
double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  // The fields after the command's closing parenthesis start with the third, the state; user
  // and system time are the 14th and the 15th, in clock ticks.
  std::istringstream fields(text.substr(std::min(text.rfind(')') + 1, text.size())));
  std::string field;
  uint64_t ticks = 0;
  for (int at = 3; at <= 15 && fields >> field; ++at) {
    if (at >= 14) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sequential writes of files that do not exist yet, for the medians of new-file writes beside
// overwrites. The first two plain ones also give what the cluster spent on them: a fresh
// cluster must store its first gigabyte at the cost of any later one.
class NewFiles {
 public:
  NewFiles(pid_t cluster, pid_t client, uint64_t size)
      : cluster_(cluster), client_(client), size_(size) {}

  // Writes the new file `path` (which must not exist) in `size` bytes, plain or 4+2.
  void write(const std::string& path, bool direct, bool plain) {
    const int l = plain ? 0 : 1, d = direct ? 0 : 1;
    const bool measured = plain && cpuPerGiB_.size() < 2;
    const bool firstDirect = direct && speeds_[l][d].empty();
    const double cpuBefore = measured ? processCpuSeconds(cluster_) : 0;
    const ProcessCpu clientBefore = ProcessCpu::of(client_);
    speeds_[l][d].push_back(sequentialWrite(path, size_, direct));
    if (firstDirect) clientCpu_[l] = ProcessCpu::of(client_) - clientBefore;
    if (measured) {
      const double gib = static_cast<double>(size_) / (1024.0 * kMiB);
      cpuPerGiB_.push_back((processCpuSeconds(cluster_) - cpuBefore) / gib);
    }
  }

  // Medians, MiB/s: [plain, ec] x [direct, buffered]; the cluster's CPU per GiB of the first
  // two plain files (0 when not written); the writing client's threads during the first
  // O_DIRECT file of each layout.
  void figures(double (&speeds)[2][2], double (&cpuPerGiB)[2], ProcessCpu (&clientCpu)[2]) const {
    for (int l = 0; l < 2; ++l) {
      for (int d = 0; d < 2; ++d) speeds[l][d] = speeds_[l][d].empty() ? 0 : median(speeds_[l][d]);
      clientCpu[l] = clientCpu_[l];
    }
    for (size_t i = 0; i < 2; ++i) cpuPerGiB[i] = i < cpuPerGiB_.size() ? cpuPerGiB_[i] : 0;
  }

 private:
  const pid_t cluster_, client_;
  const uint64_t size_;
  std::vector<double> speeds_[2][2];
  std::vector<double> cpuPerGiB_;
  ProcessCpu clientCpu_[2];
};

struct Figures {
  // Writes over a file just written, MiB/s: [plain, ec] x [direct, buffered]; the zero device
  // [direct, buffered].
  double write[2][2] = {}, zeroWrite[2] = {};
  // Writes of new files, MiB/s, as `write`; the test cluster's CPU seconds per GiB of the first
  // plain file it stores and of the next one.
  double newWrite[2][2] = {}, serverCpuPerGiB[2] = {};
  // The same for the first O_DIRECT overwrite of a plain file.
  double overwriteServerCpuPerGiB = 0;
  // The writing client's threads during the first new O_DIRECT file: [plain, ec].
  ProcessCpu newWriteCpu[2];
  // The writing client's threads during the sequential O_DIRECT writes (fsync included):
  // [plain, ec] and the zero device.
  ProcessCpu writeCpu[2], zeroWriteCpu;
  // Sequential O_DIRECT writes of the socket-sink file system, 4+2 and plain: its file and its
  // zero file.
  double sinkWrite = 0, sinkZeroWrite = 0, sinkPlainWrite = 0, sinkPlainZeroWrite = 0;
  double parallel = 0;
  int parallelFiles = 0;
  Latency smallWrite;
  uint64_t idleResident = 0, peakResident = 0;
  // Reads, MiB/s: [plain, ec, ec with a chunk server down] x [direct, buffered].
  double read[3][2] = {}, zeroRead[2] = {};
  // Sequential O_DIRECT reads of the memory file system: its file and its zero file.
  double memoryRead = 0, memoryZeroRead = 0;
  // Sequential O_DIRECT reads of the socket-fed file system: its file and its zero file.
  double socketRead = 0, socketZeroRead = 0;
  double fetchedPerDelivered = 0;
  // Blocks the sequential plain O_DIRECT read had to wait for: read-ahead had not kept up.
  uint64_t readAheadMisses = 0;
  // The reading client's threads during the sequential O_DIRECT reads: [plain, ec, ec with a
  // chunk server down] and the zero device.
  ProcessCpu readCpu[3], zeroReadCpu;
  Latency random[2], delayed;
  // Bytes the chunk servers sent per cold random read: [plain, ec].
  double randomFetched[2] = {};
  // The same cold random reads on the socket-fed file system, one block fetched per read.
  Latency socketRandom[2];
  // The 4+2 ones on its stripe form: a stripe's four data blocks over four connections a read.
  Latency stripeRandom;
  // The plain ones on its kept form: each block lands in memory no recent read touched.
  Latency keptRandom;
  // The reading client's threads during the cold random reads: [plain, ec] (less moved by a
  // busy machine than the latencies).
  ProcessCpu randomCpu[2];
  uint64_t randomReadCount[2] = {};
  // Buffered re-reads of a plain file: [just read, just written], MiB/s and the share of its
  // bytes fetched again.
  double reRead[2] = {}, reReadFetched[2] = {};
  uint64_t reReadSize = 0;
  uint64_t delayedServerBlocks = 0;  // blocks the late server sent meanwhile
};

// Everything, on `harness`; the files are `size` bytes.
// The sequential O_DIRECT figures are medians of alternating rounds (the zero device, then each
// file): one run alone moves by a tenth or more on a shared machine.
Figures measure(MountHarness& harness, uint64_t size, const std::vector<int>& serverCpus,
                bool brief, bool writesOnly, bool readsOnly, bool randomOnly) {
  Figures f;
  const int rounds = brief ? 1 : 3;
  const std::string writer = harness.mountpoint(), reader = harness.secondMountpoint();
  const char* const folders[] = {"/plain", "/ec"};
  for (int l = 0; l < 2; ++l) {
    const std::string reply = lyr::test::makeFolderWithLayout(
        harness, folders[l], l == 0 ? "copies:1" : "ec:4+2");
    if (!reply.empty()) throw std::runtime_error(reply);
  }
  const std::string zeroW = writer + "/.-devzero", zeroR = reader + "/.-devzero";
  const bool zeroDevice = ::access(zeroW.c_str(), F_OK) == 0;
  if (readsOnly || randomOnly) {
    for (const char* folder : folders) sequentialWrite(writer + folder + "/file", size, false);
  } else {
    f.idleResident = residentBytes(harness.clientPid(0));
    PeakResident peak(harness.clientPid(0));
    NewFiles newFiles(harness.clusterPid(), harness.clientPid(0), size);
    for (int d = 0; d < 2; ++d) {
      const bool direct = d == 0;
      std::vector<double> zero, files[2];
      for (int round = 0; round < (direct ? rounds : 1); ++round) {
        const bool first = direct && round == 0;
        const ProcessCpu zeroBefore = ProcessCpu::of(harness.clientPid(0));
        if (zeroDevice) zero.push_back(sequentialWrite(zeroW, size, direct));
        if (first) f.zeroWriteCpu = ProcessCpu::of(harness.clientPid(0)) - zeroBefore;
        for (int l = 0; l < 2; ++l) {
          // A new file, then the same file overwritten; it then replaces the layout's file, so
          // the cluster keeps one copy of its bytes.
          const std::string file = writer + folders[l] + "/file";
          newFiles.write(file + ".new", direct, l == 0);
          const ProcessCpu cpuBefore = ProcessCpu::of(harness.clientPid(0));
          const double serverBefore = processCpuSeconds(harness.clusterPid());
          files[l].push_back(sequentialWrite(file + ".new", size, direct));
          if (first) f.writeCpu[l] = ProcessCpu::of(harness.clientPid(0)) - cpuBefore;
          if (first && l == 0) {
            f.overwriteServerCpuPerGiB = (processCpuSeconds(harness.clusterPid()) - serverBefore) /
                                         (static_cast<double>(size) / (1024.0 * kMiB));
          }
          if (::rename((file + ".new").c_str(), file.c_str()) != 0) {
            throw std::runtime_error("rename " + file + ".new: " + std::strerror(errno));
          }
        }
      }
      if (zeroDevice) f.zeroWrite[d] = median(zero);
      for (int l = 0; l < 2; ++l) f.write[l][d] = median(files[l]);
    }
    newFiles.figures(f.newWrite, f.serverCpuPerGiB, f.newWriteCpu);
    const ReferenceFigures sink =
        referenceFigures("--socket-sink-fs", size, rounds, true, {cpuList(serverCpus)});
    f.sinkWrite = sink.file;
    f.sinkZeroWrite = sink.zero;
    const ReferenceFigures plainSink =
        referenceFigures("--socket-sink-fs", size, rounds, true, {cpuList(serverCpus), "plain"});
    f.sinkPlainWrite = plainSink.file;
    f.sinkPlainZeroWrite = plainSink.zero;
    f.parallelFiles = 16;
    f.parallel = parallelWrites(writer + "/plain", f.parallelFiles, std::max(kMiB, size / 16));
    f.peakResident = peak.finish();
    f.smallWrite = smallWritesWithFsync(writer + "/plain/small", brief ? 20 : 500);
  }
  if (writesOnly) return f;

  for (int d = 0; d < 2 && !randomOnly; ++d) {
    const bool direct = d == 0;
    std::vector<double> zero, files[2];
    for (int round = 0; round < (direct ? rounds : 1); ++round) {
      // The first round's figures beside the throughputs: CPU, bytes fetched, read-ahead misses.
      const bool first = direct && round == 0;
      const ProcessCpu zeroBefore = ProcessCpu::of(harness.clientPid(1));
      if (zeroDevice) zero.push_back(sequentialRead(zeroR, size, direct));
      if (first) f.zeroReadCpu = ProcessCpu::of(harness.clientPid(1)) - zeroBefore;
      for (int l = 0; l < 2; ++l) {
        const std::string file = reader + folders[l] + "/file";
        const uint64_t before = l == 0 && first ? blocksSent(harness) : 0;
        const char* const kMisses = "FileReaderLyr.blocks.prefetch-miss";
        const uint64_t missesBefore = l == 0 && first ? clientCounter(reader, kMisses) : 0;
        const ProcessCpu cpuBefore = ProcessCpu::of(harness.clientPid(1));
        files[l].push_back(sequentialRead(file, size, direct));
        if (first) f.readCpu[l] = ProcessCpu::of(harness.clientPid(1)) - cpuBefore;
        if (l == 0 && first) {
          f.fetchedPerDelivered = static_cast<double>((blocksSent(harness) - before) * kBlock) /
                                  static_cast<double>(size);
          f.readAheadMisses = clientCounter(reader, kMisses) - missesBefore;
        }
      }
    }
    if (zeroDevice) f.zeroRead[d] = median(zero);
    for (int l = 0; l < 2; ++l) f.read[l][d] = median(files[l]);
  }
  const int randomCount = brief ? 50 : 2000;
  if (!randomOnly) {
    const ReferenceFigures memory = referenceFigures("--memory-fs", size, rounds, false);
    f.memoryRead = memory.file;
    f.memoryZeroRead = memory.zero;
  }
  const ReferenceFigures socket = referenceFigures("--socket-fs", size, randomOnly ? 0 : rounds,
                                                   false, {cpuList(serverCpus)}, randomCount);
  f.socketRead = socket.file;
  f.socketZeroRead = socket.zero;
  f.stripeRandom = referenceFigures("--socket-fs", size, 0, false, {cpuList(serverCpus), "stripes"},
                                    randomCount, 1)
                       .random[1];
  f.keptRandom =
      referenceFigures("--socket-fs", size, 0, false, {cpuList(serverCpus), "kept"}, randomCount)
          .random[0];
  for (int l = 0; l < 2; ++l) {
    f.socketRandom[l] = socket.random[l];
    const uint64_t before = blocksSent(harness);
    const ProcessCpu cpuBefore = ProcessCpu::of(harness.clientPid(1));
    f.random[l] = randomReads(reader + folders[l] + "/file", size, randomCount, 5 + l, kUnit[l]);
    f.randomCpu[l] = ProcessCpu::of(harness.clientPid(1)) - cpuBefore;
    const uint64_t reads = std::min<uint64_t>(size / kUnit[l], randomCount);
    f.randomReadCount[l] = reads;
    f.randomFetched[l] =
        static_cast<double>((blocksSent(harness) - before) * kBlock) / static_cast<double>(reads);
  }
  if (randomOnly) return f;

  // Buffered re-reads of a plain file: by the mount that just wrote it, and by the other mount
  // once it has read it.
  f.reReadSize = std::min(size, 256 * kMiB);
  const std::string reReadFile = "/plain/reread";
  sequentialWrite(writer + reReadFile, f.reReadSize, false);
  const std::string reReaders[2] = {reader + reReadFile, writer + reReadFile};
  sequentialRead(reReaders[0], f.reReadSize, false);
  for (int r = 0; r < 2; ++r) {
    const uint64_t before = blocksSent(harness);
    f.reRead[r] = sequentialRead(reReaders[r], f.reReadSize, false, true);
    f.reReadFetched[r] = static_cast<double>((blocksSent(harness) - before) * kBlock) /
                         static_cast<double>(f.reReadSize);
  }

  // A chunk server stopped: every chunk of the 4+2 file misses the part it held, a data part in
  // about two chunks of three.
  const std::string ecFile = reader + "/ec/file";
  admin(harness, "chunkserver 0 kill");
  for (int d = 0; d < 2; ++d) {
    std::vector<double> reads;
    for (int round = 0; round < (d == 0 ? rounds : 1); ++round) {
      const ProcessCpu cpuBefore = ProcessCpu::of(harness.clientPid(1));
      reads.push_back(sequentialRead(ecFile, size, d == 0));
      if (d == 0 && round == 0) f.readCpu[2] = ProcessCpu::of(harness.clientPid(1)) - cpuBefore;
    }
    f.read[2][d] = median(reads);
  }
  admin(harness, "chunkserver 0 restart");

  // A file this mount has not read yet, with one chunk server answering 500 ms late.
  const uint64_t delayedSize = std::min(size, 64 * kMiB);
  sequentialWrite(writer + "/ec/delayed", delayedSize, false);
  admin(harness, "chunk-fault delay-block server 2 delay-ms 500");
  const uint64_t delayedBefore = blocksSent(harness, 2);
  f.delayed = randomReads(reader + "/ec/delayed", delayedSize, brief ? 20 : 200, 9, kUnit[1]);
  f.delayedServerBlocks = blocksSent(harness, 2) - delayedBefore;
  admin(harness, "clear-chunk-faults");
  return f;
}

// One line per figure set: what `cpus` spent per request of sequential I/O of `size` bytes (the
// kernel sends at most 128 KiB a request): us on a CPU / waiting for one / times it waited.
template <size_t N>
void printCpuPerRequest(const char* title, const ProcessCpu (&cpus)[N],
                        const std::array<const char*, N>& names, uint64_t size) {
  const double requests = static_cast<double>(size) / (128 * 1024);
  std::printf("  %s, us on a CPU / waiting for one / times it waited:\n   ", title);
  for (size_t i = 0; i < N; ++i) {
    std::printf(" %s %.1f / %.1f / %.2f;", names[i],
                static_cast<double>(cpus[i].runNs) / 1000 / requests,
                static_cast<double>(cpus[i].queuedNs) / 1000 / requests,
                static_cast<double>(cpus[i].switches) / requests);
  }
  std::printf("\n");
}

// How far the 4+2 stripe floor itself is from the one-block floor: a cold 4+2 read fetches a
// stripe's four data blocks, so no client that fetches what a cold read must can come closer to
// the one-block floor than its stripe form does.
void printStripeFloorReach(const Figures& f) {
  const double reach = f.stripeRandom.p50Ms / f.socketRandom[1].p50Ms;
  std::printf("  ec 4+2 stripe floor p50 to the one-block floor's: %.2f (%s)\n", reach,
              reach > 1.2 ? "above 1.2: the one-block goal is out of reach of a client that fetches "
                            "a stripe's data blocks a cold read"
                          : "within 1.2");
}

// How far the one-block floor is from its kept form, where each block lands in memory that no
// recent read touched as a client's kept blocks do, and the floors' own tails: no client that
// keeps what it fetches comes closer to the one-block floor than the kept form does, nor has a
// tail below the floors' own on this machine.
void printKeptFloorReach(const Figures& f) {
  const double reach = f.keptRandom.p50Ms / f.socketRandom[0].p50Ms;
  std::printf("  plain kept floor (one block a read into a ring of %llu blocks, as many as a "
              "client keeps) p50 %.3f ms p99 %.3f ms: %.2f of the one-block floor's p50 (%s); "
              "client p50 to it: %.2f; floors' p99/p50: one-block %.2f, kept %.2f\n",
              static_cast<unsigned long long>(lyr::bench::socket_fed::kKeptSlots),
              f.keptRandom.p50Ms, f.keptRandom.p99Ms, reach,
              reach > 1.2 ? "above 1.2: the one-block goal is out of reach of a client that keeps "
                            "its blocks"
                          : "within 1.2",
              f.random[0].p50Ms / f.keptRandom.p50Ms,
              f.socketRandom[0].p99Ms / f.socketRandom[0].p50Ms,
              f.keptRandom.p99Ms / f.keptRandom.p50Ms);
}

// New files beside the overwrites of the same run, and what they cost the cluster.
void printNewFiles(const Figures& f) {
  for (int l = 0; l < 2; ++l) {
    std::printf("  write+fsync %-9s of a new file: O_DIRECT %8.1f (%s of an overwrite)  buffered "
                "%8.1f (%s)\n",
                l == 0 ? "plain" : "ec 4+2", f.newWrite[l][0],
                ratio(f.newWrite[l][0], f.write[l][0]).c_str(), f.newWrite[l][1],
                ratio(f.newWrite[l][1], f.write[l][1]).c_str());
  }
  std::printf("  test cluster CPU per GiB of a new plain file: the first it stores %.2f s, the next "
              "%.2f s (%s); of the first plain O_DIRECT overwrite %.2f s\n",
              f.serverCpuPerGiB[0], f.serverCpuPerGiB[1],
              ratio(f.serverCpuPerGiB[0], f.serverCpuPerGiB[1]).c_str(),
              f.overwriteServerCpuPerGiB);
}

// The tail of the cold random reads of layout `l` against their median.
void printTailGoal(const Figures& f, int l) {
  const double tail = f.random[l].p99Ms / f.random[l].p50Ms;
  std::printf("  goal cold random read p99 %s <= 3 x its p50: %.2f, %s\n", l == 0 ? "plain" : "ec 4+2",
              tail, tail <= 3 ? "met" : "missed");
}

// The goals of plain writes, cold random reads and re-reads, one line each with its ratio.
void printSpeedGoals(const Figures& f, bool readsOnly, bool writesOnly) {
  auto met = [](bool ok) { return ok ? "met" : "missed"; };
  if (!readsOnly && f.zeroWrite[0] > 0 && f.sinkPlainZeroWrite > 0) {
    // 0.65 of the zero device, or 0.95 of what the plain floor reaches of its own zero file when
    // that is lower.
    // A floor slower than the client itself is no floor: the goal is then 0.65 alone.
    const double toZero = f.write[0][0] / f.zeroWrite[0];
    const double floorRatio = f.sinkPlainWrite / f.sinkPlainZeroWrite;
    const bool floorCounts = f.sinkPlainWrite >= f.write[0][0];
    const double needed = floorCounts ? std::min(0.65, 0.95 * floorRatio) : 0.65;
    std::printf("  goal plain O_DIRECT write+fsync >= %.2f of the zero device (0.65, or 0.95 of the "
                "plain floor's %.2f%s): %.2f, %s\n",
                needed, floorRatio,
                floorCounts ? "" : ", which does not count: the floor is slower than the client",
                toZero, met(toZero >= needed));
  }
  if (!readsOnly && f.write[0][0] > 0) {
    const double toOverwrite = f.newWrite[0][0] / f.write[0][0];
    std::printf("  goal new plain file O_DIRECT write+fsync >= 0.9 of an overwrite: %.2f, %s\n",
                toOverwrite, met(toOverwrite >= 0.9));
  }
  if (writesOnly) return;
  const char* names[] = {"plain", "ec 4+2"};
  for (int l = 0; l < 2; ++l) {
    printTailGoal(f, l);
    const double toFloor = f.random[l].p50Ms / f.socketRandom[l].p50Ms;
    std::printf("  goal cold random read p50 %s <= 1.2 x the socket-fed file system's: %.2f, %s\n",
                names[l], toFloor, met(toFloor <= 1.2));
    if (l == 0) printKeptFloorReach(f);
    if (l == 1) {
      const double toStripeFloor = f.random[1].p50Ms / f.stripeRandom.p50Ms;
      std::printf("  goal cold random read p50 %s <= 1.2 x its stripe form's (4 blocks over 4 "
                  "connections): %.2f, %s\n",
                  names[l], toStripeFloor, met(toStripeFloor <= 1.2));
      printStripeFloorReach(f);
    }
    const double perUnit = f.randomFetched[l] / static_cast<double>(kUnit[l]);
    std::printf("  goal bytes fetched per cold random read %s <= %llu KiB: %.3f of that, %s\n",
                names[l], static_cast<unsigned long long>(kUnit[l] / 1024), perUnit,
                met(perUnit > 0 && perUnit <= 1.0));  // a cold read fetches something
  }
  const char* reReads[] = {"just read", "just written"};
  for (int r = 0; r < 2; ++r) {
    std::printf("  goal buffered re-read of a file %s fetches <= 0.01 of its bytes: %.4f, %s\n",
                reReads[r], f.reReadFetched[r], met(f.reReadFetched[r] <= 0.01));
  }
}

// The cold random reads alone (--random-reads-only).
void printRandomReads(const Figures& f, double loadBefore) {
  std::printf("mount_io: cold random 4 KiB O_DIRECT reads; load average %.2f before, %.2f after\n",
              loadBefore, loadAverage());
  const char* names[] = {"plain", "ec 4+2"};
  for (int l = 0; l < 2; ++l) {
    const double toFloor = f.random[l].p50Ms / f.socketRandom[l].p50Ms;
    const double perUnit = f.randomFetched[l] / static_cast<double>(kUnit[l]);
    std::printf("  %-6s client p50 %.3f ms p99 %.3f ms, %.1f KiB fetched a read; socket-fed "
                "p50 %.3f ms p99 %.3f ms; goal p50 <= 1.2 x: %.2f, %s; goal fetched <= %llu "
                "KiB: %.3f of that, %s\n",
                names[l], f.random[l].p50Ms, f.random[l].p99Ms, f.randomFetched[l] / 1024,
                f.socketRandom[l].p50Ms, f.socketRandom[l].p99Ms, toFloor,
                toFloor <= 1.2 ? "met" : "missed", static_cast<unsigned long long>(kUnit[l] / 1024),
                perUnit, perUnit > 0 && perUnit <= 1.0 ? "met" : "missed");
    const double reads = static_cast<double>(std::max<uint64_t>(f.randomReadCount[l], 1));
    std::printf("  %-6s client per read: %.1f us on a CPU, %.1f us waiting for one, %.2f "
                "switches\n",
                names[l], static_cast<double>(f.randomCpu[l].runNs) / 1000 / reads,
                static_cast<double>(f.randomCpu[l].queuedNs) / 1000 / reads,
                static_cast<double>(f.randomCpu[l].switches) / reads);
    printTailGoal(f, l);
    if (l == 0) printKeptFloorReach(f);
  }
  const double toStripeFloor = f.random[1].p50Ms / f.stripeRandom.p50Ms;
  std::printf("  ec 4+2 stripe floor (a stripe's 4 data blocks over 4 connections a read) p50 %.3f "
              "ms p99 %.3f ms; client p50 to it: %.2f, %s\n",
              f.stripeRandom.p50Ms, f.stripeRandom.p99Ms, toStripeFloor,
              toStripeFloor <= 1.2 ? "met" : "missed");
  printStripeFloorReach(f);
}

void print(const Figures& f, uint64_t size, double loadBefore, bool writesOnly, bool readsOnly) {
  std::printf("mount_io: %llu MiB files through the mount, MiB/s (ratio to the zero device "
              "through the same mount); load average %.2f before, %.2f after\n",
              static_cast<unsigned long long>(size / kMiB), loadBefore, loadAverage());
  std::printf("  zero device          write O_DIRECT %8.1f  buffered %8.1f   read O_DIRECT %8.1f  "
              "buffered %8.1f\n",
              f.zeroWrite[0], f.zeroWrite[1], f.zeroRead[0], f.zeroRead[1]);
  if (!readsOnly) {
    for (int l = 0; l < 2; ++l) {
      std::printf("  write+fsync %-9s O_DIRECT %8.1f (%s)  buffered %8.1f (%s)\n",
                  l == 0 ? "plain" : "ec 4+2", f.write[l][0],
                  ratio(f.write[l][0], f.zeroWrite[0]).c_str(), f.write[l][1],
                  ratio(f.write[l][1], f.zeroWrite[1]).c_str());
    }
    std::printf("  a file system that sends its writes as 4+2 stripes over loopback TCP to a sink "
                "process on the servers' CPUs (blocks copied once, CRC and parity on one thread, "
                "two sending threads, fifteen stripes and 4 MiB in flight: the least a client of "
                "this design does): O_DIRECT %.1f, its zero file %.1f (%s)\n",
                f.sinkWrite, f.sinkZeroWrite, ratio(f.sinkWrite, f.sinkZeroWrite).c_str());
    std::printf("  the same file system sending plain blocks (one copy and CRC on the writing "
                "thread, one thread owning the connection, sixty blocks in flight): O_DIRECT %.1f, "
                "its zero file %.1f (%s)\n",
                f.sinkPlainWrite, f.sinkPlainZeroWrite,
                ratio(f.sinkPlainWrite, f.sinkPlainZeroWrite).c_str());
    // The zero device is a control file, opened for direct I/O, which the kernel writes to without
    // asking first whether a set-user-ID bit or a file capability must go; before each write to a
    // regular file it sends a "security.capability" attribute query, one more round trip.
    std::printf("  a regular file that drops its writes (that file system's zero file, asked for "
                "security.capability before each write as the client's files are): %.1f, %s of the "
                "zero device; plain write+fsync reaches %s of it\n",
                f.sinkPlainZeroWrite, ratio(f.sinkPlainZeroWrite, f.zeroWrite[0]).c_str(),
                ratio(f.write[0][0], f.sinkPlainZeroWrite).c_str());
    printNewFiles(f);
    std::printf("  %d files written in parallel: %.1f MiB/s in all\n", f.parallelFiles, f.parallel);
    std::printf("  4 KiB write + fsync: p50 %.2f ms, p99 %.2f ms\n", f.smallWrite.p50Ms,
                f.smallWrite.p99Ms);
    const ProcessCpu writeCpu[] = {f.zeroWriteCpu, f.writeCpu[0], f.writeCpu[1], f.newWriteCpu[0],
                                   f.newWriteCpu[1]};
    printCpuPerRequest("writing client per 128 KiB of sequential O_DIRECT writes", writeCpu,
                       {"zero device", "plain", "ec 4+2", "new plain", "new ec 4+2"}, size);
  }
  if (!writesOnly) {
    const char* names[] = {"plain (1 copy)", "ec 4+2", "ec 4+2, server down"};
    for (int l = 0; l < 3; ++l) {
      std::printf("  read %-20s O_DIRECT %8.1f (%s)  buffered %8.1f (%s)\n", names[l], f.read[l][0],
                  ratio(f.read[l][0], f.zeroRead[0]).c_str(), f.read[l][1],
                  ratio(f.read[l][1], f.zeroRead[1]).c_str());
    }
    std::printf("  a file system with every byte in memory, one copy per read (the most this read "
                "callback allows): O_DIRECT %.1f, its zero file %.1f (%s)\n",
                f.memoryRead, f.memoryZeroRead, ratio(f.memoryRead, f.memoryZeroRead).c_str());
    std::printf("  a file system whose blocks come over loopback TCP from a sender process on the "
                "servers' CPUs (two blocks a request, sixteen in flight), CRC-checked on one "
                "thread and copied once per read (the least a client of this design does): "
                "O_DIRECT %.1f, its zero file %.1f (%s)\n",
                f.socketRead, f.socketZeroRead, ratio(f.socketRead, f.socketZeroRead).c_str());
    std::printf("  cold random 4 KiB O_DIRECT reads (each in a block, plain, or a stripe, ec 4+2, "
                "that no other read touched): plain p50 %.2f ms p99 %.2f ms, %.1f KiB fetched a "
                "read; ec 4+2 p50 %.2f ms p99 %.2f ms, %.1f KiB fetched a read\n",
                f.random[0].p50Ms, f.random[0].p99Ms, f.randomFetched[0] / 1024,
                f.random[1].p50Ms, f.random[1].p99Ms, f.randomFetched[1] / 1024);
    std::printf("  the same reads on the socket-fed file system (one CRC-checked block fetched a "
                "read): plain p50 %.2f ms p99 %.2f ms; ec 4+2 p50 %.2f ms p99 %.2f ms\n",
                f.socketRandom[0].p50Ms, f.socketRandom[0].p99Ms, f.socketRandom[1].p50Ms,
                f.socketRandom[1].p99Ms);
    std::printf("  the ec 4+2 reads on its stripe form (a stripe's 4 CRC-checked data blocks over 4 "
                "connections a read): p50 %.2f ms p99 %.2f ms\n",
                f.stripeRandom.p50Ms, f.stripeRandom.p99Ms);
    std::printf("  buffered re-read of a %llu MiB plain file: just read %.1f MiB/s (%.4f of its bytes "
                "fetched again), just written %.1f MiB/s (%.4f fetched again)\n",
                static_cast<unsigned long long>(f.reReadSize / kMiB), f.reRead[0],
                f.reReadFetched[0], f.reRead[1], f.reReadFetched[1]);
    std::printf("  first random reads of a 4+2 file with a server 500 ms late: p50 %.2f ms, p99 %.2f "
                "ms (blocks the late server had sent by then: %llu)\n",
                f.delayed.p50Ms, f.delayed.p99Ms,
                static_cast<unsigned long long>(f.delayedServerBlocks));
    std::printf("  bytes fetched per byte delivered, sequential plain O_DIRECT read: %.3f\n",
                f.fetchedPerDelivered);
    const ProcessCpu readCpu[] = {f.zeroReadCpu, f.readCpu[0], f.readCpu[1], f.readCpu[2]};
    printCpuPerRequest("reading client per 128 KiB of sequential O_DIRECT reads", readCpu,
                       {"zero device", "plain", "ec 4+2", "server down"}, size);
    std::printf("  blocks the sequential plain O_DIRECT read waited for (read-ahead behind): %llu of "
                "%llu\n",
                static_cast<unsigned long long>(f.readAheadMisses),
                static_cast<unsigned long long>(size / kBlock));
  }
  const uint64_t bound = kWriteBuffersMaxSize + kResidualMemorySize +
                         kWritebackThreads * kWriteWindow * kParityParts * kBlock;
  const uint64_t grown = f.peakResident > f.idleResident ? f.peakResident - f.idleResident : 0;
  if (!readsOnly) {
    std::printf("  client resident memory under write load: %.1f MiB over the idle %.1f MiB; bound "
                "%.1f MiB\n",
                static_cast<double>(grown) / kMiB, static_cast<double>(f.idleResident) / kMiB,
                static_cast<double>(bound) / kMiB);
  }
  auto met = [](bool ok) { return ok ? "met" : "missed"; };
  std::string goals;
  if (!readsOnly) {
    goals += std::string("writes >= 0.5 of the zero device: ") +
             met(std::min({f.write[0][0], f.write[1][0]}) >= 0.5 * f.zeroWrite[0]) + "; ";
  }
  if (!writesOnly) {
    char delayed[32];
    std::snprintf(delayed, sizeof delayed, "%.0f", 3 * kExtraPartReadTimeoutMs);
    goals += std::string("reads >= 0.6: ") +
             met(std::min({f.read[0][0], f.read[1][0]}) >= 0.6 * f.zeroRead[0]) +
             "; server down >= 0.4: " + met(f.read[2][0] >= 0.4 * f.zeroRead[0]) +
             "; fetched/delivered <= 1.05: " + met(f.fetchedPerDelivered <= 1.05) +
             "; delayed p99 < " + delayed +
             " ms: " + met(f.delayed.p99Ms < 3 * kExtraPartReadTimeoutMs) + "; ";
  }
  if (!readsOnly) goals += std::string("memory: ") + met(grown <= bound) + "; ";
  std::printf("  goals: %s\n", goals.substr(0, goals.size() - 2).c_str());
  printSpeedGoals(f, readsOnly, writesOnly);
}

// ---- memory under aligned O_DIRECT writes with a small write cache ----

// On a mount of its own whose client keeps at most 8 MiB of write buffers: the client's peak
// resident memory while kWriters threads each write a file of their own, in aligned 64 KiB and
// then 128 KiB O_DIRECT writes (`size` bytes in all), over the idle mount's. The chunk servers
// answer 100 ms late, so that the writers fill the write buffers and wait for room. A block that
// a FUSE worker received whole stays in the worker's receive area and keeps the whole area
// (136 KiB) until it is written out. The bound: the write buffers; for each writer, the area its
// worker receives the next request into and the area of a request admitted past the limit (each
// is counted before it waits), and one more worker's; and a huge page for the unused rest of the
// last slab that areas are cut from.
void printWriteMemory(uint64_t size) {
  constexpr int kWriters = 4;
  constexpr uint64_t kWriteBuffers = 8 * kMiB;
  constexpr uint64_t kReceiveArea = 136 * 1024;
  constexpr uint64_t kReceiveAreaSlab = 2 * kMiB;
  lyr::test::MountOptions options;
  options.cluster.admin = true;
  options.client.arguments = {"--write-buffers-max-size=8MiB"};
  MountHarness harness(options);
  const pid_t client = harness.clientPid(0);
  for (int server = 0; server < options.cluster.chunkservers; ++server) {
    admin(harness, "chunkserver " + std::to_string(server) + " slow 0 100");
  }
  const uint64_t idle = residentBytes(client);
  const uint64_t requests[2] = {kBlock, 2 * kBlock};
  uint64_t grown[2] = {};
  double mibps[2] = {};
  for (int i = 0; i < 2; ++i) {
    PeakResident peak(client);
    mibps[i] = parallelWrites(harness.mountpoint(), kWriters, size / kWriters, true, requests[i]);
    const uint64_t top = peak.finish();
    grown[i] = top > idle ? top - idle : 0;
  }
  harness.stop();
  const uint64_t bound = kWriteBuffers + (2 * kWriters + 1) * kReceiveArea + kReceiveAreaSlab;
  std::printf("  client resident memory under aligned O_DIRECT writes of %d threads with "
              "--write-buffers-max-size=8MiB (%llu MiB in all): 64 KiB writes %.1f MiB "
              "(%.1f MiB/s), 128 KiB writes %.1f MiB (%.1f MiB/s) over the idle %.1f MiB; bound "
              "%.1f MiB: %s\n",
              kWriters, static_cast<unsigned long long>(size / kMiB),
              static_cast<double>(grown[0]) / kMiB, mibps[0],
              static_cast<double>(grown[1]) / kMiB, mibps[1], static_cast<double>(idle) / kMiB,
              static_cast<double>(bound) / kMiB,
              std::max(grown[0], grown[1]) <= bound ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--memory-fs") {
    return runMemoryFileSystem(argv[2], std::stoull(argv[3]));
  }
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--socket-fs") {
    const std::string form = argc == 6 ? argv[5] : "";
    return lyr::bench::runSocketFedFileSystem(
        argv[2], std::stoull(argv[3]), parseCpuList(argv[4]),
        form == "stripes" ? lyr::bench::SocketFedForm::kStripes
        : form == "kept"  ? lyr::bench::SocketFedForm::kKept
                          : lyr::bench::SocketFedForm::kRing);
  }
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--socket-sink-fs") {
    return lyr::bench::runSocketSinkFileSystem(argv[2], std::stoull(argv[3]),
                                               parseCpuList(argv[4]),
                                               argc == 6 && std::string(argv[5]) == "plain");
  }
  bool brief = false, writesOnly = false, readsOnly = false, randomOnly = false;
  bool noKeepCache = false, writeMemoryOnly = false;
  uint64_t sizeMiB = 1024;
  std::vector<std::string> clientOptions;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--brief") {
      brief = true;
      sizeMiB = 16;
    } else if (argument.rfind("--size-mib=", 0) == 0) {
      sizeMiB = std::stoull(argument.substr(11));
    } else if (argument == "--writes-only" && !readsOnly) {
      writesOnly = true;
    } else if (argument == "--reads-only" && !writesOnly) {
      readsOnly = true;
    } else if (argument == "--random-reads-only" && !writesOnly && !readsOnly) {
      randomOnly = true;
    } else if (argument == "--no-keep-cache") {
      noKeepCache = true;
    } else if (argument == "--write-memory-only") {
      writeMemoryOnly = true;
    } else if (argument.rfind("--client-option=", 0) == 0) {
      clientOptions.push_back(argument.substr(16));
    } else {
      std::cerr << "usage: mount_io_bench [--brief] [--size-mib=<n>] [--writes-only | "
                   "--reads-only | --random-reads-only] [--no-keep-cache] "
                   "[--client-option=<lyr-client option>]... [--write-memory-only]\n";
      return 2;
    }
  }
  const uint64_t size = std::max<uint64_t>(1, sizeMiB) * kMiB;
  const double loadBefore = loadAverage();
  const std::vector<int> serverCpus = splitCpus();
  if (!serverCpus.empty()) {
    std::printf("mount_io: the test cluster runs on CPUs %s, the clients and this benchmark on "
                "the others\n",
                cpuList(serverCpus).c_str());
  }
  // The memory figure of a small write cache writes at most this much per request size.
  const uint64_t writeMemorySize = std::min<uint64_t>(size, 256 * kMiB);
  try {
    if (writeMemoryOnly) {
      printWriteMemory(writeMemorySize);
      return 0;
    }
    lyr::test::MountOptions options;
    options.cluster.cpus = serverCpus;
    options.cluster.chunkservers = kChunkServers;
    options.cluster.admin = true;
    // A plain and a 4+2 file, the parallel files and a small 4+2 file, with room to spare. The
    // servers fault that memory in before they serve (up to half the machine's): zeroing fresh
    // pages while the client writes would make the servers, not the client, what a write figure
    // measures.
    options.cluster.memoryLimit = std::to_string(4 * sizeMiB + 256) + "MiB";
    const uint64_t halfMachineMiB = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                    static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 2 / kMiB;
    options.cluster.extraArguments = {
        "--reserve-memory", std::to_string(std::min(4 * sizeMiB + 256, halfMachineMiB)) + "MiB"};
    // Making gigabytes of block memory ready takes the servers several seconds per gigabyte.
    options.startTimeout = std::chrono::minutes(2);
    options.client.arguments = clientOptions;
    options.secondClient = lyr::test::ClientOptions{};
    if (noKeepCache) {
      options.client.arguments.push_back("--data-cache=no");
      options.secondClient->arguments.push_back("--data-cache=no");
    }
    MountHarness harness(options);
    Figures figures;
    try {
      figures = measure(harness, size, serverCpus, brief, writesOnly, readsOnly, randomOnly);
    } catch (...) {
      std::cerr << harness.failureReport() << "\n";
      throw;
    }
    harness.stop();
    if (randomOnly) {
      printRandomReads(figures, loadBefore);
    } else {
      print(figures, size, loadBefore, writesOnly, readsOnly);
    }
    if (!readsOnly && !randomOnly) printWriteMemory(writeMemorySize);
  } catch (const std::exception& e) {
    std::cerr << "mount_io_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
