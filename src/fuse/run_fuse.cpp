#include "fuse/run_fuse.h"

#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "config/unix_configuration.h"
#include "core/exception.h"
#include "core/execution_log.h"
#include "core/logging.h"
#include "fuse/fuse_operations.h"
#include "fuse/fuse_worker_loop.h"
#include "fuse/lyr_client.h"
#include "fuse/request_frame.h"

namespace lyr {

pthread_t gMainThread;

namespace {

// Thrown in the processes that must not become the daemon (the waiting starter and the
// intermediate process), so that they leave through run_fuse's normal return.
struct NonDaemonProcessException : std::exception {
  explicit NonDaemonProcessException(int code) : exitCode(code) {}
  int exitCode;
};

// The kernel's entry and attribute caches are shared by every user: when the master checks each
// caller's rights (other users admitted, no default_permissions), a path one user looked up must
// not be walked or stat'ed by another from those caches, so they keep nothing.
constexpr const char* kPerCallerKernelCacheOptions =
    "-oentry_timeout=0,attr_timeout=0,negative_timeout=0";

std::string errnoText(int error) {
  char buffer[100] = {};
  return ::strerror_r(error, buffer, sizeof buffer);
}

// Tells a user who does not see the log where the reason of a failed start was written.
void writeFailureHint() {
  const std::string& logFile = gConfiguration->logFile;
  if (logFile == "-") return;
  std::cerr << "Failed to initialize client; see the "
            << (logFile == "syslog" ? std::string("system log") : "log file '" + logFile + "'")
            << " for details." << std::endl;
}

void writeMarker(int fd, char marker) {
  if (::write(fd, &marker, 1) != 1) {
    LYR_LOG_ERROR << "Failed to write to notification pipe: " << errnoText(errno);
  }
}

// The starter: copies what the daemon prints until the daemon reports the outcome.
[[noreturn]] void waitForDaemon(int readFd) {
  char buffer[1024];
  while (true) {
    const ssize_t count = ::read(readFd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      LYR_LOG_CRITICAL << "Failed to read from notification pipe: " << errnoText(errno);
      ::close(readFd);
      throw NonDaemonProcessException(1);
    }
    if (count == 0) {
      writeFailureHint();
      ::close(readFd);
      throw NonDaemonProcessException(1);
    }
    for (ssize_t i = 0; i < count; ++i) {
      if (buffer[i] == 0 || buffer[i] == 1) {
        std::cerr.write(buffer, i);
        std::cerr.flush();
        if (buffer[i] == 0) writeFailureHint();
        ::close(readFd);
        throw NonDaemonProcessException(buffer[i] == 1 ? 0 : 1);
      }
    }
    std::cerr.write(buffer, count);
    std::cerr.flush();
  }
}

// Detaches into the background; returns, in the daemon, the descriptor on which it reports the
// outcome to the starter.
int daemonize() {
  int fds[2];
  if (::pipe(fds) != 0) {
    throw Exception("failed to create pipe to notify of mount success: " + errnoText(errno));
  }
  const pid_t starterChild = ::fork();
  if (starterChild < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw Exception("Failed to fork process to create parent for FUSE daemon: " + errnoText(error));
  }
  if (starterChild > 0) {
    ::close(fds[1]);
    waitForDaemon(fds[0]);
  }
  ::close(fds[0]);
  try {
    if (::setsid() < 0) throw Exception("Failed to setsid() to daemonize process: " + errnoText(errno));
    const pid_t daemon = ::fork();
    if (daemon < 0) throw Exception("Failed to fork daemon process: " + errnoText(errno));
    if (daemon > 0) {
      ::close(fds[1]);
      throw NonDaemonProcessException(0);
    }
  } catch (const Exception&) {
    writeMarker(fds[1], 0);
    ::close(fds[1]);
    throw;
  }
  if (::chdir("/") != 0) {
    // Staying in the starting folder only keeps it busy.
  }
  const int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, 0);
    if (devNull > 2) ::close(devNull);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  ::dup2(fds[1], 1);
  ::dup2(fds[1], 2);
  return fds[1];
}

void ignoreSignal(int) {}

// libfuse's interrupt signal (SIGUSR1), sent to a worker whose request the kernel interrupts,
// only wakes the worker: the system calls it interrupts start again, and lock waits look for
// the interrupt themselves. Installed before the session, libfuse keeps it.
void installInterruptSignalHandler() {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGUSR1, &action, nullptr) != 0) {
    throw Exception("failed to install the FUSE interrupt signal handler");
  }
}

}  // namespace

int run_fuse(int argc, char** argv) {
  std::string arguments;
  for (int i = 0; i < argc; ++i) arguments += (i == 0 ? "" : " ") + std::string(argv[i]);
  LYR_LOG_DEBUG << "FUSE arguments: " << arguments;
  auto* unix = dynamic_cast<const UnixConfiguration*>(gConfiguration.get());
  struct fuse_operations operations =
      makeOperations(unix != nullptr && unix->enableDistributedFileLocks,
                     gConfiguration->enableDistributedFileRangeLocks);
  struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
  char* mountpoint = nullptr;
  int multithreaded = 0;
  int foreground = 0;
  if (fuse_parse_cmdline(&args, &mountpoint, &multithreaded, &foreground) == -1 ||
      mountpoint == nullptr) {
    LYR_LOG_CRITICAL << "Failed to parse FUSE command line";
    std::free(mountpoint);
    fuse_opt_free_args(&args);
    return 1;
  }
  struct Release {
    char*& mountpoint;
    fuse_args& args;
    ~Release() {
      std::free(mountpoint);
      fuse_opt_free_args(&args);
    }
  } release{mountpoint, args};
  const CacheSharing sharing = cacheSharingFor(std::vector<std::string>(argv, argv + argc));
  if (sharing == CacheSharing::kPerCaller &&
      fuse_opt_add_arg(&args, kPerCallerKernelCacheOptions) == -1) {
    LYR_LOG_CRITICAL << "Failed to add the FUSE cache options";
    return 1;
  }
  fuse_opt_add_arg(&args, "-ointr");  // interrupted requests are told apart (lock waits end)

  FuseSessionState state;
  try {
    if (foreground) {
      if (::chdir("/") != 0) {
        // Staying in the starting folder only keeps it busy.
      }
    } else {
      state.notificationFd = daemonize();
    }
  } catch (const NonDaemonProcessException& e) {
    return e.exitCode;
  } catch (const Exception& e) {
    LYR_LOG_CRITICAL << "Failed to start client process: " << e.what();
    return 1;
  }

  if (!gConfiguration->eventFile.empty()) {
    ExecutionLog::instance().startRecording(gConfiguration->eventFile);
  }

  struct fuse_chan* channel = nullptr;
  struct fuse* session = nullptr;
  try {
    channel = fuse_mount(mountpoint, &args);
    if (channel == nullptr) throw Exception("failed to mount FUSE mountpoint");
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    gMainThread = ::pthread_self();
    MetadataServiceOptions metadataOptions;
    metadataOptions.sharing = sharing;
    gClient = std::make_unique<LyrClient>([] { ::pthread_kill(gMainThread, SIGTERM); },
                                          metadataOptions);
    installInterruptSignalHandler();
    session = fuse_new(channel, &args, &operations, sizeof operations, &state);
    if (session == nullptr) throw Exception("failed to create FUSE structure");
    gFuseSessionActive = true;
    ::signal(SIGPIPE, ignoreSignal);
    if (fuse_set_signal_handlers(fuse_get_session(session)) == -1) {
      throw Exception("failed to set FUSE signal handlers");
    }
  } catch (...) {
    LYR_LOG_CRITICAL << "Failed to initialize client: "
                     << exceptionMessage(std::current_exception());
    if (state.notificationFd != -1) {
      writeMarker(state.notificationFd, 0);
    } else {
      writeFailureHint();
    }
    std::unique_ptr<LyrClient> client = std::move(gClient);
    client.reset();
    if (channel != nullptr) fuse_unmount(mountpoint, channel);
    if (session != nullptr) fuse_destroy(session);
    gFuseSessionActive = false;
    return 1;
  }

  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &terminate, nullptr);
  int status = serveFuseSession(session, multithreaded != 0);
  if (!state.initialized) {
    LYR_LOG_CRITICAL << "An internal FUSE error has occurred; check that mount point "
                     << mountpoint << " is empty.";
    std::unique_ptr<LyrClient> client = std::move(gClient);
    client.reset();
    status = 1;
  }
  fuse_remove_signal_handlers(fuse_get_session(session));
  fuse_unmount(mountpoint, channel);
  fuse_destroy(session);
  gFuseSessionActive = false;
  return status;
}

}  // namespace lyr
