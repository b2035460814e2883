// The list of handler families; each later model adds its line here.
#include "tests/cluster/change_handlers.h"
#include "tests/cluster/chunk_handlers.h"
#include "tests/cluster/lock_handlers.h"
#include "tests/cluster/object_storage_handlers.h"
#include "tests/cluster/qos_handlers.h"
#include "tests/cluster/master_dispatch.h"
#include "tests/cluster/namespace_handlers.h"
#include "tests/cluster/session_handlers.h"

namespace lyr::test {

void addAllMasterHandlers(MasterDispatch& dispatch) {
  addSessionHandlers(dispatch);
  addNamespaceHandlers(dispatch);
  addChunkHandlers(dispatch);
  addChangeHandlers(dispatch);
  addLockHandlers(dispatch);
  addQosHandlers(dispatch);
  addObjectStorageHandlers(dispatch);
}

}  // namespace lyr::test
