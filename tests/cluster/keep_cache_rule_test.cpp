/*
 * Checks when KeepCacheRule lets a session keep its cached pages. The first test replays short
 * lists of opens and changes and compares the answer of each open; the second checks how that
 * answer is written into the mode word.
 */
#include "tests/cluster/keep_cache_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lyr::test {
namespace {

constexpr uint32_t kFile = 7, kOtherFile = 8;
constexpr uint64_t kA = 1, kB = 2;

// Change steps leave `keep` at its default, as they give no answer to compare.
struct Step {
  enum Kind { kOpen, kChange } kind;
  uint64_t session;
  uint32_t inode;
  bool keep = false;  // for opens: the expected answer
};

TEST(KeepCacheRuleTest, OpenAnswersFollowTheChangesOfOtherSessions) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The stale case, traced: A opens at version 0, B's change makes it 1, and A's own change makes
  // it 2 but leaves A at 0, so A's next open answers false.
  const std::vector<Case> cases = {
      {"first open has nothing cached", {{Step::kOpen, kA, kFile, false}}},
      {"re-open after a read", {{Step::kOpen, kA, kFile, false}, {Step::kOpen, kA, kFile, true}}},
      {"re-open after the session's own write",
       {{Step::kOpen, kA, kFile, false}, {Step::kChange, kA, kFile}, {Step::kOpen, kA, kFile, true}}},
      {"another session wrote in between",
       {{Step::kOpen, kA, kFile, false},
        {Step::kOpen, kB, kFile, false},
        {Step::kChange, kB, kFile},
        {Step::kOpen, kA, kFile, false},
        {Step::kOpen, kA, kFile, true},
        {Step::kOpen, kB, kFile, true}}},
      {"own write after another's stays stale until re-opened",
       {{Step::kOpen, kA, kFile, false},
        {Step::kChange, kB, kFile},
        {Step::kChange, kA, kFile},
        {Step::kOpen, kA, kFile, false}}},
      {"a change of another file does not count",
       {{Step::kOpen, kA, kFile, false},
        {Step::kChange, kB, kOtherFile},
        {Step::kOpen, kA, kFile, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same sessions and files, so each needs a fresh rule without remembered
    // versions.
    KeepCacheRule rule;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.kind == Step::kChange) {
        rule.dataChanged(step.session, step.inode);
      } else {
        EXPECT_EQ(rule.opened(step.session, step.inode), step.keep) << "step " << i;
      }
    }
  }
}

TEST(KeepCacheRuleTest, OpenAnswerCarriesTheBitAndKeepsTheMode) {
  KeepCacheRule rule;
  FileAttributes attributes;
  // The bit starts out set, so the first open has to clear it and not merely leave it alone.
  attributes.mode = 0644 | KeepCacheRule::kKeepCacheModeBit;
  rule.markOpenAnswer(kA, kFile, attributes);
  EXPECT_EQ(attributes.mode, 0644);
  // The same session opens again with no change in between, so the bit returns while the
  // permission bits stay 0644.
  rule.markOpenAnswer(kA, kFile, attributes);
  EXPECT_EQ(attributes.mode, 0644 | KeepCacheRule::kKeepCacheModeBit);
}

}  // namespace
}  // namespace lyr::test
