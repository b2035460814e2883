// A NamespaceBackend that speaks the master protocol: every call is one request written with
// src/protocol's client-direction writers, sent on one WireTestClient connection to the
// cluster's master, and its reply read with the client-direction readers. The model behind the
// master learns the supplementary groups of each identity used (requests carry uid and gid
// only). One thread at a time; throws std::runtime_error on connection failures and
// IncorrectDeserializationException on a malformed reply.
#pragma once

#include <memory>

#include "tests/cluster/namespace_compare_client.h"

namespace lyr::test {

class TestCluster;

// The cluster must outlive the backend.
std::unique_ptr<NamespaceBackend> makeWireBackend(TestCluster& cluster);

// A client over a fresh test cluster of its own, through the protocol.
std::unique_ptr<CompareClient> makeClusterCompareClient();

}  // namespace lyr::test
