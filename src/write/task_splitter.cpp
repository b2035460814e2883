#include "write/task_splitter.h"

#include "core/logging.h"

namespace lyr {

void TaskSplitter::Subtask::complete() const {
  {
    std::lock_guard lock(sharedState_->mutex);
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
  sharedState_->tasksPending = 1;
}

TaskSplitter::~TaskSplitter() {
  ownSubtask_.complete();
}

TaskSplitter::Subtask TaskSplitter::createSubtask() {
  std::lock_guard lock(sharedState_->mutex);
  ++sharedState_->tasksPending;
  return Subtask(sharedState_);
}

std::function<void()> TaskSplitter::createSubtaskCallback() {
  return [subtask = createSubtask()] { subtask.complete(); };
}

}  // namespace lyr
