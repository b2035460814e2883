// Files the client opens on behalf of a user's command (log copies and recordings named through
// the control files): the daemon usually runs as root, so such a file is named by an absolute
// path (the daemon's working directory is not the user's), is never reached through a symbolic
// link in its last component, is created readable by its owner only (0600) and is closed across
// exec. Reentrant; throws Exception (status 22) with the reason.
#pragma once

#include <string>

namespace lyr {

// Opens `path` with `flags` (O_WRONLY with O_APPEND or O_TRUNC) plus O_CREAT, O_NOFOLLOW and
// O_CLOEXEC, mode 0600; returns the descriptor, which the caller owns. A relative path throws
// "the path must be absolute"; a failed open throws the system's text of the error.
int openPrivateFile(const std::string& path, int flags);

}  // namespace lyr
