/*
 * Runs batches of connections on one long-lived thread. threadLoop() sleeps until setConnections()
 * supplies a list, then runBatch() alternates between queued tasks and polling until the list is
 * empty, and endRun() detaches the connections and reports the worker idle. An empty list is the
 * signal to end a run: both reset() and a failure clear it. The flags waitingForWork and
 * pollingUninterrupted tell the other threads whether to notify the condition or interrupt the
 * poll.
 */
#include "net/connection_event_worker.h"

#include <chrono>

#include "core/logging.h"

namespace lyr {

ConnectionEventWorker::ConnectionEventWorker() : state_(std::make_unique<State>()) {
  State& state = *state_;
  // The thread captures the heap-allocated State and not the worker, so moving the worker leaves
  // the reference valid.
  state.thread = std::thread([&state] { threadLoop(state); });
}

ConnectionEventWorker::~ConnectionEventWorker() { shutdown(); }

ConnectionEventWorker& ConnectionEventWorker::operator=(ConnectionEventWorker&& other) noexcept {
  if (this != &other) {
    shutdown();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ConnectionEventWorker::shutdown() noexcept {
  // A moved-from worker has no state and nothing to stop.
  if (!state_) {
    return;
  }
  // A worker still driving connections would never see the stop request: end the run first.
  reset();
  {
    MutexLock lock(state_->mutex);
    state_->runState = RunState::kStopping;
    state_->condition.notifyAll();
  }
  // The mutex is free again by now; the thread needs it to see kStopping and leave. State may be
  // destroyed only after the join.
  state_->thread.join();
  state_.reset();
}

void ConnectionEventWorker::setErrorHandler(ErrorHandler handler) {
  LYR_ASSERT(state_ != nullptr);
  MutexLock lock(state_->mutex);
  state_->errorHandler = std::move(handler);
}

void ConnectionEventWorker::setConnections(std::vector<Multiplexable*> connections,
                                           uint64_t connectTimeoutUs,
                                           uint64_t receiveTimeoutUs) {
  LYR_ASSERT(state_ != nullptr);
  MutexLock lock(state_->mutex);
  LYR_ASSERT(state_->connections.empty());
  state_->connections = std::move(connections);
  state_->multiplexer.setConnectTimeout(connectTimeoutUs);
  state_->multiplexer.setReceiveTimeout(receiveTimeoutUs);
  state_->condition.notifyAll();
}

void ConnectionEventWorker::addTask(Task task) {
  LYR_ASSERT(state_ != nullptr);
  MutexLock lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
  // With neither flag set, a running thread looks at the queue before it polls again, and an idle
  // one keeps the task for the next run.
  if (state_->waitingForWork) {
    state_->condition.notifyAll();
  } else if (state_->pollingUninterrupted) {
    // Otherwise the task would wait for the next event of the connections, up to a poll period.
    state_->pollingUninterrupted = false;
    state_->multiplexer.interrupt();
  }
}

void ConnectionEventWorker::reset() {
  if (!state_) {
    return;
  }
  State& state = *state_;
  MutexLock lock(state.mutex);
  // Ends the loop in runBatch(), but the thread may still be using the connections; only the wait
  // below makes it sure that endRun() has detached them.
  state.connections.clear();
  if (state.waitingForWork) {
    state.condition.notifyAll();
  } else {
    state.multiplexer.interrupt();
  }
  while (state.runState == RunState::kRunning) {
    state.condition.wait(lock);
  }
  state.tasks.clear();
}

void ConnectionEventWorker::threadLoop(State& state) {
  MutexLock lock(state.mutex);
  while (true) {
    if (state.runState == RunState::kStopping) {
      return;
    }
    try {
      // The condition is shared with reset(), endRun() and shutdown(), so a wake-up does not by
      // itself mean there is work.
      while (state.connections.empty()) {
        state.condition.wait(lock);
        if (state.runState == RunState::kStopping) {
          return;
        }
      }
      runBatch(state, lock);
    } catch (...) {
      LYR_LOG_ERROR << "Unexpected exception in ConnectionEventWorker thread: "
                    << exceptionMessage(std::current_exception());
      // Releases the mutex during the pause, so callers are not held up.
      ScopedUnlock unlocked(state.mutex);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

// Runs one batch until its connection list is empty; called and returns with the mutex held.
void ConnectionEventWorker::runBatch(State& state, MutexLock& lock) {
  state.runState = RunState::kRunning;
  try {
    for (Multiplexable* connection : state.connections) {
      state.multiplexer.add(*connection);
    }
    while (!state.connections.empty()) {
      // Tasks go first, one per pass, so a reset() made during a task is noticed before the next
      // one starts.
      if (!state.tasks.empty()) {
        Task task = std::move(state.tasks.front());
        state.tasks.pop_front();
        ScopedUnlock unlocked(state.mutex);
        task();
        task = nullptr;  // what the task holds goes before the mutex is taken again
        continue;
      }
      bool active = false;
      for (Multiplexable* connection : state.connections) {
        if (connection->wantsToRead() || connection->wantsToWrite()) {
          active = true;
          break;
        }
      }
      // When no connection wants to read or write, the thread sleeps without a time limit until
      // addTask() or reset() wakes it.
      if (active) {
        state.pollingUninterrupted = true;
        {
          ScopedUnlock unlocked(state.mutex);
          state.multiplexer.poll(kPollPeriodUs);
        }
        state.pollingUninterrupted = false;
      } else {
        state.waitingForWork = true;
        state.condition.wait(lock);
        state.waitingForWork = false;
      }
    }
  } catch (...) {
    // Every unlocked stretch above takes the mutex back on its way out, exceptions included.
    state.waitingForWork = false;
    state.pollingUninterrupted = false;
    state.connections.clear();
    if (state.errorHandler) {
      state.errorHandler(std::current_exception());
      // Dropped after use, so a second failure in endRun() is not reported again.
      state.errorHandler = nullptr;
    }
  }
  endRun(state);
}

void ConnectionEventWorker::endRun(State& state) {
  try {
    // Must precede kIdle: once reset() sees the run ended, its caller may destroy the connections.
    state.multiplexer.removeAll();
  } catch (...) {
    if (state.errorHandler) {
      state.errorHandler(std::current_exception());
      state.errorHandler = nullptr;
    }
    // If detaching failed, the old multiplexer may still refer to connections of this batch; it is
    // swapped out and destroyed with this scope.
    InterruptibleMultiplexer fresh(kCapacity);
    state.multiplexer.swap(fresh);
  }
  state.errorHandler = nullptr;
  state.runState = RunState::kIdle;
  state.condition.notifyAll();
}

}  // namespace lyr
