// The pause of a connecting thread between attempts and which failures it logs.
#include "master/reconnect_pause.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lyr {
namespace {

struct Step {
  std::string text;  // empty: a failure logged where it happened (a refused session)
  int64_t pauseMs;   // pause before the next attempt
  // What countFailure(text) returns; false for a failure without text.
  bool logged;
};

// The last case shows that a failure without text lengthens the pause but leaves the remembered
// text alone: "timed out" at 400 ms still counts as a repetition of the one at 200 ms.
TEST(ReconnectPauseTest, EveryFailureLengthensThePauseWhateverItsText) {
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"alternating texts",
       {{"connection refused", 100, true},
        {"timed out", 200, true},
        {"connection refused", 300, true},
        {"timed out", 400, true}}},
      {"repeated text",
       {{"connection refused", 100, true},
        {"connection refused", 200, false},
        {"connection refused", 300, false}}},
      {"refusals mixed in",
       {{"", 100, false}, {"timed out", 200, true}, {"", 300, false}, {"timed out", 400, false}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    ReconnectPause pause(0);
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      // The comma expression calls the overload without text and yields false, so both kinds of
      // failure fit one comparison.
      const bool logged = steps[i].text.empty() ? (pause.countFailure(), false)
                                                : pause.countFailure(steps[i].text);
      EXPECT_EQ(pause.ms(), steps[i].pauseMs);
      EXPECT_EQ(logged, steps[i].logged);
      EXPECT_EQ(pause.attempts(), i + 1);
    }
  }
}

TEST(ReconnectPauseTest, AlternatingTextsReachTheLongestPauseAndStayThere) {
  ReconnectPause pause(0);
  // At 100 ms per failure, 25 failures would give 2500 ms without the limit.
  for (int i = 0; i < 25; ++i) {
    EXPECT_TRUE(pause.countFailure(i % 2 == 0 ? "a" : "b"));
  }
  EXPECT_EQ(pause.ms(), ReconnectPause::kMaxMs);
}

TEST(ReconnectPauseTest, RepeatedTextIsLoggedAgainEveryThirtiethAttempt) {
  ReconnectPause pause(ReconnectPause::kMaxMs);
  std::vector<uint32_t> loggedAt;
  for (int i = 0; i < 61; ++i) {
    if (pause.countFailure("connection refused")) {
      loggedAt.push_back(pause.attempts());
    }
  }
  // Attempt 1 is logged because its text is new, later ones at multiples of 30. Counting 30 on
  // from the last logged attempt would give 31 and 61 instead, which is why the loop runs to 61.
  EXPECT_EQ(loggedAt, (std::vector<uint32_t>{1, 30, 60}));
  EXPECT_EQ(pause.ms(), ReconnectPause::kMaxMs);
}

}  // namespace
}  // namespace lyr
