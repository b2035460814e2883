// Commands to the local test cluster's admin port (lyr-testcluster --admin-port), for tests
// that go through a real mount: kill and restart chunk servers, set the layout of new files,
// list chunks and counters. Each call opens its own connection; any thread may call.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/mount_harness.h"

namespace lyr::test {

// The command to the admin interface of the harness's cluster (started with admin = true): its
// one-line answer ("ok ...", "error ..."); a text beginning with "error" when it could not be
// asked.
inline std::string adminCommand(const MountHarness& harness, const std::string& line) {
  return harness.admin(line);
}

// Makes the folder `relative` ("/name") below the first mount and gives the files made in it
// `layout` ("copies:2", "ec:4+2"); an empty text on success, else what failed.
inline std::string makeFolderWithLayout(const MountHarness& harness, const std::string& relative,
                                        const std::string& layout) {
  const std::string folder = harness.path(relative);
  if (::mkdir(folder.c_str(), 0755) != 0) {
    return "mkdir " + folder + ": " + std::strerror(errno);
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return "stat " + folder + ": " + std::strerror(errno);
  }
  const std::string reply =
      adminCommand(harness, "layout " + std::to_string(st.st_ino) + " " + layout);
  return reply.rfind("ok", 0) == 0 ? "" : "layout " + layout + ": " + reply;
}

}  // namespace lyr::test
