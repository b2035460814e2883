// Splits a path of the mounted file system into its directory part and its last name.
// Pure and reentrant: any thread; never throws beyond allocation failure.
#pragma once

#include <string>
#include <utility>

namespace lyr {

// {directory, name}. Trailing '/' are ignored; the run of '/' before the name is dropped, other
// '/' stay. A name right under the root has directory "/"; a path without '/' before its name
// has an empty directory; a path of '/' only gives {"/", ""}; an empty path gives {"", ""}.
// "." and ".." get no special treatment.
std::pair<std::string, std::string> splitPath(const std::string& path);

}  // namespace lyr
