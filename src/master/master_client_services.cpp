// MasterClient operations for change notifications, bandwidth, quotas, subtree settings,
// object-storage links, and the forwarding of local tools' packets.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "master/master_client.h"
#include "master/master_client_internal.h"
#include "protocol/metadata_change_messages.h"
#include "protocol/wire_limits.h"

namespace lyr {

using namespace master_client_detail;

namespace {

// A reply read from its bytes: the readers of these families take a span.
template <class Result>
auto fromBytes(Result (*read)(std::span<const uint8_t>)) {
  // The pointer is captured by value, since the returned lambda is used after this function has
  // ended. Result is deduced from the reader, so callers name only the function.
  return [read](const NetworkPacket& packet) { return read(packet.bytes()); };
}

// Version 0 is the status form; any other version is read as the data form.
template <class Data>
auto statusOrData(MessageIdAndStatus (*readStatus)(std::span<const uint8_t>),
                  Data (*readData)(std::span<const uint8_t>)) {
  // The explicit return type is required: the two branches return different types, and both must
  // convert to the one variant.
  return [=](const NetworkPacket& packet) -> StatusOr<Data> {
    if (deserializePacketVersion(packet.bytes()) == 0) {
      return readStatus(packet.bytes());
    }
    return readData(packet.bytes());
  };
}

// Needed beside StatusOr because these replies carry a message and details along with the status;
// detailedDataOrThrow unpacks them.
template <class Data>
using DetailedStatusOr = std::variant<MessageIdAndDetailedStatus, Data>;

// Version 0 is the detailed status form; any other version is read as the data form.
template <class Data>
auto detailedStatusOrData(MessageIdAndDetailedStatus (*readStatus)(std::span<const uint8_t>),
                          Data (*readData)(std::span<const uint8_t>)) {
  // As in statusOrData, the readers are copied into the lambda and the return type is spelled out
  // so that both branches can form the same variant.
  return [=](const NetworkPacket& packet) -> DetailedStatusOr<Data> {
    if (deserializePacketVersion(packet.bytes()) == 0) {
      return readStatus(packet.bytes());
    }
    return readData(packet.bytes());
  };
}

template <class Data>
Data detailedDataOrThrow(DetailedStatusOr<Data>&& reply) {
  // A status in place of data is an error whatever its value, kOk included. The helper has to
  // throw: if it returned, the std::get below would fail with std::bad_variant_access.
  if (auto* status = std::get_if<MessageIdAndDetailedStatus>(&reply)) {
    throwDetailedStatusInsteadOfData(status->status);
  }
  return std::get<Data>(std::move(reply));
}

}  // namespace

// Sends the request over the shared connection with roundTrip. The overload that takes a Socket
// sends the same message on a given socket.
void MasterClient::subscribeForChanges(uint32_t inode, uint16_t events, uint16_t options) {
  throwUnlessOk(wrapFailures("subscribeForChanges", [&] {
    return roundTrip(cltoma::metadataChangeSubscribe::serialize(kMessageIdPlaceholder, inode,
                                                                events, options),
                     matocl::metadataChangeSubscribe::kType,
                     fromBytes(matocl::metadataChangeSubscribe::deserialize))
        .status;
  }));
}

// Its request matches that of the other overload, but exchangeSynchronously carries it on the
// caller's socket, with requestTimeoutUs as the limit. It is the second step of
// subscribeForChangesInRoot.
void MasterClient::subscribeForChanges(Socket& socket, uint32_t inode, uint16_t events,
                                       uint16_t options) {
  throwUnlessOk(wrapFailures("subscribeForChanges (sync)", [&] {
    NetworkPacket reply = connection_->exchangeSynchronously(
        socket,
        cltoma::metadataChangeSubscribe::serialize(kMessageIdPlaceholder, inode, events, options),
        matocl::metadataChangeSubscribe::kType, requestTimeoutUs());
    // Only the status leaves the wrapper; throwUnlessOk then judges it outside, so a refusal is
    // kept apart from a failed exchange.
    return matocl::metadataChangeSubscribe::deserialize(reply.bytes()).status;
  }));
}

// Subscribes to the directory that the client treats as its root. Both steps use the same socket,
// and the subscription is not attempted if the look-up throws.
void MasterClient::subscribeForChangesInRoot(Socket& socket, uint16_t events, uint16_t options) {
  wrapFailures("subscribeForChangesInRoot", [&] {
    // With "/" the root inode 1 is known and one exchange is enough. With "/data", a look-up first
    // finds the inode and a second exchange subscribes to it. The comparison is exact, so other
    // spellings go through the look-up.
    const uint32_t inode = gConfiguration->subfolder == "/" ? 1 : lookupRelativePath(socket);
    subscribeForChanges(socket, inode, events, options);
  });
}

// Takes only the inode, with no events or options, so a subscription cannot be narrowed through
// this call.
void MasterClient::unsubscribeFromChanges(uint32_t inode) {
  throwUnlessOk(wrapFailures("unsubscribeFromChanges", [&] {
    return roundTrip(cltoma::metadataChangeUnsubscribe::serialize(kMessageIdPlaceholder, inode),
                     matocl::metadataChangeUnsubscribe::kType,
                     fromBytes(matocl::metadataChangeUnsubscribe::deserialize))
        .status;
  }));
}

void MasterClient::broadcastMetadataChange(uint32_t inode, uint16_t events) {
  wrapFailures("broadcastMetadataChange", [&] {
    const LyrVersion version = getMasterVersion();
    // The message is one-way, so an older master could not report that it does not know it.
    // Checking the version first turns that case into an exception, and nothing is sent.
    if (version < master_versions::kBroadcastMetadataChange) {
      throw Exception("master server (version " + version.toString() +
                      ") does not support broadcasting metadata changes; required master "
                      "version is " +
                      master_versions::kBroadcastMetadataChange.toString());
    }
    // No reply is awaited and no message id is included, so returning normally does not confirm
    // that the change was passed on to anyone.
    connection_->sendMessage(cltoma::broadcastMetadataChange::serialize(inode, events));
  });
}

// The grant is returned as received and is not compared with the requested size here, so the
// caller should go by the grant. The reply has no status branch.
BandwidthGrant MasterClient::iolimit(const std::string& group, uint64_t size) {
  return wrapFailures("iolimit", [&] {
    return roundTrip(cltoma::iolimit::serialize(kMessageIdPlaceholder, callerUid(), callerGid(),
                                                group, size),
                     matocl::iolimit::kType, fromBytes(matocl::iolimit::deserialize))
        .grant;
  });
}

QuotaInformation MasterClient::getQuota(uint32_t inode, QuotaOwnerType ownerType) {
  // For project quotas, a master below the gate is not asked at all. The caller gets a
  // default-constructed QuotaInformation and no error, so this result alone does not show that the
  // feature is absent.
  if (ownerType == QuotaOwnerType::kProject &&
      getMasterVersion() < master_versions::kProjectQuota) {
    return QuotaInformation{};
  }
  auto reply = wrapFailures("getQuota", [&] {
    return roundTrip(cltoma::getQuota::serialize(kMessageIdPlaceholder, callerUid(), callerGid(),
                                                 inode, ownerType),
                     matocl::getQuota::kType,
                     [](const NetworkPacket& p) -> StatusOr<matocl::getQuota::Reply> {
                       // The test is the reverse of the one in statusOrData: only version 1 is
                       // read as data and everything else as a status. A version 2 reply would go
                       // to the status reader here but to the data reader there.
                       if (deserializePacketVersion(p.bytes()) == 1) {
                         return matocl::getQuota::deserialize(p.bytes());
                       }
                       return matocl::getQuota::deserializeStatus(p.bytes());
                     });
  });
  // A refusal by the master is thrown here, between the two wrapped blocks, so it does not pass
  // through wrapFailures.
  auto entries = dataOrThrow(std::move(reply)).entries;
  // The second wrapper gives a wrong entry count the same handling, under the same operation name,
  // as a failure of the exchange.
  return wrapFailures("getQuota", [&] {
    // The request names one inode and one owner type, so exactly one entry is expected. Zero
    // entries would make front() undefined, and with two there would be no telling which one
    // applies.
    if (entries.size() != 1) {
      throw MasterClientException("Expected exactly one QuotaInformation entry, but got " +
                                  std::to_string(entries.size()));
    }
    return entries.front();
  });
}

// The whole id list is sent in one request and answered by one status, so there is no word on
// single ids. The argument and role are passed on as given, and subtreeGetSpecialIds takes the
// same pair.
void MasterClient::subtreeSetSpecialIds(uint32_t inode, uint32_t argument, SpecialIdRole role,
                                        const std::vector<uint32_t>& ids) {
  throwUnlessOk(wrapFailures("subtreeSetSpecialIds", [&] {
    return roundTrip(
               cltoma::subtreeSetSpecialIds::serialize(kMessageIdPlaceholder, inode, callerUid(),
                                                       callerGid(), argument, role, ids),
               matocl::subtreeSetSpecialIds::kType,
               fromBytes(matocl::subtreeSetSpecialIds::deserialize))
        .status;
  }));
}

// A status reply ends in an exception, so an empty vector means that the data form arrived with no
// ids in it.
std::vector<uint32_t> MasterClient::subtreeGetSpecialIds(uint32_t inode, uint32_t argument,
                                                         SpecialIdRole role) {
  auto reply = wrapFailures("subtreeGetSpecialIds", [&] {
    return roundTrip(cltoma::subtreeGetSpecialIds::serialize(
                         kMessageIdPlaceholder, inode, callerUid(), callerGid(), argument, role),
                     matocl::subtreeGetSpecialIds::kType,
                     statusOrData(matocl::subtreeGetSpecialIds::deserializeStatus,
                                  matocl::subtreeGetSpecialIds::deserialize));
  });
  return dataOrThrow(std::move(reply)).ids;
}

// The two flag words have the same type and are told apart only by position, so their order must
// match the serializer's.
void MasterClient::subtreeSetFlags(uint32_t inode, uint64_t flags1, uint64_t flags2) {
  throwUnlessOk(wrapFailures("subtreeSetFlags", [&] {
    return roundTrip(cltoma::subtreeSetFlags::serialize(kMessageIdPlaceholder, inode, callerUid(),
                                                        callerGid(), flags1, flags2),
                     matocl::subtreeSetFlags::kType,
                     fromBytes(matocl::subtreeSetFlags::deserialize))
        .status;
  }));
}

// Returns a single 64-bit word, although subtreeSetFlags sends two. A status reply throws, so a
// result of 0 really came from the master as data.
uint64_t MasterClient::subtreeGetFlags(uint32_t inode) {
  auto reply = wrapFailures("subtreeGetFlags", [&] {
    return roundTrip(
        cltoma::subtreeGetFlags::serialize(kMessageIdPlaceholder, inode, callerUid(), callerGid()),
        matocl::subtreeGetFlags::kType,
        statusOrData(matocl::subtreeGetFlags::deserializeStatus,
                     matocl::subtreeGetFlags::deserialize));
  });
  return dataOrThrow(std::move(reply)).flags;
}

// Refusals keep the master's message and details, because this reply is read with the detailed
// status form and not with the plain one.
ObjectStorageLinkInfo MasterClient::createObjectStorageLink(
    uint32_t inode, uint64_t argument, const ObjectStorageLink::AmazonS3Metadata& metadata) {
  auto reply = wrapFailures("createObjectStorageLink", [&] {
    return roundTrip(
        cltoma::createObjectStorageLink::serialize(kMessageIdPlaceholder, inode, callerUid(),
                                                   callerGid(), argument, metadata),
        matocl::createObjectStorageLink::kType,
        detailedStatusOrData(matocl::createObjectStorageLink::deserializeDetailedStatus,
                             matocl::createObjectStorageLink::deserialize));
  });
  // detailedDataOrThrow returns a temporary that lives until the end of this statement. The result
  // is moved out of its member before it is destroyed, so nothing dangles.
  return std::move(detailedDataOrThrow(std::move(reply)).info);
}

// The caller's uid and gid are sent along, unlike in getObjectStorageLinkAccess. A status reply is
// thrown with its message and details, so there is no empty result to test for.
ObjectStorageLinkInfo MasterClient::getObjectStorageLink(uint32_t inode) {
  auto reply = wrapFailures("getObjectStorageLink", [&] {
    return roundTrip(cltoma::getObjectStorageLink::serialize(kMessageIdPlaceholder, inode,
                                                             callerUid(), callerGid()),
                     matocl::getObjectStorageLink::kType,
                     detailedStatusOrData(matocl::getObjectStorageLink::deserializeDetailedStatus,
                                          matocl::getObjectStorageLink::deserialize));
  });
  return std::move(detailedDataOrThrow(std::move(reply)).info);
}

// This reply has no data form: the detailed status is the whole answer, and kOk is the normal
// outcome. That is why detailedDataOrThrow, which treats a status as an error, does not fit.
void MasterClient::deleteObjectStorageLink(uint32_t inode, uint64_t argument) {
  const DetailedStatus status = wrapFailures("deleteObjectStorageLink", [&] {
    return roundTrip(cltoma::deleteObjectStorageLink::serialize(kMessageIdPlaceholder, inode,
                                                                callerUid(), callerGid(), argument),
                     matocl::deleteObjectStorageLink::kType,
                     fromBytes(matocl::deleteObjectStorageLink::deserializeDetailedStatus))
        .status;
  });
  if (status.status != LyrStatus::kOk) {
    // Thrown as LyrDetailedError so that the master's message and details reach the caller
    // together with the status.
    throw LyrDetailedError(status.status, status.message, status.details);
  }
}

// The criteria are passed to the master as given and no filtering is done on this side. An empty
// vector means that the data form held no links; a refusal throws.
std::vector<ObjectStorageLinkInfo> MasterClient::findObjectStorageLinks(
    uint32_t inode, uint64_t argument, const std::map<std::string, std::string>& criteria) {
  auto reply = wrapFailures("findObjectStorageLinks", [&] {
    return roundTrip(
        cltoma::findObjectStorageLinks::serialize(kMessageIdPlaceholder, inode, callerUid(),
                                                  callerGid(), argument, criteria),
        matocl::findObjectStorageLinks::kType,
        detailedStatusOrData(matocl::findObjectStorageLinks::deserializeDetailedStatus,
                             matocl::findObjectStorageLinks::deserialize));
  });
  return std::move(detailedDataOrThrow(std::move(reply)).links);
}

// Answers with a plain status, unlike the link calls around it, so a refusal here has no message
// or details.
void MasterClient::makeObjectStorageStub(uint32_t inode) {
  throwUnlessOk(wrapFailures("makeObjectStorageStub", [&] {
    return roundTrip(cltoma::makeObjectStorageStub::serialize(kMessageIdPlaceholder, inode,
                                                              callerUid(), callerGid()),
                     matocl::makeObjectStorageStub::kType,
                     fromBytes(matocl::makeObjectStorageStub::deserialize))
        .status;
  }));
}

// The request is identified by the link key alone, with no inode, uid or gid. The reply has three
// outcomes: a detailed refusal, the access data, or a form this client does not read.
AwsS3AccessInfo MasterClient::getObjectStorageLinkAccess(const std::string& linkKey) {
  using AccessReply = matocl::getObjectStorageLinkAccess::Reply;
  // A marker that carries the unknown version out of the reader as a normal value. The error for
  // it can then be thrown after wrapFailures has returned, with its own status.
  struct Unsupported {};
  auto reply = wrapFailures("getObjectStorageLinkAccess", [&] {
    return roundTrip(
        cltoma::getObjectStorageLinkAccess::serialize(kMessageIdPlaceholder, linkKey),
        matocl::getObjectStorageLinkAccess::kType,
        [](const NetworkPacket& p)
            -> std::variant<MessageIdAndDetailedStatus, AccessReply, Unsupported> {
          // Stricter than detailedStatusOrData: only version 1 counts as data. A version 2 reply
          // becomes Unsupported here and is not handed to a reader made for another layout.
          switch (deserializePacketVersion(p.bytes())) {
            case 0:
              return matocl::getObjectStorageLinkAccess::deserializeDetailedStatus(p.bytes());
            case 1:
              return matocl::getObjectStorageLinkAccess::deserialize(p.bytes());
            default:
              return Unsupported{};
          }
        });
  });
  if (auto* status = std::get_if<MessageIdAndDetailedStatus>(&reply)) {
    throwDetailedStatusInsteadOfData(status->status);
  }
  // The exchange itself worked and only the reply's version is unknown, so the caller gets
  // kOperationNotSupported and not a deserialization error.
  if (std::holds_alternative<Unsupported>(reply)) {
    throw LyrError(LyrStatus::kOperationNotSupported);
  }
  // The reply is a local that is not used again, so its contents can be moved out and not copied.
  return std::move(std::get<AccessReply>(reply).access);
}

namespace {

// Offset of the message id in a packet of `type`, checked against the bytes there are.
size_t messageIdOffset(const NetworkPacket& packet, const char* missingText) {
  // The header must be complete before packet.header() is consulted for the type below.
  if (packet.size() < PacketHeader::kSize) {
    throw IncorrectDeserializationException("can't deserialize, unexpected end of buffer");
  }
  size_t offset = PacketHeader::kSize;
  // Versioned types hold a 4-byte version between the header and the message id. The id therefore
  // starts at kSize for an unversioned type and at kSize + 4 for a versioned one.
  if (PacketHeader::isVersionedType(packet.header().type)) {
    if (packet.size() < offset + 4) {
      throw IncorrectDeserializationException("can't deserialize, unexpected end of buffer");
    }
    offset += 4;
  }
  // The checks above ensure that offset is not larger than the size, so this unsigned subtraction
  // cannot wrap. With 3 bytes left the packet is rejected; with exactly 4 it holds an id and
  // nothing more.
  if (packet.size() - offset < 4) {
    throw IncorrectDeserializationException(missingText);
  }
  return offset;
}

}  // namespace

// Relays a local tool's packet over the client's own connection and gives the reply back with
// message id 0, as the tool sent it. The packet is taken by value because its identity and id are
// rewritten on the way.
NetworkPacket MasterClient::forwardPacket(NetworkPacket packet,
                                          const IdentityEnforcer& enforceIdentity) {
  const size_t offset = messageIdOffset(packet, "can't deserialize, unexpected end of buffer");
  // The limit counts from the message id onward, leaving out the header and any version field. A
  // remainder of exactly kMaxPayloadSize bytes is still accepted.
  if (packet.size() - offset > kMaxPayloadSize) {
    throw IncorrectDeserializationException("can't deserialize, too much data");
  }
  // A tool must leave the id at 0, since this connection assigns its own ids to match replies. The
  // read relies on the bounds check already made by messageIdOffset.
  if (packet.getMessageId() != 0) {
    throw MasterClientException("trying to forward a packet with a non-zero message ID");
  }
  // The tool's packet claims an identity of its own; only the proxy can hold it to the peer.
  enforceIdentity(packet);
  // Replaces the 0 confirmed above with the placeholder that the other requests are built with.
  // This has to come before sending.
  packet.setMessageId(0, kMessageIdPlaceholder);
  MasterResponse response = connection_->sendAndReceive(packet, 0);
  // Called only for its checks; the offset is not needed. It must run before getMessageId reads
  // the response, which may be too short to hold an id.
  messageIdOffset(response.packet, "packet does not contain a message ID");
  // Puts the id back to 0, so the connection's internal numbering does not show up in the tool's
  // reply.
  response.packet.setMessageId(response.packet.getMessageId(), 0);
  return std::move(response.packet);
}

}  // namespace lyr
