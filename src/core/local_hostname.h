// The local host name as the system reports it. Thread-safe; allocates from the given APR pool,
// or from a temporary pool of its own that it destroys before returning.
// Throws SocketException ("cannot retrieve local hostname (<system text>) (IO error)").
#pragma once

#include <apr_pools.h>

#include <string>

namespace lyr {

std::string getLocalHostname(apr_pool_t* pool = nullptr);

}  // namespace lyr
