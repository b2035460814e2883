// The benchmark service and its control file on a client of the test cluster with small chunks
// (1 MiB): result lines of reads and writes on plain and erasure-coded chunks, commands and
// their errors, runs made under the writer's identity, and a chunk whose locations cannot hold
// it refused with its lock ended.
#include "control/benchmark_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "control/benchmark_special_file.h"
#include "control/pipeline_worker.h"
#include "fuse/lyr_client.h"
#include "protocol/file_messages.h"
#include "protocol/request_context.h"
#include "tests/cluster/test_cluster.h"
#include "tests/support/client_command_line.h"

namespace lyr {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kChunkSizeBits = 20;  // 1 MiB: 16 blocks
constexpr uint64_t kChunkSize = uint64_t{1} << kChunkSizeBits;

// Runs `command` written to the file; the exception text when it fails, else "".
std::string writeCommand(BenchmarkSpecialFile& file, const std::string& command) {
  // A failed open and a failed write are reported alike. Only lyr's Exception becomes text;
  // anything else escapes into the test.
  try {
    auto descriptor = file.open();
    descriptor->write(command.data(), 0, command.size());
    return "";
  } catch (const Exception& e) {
    return e.message();
  }
}

// Splits the file's content at newlines. Text after the last newline is left out, so a caller
// counting lines never counts an unfinished one; empty content gives an empty vector.
std::vector<std::string> lines(BenchmarkSpecialFile& file) {
  std::vector<std::string> result;
  const std::string text = file.generateContent();
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text.substr(start, end - start));
  }
  return result;
}

// The parameter is the chunk layout. Four chunkservers are enough to give each part of the widest
// layout used here, ec:3+1, a server of its own.
class BenchmarkServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  BenchmarkServiceTest() : cluster_(clusterOptions(GetParam())) {}
  static test::TestCluster::Options clusterOptions(const std::string& layout) {
    test::TestCluster::Options options;
    options.chunkSizeBits = kChunkSizeBits;
    options.chunkservers = 4;
    options.layout = test::ChunkLayout::parse(layout);
    return options;
  }

  void SetUp() override {
    // Must come before the client is built: LyrClient is given only a callback, so it learns the
    // cluster's port from this command line.
    test::installClientCommandLine(cluster_.advertiser().port, {"--master-connect-timeout=2s"});
    client_ = std::make_unique<LyrClient>([] {});
    // Open to everyone, because some tests create files here as an unprivileged user.
    client_->mkdir("/dir", 0777, 0);
    service_ = std::make_unique<BenchmarkService>(client_->masterClient());
    file_ = std::make_unique<BenchmarkSpecialFile>(*service_);
  }
  void TearDown() override {
    // Runs use the client's master connection, so the service stops while the client still exists.
    // The file goes before the service it refers to. One test has already shut the service down by
    // this point, so a second shutdown has to be harmless.
    service_->shutdown();
    file_.reset();
    service_.reset();
    client_.reset();
    gConfiguration.reset();
  }

  // The result line of the command's run.
  std::string run(const std::string& command) {
    // Writing a command only queues it, so the result is recognised by the line count growing.
    // That works for one command at a time, and only for commands that leave a line: "reset" or
    // "cancel" would wait out the full 60 seconds.
    const size_t before = lines(*file_).size();
    EXPECT_EQ(writeCommand(*file_, command), "");
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (lines(*file_).size() == before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    const std::vector<std::string> all = lines(*file_);
    return all.size() > before ? all.back() : "no result line";
  }

  test::TestCluster cluster_;
  std::unique_ptr<LyrClient> client_;
  std::unique_ptr<BenchmarkService> service_;
  std::unique_ptr<BenchmarkSpecialFile> file_;
};

::testing::AssertionResult isSuccessLine(const std::string& line, const std::string& operation,
                                         const std::string& path, const std::string& size) {
  // The path and size enter the pattern unescaped, so they must hold no regex metacharacters. Only
  // the digits of the time and speed are free, and the speed needs exactly three decimals.
  const std::regex form(operation + " succeeded: path=" + path + ", size=" + size +
                        ", time_elapsed=\\d+ us, avg_speed=\\d+\\.\\d{3} MiB/s");
  if (std::regex_match(line, form)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "line: " << line;
}

TEST_P(BenchmarkServiceTest, AWrittenChunkIsReadBackByStripes) {
  // The space in the name checks that everything after the operation is taken as one path.
  EXPECT_TRUE(isSuccessLine(run("write_chunk /dir/new file"), "write_chunk", "/dir/new file",
                            "1 MiB"));
  // The length comes from the metadata, so the run must have recorded the new size as well as
  // stored the data.
  EXPECT_EQ(client_->metadataService().getattr("/dir/new file").attributes.length, kChunkSize);
  const OpenResult opened = client_->open("/dir/new file", O_RDONLY);
  std::string data(kChunkSize, '\0');
  EXPECT_EQ(client_->read(opened.descriptor, data.data(), data.size(), 0), kChunkSize);
  client_->release(opened.descriptor);
  EXPECT_EQ(data, std::string(kChunkSize, 'x'));

  EXPECT_TRUE(isSuccessLine(run("read_stripes /dir/new file"), "read_stripes", "/dir/new file",
                            "1 MiB"));
  // The command itself is accepted, since run() expects no exception from it; the failure of the
  // run shows up in its result line. An existing file is refused, not overwritten.
  EXPECT_EQ(run("write_chunk /dir/new file"),
            "write_chunk failed: path=/dir/new file, exception=File exists");
  EXPECT_EQ(run("read_stripes /dir/none"),
            "read_stripes failed: path=/dir/none, exception=No such file or directory");
}

INSTANTIATE_TEST_SUITE_P(Layouts, BenchmarkServiceTest,
                         ::testing::Values("copies:1", "ec:2+1", "ec:3+1"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             // Test names may hold only letters, digits and underscores, so
                             // "ec:2+1" becomes "ec_2_1".
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// A fixture of its own, so that tests which don't depend on the layout run once on plain copies
// instead of once per layout.
class BenchmarkPlainTest : public BenchmarkServiceTest {};
INSTANTIATE_TEST_SUITE_P(Plain, BenchmarkPlainTest, ::testing::Values("copies:1"));

TEST_P(BenchmarkPlainTest, AnEmptyFileReadsInNoTimeAtSpeedZero) {
  client_->mknod("/dir/empty", S_IFREG | 0644, 0, 0);
  const std::string line = run("read_stripes /dir/empty");
  EXPECT_TRUE(isSuccessLine(line, "read_stripes", "/dir/empty", "0 KiB"));
  EXPECT_NE(line.find("avg_speed=0.000 MiB/s"), std::string::npos) << line;
  // With zero elapsed time the speed can't be a plain quotient; it has to print as 0.000.
  EXPECT_EQ(BenchmarkService::successLine("read_stripes", "/e", {0, 0}),
            "read_stripes succeeded: path=/e, size=0 KiB, time_elapsed=0 us, avg_speed=0.000 MiB/s");
  // The duration is in nanoseconds: 2,000,000,000 ns is 2,000,000 us, or 2 s, and 64 MiB in 2 s is
  // 32 MiB/s.
  EXPECT_EQ(BenchmarkService::successLine("write_chunk", "/f", {64 << 20, 2'000'000'000}),
            "write_chunk succeeded: path=/f, size=64 MiB, time_elapsed=2000000 us, "
            "avg_speed=32.000 MiB/s");
}

TEST_P(BenchmarkPlainTest, CommandsAndTheirErrors) {
  struct Case {
    const char* command;
    const char* error;
  };
  // Surrounding blanks and the newline are dropped before parsing, which is why " " is quoted as
  // ''. Operation names are case-sensitive, and "reset" tolerates a trailing word.
  const Case cases[] = {
      {"read_stripes", "failed to write to benchmark control file\n  caused by: no filename given"},
      {"write_chunk   \n", "failed to write to benchmark control file\n  caused by: no filename given"},
      {"READ_STRIPES /dir", "special file: could not parse 'READ_STRIPES /dir'"},
      {" ", "special file: could not parse ''"},
      {"reset now", ""},
      {"cancel", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(writeCommand(*file_, c.command), c.error);
  }
  run("read_stripes /dir/none");
  EXPECT_EQ(lines(*file_).size(), 1u);
  EXPECT_EQ(writeCommand(*file_, "reset"), "");
  EXPECT_TRUE(lines(*file_).empty());

  // Once the service is shut down, the writer gets the error from the write itself, and no result
  // line is made.
  service_->shutdown();
  EXPECT_EQ(writeCommand(*file_, "write_chunk /dir/late"),
            "failed to write to benchmark control file\n  caused by: Queue is shutting down");
}

TEST_P(BenchmarkPlainTest, ARunWorksUnderTheIdentityOfItsWriter) {
  constexpr uint32_t kUser = 4321;
  // Set before the command is written, because the run takes its identity from the writer.
  RequestContext::set(kUser, kUser, 77);
  EXPECT_TRUE(isSuccessLine(run("write_chunk /dir/theirs"), "write_chunk", "/dir/theirs", "1 MiB"));
  // Put back to 0 so that the lookup below and the teardown don't act as the user.
  RequestContext::set(0, 0, 0);
  EXPECT_EQ(client_->metadataService().getattr("/dir/theirs").attributes.uid, kUser);
}

TEST_P(BenchmarkPlainTest, ResetForgetsTheWritersOwnLinesUnlessTheWriterIsPrivileged) {
  constexpr uint32_t kUser = 4321;
  // The file doesn't exist, but a failed run leaves a line too, which is all this test needs.
  run("read_stripes /dir/by-root");
  RequestContext::set(kUser, kUser, 77);
  run("read_stripes /dir/by-user");
  ASSERT_EQ(lines(*file_).size(), 2u);
  EXPECT_EQ(writeCommand(*file_, "cancel"), "");
  EXPECT_EQ(writeCommand(*file_, "reset"), "");
  // The user's reset dropped only the by-user line. The line left by uid 0 stays, and the user can
  // still read it.
  ASSERT_EQ(lines(*file_).size(), 1u);
  EXPECT_NE(lines(*file_)[0].find("path=/dir/by-root"), std::string::npos) << lines(*file_)[0];
  run("read_stripes /dir/by-user");
  RequestContext::set(0, 0, 0);
  // Uid 0 clears everything, including the line the user has just added again.
  EXPECT_EQ(writeCommand(*file_, "reset"), "");
  EXPECT_TRUE(lines(*file_).empty());
}

// Locations that cannot hold the chunk as one layout fail the run with a line, and the chunk's
// lock is ended: parts that mix a plain copy with erasure-coded ones, and an erasure-coded chunk
// located on fewer than k distinct parts (its data would be stored nowhere).
TEST_P(BenchmarkPlainTest, LocationsThatCannotHoldTheChunkAreRefusedAndUnlocked) {
  const NetworkAddress server = cluster_.addressLines().back().second;
  struct Case {
    std::string name;
    std::vector<ChunkPartWithAddress> locations;
    std::string error;
  };
  // In the last case there are three locations but only two distinct parts, data 1 and parity 0,
  // while k is 3. Counting locations instead of distinct parts would let it through.
  const Case cases[] = {
      {"mixed",
       {{server, ChunkPart::standard()}, {server, ChunkPart::erasureData(2, 0)}},
       "the chunk's parts mix layouts"},
      {"one-of-two",
       {{server, ChunkPart::erasureData(2, 0)}},
       "Not enough chunk servers"},
      {"one-part-twice",
       {{server, ChunkPart::erasureData(3, 1)}, {server, ChunkPart::erasureData(3, 1)},
        {server, ChunkPart::erasureParity(3, 0)}},
       "Not enough chunk servers"},
  };
  uint64_t chunkId = 0x77;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case, because the packet log searched below still holds the packets of
    // earlier cases.
    ++chunkId;
    constexpr uint32_t kLockId = 0x55;
    // Scripts the reply to the write request, so that the client is handed this chunk id, lock id
    // and the case's locations.
    cluster_.script(cltoma::writeChunk::kType,
                    buildVersionedPacket(matocl::writeChunk::kType, 1, uint32_t{0}, uint64_t{0},
                                         chunkId, uint32_t{1}, kLockId, c.locations)
                        .frame(),
                    1);
    const std::string line = run("write_chunk /dir/" + c.name);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the exception may carry further text.
    EXPECT_EQ(line.rfind("write_chunk failed: path=/dir/" + c.name + ", exception=" + c.error, 0),
              0u)
        << line;
    bool ended = false;
    // The log is read once, without waiting, so the lock must be ended before the result line
    // appears.
    for (const test::LoggedPacket& packet : cluster_.packets().all()) {
      if (packet.type != cltoma::writeChunkEnd::kType) continue;
      // The chunk id and the lock id follow the first 16 bytes and must be read in this order.
      // Each packet gets a fresh reader, so skipping the reads after a match does no harm.
      WireReader r(std::span<const uint8_t>(packet.bytes).subspan(16));
      ended = ended || (r.u64() == chunkId && r.u32() == kLockId);
    }
    EXPECT_TRUE(ended);
  }
}

// Five items go through a queue of two, so push may not drop an item when the queue is full, and
// stop must let the queued ones finish. The vector and mutex are declared outside the block so
// that they outlive the worker using them.
TEST(PipelineWorkerTest, HandlesItemsInOrderAndRefusesThemOnceStopped) {
  std::vector<int> handled;
  Mutex mutex;
  {
    PipelineWorker<int> worker(2, [&](int item) {
      MutexLock lock(mutex);
      handled.push_back(item);
    });
    for (int i = 0; i < 5; ++i) worker.push(i);
    worker.stop();
    EXPECT_THROW(worker.push(9), QueueShuttingDownException);
  }
  MutexLock lock(mutex);
  EXPECT_EQ(handled, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A worker held inside its handler, so that what is queued stays queued.
class HeldPipelineWorkerTest : public ::testing::Test {
 protected:
  struct Run {
    uint32_t uid = 0;
    int number = 0;
  };
  HeldPipelineWorkerTest()
      : worker_(3, [this](Run run) {
          // The wait gives up the mutex while the handler is held, so the test can still lock it.
          // As released_ is never cleared, later runs pass straight through.
          MutexLock lock(mutex_);
          started_ = true;
          changed_.notifyAll();
          changed_.wait(lock, [this]() LYR_REQUIRES(mutex_) { return released_; });
          handled_.push_back(run.number);
        }) {}
  // Releases the handler before stopping, or stop would wait for a handler that never returns.
  // This also covers a test that ends early on a failed assertion. The lock is dropped first
  // because the handler needs it to finish.
  ~HeldPipelineWorkerTest() override {
    {
      MutexLock lock(mutex_);
      released_ = true;
      changed_.notifyAll();
    }
    worker_.stop();
  }
  // Queues a run of `uid`, admitted while fewer than two of that uid are queued.
  bool push(uint32_t uid, int number) {
    // The condition sees only the waiting runs; the one already in the handler doesn't count
    // towards the limit.
    return worker_.tryPush(Run{uid, number}, [uid](const auto& queue) {
      return std::count_if(queue.begin(), queue.end(),
                           [uid](const Run& r) { return r.uid == uid; }) < 2;
    });
  }
  // After this returns, the first run has left the queue, so the counts that follow don't depend
  // on timing.
  void waitUntilStarted() {
    MutexLock lock(mutex_);
    changed_.wait(lock, [this]() LYR_REQUIRES(mutex_) { return started_; });
  }

  Mutex mutex_;
  CondVar changed_;
  bool started_ LYR_GUARDED_BY(mutex_) = false;
  bool released_ LYR_GUARDED_BY(mutex_) = false;
  std::vector<int> handled_ LYR_GUARDED_BY(mutex_);
  // Declared last, so it is built after the state its handler uses and destroyed before it.
  PipelineWorker<Run> worker_;
};

TEST_F(HeldPipelineWorkerTest, AFullQueueAndAUsersLimitRefuseWithoutWaiting) {
  ASSERT_TRUE(push(1, 0));  // taken by the held handler
  waitUntilStarted();
  EXPECT_TRUE(push(1, 1));
  EXPECT_TRUE(push(1, 2));
  EXPECT_FALSE(push(1, 3));  // two of uid 1 are queued
  EXPECT_TRUE(push(2, 4));
  EXPECT_FALSE(push(3, 5));  // three queued: full
  // Removes runs 1 and 2, leaving only run 4 queued, so run 6 fits. Run 0 is already in the
  // handler and is not affected.
  worker_.removeIf([](const Run& run) { return run.uid == 1; });
  EXPECT_TRUE(push(3, 6));
  {
    MutexLock lock(mutex_);
    released_ = true;
    changed_.notifyAll();
  }
  worker_.stop();
  MutexLock lock(mutex_);
  // Runs 3 and 5 were refused and 1 and 2 removed; the rest keep the order in which they were
  // queued.
  EXPECT_EQ(handled_, (std::vector<int>{0, 4, 6}));
}

}  // namespace
}  // namespace lyr
