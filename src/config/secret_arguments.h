// wipeSecretArguments: overwrites secrets given on the command line (the values of -p and
// --password) in the process's own argument vector, so that other local users cannot read them
// from /proc/<pid>/cmdline. Main thread at start-up, after the command line was parsed.
#pragma once

#include <string>
#include <vector>

namespace lyr {

// Every argument that is a secret, or an option word that ends with one ("--password=s",
// "-ps"), has the secret's characters replaced by 'x'.
void wipeSecretArguments(int argc, char** argv, const std::vector<std::string>& secrets);

}  // namespace lyr
