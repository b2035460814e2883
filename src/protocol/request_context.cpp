/*
 * Gives each thread its own function-local record; a reference from current() must not outlive
 * that thread.
 */
#include "protocol/request_context.h"

namespace lyr {

RequestContext& RequestContext::current() {
  thread_local RequestContext context;
  return context;
}

void RequestContext::set(uint32_t uid, uint32_t gid, int64_t pid) {
  RequestContext& context = current();
  context.uid = uid;
  context.gid = gid;
  context.pid = pid;
}

}  // namespace lyr
