// The master's handlers of the change notices: subscription (4554) and unsubscription (4556)
// of a session to the changes below a directory, and the announcement of a change by a client
// (4559), which the master relays to the subscribers as if it had made the change itself.
// Registered before the servers start; they run on the connections' threads.
#pragma once

namespace lyr::test {

class MasterDispatch;

void addChangeHandlers(MasterDispatch& dispatch);

}  // namespace lyr::test
