// The master's handlers of object-storage reads: the object that holds a file (4636) and the
// access credentials of an object-storage link (4634), served from the cluster's
// ObjectStorageModel. Registered before the servers start; they run on the connections'
// threads.
#pragma once

namespace lyr::test {

class MasterDispatch;

void addObjectStorageHandlers(MasterDispatch& dispatch);

}  // namespace lyr::test
