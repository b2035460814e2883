/*
 * Checks that a TaskSplitter runs its callback once, when the splitter is gone and each subtask
 * callback it handed out has been called. Inner scopes fix the moment the splitter is destroyed,
 * while subtasks may be called before or after it, also on other threads.
 */
#include "write/task_splitter.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace lyr {
namespace {

TEST(TaskSplitterTest, CallbackRunsOnceAfterTheLastSubtaskAndTheSplitter) {
  int calls = 0;
  std::function<void()> first;
  std::function<void()> second;
  {
    TaskSplitter splitter([&] { ++calls; });
    first = splitter.createSubtaskCallback();
    second = splitter.createSubtaskCallback();
    first();
  }
  EXPECT_EQ(calls, 0);
  second();
  EXPECT_EQ(calls, 1);
}

TEST(TaskSplitterTest, WithoutSubtasksTheCallbackRunsWhenTheSplitterGoes) {
  int calls = 0;
  {
    TaskSplitter splitter([&] { ++calls; });
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(calls, 1);
}

TEST(TaskSplitterTest, ADroppedSubtaskKeepsTheCallbackFromRunning) {
  int calls = 0;
  {
    TaskSplitter splitter([&] { ++calls; });
    // Destroyed uncalled, and before the splitter, which was declared first; going away does not
    // count as completing.
    std::function<void()> dropped = splitter.createSubtaskCallback();
  }
  EXPECT_EQ(calls, 0);
}

TEST(TaskSplitterTest, SubtasksCompletedOnManyThreads) {
  // Atomic because the callback may run on whichever thread completes last, a worker or this one.
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  {
    TaskSplitter splitter([&] { ++calls; });
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back(splitter.createSubtaskCallback());
    }
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(TaskSplitterDeathTest, CompletingTooOftenIsFatal) {
  EXPECT_DEATH(
      {
        std::function<void()> subtask;
        {
          TaskSplitter splitter([] {});
          subtask = splitter.createSubtaskCallback();
        }
        subtask();
        subtask();
      },
      "assertion failed: sharedState_->tasksPending > 0");
}

}  // namespace
}  // namespace lyr
