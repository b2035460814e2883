/*
 * Counts outstanding sub-tasks in a state shared by the splitter and its sub-tasks, and calls the
 * callback from whichever completion brings that count to zero.
 */
#include "write/task_splitter.h"

#include "core/logging.h"

namespace lyr {

void TaskSplitter::Subtask::complete() const {
  {
    MutexLock lock(sharedState_->mutex);
    LYR_ASSERT(sharedState_->tasksPending > 0);
    if (--sharedState_->tasksPending > 0) {
      return;
    }
  }
  sharedState_->callback();
}

TaskSplitter::TaskSplitter(std::function<void()> callback)
    : sharedState_(std::make_shared<Subtask::SharedState>()), ownSubtask_(sharedState_) {
  sharedState_->callback = std::move(callback);
}

TaskSplitter::~TaskSplitter() {
  ownSubtask_.complete();
}

TaskSplitter::Subtask TaskSplitter::createSubtask() {
  MutexLock lock(sharedState_->mutex);
  ++sharedState_->tasksPending;
  return Subtask(sharedState_);
}

std::function<void()> TaskSplitter::createSubtaskCallback() {
  // The lambda's copy of the sub-task keeps the shared state alive, so it may be called after the
  // splitter is gone.
  return [subtask = createSubtask()] { subtask.complete(); };
}

}  // namespace lyr
