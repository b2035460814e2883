/*
 * Carries out the clients' change-notice requests on the state the cluster shares. Each handler
 * reads its packet, acts through the session's core and returns the replies to send. Subscribing
 * and unsubscribing are answered with the request's type plus one, 4555 for 4554; an announcement
 * gets no answer, so its handler returns an empty list.
 */
#include "tests/cluster/change_handlers.h"

#include "tests/cluster/change_server_messages.h"
#include "tests/cluster/master_dispatch.h"
#include "tests/cluster/namespace_server_messages.h"
#include "tests/cluster/server_session.h"

namespace lyr::test {

namespace {

using Replies = std::vector<NetworkPacket>;

Replies subscribe(ServerSession& session, const NetworkPacket& request) {
  server::SubscribeRequest q = server::readSubscribe(request);
  ClusterCore& core = session.core();
  LyrStatus status = LyrStatus::kOk;
  NsResult<FileAttributes> node = core.namespaceModel.getattr(q.inode);
  // Tested before the node, so a connection without a session gets kBadSessionId even for an inode
  // that does not exist.
  if (session.sessionId() == 0) {
    status = LyrStatus::kBadSessionId;  // notices need a session to reach
  } else if (!node.ok()) {
    status = node.status;
  } else if (node.value.type != FileAttributes::kTypeDirectory) {
    status = LyrStatus::kNotADirectory;
  } else {
    core.changeNotices.subscribe(session.sessionId(), q.inode, q.events, q.options);
  }
  Replies replies;
  replies.push_back(server::versionedStatus(server::kSubscribe + 1, q.messageId, status));
  return replies;
}

Replies unsubscribe(ServerSession& session, const NetworkPacket& request) {
  server::UnsubscribeRequest q = server::readUnsubscribe(request);
  // The result is ignored on purpose of the reply: a session that did not watch the directory is
  // answered kOk as well.
  session.core().changeNotices.unsubscribe(session.sessionId(), q.inode);
  Replies replies;
  replies.push_back(server::versionedStatus(server::kUnsubscribe + 1, q.messageId, LyrStatus::kOk));
  return replies;
}

Replies broadcastChange(ServerSession& session, const NetworkPacket& request) {
  server::BroadcastChange q = server::readBroadcastChange(request);
  session.core().namespaceModel.announce(q.inode, q.events);  // an unknown inode is ignored
  return {};
}

}  // namespace

void addChangeHandlers(MasterDispatch& dispatch) {
  dispatch.add(server::kSubscribe, kOnMaster, subscribe);
  dispatch.add(server::kUnsubscribe, kOnMaster, unsubscribe);
  dispatch.add(server::kBroadcastChange, kOnMaster, broadcastChange);
}

}  // namespace lyr::test
