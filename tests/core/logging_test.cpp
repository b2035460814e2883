/*
 * Covers the path of a log entry from the builder to its destination. A logger hands out a builder
 * for a level; text streamed into it is passed on as one line when the builder is destroyed, or
 * dropped without formatting if the level is below the threshold. The tests read the output back
 * from string streams and from files in a temporary folder, including the copy a tee writes. Later
 * tests go through LoggerProvider, the process-wide slot behind the logging macros, and check
 * replacing the logger, fatal assertions and logging during process exit.
 */
#include "core/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "core/level_aware_logger.h"
#include "core/syslog_logger.h"
#include "core/version.h"
#include "tests/support/temp_dir.h"

namespace lyr {
namespace {

const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";

// A final newline does not produce an extra empty line, so the size equals the number of entries
// written.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    result.push_back(line);
  }
  return result;
}

// A file that cannot be opened yields an empty string, which the callers notice through their line
// counts.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pattern has to cover the whole text, trailing newline included, so stray output before or
// after an entry fails the match.
MATCHER_P(FullyMatches, pattern, "matches " + std::string(pattern)) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

// Counts how often it is formatted.
struct Probe {
  int* formatted;
};
std::ostream& operator<<(std::ostream& out, const Probe& probe) {
  ++*probe.formatted;
  return out << "probe";
}

// A private folder per test for the log files.
class LogFileTest : public ::testing::Test {
 protected:
  test::TempDir temp_{"lyr-logging-test"};
  // Must stay declared after temp_, because members are initialised in declaration order and this
  // one reads the other's path.
  const std::filesystem::path dir_ = temp_.path();
};

TEST(LogEntryBuilderTest, BelowThresholdNothingIsFormattedOrWritten) {
  std::ostringstream out;
  LevelAwareLogger logger(out, kLogWarning, 0);
  int formatted = 0;
  // The builder is a temporary that dies at the end of this statement, so the entry would already
  // be in the stream when the checks below run.
  logger.getEntryBuilder(kLogInfo) << "hidden " << Probe{&formatted};
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(out.str(), "");

  logger.getEntryBuilder(kLogWarning) << "shown " << Probe{&formatted};
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(out.str(), FullyMatches(kStamp + R"( \[WARNING\] shown probe)" + "\n"));
}

TEST(LogEntryBuilderTest, LevelNamesAndOutOfRangeLevels) {
  std::ostringstream out;
  LevelAwareLogger logger(out, kLogDebug, 0);
  // Seven levels go in but six lines come out: -1 lies below even the debug threshold, while 5
  // passes it and is written with a placeholder name.
  for (int level : {-1, 0, 1, 2, 3, 4, 5}) {
    logger.getEntryBuilder(level) << "entry " << level;
  }
  std::vector<std::string> expected = {"[DEBUG] entry 0", "[INFO] entry 1",     "[WARNING] entry 2",
                                       "[ERROR] entry 3", "[CRITICAL] entry 4", "[????] entry 5"};
  auto written = lines(out.str());
  ASSERT_EQ(written.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    // Skips the 19 characters of the timestamp and the space after it.
    EXPECT_EQ(written[i].substr(20), expected[i]);
  }
}

TEST(LogEntryBuilderTest, NullStringAndManipulators) {
  std::ostringstream out;
  LevelAwareLogger logger(out, kLogInfo, 0);
  const char* nothing = nullptr;
  char* alsoNothing = nullptr;
  // Streaming a null char pointer into a standard stream is undefined, so the builder has to
  // substitute text itself. Both pointer types are tried because a const and a non-const pointer
  // can select different overloads. std::hex must stay in effect for the next value: 255 becomes
  // ff.
  logger.getEntryBuilder(kLogInfo) << nothing << " " << alsoNothing << " " << std::hex << 255;
  EXPECT_THAT(out.str(), ::testing::EndsWith("[INFO] (null) (null) ff\n"));
}

TEST(LogEntryBuilderTest, CollectingInertAndMovedBuilders) {
  LogEntryBuilder collecting;
  collecting << "a" << 1;
  EXPECT_EQ(collecting.str(), "a1");

  LogEntryBuilder inert{LogEntryBuilder::Writer()};
  inert << "dropped";
  EXPECT_EQ(inert.str(), "");

  std::vector<std::string> written;
  {
    LogEntryBuilder first([&](std::string text) { written.push_back(text); });
    first << "once";
    // The move takes over both text and writer. Both builders are destroyed at the end of this
    // block, and only the second may write, or the entry would appear twice.
    LogEntryBuilder second(std::move(first));
    EXPECT_EQ(first.str(), "");
  }
  EXPECT_EQ(written, std::vector<std::string>{"once"});
}

TEST(LogTimestampTest, OnlyFlagOneAddsMicroseconds) {
  EXPECT_THAT(formatLogTimestamp(0), FullyMatches(kStamp));
  EXPECT_THAT(formatLogTimestamp(2), FullyMatches(kStamp));
  EXPECT_THAT(formatLogTimestamp(1), FullyMatches(kStamp + R"(\.\d{6})"));

  std::ostringstream out;
  LevelAwareLogger logger(out, kLogInfo, 1);
  logger.getEntryBuilder(kLogError) << "x";
  EXPECT_THAT(out.str(), FullyMatches(kStamp + R"(\.\d{6} \[ERROR\] x)" + "\n"));
}

// A string stream has no locking of its own, so the logger must write an entry as one unit. Four
// threads with 200 entries give 800 lines; interleaved pieces would break the count or the
// pattern.
TEST(LogTimestampTest, ConcurrentEntriesStayWholeLines) {
  std::ostringstream out;
  LevelAwareLogger logger(out, kLogInfo, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) {
        logger.getEntryBuilder(kLogInfo) << "thread " << t << " line " << i;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  auto written = lines(out.str());
  ASSERT_EQ(written.size(), 800U);
  std::regex whole(kStamp + R"( \[INFO\] thread \d line \d+)");
  for (const auto& line : written) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
}


TEST_F(LogFileTest, FileLoggerWritesBannerThenAppends) {
  auto path = dir_ / "client.log";
  {
    LevelAwareLogger logger(path.string(), kLogInfo, 0);
    EXPECT_EQ(logger.status(), "logging to " + path.string());
    logger.getEntryBuilder(kLogInfo) << "first";
  }
  {
    // The first logger is gone by now. Opening the same path again must append, and it adds a
    // second banner, hence two banners and two entries.
    LevelAwareLogger logger(path.string(), kLogInfo, 0);
    logger.getEntryBuilder(kLogInfo) << "second";
  }
  auto written = lines(readFile(path));
  ASSERT_EQ(written.size(), 4U);
  std::string banner = "----- NEW SESSION (" + describeBuild() + ") -----";
  EXPECT_EQ(written[0], banner);
  EXPECT_THAT(written[1], FullyMatches(kStamp + R"( \[INFO\] first)"));
  EXPECT_EQ(written[2], banner);
  EXPECT_THAT(written[3], FullyMatches(kStamp + R"( \[INFO\] second)"));
}

TEST_F(LogFileTest, UnopenableFileIsRefused) {
  auto path = (dir_ / "missing" / "client.log").string();
  try {
    // The parent folder does not exist and is not created, so the constructor throws and no
    // half-built logger is left.
    LevelAwareLogger logger(path, kLogInfo, 0);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "could not open file '" + path + "' for logging");
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
  }
}

TEST_F(LogFileTest, TeeCopiesLinesAndAFailedStartKeepsThePreviousTee) {
  std::ostringstream out;
  LevelAwareLogger logger(out, kLogInfo, 0);
  EXPECT_EQ(logger.status(), "logging to unknown stream");
  EXPECT_EQ(logger.teeStatus(), "not teeing");

  auto teePath = dir_ / "tee.log";
  logger.startTee(teePath.string(), 1);
  EXPECT_EQ(logger.teeStatus(), "teeing to " + teePath.string());
  logger.getEntryBuilder(kLogWarning) << "both";

  auto missing = (dir_ / "missing" / "tee.log").string();
  // The new file has to be opened before the old tee is given up; otherwise the entry "still both"
  // below would be lost.
  EXPECT_THROW(logger.startTee(missing, 0), Exception);
  EXPECT_EQ(logger.teeStatus(), "teeing to " + teePath.string());
  logger.getEntryBuilder(kLogWarning) << "still both";

  logger.stopTee();
  EXPECT_EQ(logger.teeStatus(), "not teeing");
  logger.getEntryBuilder(kLogWarning) << "main only";
  logger.stopTee();
  EXPECT_EQ(logger.teeStatus(), "not teeing");

  auto tee = lines(readFile(teePath));
  // One opening line plus the two entries logged while teeing. They carry microseconds because the
  // tee was started with flag 1, independently of the main stream's 0.
  ASSERT_EQ(tee.size(), 3U);
  EXPECT_THAT(tee[1], FullyMatches(kStamp + R"(\.\d{6} \[WARNING\] both)"));
  EXPECT_THAT(tee[2], FullyMatches(kStamp + R"(\.\d{6} \[WARNING\] still both)"));
  EXPECT_EQ(lines(out.str()).size(), 3U);
}

TEST_F(LogFileTest, SyslogTeeLineHasNoLevelName) {
  SyslogLogger logger(kLogInfo);
  EXPECT_EQ(logger.status(), "logging to syslog");
  auto teePath = dir_ / "tee.log";
  logger.startTee(teePath.string(), 0);
  logger.getEntryBuilder(kLogError) << "to syslog";
  logger.getEntryBuilder(kLogDebug) << "dropped";
  // Read while the tee is still running, so entries must reach the file as they are logged and not
  // wait for stopTee().
  auto tee = lines(readFile(teePath));
  ASSERT_EQ(tee.size(), 2U);
  EXPECT_THAT(tee[1], FullyMatches(kStamp + " to syslog"));
}

TEST(LogLevelTest, SyslogPriorities) {
  struct Case {
    int level;
    int priority;
  } cases[] = {{0, LOG_DEBUG}, {1, LOG_INFO}, {2, LOG_WARNING}, {3, LOG_ERR},
               {4, LOG_CRIT},  {5, LOG_CRIT}, {-1, LOG_CRIT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Both out-of-range levels, -1 and 5, map to the critical priority, so an unknown level is
    // reported too loudly rather than lost.
    EXPECT_EQ(logLevelSyslogPriority(c.level), c.priority);
  }
}

TEST(LoggerProviderTest, MacrosWriteThroughTheInstalledLogger) {
  std::ostringstream out;
  LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(out, kLogWarning, 0));
  LYR_LOG_INFO << "dropped";
  LYR_LOG_WARNING << "kept " << 7;
  LoggerProvider::getLogger().setThreshold(kLogDebug);
  LYR_LOG_DEBUG << "now kept";
  auto written = lines(out.str());
  ASSERT_EQ(written.size(), 2U);
  EXPECT_THAT(written[0], ::testing::EndsWith("[WARNING] kept 7"));
  EXPECT_THAT(written[1], ::testing::EndsWith("[DEBUG] now kept"));
  // The installed logger refers to the local stream, so it must be replaced before that stream is
  // destroyed. The same holds for the test below.
  LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(std::cerr, kLogInfo, 0));
}

// A test fixture or main swaps the logger while other threads log: every entry goes to one of
// the loggers, and none is written through a destroyed one (the address sanitizer would say so).
TEST(LoggerProviderTest, ALoggerReplacedWhileAnotherThreadLogsStaysUsable) {
  std::ostringstream first;
  std::ostringstream second;
  LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(first, kLogInfo, 0));
  std::atomic<bool> stop{false};
  // A plain int is enough: the writer thread alone changes it, and it is read only after the join.
  int written = 0;
  std::thread writer([&] {
    while (!stop.load()) {
      LYR_LOG_INFO << "entry";
      ++written;
    }
  });
  // Even rounds install a logger on the second stream, odd rounds one on the first. With a single
  // writer thread, two loggers sharing a stream do not write to it at the same time.
  for (int i = 0; i < 50; ++i) {
    LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(i % 2 ? first : second,
                                                                 kLogInfo, 0));
  }
  stop = true;
  writer.join();
  LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(std::cerr, kLogInfo, 0));
  EXPECT_EQ(lines(first.str()).size() + lines(second.str()).size(), static_cast<size_t>(written));
}

TEST(FatalAssertionDeathTest, LogsFileAndExpressionThenAborts) {
  int size = 1;
  // The failing assertion runs in a child process, whose stderr is matched against the pattern.
  // The file name follows the level directly, so it must appear without its folders.
  EXPECT_DEATH(LYR_ASSERT(size == 2),
               R"(\[CRITICAL\] logging_test\.cpp:[0-9]+ assertion failed: size == 2)");
  LYR_ASSERT(size == 1);
}

}  // namespace
}  // namespace lyr

namespace lyr {
namespace {

// Logs from a static destructor that runs after the logger slot has been destroyed.
struct LogsAtExit {
  ~LogsAtExit() { LYR_LOG_INFO << "late entry"; }
};

// Static objects are destroyed in reverse order of construction, so the logger slot must not exist
// before logsAtExit does. GoogleTest runs suites whose names end in DeathTest ahead of the others,
// which keeps the ordinary logging tests from building the slot first; renaming the suite would
// lose that. std::exit is needed because it runs static destructors.
TEST(LoggerProviderDeathTest, StaticObjectsMayLogAfterTheSlotIsGone) {
  EXPECT_EXIT(
      {
        static LogsAtExit logsAtExit;  // constructed before the slot: destroyed after it
        LYR_LOG_INFO << "early entry";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "early entry(.|\n)*late entry");
}

}  // namespace
}  // namespace lyr
