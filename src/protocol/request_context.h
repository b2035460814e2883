// RequestContext: the identity of the request the calling thread serves (uid, gid, pid) and a
// count of the master requests sent while serving it. Thread-local: each thread sees and
// changes only its own record, created on first use with every field 0. No locks, no throws.
#pragma once

#include <cstdint>

namespace lyr {

struct RequestContext {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t pid = 0;
  uint64_t masterRequests = 0;

  // This thread's record.
  static RequestContext& current();
  // Sets the identity of the request this thread starts serving.
  static void set(uint32_t uid, uint32_t gid, int64_t pid);
  // Counts one master request sent on behalf of this thread's request.
  static void countMasterRequest() { ++current().masterRequests; }
};

}  // namespace lyr
