// Who may steer the client through its control files: commands that make the daemon open a
// file, parameter changes, and the contents of the operation and metadata-change logs (they show
// every user's paths) are for the superuser and the user who mounted (the daemon's own user)
// only. The caller is the identity of the FUSE request the calling thread serves. Reentrant.
#pragma once

namespace lyr {

// True when the request this thread serves comes from uid 0 or from the mount's owner.
bool callerIsRootOrMountOwner();
// Throws LyrError status 4 ("Permission denied") unless callerIsRootOrMountOwner().
void requireRootOrMountOwner();

}  // namespace lyr
