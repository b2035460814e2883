/*
 * Runs start-up functions through the guard and checks the exit status and the log: a thrown value
 * of whatever type becomes status 1 with a critical line, while a returned status comes back as it
 * is.
 */
#include "fuse/start_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "core/exception.h"
#include "tests/support/captured_log.h"

namespace lyr {
namespace {

TEST(StartGuardTest, AnythingThrownEndsWithStatusOneAndItsUncaughtExceptionLine) {
  struct Case {
    const char* name;
    std::function<int()> startUp;
    // Looked up as a part of the log text. The plain server status is logged by its status text,
    // not by the "detail" given to it.
    std::string logged;
  };
  const Case cases[] = {
      {"client exception", []() -> int { throw ConfigurationException("bad option"); },
       "[CRITICAL] Uncaught exception: bad option"},
      {"server status", []() -> int { throw LyrError(LyrStatus::kNotMaster, "detail"); },
       "[CRITICAL] Uncaught exception: Server is not the master"},
      {"detailed server status",
       []() -> int { throw LyrDetailedError(LyrStatus::kNotMaster, "refused", "why"); },
       "[CRITICAL] Uncaught exception: "},
      {"allocation failure", []() -> int { throw std::bad_alloc(); },
       "[CRITICAL] Uncaught exception: std::bad_alloc"},
      {"standard exception", []() -> int { throw std::runtime_error("broken"); },
       "[CRITICAL] Uncaught exception: broken"},
      {"anything else", []() -> int { throw 7; }, "[CRITICAL] Uncaught exception: Unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each case, so that a line from an earlier case cannot satisfy this one.
    test::CapturedLog log;
    EXPECT_EQ(runGuarded(c.startUp), 1);
    EXPECT_TRUE(log.contains(c.logged));
  }
}

TEST(StartGuardTest, TheStartUpsOwnStatusPassesUnchanged) {
  test::CapturedLog log;
  EXPECT_EQ(runGuarded([] { return 0; }), 0);
  // 3 differs from both success and the guard's own 1, so a guard that flattened failures to 1
  // would show.
  EXPECT_EQ(runGuarded([] { return 3; }), 3);
  EXPECT_FALSE(log.contains("Uncaught exception"));
}

}  // namespace
}  // namespace lyr
