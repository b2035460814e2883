// Handlers of the session family: keep-alive echo, server information, topology, demotion
// acknowledgement, TLS start and end, registration in every form (password, Kerberos,
// reclaim, refresh, unregistration), registration with a shadow, chunk size and the
// chunk-server list. Run on connection threads; they take the master state's mutex.
#pragma once

#include "tests/cluster/master_dispatch.h"

namespace lyr::test {

void addSessionHandlers(MasterDispatch& dispatch);

}  // namespace lyr::test
