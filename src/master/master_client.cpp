// MasterClient frame: creation, the session routines it registers (chunk size, version check,
// subfolder root, chunk-server list), and the accessors that forward to the master connection.
#include "master/master_client.h"

#include <string>
#include <utility>

#include "core/logging.h"
#include "master/master_client_internal.h"
#include "net/chunkserver_state_registry.h"

namespace lyr {

using master_client_detail::requestTimeoutUs;

namespace {

// One minute in microseconds: 60 × 1,000,000.
constexpr uint64_t kChunkserverListPeriodUs = 60'000'000;

// Puts the caller's phrase between the two versions and adds ">=" itself, so `what` has to end in
// words that lead into a minimum version, such as "the required version of the master server is".
std::string notSupportedText(LyrVersion version, const std::string& what, LyrVersion required) {
  return "master server version " + version.toString() + " " + what + " >= " + required.toString();
}

}  // namespace

MasterClient::MasterClient(std::function<void()> onUnmount, MasterConnectionTiming timing)
    : connection_(std::make_unique<MasterConnection>(std::move(onUnmount), timing)) {}

MasterClient::~MasterClient() = default;

// Registers the routines, the periodic request and its handler before connection_->initialize(),
// so the first session is already set up with them. Pre-register routines supply what the later
// ones use: the chunk size is stored before logChunkSize() reads it.
void MasterClient::initializeSession() {
  // The returned guard is released because the routine must stay registered for the whole life of
  // the connection, not just until the end of this statement.
  addSessionRoutine(SessionRoutineKind::kPreRegister, [this](Socket& socket, LyrVersion) {
    fetchChunkSize(socket);
  }).release();
  addSessionRoutine(SessionRoutineKind::kPreRegister, [this](Socket& socket, LyrVersion version) {
    checkMasterVersion(socket, version);
  }).release();
  // With "/" no look-up is needed: rootInode_ keeps its initial value 1. The setting is read once
  // here, so a later change of it would not add the routine.
  if (gConfiguration->subfolder != "/") {
    addSessionRoutine(SessionRoutineKind::kPostRegister, [this](Socket& socket, LyrVersion) {
      setRootFromSubfolder(socket);
    }).release();
  }
  addSessionRoutine(SessionRoutineKind::kPostRegister, [this](Socket&, LyrVersion) {
    logChunkSize();
  }).release();
  // Only the request is sent here; the answers arrive through the packet handler set below. The
  // first list does not depend on this period, because checkMasterVersion() fetches one during
  // session set-up.
  addPeriodicPacket(PeriodicPacket([](LyrVersion) { return cltoma::listChunkservers::build(); },
                                   PeriodicPacket::Targets::kMaster, kChunkserverListPeriodUs,
                                   LyrVersion{0, 0, 0}))
      .release();
  setPacketHandler(
      matocl::listChunkservers::kType,
      [this](const NetworkPacket& packet, const std::string&) { handleChunkserverList(packet); });
  // Two handlers are needed because a LyrError is not caught as an Exception. Unlike the
  // operations that use wrapFailures(), a master status is wrapped here too, so both kinds of
  // failure leave as MasterClientException, with the status or the cause kept.
  try {
    connection_->initialize();
  } catch (const LyrError& e) {
    throw MasterClientException(master_client_detail::failureText("initializeSession"), e.status());
  } catch (const Exception& e) {
    throw MasterClientException(master_client_detail::failureText("initializeSession"), e);
  }
}

void MasterClient::closeSession() {
  connection_->closeSession();
}

// The wait comes first because the inode is stored by a post-register routine; a read before that
// could yield the initial 1 although a subfolder is mounted. A failure of the wait passes to the
// caller without the "MasterClient::... failed" text.
uint32_t MasterClient::getRootInode() {
  connection_->waitForSession(requestTimeoutUs());
  return rootInode_.load();
}

ElementEraserGuard<MasterConnection::RoutineList> MasterClient::addSessionRoutine(
    SessionRoutineKind kind, SessionRoutine routine) {
  return connection_->addSessionRoutine(kind, std::move(routine));
}

void MasterClient::setPacketHandler(uint32_t type, PacketHandler handler) {
  connection_->setPacketHandler(type, std::move(handler));
}

ElementEraserGuard<MasterConnection::PeriodicPacketList> MasterClient::addPeriodicPacket(
    PeriodicPacket packet) {
  return connection_->addPeriodicPacket(std::move(packet));
}

std::unique_ptr<MasterConnectionsFile> MasterClient::createMasterConnectionsFile() {
  return std::make_unique<MasterConnectionsFile>(*connection_);
}

// Uses the socket it is given rather than roundTrip(), since it runs while the session is still
// being set up. The range check precedes the store, so a refused value leaves the earlier one in
// place and getChunkSize() shifts by at most 32 bits.
void MasterClient::fetchChunkSize(Socket& socket) {
  NetworkPacket reply = connection_->exchangeSynchronously(
      socket, cltoma::chunkSizeBits::build(), matocl::chunkSizeBits::kType, requestTimeoutUs());
  const uint8_t bits = matocl::chunkSizeBits::deserialize(reply.bytes());
  // Below one 64 KiB block a chunk cannot hold its own data; above 2^32 bytes offsets within a
  // chunk no longer fit their 32-bit fields.
  if (bits < kMinChunkSizeBits || bits > kMaxChunkSizeBits) {
    throw MasterClientException("the master reported a chunk size of 2^" + std::to_string(bits) +
                                " bytes; this client supports 2^" +
                                std::to_string(kMinChunkSizeBits) + " to 2^" +
                                std::to_string(kMaxChunkSizeBits) + " bytes");
  }
  // For example, 26 is accepted and makes getChunkSize() return 2^26 = 67,108,864 bytes; 15 or 33
  // would have thrown above.
  chunkSizeBits_.store(bits);
}

// Checks run from the general minimum to the optional features, and the first unmet requirement
// throws before anything is sent. Versions equal to a limit pass: 2.9.10 meets the minimum, but
// with allowChangingPermissions set it fails the next check, which needs 2.9.11.
void MasterClient::checkMasterVersion(Socket& socket, LyrVersion version) {
  const Configuration& config = *gConfiguration;
  if (version < master_versions::kMinimumSupported) {
    throw MasterClientException(
        notSupportedText(version, "is not supported; the required version of the master server is",
                         master_versions::kMinimumSupported));
  }
  if (config.allowChangingPermissions && version < master_versions::kAclRequests) {
    throw MasterClientException(notSupportedText(
        version,
        "doesn't support ACL requests required by this client; the version of the master "
        "server required for getting and setting ACLs is",
        master_versions::kAclRequests));
  }
  if (config.kerberos && version < master_versions::kGssapi) {
    throw MasterClientException(notSupportedText(
        version,
        "doesn't support GSSAPI authentication required by this client; the version of the "
        "master server required for GSSAPI authentication is",
        master_versions::kGssapi));
  }
  // Missing metadata notifications only cost a feature, so this case warns and lets the session go
  // on instead of throwing.
  if (config.metawatch && version < master_versions::kMetawatch) {
    LYR_LOG_WARNING << "Notifications on metadata changes were requested for the mounted "
                       "subtree, but the master server (version "
                    << version.toString()
                    << ") does not support them; notifications will not be provided.";
  }
  // Asks on the set-up socket and waits for the reply, so the chunk servers' versions are recorded
  // before this routine ends. Later lists take the path through handleChunkserverList().
  NetworkPacket reply =
      connection_->exchangeSynchronously(socket, cltoma::listChunkservers::build(),
                                         matocl::listChunkservers::kType, requestTimeoutUs());
  applyChunkserverList(matocl::listChunkservers::deserialize(reply.bytes()));
}

// Stores only after the look-up has succeeded; if it throws, rootInode_ keeps its previous value.
void MasterClient::setRootFromSubfolder(Socket& socket) {
  rootInode_.store(lookupRelativePath(socket));
}

void MasterClient::logChunkSize() const {
  const unsigned bits = getChunkSizeBits();
  // The split keeps the shift count from going below zero, which would wrap in unsigned
  // arithmetic. 26 bits give 1 << 6 = 64 MiB, 20 give 1 MiB, and 16 give 1 << 6 = 64 KiB. The
  // subtraction of 10 relies on fetchChunkSize() having stored at least 16.
  if (bits >= 20) {
    LYR_LOG_INFO << "The chunk size is " << (uint64_t{1} << (bits - 20)) << " MiB";
  } else {
    LYR_LOG_INFO << "The chunk size is " << (uint64_t{1} << (bits - 10)) << " KiB";
  }
}

// The whole packet is decoded before any state is touched, so a list that fails to decode changes
// nothing.
void MasterClient::handleChunkserverList(const NetworkPacket& packet) {
  applyChunkserverList(matocl::listChunkservers::deserialize(packet.bytes()));
}

// Shared by session set-up and the packet handler. It only updates servers named in the list: one
// that is absent keeps the version recorded earlier, and an empty list changes nothing.
void MasterClient::applyChunkserverList(const std::vector<ListedChunkserver>& servers) {
  for (const ListedChunkserver& server : servers) {
    if (server.version == master_versions::kSkippedChunkserver) {
      continue;
    }
    ChunkserverState& state = chunkserverStateRegistry().get(server.address);
    // Held for one server at a time and released at the end of each pass, so readers may see some
    // servers updated before others.
    MutexLock lock(state.mutex);
    state.version = server.version;
  }
}

}  // namespace lyr
