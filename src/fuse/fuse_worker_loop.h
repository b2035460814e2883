// runFuseWorkers: serves a mounted FUSE file system with a pool of worker threads until its
// session ends (unmounted, or ended by a signal handler), as libfuse's multi-threaded loop does,
// except that each worker reads requests into a ReceiveBuffer, so that the write cache can keep a
// write request's whole blocks where they arrived instead of copying them (the lending rules:
// core/receive_area.h). A worker that takes the last idle worker's turn starts another; once more
// than ten are idle, those that finish a request end. Returns 0 when the session ended, -1 when a
// worker failed (a receive failed, or no memory to receive into came) or no worker started, each
// logged at CRITICAL.
// Called on the main thread, which waits (interruptibly, so that the signal handlers that end the
// session are heard) until the session has ended, then cancels the workers waiting for a request
// and joins every worker.
// serveFuseSession: what the process runs once mounted: the workers, or libfuse's
// single-threaded loop; returns the process's exit status, 1 when the loop failed.
#pragma once

struct fuse;

namespace lyr {

int runFuseWorkers(struct fuse* fuse);

int serveFuseSession(struct fuse* fuse, bool multithreaded);

}  // namespace lyr
