// How the FUSE front end turns request arguments into what the services take: paths (optionally
// decomposed to NFD) and the mode and umask of creating requests. Any thread; the path
// decomposition takes the process-wide normaliser mutex.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace lyr {

// Set once by the FUSE init callback when the kernel leaves the umask to the file system.
extern std::atomic<bool> gDontMask;

// The path as the services see it: unchanged unless `decompose` is set, then in NFD (ASCII
// paths, invalid UTF-8 and paths already decomposed stay as they are).
std::string normalizeFusePath(const char* path, bool decompose);

struct CreationMode {
  uint16_t mode = 0;   // permission bits only
  uint16_t umask = 0;
};

// The mode and umask a creating request carries. With `dontMask` the caller's umask travels as
// given; otherwise the kernel already applied it and the owner's bits copied to group and others
// stand in for the mask. The `minimal` bits are always granted.
CreationMode creationModeAndUmask(mode_t mode, mode_t callerUmask, bool dontMask,
                                  uint16_t minimal);

}  // namespace lyr
