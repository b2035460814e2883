#include "fuse/fuse_worker_loop.h"

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <list>

#include "core/logging.h"
#include "core/receive_area.h"
#include "core/thread_annotations.h"
#include "fuse/kernel_node_notice.h"

namespace lyr {
namespace {

constexpr int kMaxIdleWorkers = 10;
// What comes before a write request's payload: the request header and the write's arguments.
constexpr size_t kWriteHeaderSize = sizeof(fuse_in_header) + sizeof(fuse_write_in);

class WorkerLoop {
 public:
  WorkerLoop(fuse_session* session, fuse_chan* channel)
      : session_(session), channel_(channel), bufferSize_(fuse_chan_bufsize(channel)) {
    ::sem_init(&finished_, 0, 0);
  }
  WorkerLoop(const WorkerLoop&) = delete;
  WorkerLoop& operator=(const WorkerLoop&) = delete;
  ~WorkerLoop() { ::sem_destroy(&finished_); }

  int run();

 private:
  struct Worker {
    WorkerLoop* loop = nullptr;
    pthread_t thread{};
  };

  static void* workerMain(void* worker);
  bool startWorker() LYR_REQUIRES(mutex_);
  void work(Worker& self);
  // After a request: whether this worker ends, being one idle worker too many.
  bool endsAfterRequest(Worker& self, bool forget);

  fuse_session* const session_;
  fuse_chan* const channel_;
  const size_t bufferSize_;
  sem_t finished_;  // posted by a worker that saw the session end
  Mutex mutex_;
  std::list<Worker> workers_ LYR_GUARDED_BY(mutex_);
  int idle_ LYR_GUARDED_BY(mutex_) = 0;
  bool exiting_ LYR_GUARDED_BY(mutex_) = false;
  int error_ LYR_GUARDED_BY(mutex_) = 0;
};

void* WorkerLoop::workerMain(void* worker) {
  // Not noexcept: the cancellation of a worker waiting for a request unwinds through here (and
  // is no std::exception, so the handler below lets it pass).
  Worker& self = *static_cast<Worker*>(worker);
  try {
    self.loop->work(self);
  } catch (const std::exception& e) {
    // Only memory to receive into can fail to come; a worker without it reads no request, and
    // a session whose workers stop one by one would end up hanging every caller.
    LYR_LOG_CRITICAL << "A FUSE worker stopped (" << e.what() << "); ending the session";
    fuse_session_exit(self.loop->session_);
    {
      MutexLock lock(self.loop->mutex_);
      self.loop->error_ = -1;
    }
    ::sem_post(&self.loop->finished_);
  }
  return nullptr;
}

bool WorkerLoop::startWorker() {
  Worker& worker = workers_.emplace_back();
  worker.loop = this;
  // Workers never take the signals that end the session: the main thread must wake for them.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&blocked, signal);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const int error = ::pthread_create(&worker.thread, nullptr, workerMain, &worker);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) {
    workers_.pop_back();
    LYR_LOG_ERROR << "Failed to start a FUSE worker thread: " << std::strerror(error);
    return false;
  }
  ++idle_;
  return true;
}

void WorkerLoop::work(Worker& self) {
  ReceiveBuffer buffer(kWriteHeaderSize, bufferSize_);
  while (fuse_session_exited(session_) == 0) {
    fuse_chan* channel = channel_;
    fuse_buf request{};
    request.mem = buffer.data();
    request.size = buffer.capacity();
    ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    const int received = fuse_session_receive_buf(session_, &request, &channel);
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (received == -EINTR) continue;
    if (received <= 0) {
      if (received < 0) {
        LYR_LOG_CRITICAL << "A FUSE worker failed to receive a request ("
                         << std::strerror(-received) << "); ending the session";
        fuse_session_exit(session_);
        MutexLock lock(mutex_);
        error_ = -1;
      }
      break;
    }
    // A burst of forgets must not start a thread each: they are never counted as busy.
    bool forget = false;
    uint64_t nodeid = 0;
    if ((request.flags & FUSE_BUF_IS_FD) == 0) {
      const auto* header = static_cast<const fuse_in_header*>(request.mem);
      forget = header->opcode == FUSE_FORGET || header->opcode == FUSE_BATCH_FORGET;
      nodeid = header->nodeid;
    }
    {
      MutexLock lock(mutex_);
      if (exiting_) return;
      if (!forget) --idle_;
      if (idle_ == 0) startWorker();
    }
    buffer.startServing();
    setRequestNode(channel, nodeid);
    fuse_session_process_buf(session_, &request, channel);
    setRequestNode(nullptr, 0);
    buffer.finishServing();
    if (endsAfterRequest(self, forget)) return;
  }
  ::sem_post(&finished_);
}

bool WorkerLoop::endsAfterRequest(Worker& self, bool forget) {
  MutexLock lock(mutex_);
  if (!forget) ++idle_;
  if (idle_ <= kMaxIdleWorkers) return false;
  if (exiting_) return true;  // the main thread joins it
  --idle_;
  ::pthread_detach(self.thread);
  workers_.remove_if([&](const Worker& worker) { return &worker == &self; });
  return true;
}

int WorkerLoop::run() {
  {
    MutexLock lock(mutex_);
    if (!startWorker()) {
      LYR_LOG_CRITICAL << "No FUSE worker could start; ending the session";
      return -1;
    }
  }
  // sem_wait returns early when a signal handler ran, which is how the session's end is heard.
  while (fuse_session_exited(session_) == 0) ::sem_wait(&finished_);

  // Once exiting_ is set no worker starts another or removes itself, and the entries keep
  // their addresses when moved out of the list.
  std::list<Worker> workers;
  {
    MutexLock lock(mutex_);
    for (Worker& worker : workers_) ::pthread_cancel(worker.thread);
    exiting_ = true;
    workers.splice(workers.end(), workers_);
  }
  for (Worker& worker : workers) ::pthread_join(worker.thread, nullptr);
  MutexLock lock(mutex_);
  return error_;
}

}  // namespace

int runFuseWorkers(struct fuse* fuse) {
  if (fuse_start_cleanup_thread(fuse) != 0) {
    LYR_LOG_CRITICAL << "Failed to start the FUSE cache cleanup thread";
    return -1;
  }
  fuse_session* session = fuse_get_session(fuse);
  WorkerLoop loop(session, fuse_session_next_chan(session, nullptr));
  const int result = loop.run();
  fuse_stop_cleanup_thread(fuse);
  return result;
}

int serveFuseSession(struct fuse* fuse, bool multithreaded) {
  if (multithreaded) return runFuseWorkers(fuse) == 0 ? 0 : 1;
  if (fuse_loop(fuse) == 0) return 0;
  LYR_LOG_CRITICAL << "The FUSE loop failed; ending the session";
  return 1;
}

}  // namespace lyr
