// The chunk-server commands of the cluster's admin interface: adding chunk servers, their
// server-wide faults, per-block faults, layouts of new files, edited locations, stored-block
// corruption, parity checks and counters. Each answers one line like the other admin commands
// ("ok", "ok <result>", "error <text>"); kChunkAdminHelp lists them. Thread-safe as
// TestCluster is. Throws std::invalid_argument for bad arguments (the caller turns it into
// "error <text>").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/cluster/test_cluster.h"

namespace lyr::test {

extern const char* const kChunkAdminHelp;

// The answer when `words` is a chunk-server command; none when it is not one.
std::optional<std::string> runChunkAdminCommand(TestCluster& cluster, const std::vector<std::string>& words);

}  // namespace lyr::test
