// The admin commands of sessions, change notices, locks and bandwidth limits: the session
// lifetime and the end of a session, the version of the change notices, the confirmation the
// mandatory-lock announcements ask for, the locks the master holds and what the clients'
// reports said otherwise, sharing-restriction notices, and the bandwidth configuration, budgets
// and grant terms. Each answers one line ("ok", "ok <result>", "error <text>");
// kSessionAdminHelp lists them. Thread-safe as TestCluster is. Throws std::invalid_argument for
// bad arguments (the caller turns it into "error <text>").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/cluster/test_cluster.h"

namespace lyr::test {

extern const char* const kSessionAdminHelp;

// The answer when `words` is one of these commands; none when it is not one.
std::optional<std::string> runSessionAdminCommand(TestCluster& cluster,
                                                  const std::vector<std::string>& words);

}  // namespace lyr::test
