/*
 * Answers the session requests that arrive on a client connection. A handler parses its request,
 * takes what it needs from the MasterState under the state's mutex, and returns the packets to
 * send back, an empty list for a one-way message. Registration stores a new ClientSession and then
 * binds the connection to its id; a reclaim or a registration with a shadow finds that session
 * again by id, token and user. The function at the end ties each handler to a packet type and to
 * the servers that accept it.
 */
#include "tests/cluster/session_handlers.h"

#include <random>

#include "core/logging.h"
#include "tests/cluster/chunk_space.h"
#include "tests/cluster/gss_acceptor.h"
#include "tests/cluster/server_session.h"
#include "tests/cluster/server_session_messages.h"

namespace lyr::test {

namespace {

using Replies = std::vector<NetworkPacket>;
using server::RegisterForm;

// Makes 32 hexadecimal digits, one per draw. The engine is per thread, so connection threads share
// no generator and need no lock, and 16 divides the range of the 64-bit engine evenly, so the
// digits are equally likely.
std::string newSessionToken() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token += kHex[engine() % 16];
  return token;
}

// The bandwidth configuration that follows a registration or a reclaim: always inside TLS, and
// outside it when the master has one (a client without limits need not handle it).
void appendIolimits(ServerSession& session, Replies& replies) {
  MasterState& state = session.core().state;
  // The mutex is taken here, so callers must have left their own locked block before they call.
  std::lock_guard lock(state.mutex);
  bool configured = state.iolimitsFlags != 0 || !state.iolimitsGroups.empty();
  if (!session.inTls() && !configured) return;
  replies.push_back(server::buildIolimitsConfig(state.iolimitsFlags, state.iolimitsGroups));
}

Replies keepAlive(ServerSession&, const NetworkPacket& request) {
  server::readHeaderOnlyRequest(request.bytes(), server::kKeepAlive);
  Replies replies;
  replies.push_back(server::buildKeepAlive());
  return replies;
}

Replies info(ServerSession& session, const NetworkPacket& request) {
  server::readHeaderOnlyRequest(request.bytes(), server::kInfoRequest);
  MasterState& state = session.core().state;
  LyrVersion version;
  server::ServerFigures figures;
  {
    std::lock_guard lock(state.mutex);
    // A connection to the advertiser has a version of its own and does not index the server list;
    // for the others at() throws if the index is out of range.
    version = session.onAdvertiser()
                  ? state.advertiserVersion
                  : state.servers.at(static_cast<size_t>(session.serverIndex())).version;
    figures.sessions = static_cast<uint32_t>(state.sessions.size());
  }
  VolumeStatistics space;
  // The starting figures are 1 TiB in total (2^40 bytes) and half of that, 512 GiB, available.
  // What is reported is whatever withStoreSpace returns for them.
  space.totalSpace = uint64_t{1} << 40;
  space.availableSpace = uint64_t{1} << 39;
  space = withStoreSpace(session.core(), space);
  figures.totalSpace = space.totalSpace;
  figures.availableSpace = space.availableSpace;
  Replies replies;
  replies.push_back(server::buildInfo(version, figures));
  return replies;
}

Replies topology(ServerSession& session, const NetworkPacket& request) {
  server::readTopologyRequest(request.bytes());
  MasterState& state = session.core().state;
  Replies replies;
  // Held while the reply is built, so the epoch and the server list come from the same state.
  std::lock_guard lock(state.mutex);
  if (state.nonHa) {
    replies.push_back(server::buildError(0, LyrStatus::kOperationNotSupported, ""));
  } else {
    replies.push_back(
        server::buildTopology(state.epoch, state.topologyFor(session.serverIndex())));
  }
  return replies;
}

Replies markNotMasterAck(ServerSession& session, const NetworkPacket& request) {
  server::readVersionOnlyRequest(request.bytes(), server::kMarkNotMasterAck);
  MasterState& state = session.core().state;
  std::lock_guard lock(state.mutex);
  ++state.markNotMasterAcks;
  return {};
}

Replies startTls(ServerSession& session, const NetworkPacket& request) {
  server::readVersionOnlyRequest(request.bytes(), server::kStartTls);
  bool enabled;
  {
    std::lock_guard lock(session.core().state.mutex);
    enabled = session.core().state.tls;
  }
  // The request has no error reply: a start that cannot be honoured, because TLS is off for the
  // cluster or already running here, closes the connection.
  if (!enabled || session.inTls()) {
    LYR_LOG_WARNING << "test cluster: start of TLS refused (TLS "
                    << (enabled ? "already on" : "not enabled") << "); closing the connection";
    session.close();
    return {};
  }
  // The empty reply list matters: the client begins its handshake right after sending the request
  // and expects no plain-text packet before it.
  session.startTlsAfterReply();
  return {};
}

Replies endTls(ServerSession& session, const NetworkPacket& request) {
  server::readVersionOnlyRequest(request.bytes(), server::kEndTls);
  // Outside TLS the request is ignored, whereas a misplaced start of TLS closes the connection.
  if (session.inTls()) session.endTlsAfterReply();
  return {};
}

// Call it with the state's mutex held, since it advances nextSessionId. It does not store the
// session; the caller puts the result into state.sessions within the same locked block.
ClientSession newSession(MasterState& state, const server::RegisterRequest& request) {
  ClientSession created;
  created.id = state.nextSessionId++;
  created.token = newSessionToken();
  created.user = request.user;
  created.mountPoint = request.mountPoint;
  created.subfolder = request.subfolder;
  created.localHostname = request.localHostname;
  created.registrationFlags = request.registrationFlags;
  // The number of the request form is kept as the version; a Kerberos registration with a
  // hostname, for example, is recorded as 9.
  created.registrationVersion = static_cast<uint32_t>(request.form);
  return created;
}

Replies registerWithPassword(ServerSession& session, const server::RegisterRequest& request) {
  MasterState& state = session.core().state;
  Replies replies;
  ClientSession created;
  LyrVersion version;
  {
    std::lock_guard lock(state.mutex);
    // With no passwords configured, any user and password are accepted. Otherwise an unknown user
    // and a wrong password get the same refusal.
    if (!state.passwords.empty()) {
      auto it = state.passwords.find(request.user);
      if (it == state.passwords.end() || it->second != request.password) {
        replies.push_back(server::buildRegisterRefusal(LyrStatus::kIncorrectPassword, ""));
        return replies;
      }
    }
    created = newSession(state, request);
    // The table gets a copy, and the local one supplies the id and token for the reply once the
    // mutex is released.
    state.sessions[created.id] = created;
    version = state.servers.at(static_cast<size_t>(session.serverIndex())).version;
  }
  session.bindSession(created.id);
  replies.push_back(server::buildRegisterAccepted(version, created.id, 0, created.token));
  // The configuration comes after the acceptance, because the client reads the next packet as the
  // answer to its registration.
  appendIolimits(session, replies);
  return replies;
}

Replies registerWithKerberos(ServerSession& session, const server::RegisterRequest& request) {
  MasterState& state = session.core().state;
  Replies replies;
  bool enabled;
  {
    std::lock_guard lock(state.mutex);
    enabled = state.kerberos;
  }
  // Both causes share one status and differ only in the text. Kerberos registration is accepted on
  // plain connections only.
  if (!enabled || session.inTls()) {
    replies.push_back(server::buildRegisterRefusal(
        LyrStatus::kExternalAuthenticationError,
        enabled ? "Kerberos registration inside TLS" : "Kerberos is not enabled"));
    return replies;
  }
  // Runs without the state's mutex, so other connections are not held up by the check. There is a
  // single round: a token that is not accepted here ends in a refusal, not in a request for
  // another one.
  GssAcceptResult accepted = acceptGssToken(request.kerberosToken);
  if (!accepted.accepted) {
    LYR_LOG_WARNING << "test cluster: Kerberos token refused: " << accepted.error;
    replies.push_back(
        server::buildRegisterRefusal(LyrStatus::kExternalAuthenticationError, accepted.error));
    return replies;
  }
  ClientSession created;
  LyrVersion version;
  {
    std::lock_guard lock(state.mutex);
    created = newSession(state, request);
    // The name proven by the token replaces the one in the request. A later reclaim or
    // registration with a shadow is compared with this name, so it must give the same one.
    created.user = accepted.clientName;
    created.kerberos = true;
    state.sessions[created.id] = created;
    version = state.servers.at(static_cast<size_t>(session.serverIndex())).version;
  }
  session.bindSession(created.id);
  // The server's token travels in the acceptance, and the client needs it to complete its own
  // security context.
  replies.push_back(server::buildRegisterAccepted(version, created.id, 0, created.token,
                                                  accepted.serverToken));
  appendIolimits(session, replies);
  return replies;
}

Replies reclaim(ServerSession& session, const server::RegisterRequest& request) {
  MasterState& state = session.core().state;
  Replies replies;
  bool found = false;
  {
    std::lock_guard lock(state.mutex);
    // Id and token pick the session, and the user must match as well. The pointer leads into the
    // shared table, so it is not used after this block.
    ClientSession* existing = state.findSession(request.sessionId, request.sessionToken);
    if (existing != nullptr && existing->user == request.user) {
      ++existing->reclaims;
      found = true;
    }
  }
  if (!found) {
    replies.push_back(server::buildRegisterRefusal(LyrStatus::kBadSessionId, ""));
    return replies;
  }
  session.bindSession(request.sessionId);
  // Success goes out in the refusal form with status kOk: the client keeps the id and token it
  // already has, so there is nothing new to hand over.
  replies.push_back(server::buildRegisterRefusal(LyrStatus::kOk, ""));
  appendIolimits(session, replies);
  return replies;
}

Replies registerClient(ServerSession& session, const NetworkPacket& packet) {
  server::RegisterRequest request = server::readRegisterClient(packet.bytes());
  MasterState& state = session.core().state;
  switch (request.form) {
    case RegisterForm::kUnregister:
      // The session's open files, subscriptions and locks are released.
      session.core().upkeep.endSession(request.sessionId);
      // Unregistration is one-way, so a client that must know it has taken effect has to follow it
      // with a request that is answered.
      return {};
    case RegisterForm::kRefresh: {
      std::lock_guard lock(state.mutex);
      // A refresh gets no reply either, so one for an unknown session is dropped silently.
      auto it = state.sessions.find(request.sessionId);
      if (it != state.sessions.end()) {
        it->second.registrationFlags = request.registrationFlags;
        ++it->second.refreshes;
      }
      return {};
    }
    case RegisterForm::kReclaim:
      return reclaim(session, request);
    default:
      break;
  }
  // The forms that get this far make a new session; those for existing sessions returned above.
  if (server::isKerberosForm(request.form)) return registerWithKerberos(session, request);
  return registerWithPassword(session, request);
}

Replies registerToShadow(ServerSession& session, const NetworkPacket& packet) {
  server::ShadowRegisterRequest request = server::readRegisterToShadow(packet.bytes());
  MasterState& state = session.core().state;
  LyrStatus status = LyrStatus::kOk;
  {
    std::lock_guard lock(state.mutex);
    ClientSession* existing = state.findSession(request.sessionId, request.sessionToken);
    // Checked before the session, so a client that asks the master itself gets kNotShadowMaster
    // even if its id or token is wrong.
    if (state.isMaster(session.serverIndex())) {
      status = LyrStatus::kNotShadowMaster;
    } else if (existing == nullptr || existing->user != request.user) {
      status = LyrStatus::kBadSessionId;
    } else {
      existing->shadows.push_back(session.serverIndex());
    }
  }
  // Only a successful registration ties this connection to the session; after a refusal it stays
  // unbound.
  if (status == LyrStatus::kOk) session.bindSession(request.sessionId);
  Replies replies;
  replies.push_back(server::buildRegisterToShadowReply(status));
  return replies;
}

Replies chunkSizeBits(ServerSession& session, const NetworkPacket& request) {
  server::readVersionOnlyRequest(request.bytes(), server::kChunkSizeBitsRequest);
  uint8_t bits;
  {
    std::lock_guard lock(session.core().state.mutex);
    bits = session.core().state.chunkSizeBits;
  }
  Replies replies;
  replies.push_back(server::buildChunkSizeBits(bits));
  return replies;
}

// The chunk servers that accept connections now, as the master lists them.
std::vector<ListedChunkserver> runningChunkservers(ClusterCore& core) {
  std::vector<ListedChunkserver> list;
  ChunkServers& servers = core.chunkServers;
  for (int i = 0; i < servers.count(); ++i) {
    // Stopped servers are left out, so the list follows servers being stopped and started during a
    // test.
    if (!servers.server(i).running()) continue;
    ListedChunkserver listed;
    listed.version = kDefaultServerVersion;
    listed.address = servers.address(i);
    list.push_back(listed);
  }
  return list;
}

Replies listChunkservers(ServerSession& session, const NetworkPacket& request) {
  server::readListChunkserversRequest(request.bytes());
  std::optional<std::vector<ListedChunkserver>> set;
  {
    std::lock_guard lock(session.core().state.mutex);
    set = session.core().state.chunkserverList;
  }
  // A configured list replaces the running servers even when it is empty; only an unset one falls
  // back to them.
  std::vector<ListedChunkserver> list = set ? *set : runningChunkservers(session.core());
  Replies replies;
  replies.push_back(server::buildChunkserverList(list));
  return replies;
}

}  // namespace

// The second argument says where a request is accepted. Information, topology and keep-alive must
// work on the advertiser too, since a client asks there first. Registration proper and the chunk
// queries are for the master, while registration with a shadow is let through on any server so
// that its handler can answer the master's case itself.
void addSessionHandlers(MasterDispatch& dispatch) {
  dispatch.add(server::kKeepAlive, kEverywhere, keepAlive);
  dispatch.add(server::kInfoRequest, kEverywhere, info);
  dispatch.add(server::kTopologyRequest, kEverywhere, topology);
  dispatch.add(server::kMarkNotMasterAck, kEverywhere, markNotMasterAck);
  dispatch.add(server::kStartTls, kOnAnyServer, startTls);
  dispatch.add(server::kEndTls, kOnAnyServer, endTls);
  dispatch.add(server::kRegisterClient, kOnMaster, registerClient);
  dispatch.add(server::kRegisterToShadow, kOnAnyServer, registerToShadow);
  dispatch.add(server::kChunkSizeBitsRequest, kOnMaster, chunkSizeBits);
  dispatch.add(server::kListChunkserversRequest, kOnMaster, listChunkservers);
}

}  // namespace lyr::test
