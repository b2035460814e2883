// TaskSplitter: joins the completions of several sub-tasks into one callback. The splitter holds
// a sub-task of its own until it is destroyed, so the callback never runs before then; it runs
// once, on the thread that completes the last sub-task (the destroying thread when every other
// sub-task completed first). A sub-task dropped without completing keeps the callback from ever
// running: that is how a failed sub-task stops the whole task.
// Thread-safe: sub-tasks may complete on any thread; the count is guarded by one mutex, released
// before the callback runs. Completing a sub-task more often than it was created is a fatal
// assertion.
#pragma once

#include <functional>
#include <memory>

#include "core/thread_annotations.h"

namespace lyr {

class TaskSplitter {
 public:
  class Subtask {
   public:
    // Counts this sub-task as done; the last one to complete runs the callback.
    void complete() const;

   private:
    friend class TaskSplitter;
    struct SharedState;
    explicit Subtask(std::shared_ptr<SharedState> sharedState)
        : sharedState_(std::move(sharedState)) {}

    std::shared_ptr<SharedState> sharedState_;
  };

  explicit TaskSplitter(std::function<void()> callback);
  TaskSplitter(const TaskSplitter&) = delete;
  TaskSplitter& operator=(const TaskSplitter&) = delete;
  // Completes the splitter's own sub-task.
  ~TaskSplitter();

  Subtask createSubtask();
  // A sub-task bound into a callable that completes it when called.
  std::function<void()> createSubtaskCallback();

 private:
  std::shared_ptr<Subtask::SharedState> sharedState_;
  Subtask ownSubtask_;
};

struct TaskSplitter::Subtask::SharedState {
  std::function<void()> callback;  // set before the first sub-task exists
  Mutex mutex;
  int tasksPending LYR_GUARDED_BY(mutex) = 1;  // the splitter's own sub-task included
};

}  // namespace lyr
