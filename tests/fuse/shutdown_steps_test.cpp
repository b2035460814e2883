/*
 * Runs a list of four shutdown steps, two of which throw, and checks that the later steps still
 * run and that each exception leaves one error line. The captured log is set up before the steps
 * so that their messages land in it.
 */
#include "fuse/shutdown_steps.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/exception.h"
#include "tests/support/captured_log.h"

namespace lyr {
namespace {

// Every step runs, in order, whichever of the ones before it threw; each failure is logged once.
TEST(ShutdownStepsTest, EveryStepRunsWhenAnEarlierOneThrows) {
  test::CapturedLog log;
  std::vector<int> ran;
  runShutdownSteps({
      [&] { ran.push_back(1); },
      [&] {
        ran.push_back(2);
        // One step throws the project's own exception and the next a standard one, so both kinds
        // must be caught.
        throw Exception("the data service would not stop");
      },
      [&] {
        ran.push_back(3);
        throw std::runtime_error("no session to close");
      },
      [&] { ran.push_back(4); },
  });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  const std::vector<std::string> errors = log.errors();
  // Asserted, not just expected, because the lines below index both entries.
  ASSERT_EQ(errors.size(), 2u) << log.text();
  EXPECT_NE(errors[0].find("[ERROR] Shutdown failed: the data service would not stop"),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[1].find("[ERROR] Shutdown failed: no session to close"), std::string::npos)
      << errors[1];
}

}  // namespace
}  // namespace lyr
