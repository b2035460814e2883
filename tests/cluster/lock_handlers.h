// The master's handlers of the lock messages: whole-file locks (4570, 4572), range-lock sets
// (4590), the conflict query (4593), the listings of locks and open files (4576, 4578), the
// clients' periodic lock reports (4575, 4595) and the acknowledgements of mandatory-lock
// changes (4606), served from the cluster's LockModel; the notices they give go out through
// the master's upkeep before the reply. Registered before the servers start; they run on the
// connections' threads.
#pragma once

namespace lyr::test {

class MasterDispatch;

void addLockHandlers(MasterDispatch& dispatch);

}  // namespace lyr::test
