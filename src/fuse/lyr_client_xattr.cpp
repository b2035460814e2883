// LyrClient's extended-attribute operations: the client's own names, the POSIX ACL names and
// the rest, which the metadata service keeps.
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "config/configuration.h"
#include "core/exception.h"
#include "core/version.h"
#include "fuse/client_xattrs.h"
#include "fuse/kernel_node_notice.h"
#include "fuse/lyr_client.h"
#include "protocol/lyr_acl_xattr.h"

namespace lyr {
namespace {

bool allowChangingPermissions() {
  return gConfiguration != nullptr && gConfiguration->allowChangingPermissions;
}

std::optional<AclType> aclTypeOf(const std::string& name) {
  if (name == kPosixAclAccessXattr) return AclType::kAccess;
  if (name == kPosixAclDefaultXattr) return AclType::kDefault;
  return std::nullopt;
}

uint32_t packedVersion(const LyrVersion& version) {
  return (uint32_t{version.major} << 16) | (uint32_t{version.minor} << 8) | version.micro;
}

std::string bytesOf(uint32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string permissionsText(const PermissionsInfo& permissions) {
  std::ostringstream text;
  text << "type=" << static_cast<char>(permissions.attributes.type) << "\n";
  text << "posix_mode=0o" << std::oct << permissions.attributes.mode << std::dec << "\n";
  text << "uid=" << permissions.attributes.uid << "\n";
  text << "gid=" << permissions.attributes.gid << "\n";
  if ((permissions.aclFlags & kHasAccessAcl) != 0) {
    text << "access_acl=" << permissions.accessAcl.toString() << "\n";
  }
  if ((permissions.aclFlags & kHasDefaultAcl) != 0) {
    text << "default_acl=" << permissions.defaultAcl.toString() << "\n";
  }
  return text.str();
}

// The ACL of `path` in the binary form getfacl reads; the master keeps the text form.
uint64_t readPosixAcl(MetadataService& metadata, const std::string& path, AclType type,
                      const XattrValueBuffer& out) {
  const std::string text = metadata.getAclXattr(path, type);
  if (text.empty()) throw LyrError(LyrStatus::kAttributeNotFound);
  return out.put(aclToXattr(LyrAcl::fromString(text)));
}

// The entries of an access ACL are the mode's permission bits: the kernel must not go on showing
// the mode it had before.
void deletePosixAcl(MetadataService& metadata, const std::string& path, AclType type) {
  metadata.deleteAcl(path, type);
  if (type == AclType::kAccess) dropKernelAttributesOfRequestNode();
}

// Sets (or, with no entries, removes) the ACL of `path` from the binary form setfacl writes.
// An access ACL keeps the file's set-id and sticky bits, as the mode does under chmod.
void writePosixAcl(MetadataService& metadata, const std::string& path, AclType type,
                   const std::string& value) {
  if (value == kPosixAclEmptyValue) {
    deletePosixAcl(metadata, path, type);
    return;
  }
  uint16_t flags = 0;
  if (type == AclType::kAccess) flags = (metadata.getattr(path).attributes.mode >> 9) & 07;
  metadata.setAcl(path, type, aclFromXattr(value, flags).toString());
  if (type == AclType::kAccess) dropKernelAttributesOfRequestNode();
}

// The POSIX ACL names that getxattr answers for `path`. The client serves them itself, so the
// master's list of names leaves them out; tools that copy every name listed need them there.
std::vector<std::string> posixAclNames(MetadataService& metadata, const std::string& path) {
  std::vector<std::string> names;
  if (!allowChangingPermissions()) return names;
  if (!metadata.getAclXattr(path, AclType::kAccess).empty()) {
    names.push_back(kPosixAclAccessXattr);
  }
  if (metadata.getattr(path).attributes.type == FileAttributes::kTypeDirectory &&
      !metadata.getAclXattr(path, AclType::kDefault).empty()) {
    names.push_back(kPosixAclDefaultXattr);
  }
  return names;
}

// The stub attribute takes only the text it reads as when set ("true"): any other value,
// "false" included, would turn a file into a stub against its writer's wish. Refused before any
// master request.
void requireStubRequest(const std::string& value) {
  if (value != "true") throw LyrError(LyrStatus::kInvalidArgument);
}

}  // namespace

uint64_t XattrValueBuffer::put(std::string_view value) const {
  if (capacity == 0) return value.size();
  if (capacity < value.size()) throw LyrError(LyrStatus::kResultTooLarge);
  std::memcpy(data, value.data(), value.size());
  return value.size();
}

uint64_t LyrClient::getxattr(const std::string& path, const std::string& name, uint8_t* buffer,
                             uint64_t capacity) {
  const XattrValueBuffer out{buffer, capacity};
  if (std::optional<AclType> type = aclTypeOf(name)) {
    if (!allowChangingPermissions()) throw LyrError(LyrStatus::kAttributeNotFound);
    return readPosixAcl(metadataService_, path, *type, out);
  }
  if (name == kPermissionsXattr) {
    return out.put(permissionsText(metadataService_.getPermissions(path)));
  }
  if (name == kObjectStorageStubXattr) {
    const bool stub = (metadataService_.getattr(path).attributes.flags &
                       FileAttributes::kFlagObjectStorageStub) != 0;
    return out.put(stub ? "true" : "false");
  }
  if (name == kClientVersionXattr) return out.put(bytesOf(packedVersion(kClientProtocolVersion)));
  // Where tools find the master proxy: its address and port in this machine's byte order.
  const MasterProxy* proxy = services_.masterProxy.get();
  if (name == kMasterProxyIpXattr && proxy != nullptr && proxy->usesTcpSocket()) {
    return out.put(bytesOf(proxy->getTcpAddress()));
  }
  if (name == kMasterProxyPortXattr && proxy != nullptr && proxy->usesTcpSocket()) {
    const uint16_t port = proxy->getTcpPort();
    return out.put(std::string(reinterpret_cast<const char*>(&port), sizeof port));
  }
  if (name == kMasterProxyUnixSocketXattr && proxy != nullptr && proxy->usesUnixSocket()) {
    return out.put(proxy->getUnixSocketPath());
  }
  // What a tool speaking through the proxy needs to know of the master: its chunk size (as the
  // base-2 logarithm) and its version.
  if (name == kMasterProxyChunkSizeXattr && proxy != nullptr) {
    return out.put(bytesOf(dataService_.getChunkSizeBits()));
  }
  if (name == kMasterProxyVersionXattr && proxy != nullptr) {
    return out.put(bytesOf(packedVersion(metadataService_.getMasterVersion())));
  }
  if (name == kMasterProxyUnixSocketXattr || name == kMasterProxyIpXattr ||
      name == kMasterProxyPortXattr || name == kMasterProxyChunkSizeXattr ||
      name == kMasterProxyVersionXattr) {
    throw LyrError(LyrStatus::kAttributeNotFound);
  }
  if (capacity == 0) return metadataService_.xattrLength(path, name);
  return out.put(metadataService_.getxattr(path, name));
}

void LyrClient::setxattr(const std::string& path, const std::string& name,
                         const std::string& value, int flags) {
  if (kUnsupportedSecurityXattrs.count(name)) throw LyrError(LyrStatus::kOperationNotSupported);
  if (kReadOnlyClientXattrs.count(name)) throw LyrError(LyrStatus::kPermissionDenied);
  if (std::optional<AclType> type = aclTypeOf(name)) {
    if (allowChangingPermissions()) writePosixAcl(metadataService_, path, *type, value);
    return;
  }
  if (name == kObjectStorageStubXattr) {
    requireStubRequest(value);
    metadataService_.makeObjectStorageStub(path);
    return;
  }
  SetxattrMode mode = SetxattrMode::kCreateOrReplace;
  if (flags == XATTR_CREATE) mode = SetxattrMode::kCreateOnly;
  if (flags == XATTR_REPLACE) mode = SetxattrMode::kReplaceOnly;
  metadataService_.setxattr(path, name, value, mode);
}

void LyrClient::removexattr(const std::string& path, const std::string& name) {
  if (kUnsupportedSecurityXattrs.count(name)) throw LyrError(LyrStatus::kOperationNotSupported);
  if (kReadOnlyClientXattrs.count(name)) throw LyrError(LyrStatus::kPermissionDenied);
  if (std::optional<AclType> type = aclTypeOf(name)) {
    if (allowChangingPermissions()) deletePosixAcl(metadataService_, path, *type);
    return;
  }
  metadataService_.removexattr(path, name);
}

uint64_t LyrClient::listxattr(const std::string& path, char* list, uint64_t capacity) {
  const std::vector<std::string> aclNames = posixAclNames(metadataService_, path);
  if (capacity == 0 && aclNames.empty()) return metadataService_.xattrListLength(path);
  std::vector<std::string> names = metadataService_.listxattr(path);
  for (const std::string& name : aclNames) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  uint64_t used = 0;
  for (const std::string& name : names) {
    if (capacity != 0) {
      if (name.size() + 1 > capacity - used) throw LyrError(LyrStatus::kResultTooLarge);
      std::memcpy(list + used, name.c_str(), name.size() + 1);
    }
    used += name.size() + 1;
  }
  return used;
}

}  // namespace lyr
