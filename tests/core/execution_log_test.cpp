/*
 * Drives ExecutionLog through starting, stopping, failing and concurrent use, then reads back what
 * it wrote. startRecording() opens and empties the file, record() takes events, and a recorder
 * writes them out shortly afterwards, so the tests poll the file instead of expecting lines at
 * once. Starting again ends the recording in progress, and stopping an idle log has no effect.
 */
#include "core/execution_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/exception.h"
#include "tests/support/temp_dir.h"

namespace lyr {
namespace {

// A fixture object is made for each test, so every test gets a directory of its own and may reuse
// file names such as "events".
class ExecutionLogTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }

  test::TempDir dir_{"lyr-execution-log-test"};
};

TEST_F(ExecutionLogTest, StopWhenIdleChangesNothing) {
  ExecutionLog log(16);
  log.stopRecording();
  EXPECT_FALSE(log.isRunning());
}

TEST_F(ExecutionLogTest, StartTruncatesTheFileAndStopEndsTheRecording) {
  std::string file = path("events");
  std::ofstream(file) << "old content";
  ExecutionLog log(16);
  log.startRecording(file);
  EXPECT_TRUE(log.isRunning());
  // Opening alone empties the file, before any event is recorded.
  EXPECT_EQ(std::filesystem::file_size(file), 0U);
  log.stopRecording();
  EXPECT_FALSE(log.isRunning());
  log.stopRecording();
  EXPECT_FALSE(log.isRunning());
  EXPECT_EQ(std::filesystem::file_size(file), 0U);
}

TEST_F(ExecutionLogTest, UnopenablePathLeavesTheLogIdle) {
  ExecutionLog log(16);
  // The log is already recording when the next start fails. The old recording has ended by then,
  // so a failed start leaves the log idle instead of going on with the first file, and a later
  // start works normally.
  log.startRecording(path("first"));
  std::string missing = path("missing/events");
  try {
    log.startRecording(missing);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "can't open " + missing + " for the execution log");
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
  }
  EXPECT_FALSE(log.isRunning());
  log.startRecording(path("second"));
  EXPECT_TRUE(log.isRunning());
}

// The scope ends without stopRecording(), so the destructor has to end the recording itself.
TEST_F(ExecutionLogTest, DestroyingWhileRecordingStopsTheRecorder) {
  {
    ExecutionLog log(16);
    log.startRecording(path("events"));
  }
  EXPECT_TRUE(std::filesystem::exists(path("events")));
}

TEST_F(ExecutionLogTest, ConcurrentStartsAndStopsRunOneAfterAnother) {
  ExecutionLog log(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        log.startRecording(path("events" + std::to_string(t)));
        // Odd rounds leave the recording running, so the next start, from whichever thread, can
        // meet an active recorder and must stop it before opening its own file.
        if (i % 2 == 0) {
          log.stopRecording();
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  log.stopRecording();
  EXPECT_FALSE(log.isRunning());
}

// The recorder writes within 200 ms; the wait is bounded far above that.
std::vector<std::string> waitForLines(const std::string& file, size_t count) {
  std::vector<std::string> lines;
  // 500 attempts of 20 ms bound the wait at about ten seconds. The file is read afresh each time,
  // and on timeout the lines found so far are returned, so the caller must check the count before
  // indexing.
  for (int attempt = 0; attempt < 500 && lines.size() < count; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines.clear();
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
  }
  return lines;
}

// std::getline() yields no empty field after a final tab, so a line with an empty text gives four
// fields, not five.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> result;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) {
    result.push_back(field);
  }
  return result;
}

TEST_F(ExecutionLogTest, RecordedEventsBecomeTabSeparatedLinesInMicroseconds) {
  std::string file = path("events");
  ExecutionLog log(16);
  // This lies 1 us before the recording starts. The third event begins there and is left out even
  // though it ends at t0, after the start: the beginning of an event decides.
  int64_t beforeStart = steadyNowNs() - 1'000;
  log.startRecording(file);
  // Taken after the start, so an event at t0 + 3 ms lies at least 3'000 us into the recording.
  int64_t t0 = steadyNowNs();
  log.record({7, "lookup", "inode 12", t0 + 3'000'000, t0 + 5'500'000});
  log.record({8, "read", "", t0 + 4'000'000, t0 + 4'000'000});
  log.record({9, "older", "from before the recording", beforeStart, t0});
  std::vector<std::string> lines = waitForLines(file, 2);
  log.stopRecording();
  ASSERT_EQ(lines.size(), 2u);

  std::vector<std::string> first = fields(lines[0]);
  ASSERT_EQ(first.size(), 5u) << lines[0];
  EXPECT_EQ(first[0], "7");
  EXPECT_EQ(first[1], "lookup");
  EXPECT_EQ(first[4], "inode 12");
  uint64_t start = std::stoul(first[2]);
  uint64_t end = std::stoul(first[3]);
  EXPECT_GE(start, 3'000u);
  // 5.5 ms - 3 ms is 2'500 us. Both times are cut to whole microseconds separately, so their
  // difference can be off by one.
  EXPECT_NEAR(static_cast<double>(end - start), 2'500, 1);

  // An empty text still ends the line with its tab.
  EXPECT_EQ(lines[1].back(), '\t');
  std::vector<std::string> second = fields(lines[1]);
  ASSERT_EQ(second.size(), 4u) << lines[1];
  EXPECT_EQ(second[0], "8");
  EXPECT_EQ(second[1], "read");
  EXPECT_EQ(second[2], second[3]);
  // The times count from the start of the recording, which the test does not know exactly, so the
  // two events are compared with each other: 4 ms - 3 ms is 1'000 us.
  EXPECT_NEAR(static_cast<double>(std::stoul(second[2]) - start), 1'000, 1);
}

// Both calls must return the same object, and it stays idle until someone starts it.
TEST(ExecutionLogInstanceTest, OneProcessWideLog) {
  EXPECT_EQ(&ExecutionLog::instance(), &ExecutionLog::instance());
  EXPECT_FALSE(ExecutionLog::instance().isRunning());
}

}  // namespace
}  // namespace lyr
