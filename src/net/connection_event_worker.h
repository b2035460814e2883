// ConnectionEventWorker: a reusable thread that drives one batch of non-blocking connections
// through its own InterruptibleMultiplexer and runs queued tasks between polls, on the same
// thread; a task queued while the thread polls cuts that poll short. Batch: setErrorHandler, setConnections, addTask..., reset. Any failure of a run ends
// it and reaches the error handler once (on the worker thread, under the worker's mutex: the
// handler must neither call the worker nor throw). The connections must stay alive until the
// worker is idle again. The owner's calls are thread-safe; the worker's one mutex guards its
// state and is released while a task runs or the multiplexer polls. Movable, not copyable.
// Destruction resets a running batch first, then stops and joins the thread.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/stats_countable.h"
#include "core/thread_annotations.h"
#include "net/multiplexer.h"

namespace lyr {

class ConnectionEventWorker : public StatsCountable<ConnectionEventWorker> {
 public:
  static constexpr const char* kTypeName = "ConnectionEventWorker";
  using ErrorHandler = std::function<void(std::exception_ptr)>;
  using Task = std::function<void()>;

  static constexpr uint32_t kCapacity = 256;
  static constexpr uint64_t kPollPeriodUs = 100'000;

  ConnectionEventWorker();
  ConnectionEventWorker(ConnectionEventWorker&& other) noexcept = default;
  // Stops this worker's own thread (as the destructor does), then takes the other's.
  ConnectionEventWorker& operator=(ConnectionEventWorker&& other) noexcept;
  ~ConnectionEventWorker();

  void setErrorHandler(ErrorHandler handler);
  // Starts a run over the batch; precondition: the worker is not driving another batch.
  void setConnections(std::vector<Multiplexable*> connections, uint64_t connectTimeoutUs,
                      uint64_t receiveTimeoutUs);
  void addTask(Task task);
  // Ends the current run, waits until the thread is idle and drops unstarted tasks.
  // Never call it from a task or the error handler.
  void reset();

 private:
  enum class RunState { kIdle = 0, kRunning = 1, kStopping = 2 };

  struct State {
    Mutex mutex;
    ErrorHandler errorHandler LYR_GUARDED_BY(mutex);
    std::vector<Multiplexable*> connections LYR_GUARDED_BY(mutex);
    CondVar condition;  // with mutex
    std::deque<Task> tasks LYR_GUARDED_BY(mutex);
    // Driven by the worker thread alone (interrupt: any thread), without the mutex.
    InterruptibleMultiplexer multiplexer{kCapacity};
    RunState runState LYR_GUARDED_BY(mutex) = RunState::kIdle;
    bool waitingForWork LYR_GUARDED_BY(mutex) = false;
    // The thread polls and nothing has interrupted that poll yet: a new task interrupts it.
    bool pollingUninterrupted LYR_GUARDED_BY(mutex) = false;
    std::thread thread;  // started by the constructor, joined by shutdown()
  };

  static void threadLoop(State& state) LYR_EXCLUDES(state.mutex);
  static void runBatch(State& state, MutexLock& lock) LYR_REQUIRES(state.mutex);
  static void endRun(State& state) LYR_REQUIRES(state.mutex);
  void shutdown() noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace lyr
