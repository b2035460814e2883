// Random file operations through a real mount, checked against a model of every file after each
// read: opens (creating new names), reads, writes, truncations, fsyncs, closes and renames (also
// over a name that is open), with offsets and sizes around block and chunk boundaries, in a
// folder of plain copies and one of erasure-coded stripes. Seeded and reproducible: a failure
// prints the seed and the command that repeats it. Longer runs by hand:
//   LYR_RANDOM_SEED=<n> LYR_RANDOM_OPERATIONS=<n> [LYR_RANDOM_KILL_MS=<ms>] data_tests ...
// where LYR_RANDOM_KILL_MS kills a chunk server every <ms> milliseconds and restarts it a
// quarter of that later, beside the operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/data/random_file_model.h"
#include "tests/support/cluster_admin.h"
#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

constexpr uint64_t kChunkSize = 1 << 20;  // --chunk-size-bits 20: sizes cross chunks often
constexpr int kChunkServers = 6;
constexpr size_t kNames = 4;        // names the files take
constexpr size_t kMaxDescriptors = 6;

enum class Operation { kOpen, kWrite, kRead, kTruncate, kFsync, kClose, kRename };

// How often each operation comes, out of the sum of the weights.
constexpr std::pair<Operation, uint32_t> kWeights[] = {
    {Operation::kOpen, 8},     {Operation::kWrite, 30}, {Operation::kRead, 32},
    {Operation::kTruncate, 7}, {Operation::kFsync, 8},  {Operation::kClose, 7},
    {Operation::kRename, 8},
};

Operation pickOperation(RandomFilePicks& pick) {
  uint32_t total = 0;
  for (const auto& [operation, weight] : kWeights) total += weight;
  uint32_t at = pick.below(total);
  for (const auto& [operation, weight] : kWeights) {
    if (at < weight) return operation;
    at -= weight;
  }
  return Operation::kRead;
}

// Kills a random chunk server every `period` and restarts it a quarter of a period later, on a
// thread of its own; destruction stops it and restarts a server still down.
class ChunkServerKiller {
 public:
  ChunkServerKiller(const MountHarness& harness, std::chrono::milliseconds period, uint64_t seed)
      : thread_([this, &harness, period, seed] { run(harness, period, seed); }) {}
  ~ChunkServerKiller() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  // Whether `duration` passed without a stop.
  bool sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stop_; });
  }

  void run(const MountHarness& harness, std::chrono::milliseconds period, uint64_t seed) {
    std::mt19937 random(static_cast<uint32_t>(seed));
    while (sleep(period - period / 4)) {
      const std::string server = "chunkserver " + std::to_string(random() % kChunkServers);
      EXPECT_EQ(adminCommand(harness, server + " kill"), "ok");
      sleep(period / 4);
      EXPECT_EQ(adminCommand(harness, server + " restart"), "ok");
    }
  }

  std::mutex mutex_;  // guards stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

struct LayoutCase {
  const char* name;
  const char* layout;
  uint64_t seed;
};

class MountRandomOperationsTest : public MountTest,
                                  public ::testing::WithParamInterface<LayoutCase> {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.chunkservers = kChunkServers;
    options.cluster.admin = true;
    options.cluster.extraArguments = {"--chunk-size-bits", "20"};
    return options;
  }

  struct OpenFile {
    int fd;
    size_t file;  // index into files_
  };

  std::string nameOf(size_t index) const { return folder_ + "/f" + std::to_string(index); }

  // The files' models; an entry stays when its file loses its last name and descriptor.
  std::vector<FileModel> files_;
  std::map<std::string, size_t> names_;  // path below the mount -> file
  std::vector<OpenFile> open_;
  std::string folder_;
};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

TEST_P(MountRandomOperationsTest, EveryReadMatchesTheModel) {
  const uint64_t seed = fromEnvironment("LYR_RANDOM_SEED", GetParam().seed);
  const uint64_t operations = fromEnvironment("LYR_RANDOM_OPERATIONS", 2000);
  const uint64_t killPeriodMs = fromEnvironment("LYR_RANDOM_KILL_MS", 0);
  const std::string repeat = "seed " + std::to_string(seed) + "; repeat with LYR_RANDOM_SEED=" +
                             std::to_string(seed) + " LYR_RANDOM_OPERATIONS=" +
                             std::to_string(operations) +
                             " data_tests --gtest_filter=*MountRandomOperations*" +
                             GetParam().name;
  folder_ = std::string("/") + GetParam().name;
  ASSERT_EQ(makeFolderWithLayout(harness(), folder_, GetParam().layout), "");

  RandomFilePicks pick(seed, kChunkSize);
  std::deque<std::string> trail;  // the latest operations, for the failure message
  auto note = [&](std::string text) {
    trail.push_back(std::move(text));
    if (trail.size() > 12) trail.pop_front();
  };
  auto history = [&] {
    std::string text;
    for (const std::string& line : trail) text += "\n  " + line;
    return text;
  };
  std::unique_ptr<ChunkServerKiller> killer;
  if (killPeriodMs != 0) {
    allowErrorLines();  // reads and writes meeting the dead server log their failures
    killer = std::make_unique<ChunkServerKiller>(harness(), std::chrono::milliseconds(killPeriodMs),
                                                 seed);
  }
  std::vector<uint8_t> buffer;

  for (uint64_t i = 0; i < operations; ++i) {
    const Operation operation = open_.empty() ? Operation::kOpen : pickOperation(pick);
    if (operation == Operation::kOpen) {
      if (open_.size() >= kMaxDescriptors) continue;
      const std::string name = nameOf(pick.below(kNames));
      note("open " + name);
      const int fd = ::open(path(name).c_str(), O_RDWR | O_CREAT, 0644);
      ASSERT_GE(fd, 0) << errnoText("open " + name) << "; " << repeat << history();
      auto [it, created] = names_.try_emplace(name, files_.size());
      if (created) files_.emplace_back();
      open_.push_back({fd, it->second});
      continue;
    }
    if (operation == Operation::kRename) {
      if (names_.empty()) continue;
      auto from = names_.begin();
      std::advance(from, pick.below(names_.size()));
      const std::string fromName = from->first;
      const std::string toName = nameOf(pick.below(kNames));
      note("rename " + fromName + " " + toName);
      ASSERT_EQ(::rename(path(fromName).c_str(), path(toName).c_str()), 0)
          << errnoText("rename") << "; operation " << i << ", " << repeat << history();
      const size_t file = from->second;
      names_.erase(from);
      names_[toName] = file;
      continue;
    }
    const size_t which = pick.below(open_.size());
    const OpenFile of = open_[which];
    FileModel& model = files_[of.file];
    switch (operation) {
      case Operation::kWrite: {
        const uint64_t offset = pick.offset(model.size());
        const std::vector<uint8_t> data = pick.bytes(pick.size());
        note("pwrite " + std::to_string(offset) + "+" + std::to_string(data.size()));
        ASSERT_EQ(::pwrite(of.fd, data.data(), data.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(data.size()))
            << errnoText("pwrite") << "; operation " << i << ", " << repeat << history();
        model.write(offset, data);
        break;
      }
      case Operation::kRead: {
        const uint64_t offset = pick.offset(model.size());
        const uint64_t size = pick.size();
        note("pread " + std::to_string(offset) + "+" + std::to_string(size) + " of a file of " +
             std::to_string(model.size()));
        buffer.assign(size, 0xEE);
        const ssize_t got = ::pread(of.fd, buffer.data(), size, static_cast<off_t>(offset));
        ASSERT_GE(got, 0) << errnoText("pread") << "; operation " << i << ", " << repeat
                          << history();
        ASSERT_EQ(
            model.checkRead(offset, size, std::span(buffer).first(static_cast<size_t>(got))), "")
            << "operation " << i << ", " << repeat << history();
        break;
      }
      case Operation::kTruncate: {
        const uint64_t length = pick.below(2) == 0 ? pick.offset(model.size()) : model.size() / 2;
        note("ftruncate " + std::to_string(length));
        ASSERT_EQ(::ftruncate(of.fd, static_cast<off_t>(length)), 0)
            << errnoText("ftruncate") << "; operation " << i << ", " << repeat << history();
        model.truncate(length);
        break;
      }
      case Operation::kFsync:
        note("fsync");
        ASSERT_EQ(::fsync(of.fd), 0)
            << errnoText("fsync") << "; operation " << i << ", " << repeat << history();
        break;
      case Operation::kClose:
        note("close");
        ASSERT_EQ(::close(of.fd), 0)
            << errnoText("close") << "; operation " << i << ", " << repeat << history();
        open_.erase(open_.begin() + static_cast<ptrdiff_t>(which));
        break;
      case Operation::kOpen:
      case Operation::kRename:
        break;
    }
  }
  killer.reset();
  for (const OpenFile& of : open_) {
    EXPECT_EQ(::fsync(of.fd), 0) << errnoText("fsync");
    EXPECT_EQ(::close(of.fd), 0) << errnoText("close");
  }
  // Every name holds its file, read whole through a new descriptor.
  for (const auto& [name, file] : names_) {
    SCOPED_TRACE(name);
    const FileModel& model = files_[file];
    struct stat st {};
    ASSERT_EQ(::stat(path(name).c_str(), &st), 0) << errnoText("stat");
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), model.size());
    const int fd = ::open(path(name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errnoText("open");
    buffer.assign(model.size() + 1, 0xEE);
    size_t done = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data() + done, buffer.size() - done)) > 0;) {
      done += static_cast<size_t>(got);
    }
    ::close(fd);
    EXPECT_EQ(model.checkRead(0, buffer.size(), std::span(buffer).first(done)), "") << repeat;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MountRandomOperationsTest,
                         ::testing::Values(LayoutCase{"Copies", "copies:2", 11},
                                           LayoutCase{"ErasureCoded", "ec:4+2", 12}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lyr::test
