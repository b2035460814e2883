/*
 * Tests the support helpers themselves: temporary folders, polling for a condition, checks of
 * exception texts and log capture. Each helper is driven through its failing outcome as well as
 * its good one, because a helper that wrongly reports success would hide faults in the tests built
 * on it. Short sleeps in second threads make the waiting helpers meet a condition that is not yet
 * true.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/exception.h"
#include "core/logging.h"
#include "tests/support/captured_log.h"
#include "tests/support/eventually.h"
#include "tests/support/exception_text.h"
#include "tests/support/temp_dir.h"

namespace lyr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TempDirTest, IsPrivateAndGoesWithEverythingInItEvenWhatWasLockedUp) {
  fs::path kept;
  {
    TempDir dir("lyr-kit");
    kept = dir.path();
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(kept.filename().string().rfind("lyr-kit-", 0), 0u);
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
    const std::string file = dir.file("secret", "abc", 0400);
    EXPECT_EQ(file, dir / "secret");
    std::ifstream in(file);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "abc");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read);
    fs::create_directories(dir.path() / "a" / "b");
    dir.file("a/b/c", "x");
    // Without rights on "a", a user other than root can neither list nor empty it; the destructor
    // at the end of this block has to restore them first.
    fs::permissions(dir.path() / "a", fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(kept));
  TempDir first;
  TempDir second;
  EXPECT_NE(first.path(), second.path());
}

TEST(EventuallyTest, WaitsForTheConditionOrGivesUpAfterTheTimeout) {
  std::atomic<bool> set{false};
  // The flag turns true about 20 ms after the start, so the first poll will normally see false.
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    set = true;
  });
  EXPECT_TRUE(eventually([&] { return set.load(); }));
  setter.join();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(eventually([] { return false; }, 30ms));
  // Guards against giving up early; there is no upper bound, as a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(ExceptionTextTest, PassesOnTheExactTextAndNamesWhatWentWrongOtherwise) {
  // `failure` is the exact message expected from the check. The "with cause" row shows that the
  // text compared includes the chain of causes, so a matching outer message alone is not enough.
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string failure;  // empty: the check passes
  } cases[] = {
      {"exact", [] { throw Exception("disk on fire"); }, ""},
      {"with cause", [] { throw Exception("disk on fire", Exception("cable cut")); },
       "threw the text \"disk on fire\n  caused by: cable cut\"\n  expected \"disk on fire\""},
      {"other type", [] { throw std::runtime_error("disk on fire"); },
       "threw another type, with the text \"disk on fire\""},
      {"not an exception", [] { throw 7; }, "threw something that is not a std::exception"},
      {"nothing", [] {}, "threw nothing; expected \"disk on fire\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = throwsWithText<Exception>(c.body, "disk on fire");
    EXPECT_EQ(static_cast<bool>(result), c.failure.empty());
    if (!c.failure.empty()) {
      EXPECT_EQ(result.message(), c.failure);
    }
  }
  EXPECT_EQ(thrown<Exception>([] { throw Exception("gone", LyrStatus{5}); }).status(),
            LyrStatus{5});
  // With nothing thrown there is no exception to return, so the helper reports it by throwing
  // std::logic_error.
  EXPECT_THROW(thrown<Exception>([] {}), std::logic_error);
}

TEST(CapturedLogTest, KeepsEveryLevelAndWaitsForLinesFromOtherThreads) {
  CapturedLog log;
  LYR_LOG_DEBUG << "detail " << 1;
  LYR_LOG_ERROR << "broken";
  // Starts after both lines above are logged, which fixes the order that the full text comparison
  // relies on.
  std::thread writer([] {
    std::this_thread::sleep_for(10ms);
    LYR_LOG_WARNING << "late";
  });
  EXPECT_TRUE(log.waitFor("late"));
  writer.join();
  EXPECT_EQ(log.text(), "[DEBUG] detail 1\n[ERROR] broken\n[WARNING] late\n");
  EXPECT_EQ(log.errors(), std::vector<std::string>{"[ERROR] broken"});
  // Case matters: "detail", "broken" and "late" give one match each, while the capitals in DEBUG
  // and ERROR give none.
  EXPECT_EQ(log.count("e"), 3u);
  EXPECT_FALSE(log.waitFor("never", 1, 10ms));
}

}  // namespace
}  // namespace lyr::test
