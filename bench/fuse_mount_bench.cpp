// Requests through a real mount of the test cluster, in one run:
// - stat of a cached file and of a missing name through lyr-client, beside the same calls on a
//   no-op libfuse file system (this program itself, run with --noop-fs), both mounted at once
//   with the same options plus attr_timeout=0,entry_timeout=0 so that the kernel's own cache
//   answers nothing. The two are measured in alternating rounds and each figure is the median
//   of its rounds, so that a change of the machine's load during the run touches both alike.
//   Goal: the cached stat reaches at least 0.8 of the no-op file system.
// - mkdir and rmdir through lyr-client, beside the master round trips they cost (counted in the
//   cluster's packet log) made by MasterClient alone. Goal: at least 0.8 of those round trips.
//   The same pairs on the no-op file system (which keeps its directories in memory) show what the
//   kernel's FUSE requests alone cost, and so the most a client could reach that added nothing
//   of its own to them and to its round trips.
// - the same mkdir and rmdir callbacks called in this process on a LyrClient of the cluster,
//   beside the round trips by that client's own MasterClient: the client's own cost per pair,
//   without the kernel's FUSE requests (no goal; it tells the two costs apart).
// `--brief` runs once quickly. Needs root and /dev/fuse.
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/cluster_client_configuration.h"
#include "bench/process_mount.h"
#include "config/configuration.h"
#include "fuse/fuse_operations.h"
#include "fuse/lyr_client.h"
#include "core/level_aware_logger.h"
#include "core/log_level.h"
#include "core/logger_provider.h"
#include "core/thread_annotations.h"
#include "master/master_client.h"
#include "tests/cluster/test_cluster.h"
#include "tests/support/apr_init.h"
#include "tests/support/client_command_line.h"
#include "tests/support/mount_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
const char* const kSameOptions = "attr_timeout=0,entry_timeout=0";

// ---- the no-op file system: "/", "/file" and the directories made in it exist, nothing else ----

lyr::Mutex noopMutex;
std::set<std::string, std::less<>> noopDirectories LYR_GUARDED_BY(noopMutex);

bool isNoopDirectory(const char* path) {
  if (std::strcmp(path, "/") == 0) return true;
  lyr::MutexLock lock(noopMutex);
  return noopDirectories.find(std::string_view(path)) != noopDirectories.end();
}

int noopGetattr(const char* path, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  if (isNoopDirectory(path)) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, "/file") == 0) {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    return 0;
  }
  return -ENOENT;
}

int noopMkdir(const char* path, mode_t) {
  lyr::MutexLock lock(noopMutex);
  return noopDirectories.emplace(path).second ? 0 : -EEXIST;
}

int noopRmdir(const char* path) {
  lyr::MutexLock lock(noopMutex);
  return noopDirectories.erase(std::string(path)) == 1 ? 0 : -ENOENT;
}

int runNoopFileSystem(const char* mountpoint) {
  struct fuse_operations operations;
  std::memset(&operations, 0, sizeof operations);
  operations.getattr = noopGetattr;
  operations.mkdir = noopMkdir;
  operations.rmdir = noopRmdir;
  std::string options = std::string("use_ino,big_writes,subtype=noop,fsname=NOOP,") + kSameOptions;
  std::vector<const char*> argv = {"noop-fs", mountpoint, "-f", "-o", options.c_str(), nullptr};
  return fuse_main(static_cast<int>(argv.size()) - 1, const_cast<char**>(argv.data()), &operations,
                   nullptr);
}

// ---- measuring ----

// Calls per second of `call` over `duration`.
double rate(std::chrono::milliseconds duration, const std::function<void()>& call) {
  const auto start = Clock::now();
  uint64_t calls = 0;
  while (Clock::now() - start < duration) {
    for (int i = 0; i < 16; ++i) call();
    calls += 16;
  }
  return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median rates of `first` and `second` over `rounds` alternating rounds of `duration` each.
std::pair<double, double> alternatingRates(int rounds, std::chrono::milliseconds duration,
                                           const std::function<void()>& first,
                                           const std::function<void()>& second) {
  std::vector<double> firstRates;
  std::vector<double> secondRates;
  for (int i = 0; i < rounds; ++i) {
    firstRates.push_back(rate(duration, first));
    secondRates.push_back(rate(duration, second));
  }
  return {median(firstRates), median(secondRates)};
}

void statOrDie(const std::string& path, bool exists) {
  struct stat st;
  if ((::stat(path.c_str(), &st) == 0) != exists) throw std::runtime_error("unexpected stat of " + path);
}

// The master round trips of one mkdir+rmdir pair made by `client` alone: a mkdir, an rmdir and
// look-ups for the rest.
void masterPair(lyr::MasterClient& client, const std::string& name, size_t lookups) {
  for (size_t j = 0; j < lookups; ++j) {
    try {
      client.lookupPath("/" + name);
    } catch (...) {
    }
  }
  client.mkdir(1, name, 0755, 0, false);
  lyr::FileAttributes parent;
  bool parentValid = false;
  client.rmdir(1, name, parent, parentValid);
}

// The callbacks one mkdir and one rmdir through the mount reach: the failed look-up of the new
// name, mkdir and the look-up of the new directory, the look-up before rmdir, rmdir.
void callbackPair(const std::string& path) {
  struct stat st;
  const char* p = path.c_str();
  if (lyr::lyr_fuse::getattr(p, &st) != -ENOENT || lyr::lyr_fuse::mkdir(p, 0755) != 0 ||
      lyr::lyr_fuse::getattr(p, &st) != 0 || lyr::lyr_fuse::getattr(p, &st) != 0 ||
      lyr::lyr_fuse::rmdir(p) != 0) {
    throw std::runtime_error("a mkdir or rmdir callback failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--noop-fs") return runNoopFileSystem(argv[2]);
  const bool brief = argc > 1 && std::string(argv[1]) == "--brief";
  const std::chrono::milliseconds duration(brief ? 100 : 3500);
  const int rounds = brief ? 1 : 7;
  const int pairs = brief ? 20 : 500;
  lyr::LoggerProvider::setLogger(
      std::make_unique<lyr::LevelAwareLogger>(std::cerr, lyr::kLogWarning, 0));
  lyr::test::ensureAprInitialized();

  char pattern[] = "/tmp/lyr-fuse-bench-XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  const std::string lyrMount = folder + "/lyr";
  const std::string noopMount = folder + "/noop";
  ::mkdir(lyrMount.c_str(), 0755);
  ::mkdir(noopMount.c_str(), 0755);

  lyr::test::TestCluster cluster;
  const lyr::NetworkAddress advertiser = cluster.advertiser();
  double lyrCached = 0, lyrMissing = 0, noopCached = 0, noopMissing = 0;
  double mountPairs = 0, clientPairs = 0, noopPairs = 0, callbackPairs = 0, callbackClientPairs = 0;
  size_t requestsPerPair = 0;
  int result = 0;
  try {
    {
      lyr::bench::ProcessMount lyr({LYR_CLIENT_BIN, "-H", "127.0.0.1", "-P",
                                    std::to_string(advertiser.port), "-o", kSameOptions,
                                    "--log-file=-", lyrMount, "--", "-f"},
                                   lyrMount, folder + "/client.log");
      lyr::bench::ProcessMount noop({"/proc/self/exe", "--noop-fs", noopMount}, noopMount,
                                    folder + "/noop.log");
      const int fd = ::creat((lyrMount + "/file").c_str(), 0644);
      if (fd < 0) throw std::runtime_error("cannot create a file through the mount");
      ::close(fd);
      statOrDie(lyrMount + "/file", true);
      statOrDie(lyrMount + "/missing", false);
      const auto roundLength = duration / rounds;
      std::tie(noopCached, lyrCached) =
          alternatingRates(rounds, roundLength, [&] { statOrDie(noopMount + "/file", true); },
                           [&] { statOrDie(lyrMount + "/file", true); });
      std::tie(noopMissing, lyrMissing) =
          alternatingRates(rounds, roundLength, [&] { statOrDie(noopMount + "/missing", false); },
                           [&] { statOrDie(lyrMount + "/missing", false); });

      // mkdir and rmdir through the mount, and the master requests they cost, counted in the
      // cluster's packet log over the first pairs.
      auto pairIn = [](const std::string& mount, int i) {
        const std::string dir = mount + "/d" + std::to_string(i);
        if (::mkdir(dir.c_str(), 0755) != 0 || ::rmdir(dir.c_str()) != 0) {
          throw std::runtime_error("mkdir or rmdir failed through " + mount);
        }
      };
      auto mountPair = [&](int i) { pairIn(lyrMount, i); };
      auto noopPair = [&](int i) { pairIn(noopMount, i); };
      const int pairsPerRound = std::max(1, pairs / rounds);
      const uint32_t session = cluster.sessions().at(0).id;
      const size_t before = cluster.packets().forSession(session).size();
      for (int i = 0; i < pairsPerRound; ++i) mountPair(i);
      requestsPerPair = (cluster.packets().forSession(session).size() - before) / pairsPerRound;

      // The same number of master round trips per pair, made by MasterClient alone: a mkdir,
      // an rmdir and look-ups for the rest; in rounds alternating with the mount's.
      lyr::bench::installClientConfiguration(
          cluster, [&](lyr::Configuration& config) { config.mountpoint = lyrMount; });
      lyr::MasterClient client([] {});
      client.initializeSession();
      const size_t lookups = requestsPerPair > 2 ? requestsPerPair - 2 : 0;
      auto clientPair = [&](int i) { masterPair(client, "m" + std::to_string(i), lookups); };
      auto pairRate = [&](const std::function<void(int)>& pair, int& next) {
        const auto start = Clock::now();
        for (int i = 0; i < pairsPerRound; ++i) pair(next++);
        return pairsPerRound / std::chrono::duration<double>(Clock::now() - start).count();
      };
      std::vector<double> mountRates;
      std::vector<double> clientRates;
      std::vector<double> noopRates;
      int next = pairsPerRound;
      for (int round = 0; round < rounds; ++round) {
        mountRates.push_back(pairRate(mountPair, next));
        clientRates.push_back(pairRate(clientPair, next));
        noopRates.push_back(pairRate(noopPair, next));
      }
      mountPairs = median(mountRates);
      clientPairs = median(clientRates);
      noopPairs = median(noopRates);
      client.closeSession();

      // The callbacks in this process, beside the same round trips by the client's MasterClient.
      lyr::test::installClientCommandLine(advertiser.port, {});
      lyr::gClient = std::make_unique<lyr::LyrClient>([] {});
      auto inProcessPair = [&](int i) { callbackPair("/c" + std::to_string(i)); };
      auto inProcessClientPair = [&](int i) {
        masterPair(lyr::gClient->masterClient(), "n" + std::to_string(i), lookups);
      };
      std::vector<double> callbackRates;
      std::vector<double> callbackClientRates;
      for (int round = 0; round < rounds; ++round) {
        callbackRates.push_back(pairRate(inProcessPair, next));
        callbackClientRates.push_back(pairRate(inProcessClientPair, next));
      }
      callbackPairs = median(callbackRates);
      callbackClientPairs = median(callbackClientRates);
      lyr::gClient.reset();
    }
  } catch (const std::exception& e) {
    std::cerr << "fuse_mount_bench: " << e.what() << "\n";
    result = 1;
  }
  lyr::gClient.reset();
  std::filesystem::remove_all(folder);
  if (result != 0) return result;

  std::printf("fuse_mount: calls per second through the mount, medians of %d alternating rounds "
              "(%lld ms in all per figure)\n",
              rounds, static_cast<long long>(duration.count()));
  std::printf("  stat of a cached file    no-op fs %10.0f   lyr-client %10.0f  (%.2f of no-op)\n",
              noopCached, lyrCached, lyrCached / noopCached);
  std::printf("  stat of a missing name   no-op fs %10.0f   lyr-client %10.0f  (%.2f of no-op)\n",
              noopMissing, lyrMissing, lyrMissing / noopMissing);
  std::printf("  mkdir+rmdir pairs        MasterClient %8.0f   lyr-client %10.0f  (%.2f of its "
              "%zu master round trips)\n",
              clientPairs, mountPairs, mountPairs / clientPairs, requestsPerPair);
  // A pair costs at least its round trips and the kernel's FUSE requests, which the no-op file
  // system answers at once.
  std::printf("  mkdir+rmdir pairs        no-op fs %12.0f   (round trips and these requests alone: "
              "%.2f)\n",
              noopPairs, noopPairs / (noopPairs + clientPairs));
  std::printf("  the same callbacks in this process, without FUSE: MasterClient %8.0f   "
              "lyr-client %10.0f  (%.2f)\n",
              callbackClientPairs, callbackPairs, callbackPairs / callbackClientPairs);
  std::printf("  goal: cached stat >= 0.8 of no-op: %s; mkdir/rmdir >= 0.8 of round trips: %s\n",
              lyrCached >= 0.8 * noopCached ? "met" : "missed",
              mountPairs >= 0.8 * clientPairs ? "met" : "missed");
  return 0;
}
