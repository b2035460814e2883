#include "core/execution_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "tests/support/temp_dir.h"

namespace lyr {
namespace {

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
  EXPECT_EQ(std::filesystem::file_size(file), 0U);
  log.stopRecording();
  EXPECT_FALSE(log.isRunning());
  log.stopRecording();
  EXPECT_FALSE(log.isRunning());
  EXPECT_EQ(std::filesystem::file_size(file), 0U);
}

TEST_F(ExecutionLogTest, UnopenablePathLeavesTheLogIdle) {
  ExecutionLog log(16);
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

TEST(ExecutionLogInstanceTest, OneProcessWideLog) {
  EXPECT_EQ(&ExecutionLog::instance(), &ExecutionLog::instance());
  EXPECT_FALSE(ExecutionLog::instance().isRunning());
}

}  // namespace
}  // namespace lyr
