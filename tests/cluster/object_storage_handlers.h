// The master's handlers of object storage: the object that holds a file (4636), the access
// credentials of a link (4634), and the links of files as the administration tools create,
// read, find and delete them, with the turning of a linked file into a stub (4624-4633); all
// served from the cluster's ObjectStorageModel and NamespaceModel. Registered before the
// servers start; they run on the connections' threads.
#pragma once

namespace lyr::test {

class MasterDispatch;

void addObjectStorageHandlers(MasterDispatch& dispatch);

}  // namespace lyr::test
