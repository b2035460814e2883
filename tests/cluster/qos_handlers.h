// The master's handler of the bandwidth requests (1529): a grant from the cluster's
// BandwidthBudget for the request's storage node group, carrying the validity, window and
// retry delay the test chose. Registered before the servers start; runs on the connections'
// threads.
#pragma once

namespace lyr::test {

class MasterDispatch;

void addQosHandlers(MasterDispatch& dispatch);

}  // namespace lyr::test
