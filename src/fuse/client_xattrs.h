// Names of the extended attributes the client answers itself or refuses, and the buffer rule of
// attribute values. Constants made at start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace lyr {

inline const std::string kXattrPrefix = "system.com.korvalund.";
inline const std::string kPermissionsXattr = kXattrPrefix + "permissions";
inline const std::string kClientVersionXattr = kXattrPrefix + "clientversion";
inline const std::string kObjectStorageStubXattr = kXattrPrefix + "objectstoragestub";
inline const std::string kMasterProxyUnixSocketXattr = kXattrPrefix + "masterproxyunixsocket";
inline const std::string kMasterProxyIpXattr = kXattrPrefix + "masterproxyip";
inline const std::string kMasterProxyPortXattr = kXattrPrefix + "masterproxyport";
inline const std::string kMasterProxyChunkSizeXattr = kXattrPrefix + "masterproxychunksize";
inline const std::string kMasterProxyVersionXattr = kXattrPrefix + "masterproxyversion";
inline const std::string kPosixAclAccessXattr = "system.posix_acl_access";
inline const std::string kPosixAclDefaultXattr = "system.posix_acl_default";

// Answered at once with EOPNOTSUPP.
inline const std::set<std::string> kUnsupportedSecurityXattrs = {"security.capability",
                                                                 "security.selinux"};
// Refused for writing and removal.
inline const std::set<std::string> kReadOnlyClientXattrs = {
    kPermissionsXattr,      kClientVersionXattr,        kMasterProxyIpXattr,
    kMasterProxyPortXattr,  kMasterProxyChunkSizeXattr, kMasterProxyVersionXattr};

// The Linux POSIX ACL value with no entries: deleting the ACL.
inline constexpr std::string_view kPosixAclEmptyValue{"\x02\x00\x00\x00", 4};

// The caller's value buffer: capacity 0 asks for the length only.
struct XattrValueBuffer {
  uint8_t* data = nullptr;
  uint64_t capacity = 0;

  // The value's length; copies it when it fits, LyrError 40 when it does not.
  uint64_t put(std::string_view value) const;
};

}  // namespace lyr
