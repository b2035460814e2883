/*
 * Runs an advertiser, metadata servers and chunk servers around one shared ClusterCore, and lets
 * tests change roles, versions, limits and sessions while clients are connected. The constructor
 * fills the shared state before it makes a listener, then writes the ports the listeners got back
 * into that state. Role changes and topology pushes follow one pattern: change the state under its
 * mutex, release the mutex, then send through the listeners' connections. A server index is the
 * same position in `servers_` and in the state's server list, and listenerOf checks its range
 * before it is used on either.
 */
#include "tests/cluster/test_cluster.h"

#include <cstdio>
#include <stdexcept>

#include "core/logging.h"
#include "tests/cluster/gss_acceptor.h"
#include "tests/cluster/server_session_messages.h"
#include "tests/support/test_pki.h"

namespace lyr::test {

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// Pads the index to 12 digits, so index 1 ends in "000000000001". The text has 36 characters and
// fits the buffer with its terminator; the same index gives the same id in every cluster.
std::string uuidOf(int index) {
  char text[40];
  std::snprintf(text, sizeof(text), "7e57c105-0000-4000-8000-%012d", index);
  return text;
}

}  // namespace

// Order matters here: making a listener is all it takes to start it, so the state, the chunk
// servers and the handler table are filled before the first one is made.
TestCluster::TestCluster(Options options) : core_(std::make_unique<ClusterCore>()) {
  // A negative count would bring `count` below 1 and leave no server 0, which the state names as
  // the first master.
  if (options.shadows < 0 || (options.nonHa && options.shadows > 0)) {
    throw std::invalid_argument("a non-HA cluster has no shadows");
  }
  if (options.tls) {
    // Certificate and key fall back separately. A caller with its own certificate has to give the
    // key that belongs to it, as the test PKI's key would not match.
    core_->tlsCertFile = options.tlsCertFile.empty() ? TestPki::shared().serverCertFile()
                                                     : options.tlsCertFile;
    core_->tlsKeyFile =
        options.tlsKeyFile.empty() ? TestPki::shared().serverKeyFile() : options.tlsKeyFile;
  }
  if (options.kerberos && !options.keytab.empty()) setGssAcceptorKeytab(options.keytab);
  LyrVersion version =
      options.version.value_or(options.nonHa ? kDefaultNonHaVersion : kDefaultServerVersion);
  int count = 1 + options.shadows;
  {
    MasterState& state = core_->state;
    std::lock_guard lock(state.mutex);
    state.nonHa = options.nonHa;
    state.tls = options.tls;
    state.kerberos = options.kerberos;
    state.passwords = options.passwords;
    state.chunkSizeBits = options.chunkSizeBits;
    state.advertiserVersion = version;
    state.masterIndex = 0;
    // Entry i describes the server that `servers_[i]` will run. The address stays a placeholder
    // until the listeners have their ports.
    for (int i = 0; i < count; ++i) {
      state.servers.push_back(MetadataServerInfo{options.nonHa ? "non-HA" : uuidOf(i), version,
                                                 NetworkAddress()});
    }
  }
  // A value outside 16 to 31 still goes into the state, so the master can report it, but the chunk
  // servers keep the size they have. 16 bits make chunks of 64 KiB, 31 bits chunks of 2 GiB.
  if (options.chunkSizeBits >= 16 && options.chunkSizeBits <= 31) {
    core_->chunkServers.setChunkSizeBits(options.chunkSizeBits);
  }
  if (options.chunkservers < 0) throw std::invalid_argument("a negative number of chunk servers");
  core_->chunkServers.store().setByteLimit(options.storeLimit);
  for (int i = 0; i < options.chunkservers; ++i) core_->chunkServers.add();
  if (options.layout) {
    // The cast relies on the check for a negative count above: -1 would turn into 4294967295 and
    // let every layout through.
    if (options.layout->serverCount() > static_cast<uint32_t>(options.chunkservers)) {
      throw std::invalid_argument("the layout " + options.layout->toString() + " needs " +
                                  std::to_string(options.layout->serverCount()) +
                                  " chunk servers");
    }
    core_->chunkModel.setDefaultLayout(*options.layout);
  }
  addAllMasterHandlers(core_->dispatch);
  auto portOf = [&](int i) -> uint16_t {
    return static_cast<size_t>(i) < options.serverPorts.size() ? options.serverPorts[i] : 0;
  };
  if (options.nonHa) {
    // The only server takes the advertiser's port, so `serverPorts` has no effect without HA.
    // `advertiser_` stays null, and advertiser() then gives the address of server 0.
    servers_.push_back(
        std::make_unique<ServerListener>(*core_, 0, false, options.advertiserPort));
  } else {
    advertiser_ = std::make_unique<ServerListener>(*core_, 0, true, options.advertiserPort);
    for (int i = 0; i < count; ++i) {
      servers_.push_back(std::make_unique<ServerListener>(*core_, i, false, portOf(i)));
    }
  }
  // A requested port of 0 lets the system choose, so the real ports are known only now. The
  // listeners are already running and share this state, hence the lock.
  std::lock_guard lock(core_->state.mutex);
  for (int i = 0; i < count; ++i) {
    core_->state.servers[static_cast<size_t>(i)].address =
        NetworkAddress(kLoopback, servers_[static_cast<size_t>(i)]->port());
  }
}

TestCluster::~TestCluster() {
  // A stall rule can hold a connection for as long as the rule stands, so the faults are shut down
  // before the listeners are stopped. The listeners refer to `core_`, which is declared first and
  // so destroyed last.
  core_->faults.shutdown();
  if (advertiser_) advertiser_->stop();
  for (auto& listener : servers_) listener->stop();
}

NetworkAddress TestCluster::advertiser() const {
  return NetworkAddress(kLoopback, advertiser_ ? advertiser_->port() : servers_[0]->port());
}

// The range check for every index that comes from a caller. It needs no lock, because `servers_`
// does not change after the constructor.
ServerListener& TestCluster::listenerOf(int index) const {
  if (index < 0 || index >= static_cast<int>(servers_.size())) {
    throw std::invalid_argument("no metadata server " + std::to_string(index));
  }
  return *servers_[static_cast<size_t>(index)];
}

NetworkAddress TestCluster::serverAddress(int index) const {
  return NetworkAddress(kLoopback, listenerOf(index).port());
}

std::string TestCluster::serverUuid(int index) const {
  // Called only for its range check; without it a bad index would read past the end of the state's
  // server list.
  listenerOf(index);
  std::lock_guard lock(core_->state.mutex);
  return core_->state.servers[static_cast<size_t>(index)].uuid;
}

int TestCluster::serverCount() const { return static_cast<int>(servers_.size()); }

// A snapshot: the role may move as soon as the mutex is released. Empty between demoteMaster and
// the next promoteShadow.
std::optional<int> TestCluster::masterIndex() const {
  std::lock_guard lock(core_->state.mutex);
  return core_->state.masterIndex;
}

uint64_t TestCluster::epoch() const {
  std::lock_guard lock(core_->state.mutex);
  return core_->state.epoch;
}

std::vector<std::pair<std::string, NetworkAddress>> TestCluster::addressLines() const {
  std::vector<std::pair<std::string, NetworkAddress>> lines;
  // Without HA this line and the next one carry the same address, since server 0 is also the
  // advertised server.
  lines.emplace_back("advertiser", advertiser());
  for (int i = 0; i < serverCount(); ++i) {
    lines.emplace_back(i == 0 ? "master" : "shadow" + std::to_string(i), serverAddress(i));
  }
  for (int i = 0; i < core_->chunkServers.count(); ++i) {
    lines.emplace_back("chunkserver" + std::to_string(i), core_->chunkServers.address(i));
  }
  return lines;
}

// The scripted reply is a fault rule, so it shares the rule list with the other faults, and the
// returned id can be given to faults().remove to end it early.
uint64_t TestCluster::script(uint32_t type, std::vector<uint8_t> bytes, int uses,
                             bool patchMessageId, const std::string& component) {
  FaultRule rule;
  rule.component = component;
  rule.type = type;
  rule.kind = FaultKind::kScript;
  rule.bytes = std::move(bytes);
  rule.patchMessageId = patchMessageId;
  rule.uses = uses;
  return core_->faults.add(std::move(rule));
}

std::vector<ClientSession> TestCluster::sessions() const {
  std::lock_guard lock(core_->state.mutex);
  std::vector<ClientSession> all;
  for (const auto& [id, session] : core_->state.sessions) all.push_back(session);
  return all;
}

// Returns a copy, since the entry in the map may change or go once the mutex is released.
std::optional<ClientSession> TestCluster::session(uint32_t id) const {
  std::lock_guard lock(core_->state.mutex);
  auto it = core_->state.sessions.find(id);
  if (it == core_->state.sessions.end()) return std::nullopt;
  return it->second;
}

uint32_t TestCluster::markNotMasterAcks() const {
  std::lock_guard lock(core_->state.mutex);
  return core_->state.markNotMasterAcks;
}

size_t TestCluster::push(uint32_t sessionId, const NetworkPacket& packet) {
  std::optional<int> master = masterIndex();
  if (!master) throw std::invalid_argument("no server holds the master role");
  size_t sent = 0;
  for (auto& connection : listenerOf(*master).connections()) {
    // A connection still inside TLS is passed over, so a test has to end TLS before it pushes. A
    // failed send does not count either; if nothing is left the call throws, where pushToServer
    // would return 0.
    if (connection->sessionId() == sessionId && !connection->inTls() &&
        connection->send(packet)) {
      ++sent;
    }
  }
  if (sent == 0) {
    throw std::invalid_argument("session " + std::to_string(sessionId) +
                                " has no connection to the master");
  }
  return sent;
}

size_t TestCluster::pushToServer(int index, const NetworkPacket& packet, bool registeredOnly) {
  size_t sent = 0;
  for (auto& connection : listenerOf(index).connections()) {
    // Session id 0 marks a connection that has not registered. Of three connections, one
    // unregistered and one in TLS, a call with `registeredOnly` reaches one.
    if (registeredOnly && connection->sessionId() == 0) continue;
    if (connection->inTls()) continue;
    if (connection->send(packet)) ++sent;
  }
  return sent;
}

// Builds one packet per server, as each server's topology is made from its own point of view. All
// are built under one lock, so they agree on the roles, and sent after it is released, so socket
// writes do not hold up other users of the state.
void TestCluster::sendTopologies(uint64_t epoch) {
  std::vector<NetworkPacket> packets;
  {
    std::lock_guard lock(core_->state.mutex);
    if (core_->state.nonHa) throw std::invalid_argument("a non-HA cluster has no topology");
    for (int i = 0; i < serverCount(); ++i) {
      packets.push_back(server::buildTopology(epoch, core_->state.topologyFor(i)));
    }
  }
  for (int i = 0; i < serverCount(); ++i) {
    pushToServer(i, packets[static_cast<size_t>(i)], true);
  }
  // `advertiser_` exists here because a non-HA cluster has thrown above. Its connections need no
  // session to get the topology, and they get server 0's view.
  for (auto& connection : advertiser_->connections()) connection->send(packets[0]);
}

void TestCluster::pushTopology(std::optional<uint64_t> epoch) {
  uint64_t sent;
  {
    std::lock_guard lock(core_->state.mutex);
    if (epoch) {
      // With the epoch at 5, a call with 3 sends 3 and keeps 5, a call with 8 sends and keeps 8,
      // and a call without an epoch sends and keeps 6.
      core_->state.epoch = std::max(core_->state.epoch, *epoch);
      sent = *epoch;
    } else {
      sent = ++core_->state.epoch;
    }
  }
  sendTopologies(sent);
}

// The new role is in the state before any packet leaves, so a client that reacts at once meets the
// new master. If `index` already is the master, nobody is demoted, but the epoch still grows and
// the topology is sent.
void TestCluster::promoteShadow(int index) {
  listenerOf(index);
  std::optional<int> old;
  uint64_t epoch;
  {
    std::lock_guard lock(core_->state.mutex);
    if (core_->state.nonHa) throw std::invalid_argument("a non-HA cluster has no shadows");
    old = core_->state.masterIndex;
    core_->state.masterIndex = index;
    epoch = ++core_->state.epoch;
  }
  if (old && *old != index) pushToServer(*old, server::buildMarkNotMaster(), true);
  sendTopologies(epoch);
}

void TestCluster::demoteMaster() {
  std::optional<int> old;
  uint64_t epoch;
  {
    std::lock_guard lock(core_->state.mutex);
    if (core_->state.nonHa) throw std::invalid_argument("a non-HA master cannot step down");
    old = core_->state.masterIndex;
    // Checked before the first change, so a refused call leaves role and epoch as they were.
    if (!old) throw std::invalid_argument("no server holds the master role");
    core_->state.masterIndex.reset();
    epoch = ++core_->state.epoch;
  }
  pushToServer(*old, server::buildMarkNotMaster(), true);
  sendTopologies(epoch);
}

void TestCluster::restartMaster(bool keepSessions) {
  std::optional<int> master = masterIndex();
  if (!master) throw std::invalid_argument("no server holds the master role");
  if (!keepSessions) {
    std::vector<uint32_t> ids;
    {
      std::lock_guard lock(core_->state.mutex);
      for (const auto& [id, session] : core_->state.sessions) ids.push_back(id);
    }
    // Works from a copied list of ids, so the map is not being iterated and the mutex is not held
    // while sessions end.
    for (uint32_t id : ids) core_->upkeep.endSession(id);
    std::lock_guard lock(core_->state.mutex);
    // Also removes a session that registered after the ids were copied.
    core_->state.sessions.clear();
  }
  // Comes last, so a client that reconnects at once finds the sessions already gone and its
  // reclaim fails.
  listenerOf(*master).closeConnections();
}

void TestCluster::setChunkSizeBits(uint8_t bits) {
  {
    std::lock_guard lock(core_->state.mutex);
    core_->state.chunkSizeBits = bits;
  }
  // Chunk servers only serve chunk sizes from one block to 2 GiB.
  if (bits >= 16 && bits <= 31) core_->chunkServers.setChunkSizeBits(bits);
}

int TestCluster::resolveServer(const std::string& component) const {
  // Accepts the prefix followed by a number and nothing else: "shadow1" gives 1, while "shadow",
  // "shadowx" and "shadow1x" give nothing. A number too large for int makes stoi throw and gives
  // nothing too; "shadow-1" gives -1, which listenerOf then rejects.
  auto indexAfter = [&](const std::string& prefix) -> std::optional<int> {
    if (component.rfind(prefix, 0) != 0 || component.size() == prefix.size()) return {};
    try {
      size_t used = 0;
      int index = std::stoi(component.substr(prefix.size()), &used);
      if (used == component.size() - prefix.size()) return index;
    } catch (const std::exception&) {
    }
    return {};
  };
  // "master" follows the role, the other names follow the index: after promoteShadow(1), "master",
  // "shadow1" and "server1" are the same server.
  if (component == "master") {
    if (auto master = masterIndex()) return *master;
    throw std::invalid_argument("no server holds the master role");
  }
  std::optional<int> index = indexAfter("shadow");
  if (!index) index = indexAfter("server");
  if (!index) throw std::invalid_argument("unknown component: " + component);
  listenerOf(*index);
  return *index;
}

void TestCluster::setVersion(const std::string& component, const LyrVersion& version) {
  if (component == "advertiser") {
    std::lock_guard lock(core_->state.mutex);
    core_->state.advertiserVersion = version;
    return;
  }
  // Has to run before the lock is taken, because for "master" it locks the same mutex itself.
  int index = resolveServer(component);
  std::lock_guard lock(core_->state.mutex);
  core_->state.servers[static_cast<size_t>(index)].version = version;
  // The only server is also the advertised one, so both versions have to stay equal.
  if (core_->state.nonHa) core_->state.advertiserVersion = version;
}

void TestCluster::setChunkservers(std::vector<ListedChunkserver> chunkservers) {
  std::lock_guard lock(core_->state.mutex);
  core_->state.chunkserverList = std::move(chunkservers);
}

void TestCluster::setBandwidthLimits(uint64_t flags, std::vector<std::string> groups) {
  std::vector<uint32_t> sessions;
  NetworkPacket config;
  {
    std::lock_guard lock(core_->state.mutex);
    core_->state.iolimitsFlags = flags;
    core_->state.iolimitsGroups = std::move(groups);
    // Reads the groups from the state, because the parameter was moved from on the line above.
    config = server::buildIolimitsConfig(flags, core_->state.iolimitsGroups);
    for (const auto& [id, session] : core_->state.sessions) {
      if (session.registered) sessions.push_back(id);
    }
  }
  for (uint32_t id : sessions) core_->upkeep.post(id, config);
  core_->upkeep.settle();
}

void TestCluster::setBandwidthBudget(const std::string& group, uint64_t bytes,
                                     uint64_t bytesPerSecond) {
  core_->bandwidth.setBudget(group, bytes, bytesPerSecond);
}

void TestCluster::setBandwidthGrantTerms(const BandwidthGrantTerms& terms) {
  core_->bandwidth.setTerms(terms);
}

std::vector<BandwidthRequestRecord> TestCluster::bandwidthRequests() const {
  return core_->bandwidth.requests();
}

void TestCluster::setChangeNoticeVersion(uint32_t version) {
  core_->changeNotices.setVersion(version);
}

void TestCluster::setSessionLifetime(std::chrono::milliseconds lifetime) {
  {
    std::lock_guard lock(core_->state.mutex);
    core_->state.sessionLifetime = lifetime;
  }
  // Woken after the new lifetime is stored, so that upkeep finds the new value when it looks.
  core_->upkeep.wake();
}

void TestCluster::endSession(uint32_t sessionId) {
  if (!session(sessionId)) throw std::invalid_argument("no session " + std::to_string(sessionId));
  core_->upkeep.endSession(sessionId);
  core_->upkeep.settle();
}

void TestCluster::setMandatoryLockConfirmationMode(ConfirmationMode mode) {
  core_->locks.setConfirmationMode(mode);
}

std::vector<LockModel::Acknowledgement> TestCluster::mandatoryLockAcknowledgements() const {
  return core_->locks.acknowledgements();
}

std::vector<std::string> TestCluster::lockReportMismatches() const {
  return core_->locks.reportMismatches();
}

std::string TestCluster::linkToObject(uint32_t inode, const std::string& bucket,
                                      const std::string& key, const std::string& region) {
  // Done first, so an inode that cannot be a stub throws before the object storage is changed.
  if (LyrStatus s = core_->namespaceModel.setObjectStorageStub(inode, true); s != LyrStatus::kOk) {
    throw std::invalid_argument("inode " + std::to_string(inode) + " cannot be a stub");
  }
  // The bucket's name doubles as the name of the link, which is why `bucket` is what the caller
  // gets back.
  core_->objectStorage.addLink(bucket, bucket, region);
  core_->objectStorage.linkFile(inode, {bucket, key, {bucket, key, region, "", ""}});
  return bucket;
}

void TestCluster::attachS3Endpoint(S3Endpoint& endpoint) {
  core_->objectStorage.setCredentialListener(
      [&endpoint](const AwsS3AccessInfo& current, const std::string& replacedKeyId) {
        endpoint.setCredentials(current.accessKeyId, current.secretAccessKey, current.sessionToken);
        if (!replacedKeyId.empty()) endpoint.forgetCredentials(replacedKeyId);
      });
}

bool TestCluster::waitForSessionEnd(uint32_t sessionId, std::chrono::milliseconds limit) {
  return core_->upkeep.waitForSessionEnd(sessionId, limit);
}

}  // namespace lyr::test
