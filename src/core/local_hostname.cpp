/*
 * Asks APR for the host name, creating a temporary pool when the caller passes none.
 */
#include "core/local_hostname.h"

#include <apr_network_io.h>

#include <memory>

#include "core/os_exception.h"

namespace lyr {
namespace {

struct PoolDestroyer {
  void operator()(apr_pool_t* pool) const { apr_pool_destroy(pool); }
};

}  // namespace

std::string getLocalHostname(apr_pool_t* pool) {
  // Declared outside the if so that the pool lives through the apr_gethostname call and is
  // destroyed on return or throw.
  std::unique_ptr<apr_pool_t, PoolDestroyer> temporaryPool;
  if (pool == nullptr) {
    apr_pool_t* created = nullptr;
    // An unmanaged pool has no parent that would clean it up, so PoolDestroyer must destroy it.
    apr_status_t status = apr_pool_create_unmanaged_ex(&created, nullptr, nullptr);
    if (status != APR_SUCCESS) {
      throw SocketException("cannot retrieve local hostname", status);
    }
    temporaryPool.reset(created);
    pool = created;
  }
  char name[257] = {};
  apr_status_t status = apr_gethostname(name, sizeof(name), pool);
  if (status != APR_SUCCESS) {
    throw SocketException("cannot retrieve local hostname", status);
  }
  return name;
}

}  // namespace lyr
