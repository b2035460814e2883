// The text commands of the cluster's admin interface, one per line, each answered with one
// line: "ok", "ok <result>" or "error <text>". The commands mirror TestCluster's methods;
// kAdminHelp lists them. Thread-safe as TestCluster is; never throws.
#pragma once

#include <string>

#include "tests/cluster/test_cluster.h"

namespace lyr::test {

extern const char* const kAdminHelp;

std::string runAdminCommand(TestCluster& cluster, const std::string& line) noexcept;

}  // namespace lyr::test
