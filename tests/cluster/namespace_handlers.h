// The master's handlers of the namespace, attribute, extended-attribute, ACL, permission,
// quota, subtree, statistics, snapshot and open/release requests: each reads its request,
// asks the cluster's NamespaceModel under the caller's identity and answers with the reply
// form of the outcome. Registered once before the servers start; the handlers run on the
// connections' threads and take only the model's own lock.
#pragma once

namespace lyr::test {

class MasterDispatch;

void addNamespaceHandlers(MasterDispatch& dispatch);

}  // namespace lyr::test
