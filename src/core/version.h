// The description of this build: the one-line text of the log banner and the six-line report
// of the version option. Reentrant; built from constants fixed when the program is built.
// Nothing here throws or locks.
#pragma once

#include <string>

#include "core/lyr_version.h"

namespace lyr {

// The protocol version this client speaks.
inline constexpr LyrVersion kClientProtocolVersion{5, 13, 1};

// "PLATFORM=Linux, PROTOCOL=5.13.1, HASH=<revision>, DATE=<build tag>", no line end.
std::string describeBuild();
// Six lines, each ending in a line feed: protocol, platform, build type, hash, tag and date.
std::string versionReport();
// The build tag of this build (see makeBuildTag).
std::string buildTag();
// "YYYY-MM-DD HH:MM:SS +hhmm" -> "YYYY_MM_DD-HH_MM_SS".
std::string makeBuildTag(const std::string& buildDate);

}  // namespace lyr
