// run_fuse: mounts the file system named by the FUSE argument vector that main built (program
// name, "-o" options, mount point, further positional arguments; argv[argc] is null) and serves
// it until it is unmounted or told to stop; returns the process exit status. Without -f it first
// detaches: the starting process waits on a pipe until the daemon reports that the mount is
// served (exit 0) or that it failed (exit 1).
// Called once by main, on the main thread, after the configuration was published in
// gConfiguration. Failures are logged and returned as status 1; a failure to start the
// execution log throws Exception.
#pragma once

#include <pthread.h>

namespace lyr {

int run_fuse(int argc, char** argv);

// The thread that runs the FUSE loop; the client's shutdown callback sends it SIGTERM.
extern pthread_t gMainThread;

}  // namespace lyr
