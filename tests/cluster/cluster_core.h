// What every server, connection and handler of one test cluster shares: the master state, the
// request table, the faults and scripted replies, the packet log, the namespace, the chunk
// servers and the master's file data, the sessions' connections, the change-notice
// subscriptions, the locks, the bandwidth budget, the upkeep that pushes notices and ends sessions, and the TLS and Kerberos
// set-up. Owned by TestCluster and outlives every server thread. The members are thread-safe
// on their own terms (see each); `dispatch` and the constant set-up are read-only once the
// servers run. The upkeep is the last member: its thread starts after the others exist and
// stops before they go.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tests/cluster/bandwidth_budget.h"
#include "tests/cluster/change_notices.h"
#include "tests/cluster/chunk_model.h"
#include "tests/cluster/chunk_servers.h"
#include "tests/cluster/fault_injector.h"
#include "tests/cluster/keep_cache_rule.h"
#include "tests/cluster/lock_model.h"
#include "tests/cluster/master_dispatch.h"
#include "tests/cluster/master_state.h"
#include "tests/cluster/master_upkeep.h"
#include "tests/cluster/namespace_model.h"
#include "tests/cluster/object_storage_model.h"
#include "tests/cluster/packet_log.h"
#include "tests/cluster/session_connections.h"

namespace lyr::test {

struct ClusterCore {
  MasterState state;
  MasterDispatch dispatch;
  FaultInjector faults;
  PacketLog log;
  NamespaceModel namespaceModel;  // the master's namespace; locks on its own
  ChunkServers chunkServers;      // none until added; they share one chunk store
  ChunkModel chunkModel{namespaceModel, chunkServers};  // the master's file data
  std::string tlsCertFile;  // server certificate chain (PEM) and PKCS#8 key
  std::string tlsKeyFile;
  std::atomic<uint64_t> nextConnectionId{1};
  SessionConnections connections;
  ChangeNotices changeNotices;
  BandwidthBudget bandwidth;
  ObjectStorageModel objectStorage;
  KeepCacheRule keepCache;  // the keep-cache bit of open answers
  LockModel locks{[this](uint32_t inode) { return namespaceModel.openSessions(inode); }};
  MasterUpkeep upkeep{*this};
};

}  // namespace lyr::test
