// run_fuse: mounts the file system named by the FUSE argument vector that main built (program
// name, "-o" options, mount point, further positional arguments) and serves it until it is
// unmounted; returns the process exit status. Called once by main, on the main thread, after the
// configuration was published in gConfiguration. Failures are logged and returned as status 1.
#pragma once

namespace lyr {

int run_fuse(int argc, char** argv);

}  // namespace lyr
