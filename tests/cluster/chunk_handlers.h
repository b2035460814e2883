// The master's handlers of the file-data requests in the test cluster: chunk look-up for
// reading (1432), write locks (1434), write end (1436), truncation (1464) and its end (1497),
// served from the cluster's ChunkModel. Registered before the servers start.
#pragma once

#include "tests/cluster/master_dispatch.h"

namespace lyr::test {

void addChunkHandlers(MasterDispatch& dispatch);

}  // namespace lyr::test
