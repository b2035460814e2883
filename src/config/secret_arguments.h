// wipeSecretArguments: overwrites secrets given on the command line (the values of -p and
// --password) in the process's own argument vector, so that other local users cannot read them
// from /proc/<pid>/cmdline. Main thread at start-up, after the command line was parsed.
#pragma once

#include <cstddef>
#include <vector>

namespace lyr {

// Where a secret stands in the argument vector: argv[index] from `offset` to its end.
struct SecretArgument {
  int index;
  size_t offset;
};

// Replaces the characters of every given secret by 'x', and nothing else: other arguments that
// happen to hold the same text stay as they are. Positions outside argv are ignored.
void wipeSecretArguments(int argc, char** argv, const std::vector<SecretArgument>& secrets);

}  // namespace lyr
