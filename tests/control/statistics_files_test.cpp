/*
 * Reads and writes two special files that stand on process-wide registries: one lists counters and
 * takes a reset command, the other lists gauges and takes an interval or a command to stop
 * tracking. The helpers open a new descriptor for each call, so a later read shows later values.
 * As the registries are shared by the whole process, the tests use names of their own. The gauge
 * tests also send the global logger's output to a string, where warnings can be checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <string>

#include "control/usage_stats_file.h"
#include "control/watch_stats_file.h"
#include "core/exception.h"
#include "core/gauge_registry.h"
#include "core/level_aware_logger.h"
#include "core/log_level.h"
#include "core/logger_provider.h"
#include "core/stats_registry.h"

namespace lyr {
namespace {

// Reads once from offset 0, up to 1 MiB, so a longer text would be cut. The descriptor closes on
// return, which lets the next call see fresh text.
std::string read(SpecialFile& file) {
  auto descriptor = file.open();
  std::string text(1 << 20, '\0');
  text.resize(descriptor->read(text.data(), 0, text.size()));
  return text;
}

// The status of the failure of writing `command`: 0 when it succeeds, -1 for a failure that
// carries none.
int writeStatus(SpecialFile& file, const std::string& command) {
  // The open is inside the try as well, so a refusal to open is reported in the same way as a
  // refused write.
  try {
    auto descriptor = file.open();
    descriptor->write(command.data(), 0, command.size());
    return 0;
  } catch (const LyrError& e) {
    return static_cast<int>(e.status());
  } catch (const Exception& e) {
    return static_cast<int>(e.status());
  } catch (...) {
    return -1;
  }
}

TEST(UsageStatsFileTest, ListsCountersRightAlignedAndResetsAllButLiveObjectCounts) {
  StatsRegistry& registry = StatsRegistry::instance();
  registry.getCounter("zz.control.test.five").store(5);
  registry.getCounter("objects.ZzControlTest").store(3);
  UsageStatsFile file;
  EXPECT_EQ(file.getattr().mode, 0666);
  const uint64_t length = file.getattr().length;
  const std::string text = read(file);  // the text stat saw; dropped when the reader closes
  EXPECT_EQ(length, text.size());
  EXPECT_NE(text.find("\n                   5  zz.control.test.five\n"), std::string::npos)
      << text;

  // 5 - 6 wraps to 2^64 - 1 in unsigned arithmetic. The file must print it unsigned, in the full
  // 20 digits, not as -1.
  registry.getCounter("zz.control.test.five").fetch_sub(6);
  EXPECT_NE(read(file).find("18446744073709551615  zz.control.test.five\n"), std::string::npos);

  // A blank and a newline after the command are accepted, but a leading blank, capitals or a
  // further word are refused below.
  EXPECT_EQ(writeStatus(file, "reset \n"), 0);
  EXPECT_EQ(registry.getCounter("zz.control.test.five").load(), 0u);
  EXPECT_EQ(registry.getCounter("objects.ZzControlTest").load(), 3u);
  // With 1 stored, a refused command that reset the counters anyway would leave 0 and be noticed.
  registry.getCounter("zz.control.test.five").store(1);
  for (const std::string refused : {" reset", "RESET", "reset now"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(writeStatus(file, refused), static_cast<int>(LyrStatus::kIoError));
  }
  EXPECT_EQ(registry.getCounter("zz.control.test.five").load(), 1u);
  // The reset command spares this counter, so the test has to clear it by hand.
  registry.getCounter("objects.ZzControlTest").store(0);
}

// Captures what the global logger writes during a test, so that a test can check both a warning
// and the lack of one.
class WatchStatsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(log_, kLogInfo, 0));
  }
  void TearDown() override {
    // The global logger must stop using log_ before the fixture destroys that stream. The period
    // is global too and would otherwise stay as the last test set it.
    LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(std::cerr, kLogInfo, 0));
    GaugeRegistry::instance().setPeriod(GaugeRegistry::kDefaultPeriodUs);
  }
  std::ostringstream log_;
};

TEST_F(WatchStatsFileTest, ListsGaugesUnderTheirHeadingsAndSwitchesTrackingOn) {
  GaugeRegistry& registry = GaugeRegistry::instance();
  // The period is in microseconds, so this is 1 ms and the sleep of 3 ms spans a whole one.
  registry.setPeriod(1000);
  registry.gauge("zz.control.watch").set(7);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));  // one whole period at 7
  WatchStatsFile file;
  // Tracking is switched off first, so finding it on after the read shows that using the file
  // turned it on.
  registry.setEnabled(false);
  const std::string text = read(file);
  EXPECT_TRUE(registry.enabled());

  // The width of the name column is found from the heading, not fixed here. Each of the four value
  // columns takes 12 characters ("curr" has 8 blanks before it), which gives the 48 used below.
  const size_t width = text.find("        curr") ;
  ASSERT_NE(width, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, width + 48),
            std::string(width, ' ') + "        curr         min         max         avg");
  const size_t row = text.find("\nzz.control.watch");
  ASSERT_NE(row, std::string::npos) << text;
  const std::string line = text.substr(row + 1, text.find('\n', row + 1) - row - 1);
  EXPECT_EQ(line.size(), width + 48) << line;
  EXPECT_EQ(line.substr(width, 12), "           7") << line;

  EXPECT_EQ(writeStatus(file, "disable"), 0);
  EXPECT_FALSE(registry.enabled());
}

TEST_F(WatchStatsFileTest, IntervalsSetThePeriodAndRefusalsAreLogged) {
  WatchStatsFile file;
  GaugeRegistry& registry = GaugeRegistry::instance();
  struct Case {
    std::string command;
    int status;
    uint64_t period;  // the period afterwards
    std::string warning;
  };
  const int kInvalid = static_cast<int>(LyrStatus::kInvalidArgument);
  const int kIo = static_cast<int>(LyrStatus::kIoError);
  // The cases run in order on one registry: the valid ones set 0.5 s, 2 min and 1 h in
  // microseconds, and the refusals after them must leave the hour in place. "0" has no unit
  // either, yet the complaint is about the number, so that check comes first. "fast" does not
  // begin with a number and fails as an unknown command, with another status and no warning.
  for (const Case& c : {
           Case{"500ms", 0, 500'000, ""},
           Case{"2min\n", 0, 120'000'000, ""},
           Case{"1h", 0, 3'600'000'000, ""},
           Case{"5", kInvalid, 3'600'000'000, "no unit provided for time interval expression"},
           Case{"5 s", kInvalid, 3'600'000'000, "invalid unit ' s' provided"},
           Case{"-1s", kInvalid, 3'600'000'000, "does not have a positive number"},
           Case{"0", kInvalid, 3'600'000'000, "does not have a positive number"},
           Case{"0ms", kInvalid, 3'600'000'000, "does not have a positive number"},
           Case{"fast", kIo, 3'600'000'000, ""},
       }) {
    SCOPED_TRACE(c.command);
    // Emptied for each case, so that a warning left by an earlier one cannot satisfy the check.
    log_.str("");
    EXPECT_EQ(writeStatus(file, c.command), c.status);
    EXPECT_EQ(registry.period(), c.period);
    if (c.warning.empty()) {
      EXPECT_EQ(log_.str(), "");
    } else {
      EXPECT_NE(log_.str().find("[WARNING] Failed to set interval for dynamic statistics file: "),
                std::string::npos)
          << log_.str();
      EXPECT_NE(log_.str().find(c.warning), std::string::npos) << log_.str();
    }
  }
}

}  // namespace
}  // namespace lyr
