// MasterClient extended attribute, ACL and permission operations.
#include <string>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "master/master_client.h"
#include "master/master_client_internal.h"

namespace lyr {

using namespace master_client_detail;

namespace {

// A value of exactly kMaxXattrValueLength bytes passes; only a longer one throws, before any
// request is built.
void checkValueLength(const std::string& value) {
  if (value.size() > kMaxXattrValueLength) {
    throw LyrError(LyrStatus::kValueTooBig);
  }
}

}  // namespace

// Shared by getxattr and listxattr. It asks for the value itself (kReplyValue), so the reply has
// to be read with deserializeValue; the two must change together.
std::string MasterClient::doGetXattr(uint32_t inode, const std::string& name) {
  checkNameLength(name);
  auto reply = wrapFailures("doGetXattr", [&] {
    return roundTrip(cltoma::getxattr::serialize(kMessageIdPlaceholder, inode, 0, callerUid(),
                                                 callerGid(), name, cltoma::getxattr::kReplyValue),
                     matocl::getxattr::kType, matocl::getxattr::deserializeValue);
  });
  return dataOrThrow(std::move(reply)).value;
}

std::string MasterClient::getxattr(uint32_t inode, const std::string& name) {
  return doGetXattr(inode, name);
}

std::vector<std::string> MasterClient::listxattr(uint32_t inode) {
  // The names arrive as an ordinary attribute value: one string with a NUL byte between names,
  // fetched by the same request getxattr uses.
  const std::string list = doGetXattr(inode, "");
  std::vector<std::string> names;
  size_t start = 0;
  // For the 14 bytes "user.a\0user.b\0", end is 6 and then 13, giving two names, and start
  // finishes at 14. The next search starts at the end of the string, which find allows, and stops
  // the loop.
  for (size_t end = list.find('\0'); end != std::string::npos; end = list.find('\0', start)) {
    names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  // Keeps a last name that has no NUL after it. When the list ends in a NUL, start equals the size
  // and no empty name is added; an empty list gives an empty vector.
  if (start < list.size()) {
    names.push_back(list.substr(start));
  }
  return names;
}

// Sends the same message as doGetXattr but with kReplyLength, so only the length comes back. The
// reply type is the same too, which is why the deserializer must match the flag.
uint32_t MasterClient::doGetXattrLength(uint32_t inode, const std::string& name) {
  checkNameLength(name);
  auto reply = wrapFailures("doGetXattrLength", [&] {
    return roundTrip(cltoma::getxattr::serialize(kMessageIdPlaceholder, inode, 0, callerUid(),
                                                 callerGid(), name, cltoma::getxattr::kReplyLength),
                     matocl::getxattr::kType, matocl::getxattr::deserializeLength);
  });
  return dataOrThrow(std::move(reply)).length;
}

uint32_t MasterClient::listxattrLength(uint32_t inode) {
  return doGetXattrLength(inode, "");
}

// Setting and removing are one message told apart by mode. Both length checks run first, so an
// oversized name or value costs no round trip.
void MasterClient::doSetOrRemoveXattr(uint32_t inode, const std::string& name,
                                      const std::string& value, SetxattrMode mode) {
  checkNameLength(name);
  checkValueLength(value);
  throwUnlessOk(wrapFailures("doSetOrRemoveXattr", [&] {
    return roundTrip(cltoma::setxattr::serialize(kMessageIdPlaceholder, inode, 0, callerUid(),
                                                 callerGid(), name, value, mode),
                     matocl::setxattr::kType, matocl::setxattr::deserialize)
        .status;
  }));
}

void MasterClient::setxattr(uint32_t inode, const std::string& name, const std::string& value,
                            SetxattrMode mode) {
  // kRemove would turn a set into a removal. Only removexattr passes it, straight to
  // doSetOrRemoveXattr.
  LYR_ASSERT(mode != SetxattrMode::kRemove);
  doSetOrRemoveXattr(inode, name, value, mode);
}

void MasterClient::removexattr(uint32_t inode, const std::string& name) {
  doSetOrRemoveXattr(inode, name, "", SetxattrMode::kRemove);
}

void MasterClient::setAcl(uint32_t inode, AclType type, const std::string& acl) {
  throwUnlessOk(wrapFailures("setAcl", [&] {
    return roundTrip(cltoma::setAcl::serialize(kMessageIdPlaceholder, inode, callerUid(),
                                               callerGid(), type, acl),
                     matocl::setAcl::kType, matocl::setAcl::deserialize)
        .status;
  }));
}

// Returns the ACL as text. An empty result stands for a missing ACL, while other error statuses
// are thrown.
std::string MasterClient::getAclXattr(uint32_t inode, AclType type) {
  auto reply = wrapFailures("getAclXattr", [&] {
    return roundTrip(cltoma::getAcl::serialize(kMessageIdPlaceholder, inode, callerUid(),
                                               callerGid(), type, cltoma::getAcl::kReplyFormatText),
                     matocl::getAcl::kType, matocl::getAcl::deserialize);
  });
  // The reply holds either a bare status or the text. It is taken apart here because one status,
  // kAttributeNotFound, is a normal answer.
  if (auto* status = std::get_if<MessageIdAndStatus>(&reply)) {
    if (status->status == LyrStatus::kAttributeNotFound) {
      return {};  // the node has no ACL of this type
    }
    throwStatusInsteadOfData(status->status);
  }
  // Relies on throwStatusInsteadOfData not returning: with a status still in the reply, std::get
  // would throw std::bad_variant_access.
  return std::get<matocl::getAcl::TextReply>(std::move(reply)).acl;
}

// kAttributeNotFound gets no special treatment here, unlike in getAclXattr; it goes to
// throwUnlessOk like other statuses.
void MasterClient::deleteAcl(uint32_t inode, AclType type) {
  throwUnlessOk(wrapFailures("deleteAcl", [&] {
    return roundTrip(cltoma::deleteAcl::serialize(kMessageIdPlaceholder, inode, callerUid(),
                                                  callerGid(), type),
                     matocl::deleteAcl::kType, matocl::deleteAcl::deserialize)
        .status;
  }));
}

PermissionsInfo MasterClient::getPermissions(uint32_t inode) {
  // A master older than kGetPermissions is refused locally, without sending it the request; a
  // version equal to the limit passes.
  if (getMasterVersion() < master_versions::kGetPermissions) {
    throw LyrError(LyrStatus::kOperationNotSupported);
  }
  return wrapFailures("getPermissions", [&] {
    return roundTrip(cltoma::getPermissions::serialize(kMessageIdPlaceholder, inode, callerUid(),
                                                       callerGid(), 0),
                     matocl::getPermissions::kType, matocl::getPermissions::deserialize)
        .info;
  });
}

// Sends the whole list of groups where the other requests send the single callerGid(), and returns
// the result the master reports for the change.
PermissionsChangeResult MasterClient::setPermissions(uint32_t inode,
                                                     const std::vector<uint32_t>& groups,
                                                     const PermissionsChange& change) {
  auto reply = wrapFailures("setPermissions", [&] {
    return roundTrip(cltoma::setPermissions::serialize(kMessageIdPlaceholder, inode, callerUid(),
                                                       groups, change),
                     matocl::setPermissions::kType, matocl::setPermissions::deserialize);
  });
  return dataOrThrow(std::move(reply)).result;
}

}  // namespace lyr
