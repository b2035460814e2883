/*
 * Answers a client's bandwidth request by decoding it, drawing bytes from the cluster's shared
 * budget and sending back the amount granted together with the current terms. It is registered for
 * the master alone, so ServerSession::dispatch turns the request away on any other server.
 */
#include "tests/cluster/qos_handlers.h"

#include "protocol/bandwidth_messages.h"
#include "protocol/serialization.h"
#include "tests/cluster/master_dispatch.h"
#include "tests/cluster/server_session.h"

namespace lyr::test {

namespace {

struct IolimitRequest {
  uint32_t messageId = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t reserved = 0;
  std::string group;
  uint64_t size = 0;
};

IolimitRequest readIolimit(const NetworkPacket& packet) {
  verifyPacketType(packet.bytes(), cltoma::iolimit::kType, "cltoma::iolimit");
  verifyPacketVersion(packet.bytes(), cltoma::iolimit::kVersion);
  IolimitRequest q;
  WireReader r = openPayload(packet.bytes());
  // The fields are read in wire order, so swapping two of them breaks the decoding.
  deserializeFields(r, q.messageId, q.uid, q.gid, q.reserved, q.group, q.size);
  r.expectEnd();
  return q;
}

std::vector<NetworkPacket> iolimit(ServerSession& session, const NetworkPacket& request) {
  IolimitRequest q = readIolimit(request);
  BandwidthBudget& budget = session.core().bandwidth;
  // The grant can be smaller than the request: with 1000 bytes in the group's budget, two requests
  // for 600 get 600 and then 400.
  uint64_t granted = budget.grant(q.group, q.uid, q.gid, q.size);
  BandwidthGrantTerms terms = budget.terms();
  std::vector<NetworkPacket> replies;
  replies.push_back(buildVersionedPacket(matocl::iolimit::kType, matocl::iolimit::kVersion,
                                         q.messageId, uint64_t{0}, granted, terms.validityUs,
                                         terms.windowUs, terms.retryDelayUs));
  return replies;
}

}  // namespace

void addQosHandlers(MasterDispatch& dispatch) {
  dispatch.add(cltoma::iolimit::kType, kOnMaster, iolimit);
}

}  // namespace lyr::test
