/*
 * Compares the uid of the request being served with 0 and with the daemon's real uid, not its
 * effective one.
 */
#include "control/control_access.h"

#include <unistd.h>

#include "core/exception.h"
#include "protocol/request_context.h"

namespace lyr {

bool callerIsRootOrMountOwner() {
  const uint32_t uid = RequestContext::current().uid;
  return uid == 0 || uid == static_cast<uint32_t>(::getuid());
}

void requireRootOrMountOwner() {
  if (!callerIsRootOrMountOwner()) throw LyrError(LyrStatus::kPermissionDenied);
}

}  // namespace lyr
