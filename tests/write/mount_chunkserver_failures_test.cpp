// Writers and readers through a real mount while chunk servers fail: four writers on plain
// copies and on 4+2 erasure coding over seven chunk servers, one server killed in the middle of
// their writes and kept down, then restarted; the same with a server that hangs; erasure-coded
// reads with one and with two parts gone with their servers. No system call may fail, every byte
// is compared on a second mount that reads from the chunk servers (direct I/O), while the server
// is down and after it is back. Each test prints the time from the failure to the first fsync
// that covered a write to the failed server's chunk, the 99th percentile of the write and fsync
// latencies while the server was gone, and the WARNING lines the writing client logged.
// Beside them: the same writers while a shadow becomes the master, and a client killed with
// SIGKILL in the middle of their writes, after which everything fsynced reads back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cluster_admin.h"
#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChunkServers = 7;
constexpr int kWriters = 4;
constexpr size_t kChunkSize = size_t{1} << 20;  // --chunk-size-bits 20
constexpr size_t kFileSize = 3 * kChunkSize + 12345;
constexpr size_t kPiece = 96 * 1024;          // not a multiple of the block size
constexpr size_t kSyncEvery = 8;              // pieces between two fsyncs
constexpr auto kPace = std::chrono::milliseconds(10);  // between two pieces, so a failure lands mid-file
constexpr auto kHungServerListed = std::chrono::seconds(5);  // the master's silent-server time-out
constexpr auto kWriteTimeout = std::chrono::seconds(1);      // --cs-write-timeout below

std::vector<uint8_t> bytesOf(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// One system call of a writer: when it returned and how long it took.
struct CallTime {
  Clock::time_point end;
  Clock::duration took;
  bool fsync;
};

// A writer of one file: pieces in order, an fsync every few pieces and at the end, then close.
// Counts failed calls and keeps every call's time.
class Writer {
 public:
  Writer(std::string path, uint32_t seed) : path_(std::move(path)), data_(bytesOf(kFileSize, seed)) {}

  void start(std::atomic<bool>& go) {
    thread_ = std::thread([this, &go] {
      while (!go) std::this_thread::yield();
      run();
    });
  }
  void join() { thread_.join(); }

  const std::string& path() const { return path_; }
  const std::vector<uint8_t>& data() const { return data_; }
  size_t written() const { return written_; }
  // The end of the data the last successful fsync covered.
  size_t synced() const { return synced_; }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  std::vector<CallTime> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  template <class Call>
  bool timed(bool fsync, const std::string& what, Call call) {
    const auto start = Clock::now();
    const bool ok = call();
    const auto end = Clock::now();
    std::lock_guard lock(mutex_);
    calls_.push_back({end, end - start, fsync});
    if (!ok) failures_.push_back(errnoText(what));
    return ok;
  }

  void sync(int fd, size_t end) {
    if (timed(true, "fsync " + path_, [&] { return ::fsync(fd) == 0; })) synced_ = end;
  }

  void run() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      std::lock_guard lock(mutex_);
      failures_.push_back(errnoText("open " + path_));
      return;
    }
    size_t pieces = 0;
    for (size_t done = 0; done < data_.size();) {
      const size_t size = std::min(kPiece, data_.size() - done);
      if (!timed(false, "pwrite " + path_, [&] {
            return ::pwrite(fd, data_.data() + done, size, static_cast<off_t>(done)) ==
                   static_cast<ssize_t>(size);
          })) {
        break;
      }
      done += size;
      written_ = done;
      std::this_thread::sleep_for(kPace);
      if (++pieces % kSyncEvery == 0) sync(fd, done);
    }
    if (written_ == data_.size()) sync(fd, data_.size());
    if (::close(fd) != 0) {
      std::lock_guard lock(mutex_);
      failures_.push_back(errnoText("close " + path_));
    }
  }

  std::string path_;
  std::vector<uint8_t> data_;
  std::atomic<size_t> written_{0};
  std::atomic<size_t> synced_{0};
  std::thread thread_;
  mutable std::mutex mutex_;  // guards failures_ and calls_
  std::vector<std::string> failures_;
  std::vector<CallTime> calls_;
};

class MountChunkServerFailures : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.chunkservers = kChunkServers;
    options.cluster.admin = true;
    options.cluster.extraArguments = {"--chunk-size-bits", "20"};
    options.client.arguments = {"--cs-write-timeout=1s"};
    // Reads of the second mount bypass the page cache, so every read reaches the chunk servers.
    options.secondClient = ClientOptions{{"-o", "direct_io,attr_timeout=0"}};
    return options;
  }

  std::string admin(const std::string& line) { return adminCommand(harness(), line); }

  uint32_t inodeOf(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << errnoText("stat " + file);
    return static_cast<uint32_t>(st.st_ino);
  }

  // The server that holds the first part of chunk `index` of `file`, once the chunk exists.
  int serverOfChunk(const std::string& file, size_t index) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    std::string parts;
    for (struct stat st {}; Clock::now() < limit; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
      if (::stat(file.c_str(), &st) != 0) continue;
      parts = admin("parts " + std::to_string(st.st_ino) + " " + std::to_string(index));
      if (parts.rfind("ok", 0) == 0) break;
    }
    const size_t at = parts.find('@');
    EXPECT_NE(at, std::string::npos) << parts;
    return at == std::string::npos ? 0 : std::atoi(parts.c_str() + at + 1);
  }

  // Every byte of `relative` as the second mount reads it from the chunk servers.
  void expectContents(const std::string& relative, const std::vector<uint8_t>& expected) {
    const std::string file = harness().secondMountpoint() + relative;
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errnoText("open " + file);
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buffer(kChunkSize);
    ssize_t got;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
    }
    EXPECT_EQ(got, 0) << errnoText("read " + file);
    ::close(fd);
    ASSERT_EQ(bytes.size(), expected.size()) << file;
    EXPECT_TRUE(bytes == expected) << "the bytes of " << file << " differ from the bytes written";
  }

  // Four writers of files /d/f0 .. /d/f3 in a new folder /d with `layout`, started at once.
  std::vector<std::unique_ptr<Writer>> startWriters(const std::string& layout) {
    EXPECT_EQ(makeFolderWithLayout(harness(), "/d", layout), "");
    std::vector<std::unique_ptr<Writer>> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.push_back(std::make_unique<Writer>(path("/d/f" + std::to_string(i)), 100 + i));
    }
    go_ = false;
    for (auto& writer : writers) writer->start(go_);
    go_ = true;
    return writers;
  }

  std::atomic<bool> go_{false};

  // Checks that no writer's call failed and none after `failedAt` took longer than `bound`, and
  // prints the figures: the first fsync of the first writer after `failedAt`, the 99th
  // percentile of the calls after it, the WARNING lines of the writing client.
  void expectNoFailedCallAndReport(const std::vector<std::unique_ptr<Writer>>& writers, Clock::time_point failedAt,
                                   std::chrono::milliseconds bound, const std::string& what) {
    std::vector<CallTime> during;
    Clock::duration firstSync = Clock::duration::max();
    for (size_t i = 0; i < writers.size(); ++i) {
      SCOPED_TRACE(writers[i]->path());
      EXPECT_EQ(writers[i]->failures(), std::vector<std::string>{});
      for (const CallTime& call : writers[i]->calls()) {
        if (call.end < failedAt) continue;
        during.push_back(call);
        if (i == 0 && call.fsync) firstSync = std::min(firstSync, call.end - failedAt);
        EXPECT_LE(call.took, bound) << (call.fsync ? "fsync" : "pwrite") << " took too long";
      }
    }
    std::sort(during.begin(), during.end(), [](const CallTime& a, const CallTime& b) { return a.took < b.took; });
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    const std::string log = harness().clientLog();
    size_t warnings = 0;
    for (size_t at = 0; (at = log.find("[WARNING]", at)) != std::string::npos; ++at) ++warnings;
    std::cout << "[ figures  ] " << what << ": first fsync of the hit file after "
              << (firstSync == Clock::duration::max() ? -1 : ms(firstSync)) << " ms; p99 of " << during.size()
              << " calls " << (during.empty() ? 0 : ms(during[during.size() * 99 / 100].took)) << " ms (max "
              << (during.empty() ? 0 : ms(during.back().took)) << " ms); " << warnings << " WARNING lines\n";
  }

  // Runs four writers in `folder` (with `layout`); once the first writer's second chunk is
  // locked, `fail` takes down a server of that chunk; `recover` brings it back after
  // every writer has finished and the files were read back. Prints the figures.
  void writeThroughFailure(const std::string& layout, const std::string& fail, const std::string& recover,
                           std::chrono::milliseconds latencyBound) {
    std::vector<std::unique_ptr<Writer>> writers = startWriters(layout);
    const int victim = serverOfChunk(writers[0]->path(), 1);
    const std::string server = "chunkserver " + std::to_string(victim);
    const auto failedAt = Clock::now();
    ASSERT_EQ(admin(server + " " + fail), "ok");
    for (auto& writer : writers) writer->join();
    expectNoFailedCallAndReport(writers, failedAt, latencyBound,
                                layout + ", chunk server " + std::to_string(victim) + " " + fail);
    for (int i = 0; i < kWriters; ++i) {
      SCOPED_TRACE("server down");
      expectContents("/d/f" + std::to_string(i), writers[i]->data());
    }
    ASSERT_EQ(admin(server + " " + recover), "ok");
    for (int i = 0; i < kWriters; ++i) {
      SCOPED_TRACE("server back");
      expectContents("/d/f" + std::to_string(i), writers[i]->data());
    }
  }
};

class MountChunkServerFailuresTest : public MountChunkServerFailures,
                                     public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Layouts, MountChunkServerFailuresTest, ::testing::Values("copies:2", "ec:4+2"),
                         [](const auto& info) {
                           return std::string(info.param) == "copies:2" ? "Copies2" : "Ec4plus2";
                         });

TEST_P(MountChunkServerFailuresTest, WritersGoOnWhenAChunkServerIsKilled) {
  // A killed server costs a failed attempt and a new lock: seconds, never the retry window.
  writeThroughFailure(GetParam(), "kill", "restart", std::chrono::seconds(10));
}

TEST_P(MountChunkServerFailuresTest, WritersGoOnWhenAChunkServerHangs) {
  // The master lists a hung server until its time-out; each attempt before that waits for the
  // write time-out, then one more attempt after a pause.
  writeThroughFailure(GetParam(), "hang", "resume",
                      std::chrono::duration_cast<std::chrono::milliseconds>(kHungServerListed + kWriteTimeout +
                                                                            std::chrono::seconds(2)));
}

class MountErasureCodedReadsTest : public MountChunkServerFailures {};

// A 4+2 file read whole after one and then a second of its servers were killed.
TEST_F(MountErasureCodedReadsTest, ReadsWithOneAndTwoPartsGone) {
  ASSERT_EQ(makeFolderWithLayout(harness(), "/ec", "ec:4+2"), "");
  Writer writer(path("/ec/f"), 7);
  std::atomic<bool> go{true};
  writer.start(go);
  writer.join();
  ASSERT_EQ(writer.failures(), std::vector<std::string>{});
  const std::string parts = admin("parts " + std::to_string(inodeOf(writer.path())) + " 0");
  // Two servers holding data parts of chunk 0 (the first two parts listed).
  std::vector<int> holders;
  for (size_t at = 0; holders.size() < 2 && (at = parts.find('@', at)) != std::string::npos; ++at) {
    holders.push_back(std::atoi(parts.c_str() + at + 1));
  }
  ASSERT_EQ(holders.size(), 2u) << parts;
  for (int killed : holders) {
    SCOPED_TRACE("killed chunk server " + std::to_string(killed));
    ASSERT_EQ(admin("chunkserver " + std::to_string(killed) + " kill"), "ok");
    expectContents("/ec/f", writer.data());
  }
}

class MountMasterSwitchTest : public MountChunkServerFailures {
 protected:
  MountOptions mountOptions() override {
    MountOptions options = MountChunkServerFailures::mountOptions();
    options.cluster.shadows = 1;
    return options;
  }
};

// The shadow becomes the master while the writers are in their second chunk: the client moves
// its session and its chunk locks over without a failed call.
TEST_F(MountMasterSwitchTest, WritersGoOnWhenAShadowBecomesTheMaster) {
  std::vector<std::unique_ptr<Writer>> writers = startWriters("ec:4+2");
  serverOfChunk(writers[0]->path(), 1);
  const auto promotedAt = Clock::now();
  ASSERT_EQ(admin("promote 1"), "ok");
  for (auto& writer : writers) writer->join();
  expectNoFailedCallAndReport(writers, promotedAt, std::chrono::seconds(10), "ec:4+2, shadow promoted");
  for (int i = 0; i < kWriters; ++i) expectContents("/d/f" + std::to_string(i), writers[i]->data());
}

class MountKilledClientTest : public MountChunkServerFailures, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Layouts, MountKilledClientTest, ::testing::Values("copies:2", "ec:4+2"),
                         [](const auto& info) {
                           return std::string(info.param) == "copies:2" ? "Copies2" : "Ec4plus2";
                         });

// The writing client is killed with SIGKILL in the middle of its writes. Another mount reads
// every fsynced byte back; past it, each byte is the one written there or a zero of a write
// that never reached a server.
TEST_P(MountKilledClientTest, EverythingFsyncedReadsBackAfterTheClientIsKilled) {
  std::vector<std::unique_ptr<Writer>> writers = startWriters(GetParam());
  serverOfChunk(writers[0]->path(), 2);
  harness().signalClient(SIGKILL);
  for (auto& writer : writers) writer->join();
  EXPECT_GT(writers[0]->synced(), 0u);
  for (const auto& writer : writers) {
    const std::string relative = writer->path().substr(mountpoint().size());
    SCOPED_TRACE(relative + ", fsynced up to " + std::to_string(writer->synced()));
    const std::string file = harness().secondMountpoint() + relative;
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errnoText("open " + file);
    std::vector<uint8_t> bytes(kFileSize + 1);
    size_t length = 0;
    for (ssize_t got; (got = ::read(fd, bytes.data() + length, bytes.size() - length)) > 0;) length += got;
    ::close(fd);
    ASSERT_GE(length, writer->synced());
    ASSERT_LE(length, kFileSize);
    const std::vector<uint8_t>& data = writer->data();
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + writer->synced(), bytes.begin()))
        << "fsynced bytes differ";
    size_t wrong = 0;
    for (size_t i = writer->synced(); i < length; ++i) wrong += bytes[i] != data[i] && bytes[i] != 0;
    EXPECT_EQ(wrong, 0u) << "bytes past the fsynced end that were never written there";
  }
}

}  // namespace
}  // namespace lyr::test
