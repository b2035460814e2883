// MasterConnection: the first session, registration (password, TLS, Kerberos), reclaim,
// shadow registration, refresh and the close at shutdown.
#include <atomic>
#include <chrono>
#include <variant>

#include "core/local_hostname.h"
#include "core/logging.h"
#include "master/master_connection.h"
#include "master/master_connection_internal.h"
#include "master/printable_text.h"
#include "master/retry_with_backoff.h"
#include "net/gss_client.h"
#include "net/packet_reader.h"
#include "net/packet_writer.h"

namespace lyr {

using master_detail::config;
using master_detail::masterConnectTimeoutUs;
using master_detail::requestTimeoutUs;
using master_detail::steadyPoint;

namespace {
// The bandwidth configuration a master sends before it ends TLS (matocl::iolimitsConfig).
constexpr uint32_t kIolimitsConfigType = 1528;
// Half a second in microseconds; retryWithBackoff receives it in initialize as the pause to begin
// with.
constexpr int64_t kFirstBackoffPauseUs = 500'000;
// Limits each send to one second when reclaimSession pushes the periodic packets out by hand.
constexpr uint64_t kReclaimPeriodicSendTimeoutUs = 1'000'000;

// The registration requests carry a subfolder in every case, so an empty setting becomes the root:
// mountpoint "/mnt/a" with no subfolder gives {"/mnt/a", "/"}.
cltoma::registerClient::Mount configuredMount() {
  const Configuration& c = config();
  return {c.mountpoint, c.subfolder.empty() ? "/" : c.subfolder};
}

// A configured name wins over the one the system reports. Only masters of
// kFirstLocalHostnameVersion or later are sent it.
std::string configuredLocalHostname() {
  const std::string& configured = config().localHostname;
  return configured.empty() ? getLocalHostname() : configured;
}

// exchange() sets the flag and returns its old value in one atomic step, so if several threads get
// here together just one of them sees false and logs.
void warnAboutPlainPasswordOnce() {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    LYR_LOG_WARNING << "Registering with a password without TLS: the password travels in plain "
                       "text; consider the tls option";
  }
}
}  // namespace

// The keep-alive packet and its handler are registered before any connection is made. The
// dispatcher thread starts last, so an exception that leaves the retry loop also leaves initialize
// without a thread running.
void MasterConnection::initialize() {
  addPeriodicPacket(PeriodicPacket([](LyrVersion) { return buildKeepAlive(); },
                                   PeriodicPacket::Targets::kAll, timing_.keepAlivePeriodUs,
                                   LyrVersion{}))
      .release();
  setPacketHandler(kKeepAliveType, [](const NetworkPacket&, const std::string&) {});
  // With delayedInit the caller does not wait for a master: the present moment is recorded as the
  // time the master was lost, and the dispatcher starts without a session.
  if (config().delayedInit) {
    MutexLock lock(mutex_);
    masterLostSince_ = steadyNowNs();
  } else {
    // Blocks the caller while attempts are made, with masterConnectTimeout as the deadline.
    // attemptFirstSession marks the failures worth another try.
    retryWithBackoff(Deadline(config().masterConnectTimeout), kFirstBackoffPauseUs,
                     [this] { attemptFirstSession(); });
  }
  dispatcherThread_ = std::thread([this] { runDispatcher(); });
}

// Translates MasterConnectionTemporaryIssue, and nothing else, into the exception type of the
// retry helper. Other exceptions pass through unchanged, so a permanent failure keeps its own
// type.
void MasterConnection::attemptFirstSession() {
  try {
    tryToEstablishFirstSession();
  } catch (const MasterConnectionTemporaryIssue& e) {
    LYR_LOG_WARNING << "Could not establish metadata session "
                    << "but a retry will be attempted: " << e.message();
    throw RetryWithBackoffException("Could not establish metadata session", e);
  }
}

// Repeats the first session until it succeeds or shutdown is requested. Unlike attemptFirstSession
// it also retries after permanent errors, because it has no caller to report them to: it only logs
// them.
void MasterConnection::retryFirstSession() {
  MutexLock lock(mutex_);
  if (shutdownRequested_) {
    return;
  }
  int64_t pauseMs = 0;
  int failures = 0;
  std::string lastError;
  for (;;) {
    try {
      {
        // The attempt does slow network work and locks mutex_ itself, so the lock must be given up
        // here. Leaving this scope, normally or by an exception, takes it again before the handler
        // or the loop reads shared state.
        ScopedUnlock unlocked(mutex_);
        tryToEstablishFirstSession();
      }
      // Wakes the threads waiting on condition_, since the session has just been put in place.
      condition_.notifyAll();
      return;
    } catch (const Exception& e) {
      // Logs a message only when it differs from the previous one, so an unreachable master does
      // not fill the log with the same line on each attempt.
      if (e.message() != lastError) {
        LYR_LOG_ERROR << "Failed to establish LYR metadata session: " << e.message();
        lastError = e.message();
      }
    }
    // The first two failures are retried at once and the third waits 0 ms. After that the pause
    // grows by 100 ms per failure: the fourth waits 100 ms, the fifth 200 ms, and from the
    // twenty-third on it stays at 2000 ms.
    if (++failures >= 3) {
      // Waiting on the condition instead of sleeping lets closeSession cut the pause short.
      condition_.waitUntil(lock, steadyPoint(steadyNowNs() + pauseMs * 1'000'000),
                           [this]() LYR_REQUIRES(mutex_) { return shutdownRequested_; });
      pauseMs = std::min<int64_t>(pauseMs + 100, 2000);
    }
    // Needed besides the wait, because shutdown may have been requested during the attempt itself,
    // while mutex_ was released.
    if (shutdownRequested_) {
      return;
    }
  }
}

// Asks the configured host for its version, finds the master through it, registers on a blocking
// socket and only then publishes the result under mutex_. The phase string follows the progress,
// so that the handlers at the end can say which step failed.
void MasterConnection::tryToEstablishFirstSession() {
  std::string phase = "connecting to the topology advertiser";
  try {
    {
      // Drops whatever an earlier attempt left behind. The multiplexer is emptied first, so it no
      // longer holds connections when the records owning them are destroyed.
      MutexLock lock(mutex_);
      multiplexer_.removeAll();
      metadataConnections_.clear();
      masterUuid_.clear();
      topologyAdvertiser_.reset();
    }
    const uint64_t connectTimeoutUs = masterConnectTimeoutUs();
    AprSocket advertiserSocket;
    advertiserSocket.connect(config().host, static_cast<uint16_t>(config().port),
                             connectTimeoutUs);
    const LyrVersion advertiserVersion = fetchServerInfo(advertiserSocket);

    std::unique_ptr<ConnectionRecord> master;
    AprSocket sessionSocket;
    // A server this old knows no topology and is the master itself. The socket already open
    // becomes the session socket, and no topology advertiser is kept.
    if (advertiserVersion < kFirstHaMasterVersion) {
      phase = "connecting to the non-HA master server";
      master = std::make_unique<ConnectionRecord>(ConnectionRecord::Kind::kMetadataServer,
                                                  kNonHaMasterUuid,
                                                  advertiserSocket.getRemoteAddress(),
                                                  advertiserVersion);
      sessionSocket = std::move(advertiserSocket);
    } else {
      phase = "fetching cluster topology";
      auto topology = fetchTopology(advertiserSocket);
      LYR_LOG_INFO << "Received current LYR cluster topology: "
                   << formatTopology(topology.epoch, topology.servers);
      {
        // This epoch becomes the baseline: syncTopology, called below for the master, rejects a
        // topology with a lower one.
        MutexLock lock(mutex_);
        epoch_ = topology.epoch;
      }
      for (const HaClusterServer& server : topology.servers) {
        if (server.role == HaNodeRole::kShadow) {
          // Shadows only get a record for now. Their connections start at the end, because
          // registering with a shadow needs the session id and token that the master has yet to
          // give.
          MutexLock lock(mutex_);
          metadataConnections_.insert_or_assign(
              server.uuid,
              std::make_unique<ConnectionRecord>(ConnectionRecord::Kind::kMetadataServer,
                                                 server.uuid, server.address, server.version));
          continue;
        }
        phase = "connecting to the master server";
        LYR_LOG_INFO << "Connecting to master at " << server.address.toString() << " UUID "
                     << escapeControlCharacters(server.uuid) << "...";
        AprSocket socket;
        socket.connect(server.address, connectTimeoutUs);
        auto record = std::make_unique<ConnectionRecord>(
            ConnectionRecord::Kind::kMetadataServer, server.uuid, server.address, server.version);
        // The master's own word on its version, not the advertiser's nor the list's.
        record->serverVersion = fetchServerInfo(socket);
        // The list may already be out of date, so the server is asked directly; this throws if it
        // reports another UUID or calls itself a shadow.
        syncTopology(socket, *record, false);
        master = std::move(record);
        sessionSocket = std::move(socket);
      }
      // The socket that delivered the topology lives on as the advertiser's connection, and from
      // here on the multiplexer drives it.
      MutexLock lock(mutex_);
      topologyAdvertiser_ = std::make_unique<ConnectionRecord>(
          ConnectionRecord::Kind::kTopologyAdvertiser, "", LyrVersion{},
          std::move(advertiserSocket), 0, takeConnectionId());
      topologyAdvertiser_->activate(multiplexer_);
    }
    // Reached when the list holds nothing but shadows, or is empty. This can change while the
    // cluster elects a master, hence the temporary type, which leads to a retry.
    if (!master) {
      throw MasterConnectionTemporaryIssue("no master server is present in the cluster");
    }

    // Not shared with any other thread yet: its fields need no lock.
    const LyrVersion masterVersion = master->serverVersion;
    setMasterVersion(masterVersion);
    phase = "establishing session with the master server";
    MetadataSession session = registerNewSession(sessionSocket, *master, masterVersion);
    {
      // Session, master UUID and record are published under one lock, so no other thread sees a
      // master UUID without its record or its session.
      MutexLock lock(mutex_);
      currentSession_ = std::move(session);
      // Has to follow the assignment of currentSession_, whose id it passes on.
      master->setConnection(std::move(sessionSocket), currentSession_.sessionId,
                            takeConnectionId());
      masterUuid_ = master->uuid;
      // emplace does not replace an existing key. If the list also named this UUID as a shadow,
      // its record from the loop above would stay and the connected one would be lost.
      metadataConnections_.erase(masterUuid_);
      ConnectionRecord& record = *metadataConnections_.emplace(masterUuid_, std::move(master))
                                      .first->second;
      // Asks an HA master for its topology once more, without waiting; the answer goes to
      // handleTopologyPacket. A non-HA master is not asked, as it does not know this request.
      if (masterUuid_ != kNonHaMasterUuid) {
        record.connection->enqueuePacket(cltoma::haClusterTopology::build());
      }
      record.activate(multiplexer_);
      // The session now exists, so the shadows recorded earlier can begin to connect.
      for (auto& [uuid, other] : metadataConnections_) {
        if (other.get() != &record) {
          other->startConnecting(*this, false);
        }
      }
    }
    setPacketHandler(matoan::haClusterTopology::kType,
                     [this](const NetworkPacket& packet, const std::string& source) {
                       handleTopologyPacket(packet, source);
                     });
    setPacketHandler(matoan::markNotMaster::kType,
                     [this](const NetworkPacket& packet, const std::string& source) {
                       handleDemotion(packet, source);
                     });
  } catch (const LyrError& e) {
    // These two statuses describe a state that can pass, so they become the temporary type that
    // attemptFirstSession turns into a retry. Any other status becomes a
    // MasterConnectionException.
    if (e.status() == LyrStatus::kNotMaster || e.status() == LyrStatus::kTemporarilyNotPossible) {
      throw MasterConnectionTemporaryIssue("temporary issue while " + phase + ": " +
                                           lyrErrorText(e));
    }
    throw MasterConnectionException("error while " + phase + ": " + lyrErrorText(e));
  } catch (const MasterConnectionTemporaryIssue& e) {
    // Wrapping keeps the temporary type; the general handler below would turn it into a permanent
    // failure.
    throw MasterConnectionTemporaryIssue("temporary issue while " + phase, e);
  } catch (const Exception& e) {
    throw MasterConnectionException("exception while " + phase, e);
  }
}

// One blocking request and reply. It runs before registration, because the version decides which
// requests the server understands.
LyrVersion MasterConnection::fetchServerInfo(Socket& socket) {
  NetworkPacket reply = exchangeSynchronously(socket, cltoma::info::build(),
                                              matocl::info::kType, masterConnectTimeoutUs());
  return matocl::info::deserialize(reply.bytes());
}

// Runs the registered routines around the registration itself. On failure it logs the phase
// reached and rethrows the same exception, so the caller still sees the original type.
MetadataSession MasterConnection::registerNewSession(AprSocket& socket,
                                                     const ConnectionRecord& record,
                                                     LyrVersion version) {
  std::string phase = "executing pre-register routines";
  try {
    runSessionRoutines(SessionRoutineKind::kPreRegister, socket, version);
    phase = "registering session";
    MetadataSession session = registerSession(socket, version);
    phase = "executing post-register routines";
    runSessionRoutines(SessionRoutineKind::kPostRegister, socket, version);
    LYR_LOG_INFO << "Successfully registered new session (#" << session.sessionId << ") "
                 << "with " << describeServer(record, false);
    return session;
  } catch (const LyrError& e) {
    LYR_LOG_WARNING << "Error registering to " << describeServer(record, false) << " while "
                    << phase << ": " << lyrErrorText(e);
    throw;
  } catch (const Exception& e) {
    LYR_LOG_WARNING << "Exception registering to " << describeServer(record, false) << " while "
                    << phase << ": " << e.message();
    throw;
  }
}

// Registers with Kerberos or with a password. In the password case TLS, if configured, covers the
// request, the reply and one bandwidth packet; afterwards the session continues on the plain
// socket.
MetadataSession MasterConnection::registerSession(AprSocket& socket, LyrVersion masterVersion) {
  const std::string failure = "cannot register a new metadata session";
  try {
    // Kerberos takes precedence: the configured user and password are not used on that path.
    if (config().kerberos) {
      return registerGssapiSession(socket, masterVersion);
    }
    const Configuration& c = config();
    std::unique_ptr<EncryptedSocket> tls = startTls(socket);
    // Without a password there is nothing to expose.
    if (!tls && !c.password.empty()) {
      warnAboutPlainPasswordOnce();
    }
    // Read once, so the flags sent and the flags recorded in the session agree even if the setting
    // changes meanwhile.
    const uint64_t flags = c.registrationFlags.load();
    MetadataSession session;
    session.masterVersion = masterVersion;
    NetworkPacket request;
    // Each newer request format adds a field that older masters would not understand. The flags
    // are recorded only when they were really sent, since refreshSession compares against them
    // later.
    if (masterVersion < kFirstRegistrationFlagsVersion) {
      request = cltoma::registerClient::buildPassword(c.user, c.password, configuredMount());
    } else if (masterVersion < kFirstLocalHostnameVersion) {
      request = cltoma::registerClient::buildPasswordWithFlags(c.user, c.password,
                                                               configuredMount(), flags);
      session.registrationFlags = flags;
    } else {
      request = cltoma::registerClient::buildPasswordWithHostname(
          c.user, c.password, configuredMount(), flags, configuredLocalHostname());
      session.registrationFlags = flags;
    }
    // While TLS is active all traffic must go through it. This reference is dead once endTls has
    // destroyed the TLS layer.
    Socket& channel = tls ? static_cast<Socket&>(*tls) : socket;
    NetworkPacket reply = exchangeSynchronously(channel, std::move(request),
                                                matocl::registerClient::kType,
                                                masterConnectTimeoutUs());
    auto result = matocl::registerClient::deserializeAfterPassword(reply.bytes());
    if (auto* refusal = std::get_if<matocl::registerClient::Refusal>(&result)) {
      throw LyrError(refusal->status, std::move(refusal->details));
    }
    auto& registered = std::get<matocl::registerClient::Session>(result);
    session.sessionId = registered.sessionId;
    session.sessionToken = std::move(registered.sessionToken);
    // The bandwidth packet arrives inside TLS, so it must be read before the layer is taken down;
    // otherwise its encrypted bytes would be left in the plain stream.
    if (tls) {
      handleTlsBandwidthConfiguration(*tls);
      endTls(tls);
    }
    return session;
  } catch (const MasterConnectionTemporaryIssue& e) {
    // Adds context but keeps the temporary type, on which the retry decision depends.
    throw MasterConnectionTemporaryIssue(failure, e);
  } catch (const Exception& e) {
    throw MasterConnectionException(failure, e);
  }
}

// Authentication goes both ways: the request carries the client's token, and the server's token in
// the reply must complete the security context. By then the master has already created the
// session, so a failed check also has to give that session back.
MetadataSession MasterConnection::registerGssapiSession(AprSocket& socket,
                                                        LyrVersion masterVersion) {
  const Configuration& c = config();
  std::unique_ptr<GssClient> gss = createGssClient();
  const std::vector<uint8_t> clientToken = gss->start();
  const uint64_t flags = c.registrationFlags.load();
  MetadataSession session;
  session.masterVersion = masterVersion;
  NetworkPacket request;
  // The same three formats by version as in registerSession, with the client token in place of
  // user and password.
  if (masterVersion < kFirstRegistrationFlagsVersion) {
    request = cltoma::registerClient::buildKerberos(configuredMount(), clientToken);
  } else if (masterVersion < kFirstLocalHostnameVersion) {
    request = cltoma::registerClient::buildKerberosWithFlags(configuredMount(), flags, clientToken);
    session.registrationFlags = flags;
  } else {
    request = cltoma::registerClient::buildKerberosWithHostname(
        configuredMount(), flags, configuredLocalHostname(), clientToken);
    session.registrationFlags = flags;
  }
  NetworkPacket reply = exchangeSynchronously(socket, std::move(request),
                                              matocl::registerClient::kType,
                                              masterConnectTimeoutUs());
  auto result = matocl::registerClient::deserializeAfterKerberos(reply.bytes());
  if (auto* refusal = std::get_if<matocl::registerClient::Refusal>(&result)) {
    throw LyrError(refusal->status, std::move(refusal->details));
  }
  auto& registered = std::get<matocl::registerClient::Session>(result);
  try {
    gss->complete(registered.kerberosServerToken);
  } catch (const GssClientException& e) {
    LYR_LOG_WARNING << "The master's Kerberos answer did not complete the security context: "
                    << e.message();
    try {
      // Best effort: a failed send is only logged, so the caller gets the authentication error
      // below either way.
      PacketWriter(socket).sendPacket(
          cltoma::registerClient::buildUnregister(registered.sessionId), requestTimeoutUs());
    } catch (const Exception& sendFailure) {
      LYR_LOG_WARNING << "Cannot unregister the unauthenticated session: "
                      << sendFailure.message();
    }
    throw LyrError(LyrStatus::kExternalAuthenticationError);
  }
  LYR_LOG_INFO << "Registered new GSSAPI session(#" << registered.sessionId << ")";
  session.sessionId = registered.sessionId;
  session.sessionToken = std::move(registered.sessionToken);
  return session;
}

// Takes an existing session over to a new connection, in a fixed order: reclaim it, run the
// post-reconnect routines, then send the periodic packets. An exception at any stage is logged and
// rethrown, so the caller can treat the reclaim as failed.
void MasterConnection::reclaimSession(AprSocket& socket, const MetadataSession& session,
                                      const ConnectionRecord& record, LyrVersion version) {
  try {
    reclaimOldSession(socket, session);
    try {
      runSessionRoutines(SessionRoutineKind::kPostReconnect, socket, version);
    } catch (const Exception& e) {
      throw Exception("Exception while running post-reconnect routines", e);
    }
    std::vector<std::shared_ptr<PeriodicRegistration>> registrations;
    {
      // The shared pointers are copied under the registry lock and used after it is released. The
      // lock is thus not held during slow sends, and a registration withdrawn meanwhile stays
      // alive until the loop is done with it.
      MutexLock registryLock(registryMutex_);
      registrations.assign(periodicPackets_.begin(), periodicPackets_.end());
    }
    for (const auto& registration : registrations) {
      std::optional<NetworkPacket> packet;
      // packet stays empty when the registration is not meant for the master or does not accept
      // its version, and nothing is sent for it.
      registration->use([&](PeriodicPacket& periodic) {
        if (periodic.targetsMaster() && periodic.acceptsVersion(version)) {
          packet = periodic.generate(version);
        }
      });
      // Sent outside the registration, which a guard may be waiting to remove.
      if (packet && packet->header().type != kKeepAliveType) {
        // Sent now instead of at the next period, so the master soon has the current content
        // again. Keep-alives are left out, as they have nothing to restore.
        PacketWriter(socket).sendPacket(std::move(*packet), kReclaimPeriodicSendTimeoutUs);
      }
    }
    LYR_LOG_INFO << "Successfully reclaimed old session (#" << session.sessionId << ") "
                 << "with " << describeServer(record, false);
  } catch (const LyrError& e) {
    LYR_LOG_WARNING << "Error reclaiming session with " << describeServer(record, false) << ": "
                    << statusMessage(e.status()) << ": " << escapeControlCharacters(e.details());
    throw;
  } catch (const Exception& e) {
    LYR_LOG_WARNING << "Exception reclaiming session with " << describeServer(record, false)
                    << ": " << e.message();
    throw;
  }
}

// The session id, user and token prove the claim to the session. The reply has no separate success
// form: it is parsed as a refusal, and the status kOk in it means that the reclaim was accepted.
void MasterConnection::reclaimOldSession(AprSocket& socket, const MetadataSession& session) {
  try {
    std::unique_ptr<EncryptedSocket> tls = startTls(socket);
    Socket& channel = tls ? static_cast<Socket&>(*tls) : socket;
    NetworkPacket reply = exchangeSynchronously(
        channel,
        cltoma::registerClient::buildReclaim(session.sessionId, config().user,
                                             session.sessionToken),
        matocl::registerClient::kType, masterConnectTimeoutUs());
    auto refusal = matocl::registerClient::deserializeRefusal(reply.bytes());
    if (refusal.status != LyrStatus::kOk) {
      throw LyrError(refusal.status, std::move(refusal.details));
    }
    // Mirrors registerSession: the master sends its bandwidth packet inside TLS here too, and it
    // has to be consumed before TLS ends.
    if (tls) {
      handleTlsBandwidthConfiguration(*tls);
      endTls(tls);
    }
  } catch (const Exception& e) {
    throw MasterConnectionException("cannot reconnect to master server", e);
  }
}

// Attaches this connection to the session already held with the master. Unlike the exchange with a
// master, no bandwidth packet is read before TLS ends.
void MasterConnection::registerToShadow(AprSocket& socket, const MetadataSession& session) {
  try {
    // The token is what the shadow is given to recognise the session, so without one the request
    // is not even sent.
    if (session.sessionToken.empty()) {
      throw Exception("cannot register to shadow without a session token");
    }
    std::unique_ptr<EncryptedSocket> tls = startTls(socket);
    Socket& channel = tls ? static_cast<Socket&>(*tls) : socket;
    NetworkPacket reply = exchangeSynchronously(
        channel,
        cltoma::registerClientToShadow::build(session.sessionId, config().user,
                                              session.sessionToken),
        matocl::registerClientToShadow::kType, masterConnectTimeoutUs());
    const LyrStatus status = matocl::registerClientToShadow::deserialize(reply.bytes());
    if (status != LyrStatus::kOk) {
      throw LyrError(status);
    }
    endTls(tls);
  } catch (const Exception& e) {
    throw MasterConnectionException("cannot register with shadow metadata server", e);
  }
}

// Adds the log line for either outcome; the exception itself goes on to the caller unchanged.
void MasterConnection::tryRegisterToShadow(AprSocket& socket, const MetadataSession& session,
                                           const ConnectionRecord& record) {
  try {
    registerToShadow(socket, session);
    LYR_LOG_INFO << "Successfully registered with " << describeServer(record, true);
  } catch (const LyrError& e) {
    LYR_LOG_WARNING << "Error registering with " << describeServer(record, true) << ": "
                    << statusMessage(e.status());
    throw;
  } catch (const Exception& e) {
    LYR_LOG_WARNING << "Exception registering with " << describeServer(record, true) << ": "
                    << e.message();
    throw;
  }
}

// Returns null when TLS is not configured, and callers then use the plain socket. Otherwise the
// returned layer works on top of the caller's socket, which must outlive it.
std::unique_ptr<EncryptedSocket> MasterConnection::startTls(AprSocket& socket) {
  const Configuration& c = config();
  if (!c.tls) {
    return nullptr;
  }
  // This request still travels unencrypted: it tells the server that the next bytes on the same
  // socket belong to the TLS handshake.
  PacketWriter(socket).sendPacket(cltoma::startTls::build(), requestTimeoutUs());
  // A configured CA directory takes precedence over the CA file.
  const bool fromDirectory = !c.tlsCaDir.empty();
  // The server must prove the address we connected to, or the configured host name.
  std::vector<std::string> expectedNames{NetworkAddress(socket.getRemoteAddress().ip, 0).toString()};
  // If the configured host is already the text of the peer's address, the list keeps one name; a
  // DNS name is added as a second one.
  if (!c.host.empty() && c.host != expectedNames.front()) {
    expectedNames.push_back(c.host);
  }
  try {
    return std::make_unique<EncryptedSocket>(socket, fromDirectory ? c.tlsCaDir : c.tlsCaFile,
                                             fromDirectory, masterConnectTimeoutUs(),
                                             std::move(expectedNames));
  } catch (const Exception&) {
    // The program's own exceptions keep their type. Only foreign ones, such as std::bad_alloc, are
    // converted to TlsException below.
    throw;
  } catch (const std::exception& e) {
    throw TlsException(std::string("cannot start TLS: ") + e.what());
  }
}

// Accepts null, so callers need not check. The pointer is taken by reference and reset, which
// makes it plain that the caller must go on with the underlying socket.
void MasterConnection::endTls(std::unique_ptr<EncryptedSocket>& tls) {
  if (!tls) {
    return;
  }
  PacketWriter(*tls).sendPacket(cltoma::endTls::build(), requestTimeoutUs());
  // After the packet above the server expects plain packets. A TLS close alert written during
  // destruction would corrupt that stream, so it is switched off before the reset.
  tls->disableCloseNotify();
  tls.reset();
}

// Reads exactly one packet, which the master sends without being asked. Another type means the two
// sides disagree about the order of the exchange, so the registration or reclaim is abandoned.
void MasterConnection::handleTlsBandwidthConfiguration(Socket& tls) {
  PacketReader reader(tls, false);
  NetworkPacket iolimits = reader.receivePacket(requestTimeoutUs());
  if (iolimits.header().type != kIolimitsConfigType) {
    throw MasterConnectionException("received unexpected packet " +
                                    std::to_string(iolimits.header().type));
  }
  // The QoS service registers this handler before the first session; without it the client
  // could not honour the master's bandwidth limits.
  const auto processSpecialPacket = [this](const NetworkPacket& packet) {
    return this->processSpecialPacket(packet, "");
  };
  LYR_ASSERT(processSpecialPacket(iolimits));
}

// Tells the master about changed registration flags, or about the flags again after its version
// went up. currentSession_ remembers what was last sent and serves as the comparison.
void MasterConnection::refreshSession() {
  const uint64_t flags = config().registrationFlags.load();
  const LyrVersion version = getMasterVersion();
  if (version < kFirstSessionRefreshVersion) {
    return;
  }
  // Only a higher version counts as a change. With equal flags, a session recorded at the present
  // version or a later one needs no refresh.
  if (flags == currentSession_.registrationFlags && !(currentSession_.masterVersion < version)) {
    return;
  }
  // Returning before the recorded values are touched keeps the difference visible, so a later call
  // tries again.
  if (!isSessionReady()) {
    return;
  }
  if (currentSession_.masterVersion < version) {
    LYR_LOG_INFO << "lyr-master version changed from " << currentSession_.masterVersion.toString()
                 << " " << "to " << version.toString() << " - " << "refreshing session #"
                 << currentSession_.sessionId;
  } else {
    LYR_LOG_INFO << "registration flags changed via .-params from "
                 << currentSession_.registrationFlags << " to " << flags << " - "
                 << "refreshing session #" << currentSession_.sessionId;
  }
  // Queued without waiting for an answer. The new values are recorded at once, so the next call
  // finds no difference and does not send the request twice.
  masterRecord()->connection->enqueuePacket(
      cltoma::registerClient::buildRefresh(currentSession_.sessionId, flags));
  currentSession_.registrationFlags = flags;
  currentSession_.masterVersion = version;
}

// Shuts down in a strict order: raise the flag and wake all waiters, join the dispatcher, join the
// connecting threads, unregister from the master, and finally empty the multiplexer.
void MasterConnection::closeSession() {
  {
    // This scope ends before the join below. The dispatcher may need mutex_ to see the flag and
    // finish, so joining with the lock held could deadlock.
    MutexLock lock(mutex_);
    shutdownRequested_ = true;
    condition_.notifyAll();
    multiplexer_.interrupt();
  }
  // Not joinable if initialize never got as far as starting the thread.
  if (dispatcherThread_.joinable()) {
    dispatcherThread_.join();
  }
  // The dispatcher is gone and no record starts a thread after shutdown, so no record goes
  // away while mutex_ is released below.
  MutexLock lock(mutex_);
  // The loop below releases mutex_, so it walks a copy of the keys and looks each record up again
  // instead of holding an iterator.
  std::vector<std::string> uuids;
  for (const auto& entry : metadataConnections_) {
    uuids.push_back(entry.first);
  }
  for (const std::string& uuid : uuids) {
    ConnectionRecord* record = findRecord(uuid);
    if (record == nullptr) {
      continue;
    }
    if (record->connectingThread) {
      // A connecting thread takes mutex_ itself, for instance in syncTopology, and could never
      // finish if it were joined under the lock.
      ScopedUnlock unlocked(mutex_);
      record->joinConnectingThread();
    }
    // Only the master is told that the session ends; connections to shadows are just dropped.
    if (record->hasConnection() && uuid == masterUuid_) {
      // Copied while the lock is still held, because the send below runs without it.
      const uint32_t sessionId = currentSession_.sessionId;
      try {
        ScopedUnlock unlocked(mutex_);
        unregister(*record->connection, sessionId);
        LYR_LOG_INFO << "Metadata session closed gracefully";
      } catch (const Exception& e) {
        // A failed farewell is only logged, so the remaining records are still processed.
        LYR_LOG_WARNING << "Failed to close session with " << describeServer(*record, false)
                        << ": " << e.message();
      }
    }
  }
  if (topologyAdvertiser_ && topologyAdvertiser_->connectingThread) {
    ConnectionRecord& advertiser = *topologyAdvertiser_;
    ScopedUnlock unlocked(mutex_);
    advertiser.joinConnectingThread();
  }
  multiplexer_.removeAll();
}

// After shutdown, with the dispatcher joined: this thread alone drives the connection.
void MasterConnection::unregister(LyrAsyncConnection& connection, uint32_t sessionId) {
  try {
    connection.sendPacketSync(cltoma::registerClient::buildUnregister(sessionId),
                              requestTimeoutUs());
  } catch (const Exception& e) {
    throw MasterConnectionException("cannot send the request to unregister client", e);
  }
}

}  // namespace lyr
