/*
 * Runs a ConnectionEventWorker over real loopback TCP connections and checks how its thread serves
 * queued tasks and socket traffic together. setConnections hands the worker a batch to drive,
 * while addTask passes it closures from the test thread, before or after the batch is set. Results
 * come back through promises, atomics or the mutex-guarded Failures record. The closures capture
 * locals by reference, and several of those are declared after the worker and so die before it,
 * which is why tests stop the worker with reset() before they return.
 */
#include "net/connection_event_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/stats_registry.h"
#include "net/listen_socket.h"
#include "net/lyr_async_connection.h"
#include "tests/net/scripted_socket.h"
#include "tests/support/apr_init.h"
#include "tests/support/eventually.h"

namespace lyr {
namespace {

using std::chrono::milliseconds;
using test::eventually;
using test::frameOf;

// Port 0 lets the system pick a free port, so addresses are built from boundPort().
class ConnectionEventWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ensureAprInitialized();
    listener_ = std::make_unique<ListenSocketTCP>("127.0.0.1", 0);
  }

  // Opens a client socket to the listener and keeps the accepted end in peers_, which holds the
  // connection open from the far side. After each call peers_.back() is the peer of the connection
  // just returned.
  std::unique_ptr<LyrAsyncConnection> connect() {
    AprSocket client;
    client.startConnecting(NetworkAddress(0x7F000001, listener_->boundPort()));
    peers_.push_back(listener_->accept(1'000'000));
    return std::make_unique<LyrAsyncConnection>(std::move(client));
  }

  std::unique_ptr<ListenSocketTCP> listener_;
  std::vector<std::unique_ptr<AprSocket>> peers_;
};

// The handler's record of failures; the handler runs on the worker thread.
struct Failures {
  std::mutex mutex;
  std::vector<std::string> texts;
  // The closure captures this, so the Failures object has to outlive the worker's use of the
  // handler.
  ConnectionEventWorker::ErrorHandler handler() {
    return [this](std::exception_ptr e) {
      std::lock_guard lock(mutex);
      texts.push_back(exceptionMessage(e));
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return texts.size();
  }
};

TEST_F(ConnectionEventWorkerTest, TaskQueuedBeforeTheBatchRunsOnTheWorkerThread) {
  ConnectionEventWorker worker;
  auto connection = connect();
  // The promise keeps its value, so it doesn't matter that the future is taken after the task may
  // have run.
  std::promise<std::thread::id> ran;
  worker.addTask([&] { ran.set_value(std::this_thread::get_id()); });
  worker.setConnections({connection.get()}, 0, 0);
  auto future = ran.get_future();
  // Waiting with a limit before get() turns a lost task into a failed assertion instead of an
  // endless wait.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  worker.reset();
}

TEST_F(ConnectionEventWorkerTest, TasksFeedConnectionsThatTheWorkerDrives) {
  ConnectionEventWorker worker;
  auto connection = connect();
  Failures failures;
  worker.setErrorHandler(failures.handler());
  worker.setConnections({connection.get()}, 1'000'000, 0);
  for (uint32_t i = 0; i < 10; ++i) {
    // i is copied because the loop moves on before the task runs. Queuing from within a task means
    // the connection is touched on the thread that drives it.
    worker.addTask([&, i] { connection->enqueuePacket(NetworkPacket(frameOf(i, {}))); });
  }
  PacketReader reader(*peers_.back(), false);
  for (uint32_t i = 0; i < 10; ++i) {
    // Types 0 to 9 arriving in sequence show that tasks ran, and packets left, in the order they
    // were queued.
    EXPECT_EQ(reader.receivePacket(20'000'000).header().type, i);
  }
  // Stopping first means no failure can still be reported after the count is read.
  worker.reset();
  EXPECT_EQ(failures.count(), 0u);
}

TEST_F(ConnectionEventWorkerTest, IdleBatchSleepsUntilATaskArrives) {
  // A connection that wants nothing: the worker sleeps instead of polling.
  class Quiet : public LyrAsyncConnection {
   public:
    using LyrAsyncConnection::LyrAsyncConnection;
    bool wantsToRead() override { return false; }
  };
  AprSocket client;
  // This connect finishes before the worker starts, so no pending connect is left for it to wait
  // on.
  client.connect(NetworkAddress(0x7F000001, listener_->boundPort()), 1'000'000);
  peers_.push_back(listener_->accept(1'000'000));
  Quiet quiet(std::move(client));
  ConnectionEventWorker worker;
  worker.setConnections({&quiet}, 0, 0);
  // Gives the worker time to fall asleep, so that the task has to wake it.
  std::this_thread::sleep_for(milliseconds(50));
  std::promise<void> ran;
  worker.addTask([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  worker.reset();
}

TEST_F(ConnectionEventWorkerTest, TaskQueuedDuringAPollDoesNotWaitForThePollToEnd) {
  // The connection waits for an answer that never comes: without a wake-up, every task queued
  // while the worker polls would wait for the end of a poll period.
  ConnectionEventWorker worker;
  auto connection = connect();
  worker.setConnections({connection.get()}, 0, 0);
  constexpr int kTasks = 20;
  const auto start = std::chrono::steady_clock::now();
  // Each round waits for its task before queuing the next, so the worker can return to polling in
  // between. Twenty tasks that each sat out a poll would take about 20 periods; the bound below
  // allows 10.
  for (int i = 0; i < kTasks; ++i) {
    std::promise<void> ran;
    worker.addTask([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::microseconds(kTasks * ConnectionEventWorker::kPollPeriodUs / 2));
  worker.reset();
}

TEST_F(ConnectionEventWorkerTest, ResetWaitsForTheRunningTaskAndDropsTheRest) {
  ConnectionEventWorker worker;
  auto connection = connect();
  std::promise<void> started;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> secondRan{false};
  worker.addTask([&] {
    started.set_value();
    while (!release) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    finished = true;
  });
  worker.addTask([&] { secondRan = true; });
  worker.setConnections({connection.get()}, 0, 0);
  // Without this wait reset() could come before the first task starts and drop both.
  started.get_future().wait();
  auto resetting = std::async(std::launch::async, [&] { worker.reset(); });
  // Lets reset() get under way while the first task still blocks. If release came first, the
  // worker might go on to the second task.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(resetting.wait_for(milliseconds(0)), std::future_status::timeout);
  release = true;
  resetting.get();
  // reset() has returned, so the running task must have completed, and the queued one must never
  // have begun.
  EXPECT_TRUE(finished);
  EXPECT_FALSE(secondRan);
}

TEST_F(ConnectionEventWorkerTest, FailedTaskEndsTheRunAndReachesTheHandlerOnce) {
  ConnectionEventWorker worker;
  auto connection = connect();
  Failures failures;
  worker.setErrorHandler(failures.handler());
  worker.setConnections({connection.get()}, 0, 0);
  worker.addTask([] { throw Exception("task failed"); });
  // Seeing the count under the mutex also makes the handler's write to texts visible here.
  ASSERT_TRUE(eventually([&] { return failures.count() == 1; }));
  EXPECT_EQ(failures.texts[0], "task failed");
  // The worker is idle again and takes a new batch; without a new handler a failure is dropped.
  worker.setConnections({connection.get()}, 0, 0);
  std::promise<void> second;
  worker.addTask([&] {
    second.set_value();
    throw Exception("unheard");
  });
  second.get_future().wait();
  // The promise is set before the throw, so reset() is needed to let the failing task finish
  // before the count is checked.
  worker.reset();
  EXPECT_EQ(failures.count(), 1u);
}

TEST_F(ConnectionEventWorkerTest, SilentConnectionExceedsTheNoDataLimit) {
  ConnectionEventWorker worker;
  auto connection = connect();
  Failures failures;
  worker.setErrorHandler(failures.handler());
  // The limit is in microseconds: 100'000 appears in the message as 100 milliseconds. The peer
  // stays open in peers_, so the connection is silent, not closed.
  worker.setConnections({connection.get()}, 0, 100'000);
  ASSERT_TRUE(eventually([&] { return failures.count() == 1; }));
  EXPECT_EQ(failures.texts[0], "no data received from 127.0.0.1:" +
                                   std::to_string(listener_->boundPort()) +
                                   " within 100 milliseconds");
  worker.reset();
}

TEST_F(ConnectionEventWorkerTest, DestroyingAWorkerThatStillDrivesConnectionsReturns) {
  const uint64_t live =
      StatsRegistry::instance().getCounter("objects.ConnectionEventWorker").load();
  auto connection = connect();
  // The worker leaves scope without reset(), so its destructor has to stop the thread. The
  // connection is declared outside and outlives it.
  auto done = std::async(std::launch::async, [&] {
    ConnectionEventWorker worker;
    worker.setConnections({connection.get()}, 0, 0);
    std::this_thread::sleep_for(milliseconds(30));
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  done.get();
  EXPECT_EQ(StatsRegistry::instance().getCounter("objects.ConnectionEventWorker").load(), live);
}

TEST_F(ConnectionEventWorkerTest, MovedWorkerKeepsWorkingAndResetsAreIdempotent) {
  ConnectionEventWorker original;
  ConnectionEventWorker moved(std::move(original));
  original.reset();  // moved-from: nothing to do
  ConnectionEventWorker worker;
  worker = std::move(moved);  // the assigned-to worker's own thread is stopped first
  // Two resets in a row, then a new batch: reset() ends a run, not the worker's usefulness.
  worker.reset();
  worker.reset();
  auto connection = connect();
  std::promise<void> ran;
  worker.setConnections({connection.get()}, 0, 0);
  worker.addTask([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  worker.reset();
}

}  // namespace
}  // namespace lyr
