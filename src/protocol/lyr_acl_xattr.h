// The Linux extended-attribute form of a POSIX ACL, the value of "system.posix_acl_access" and
// "system.posix_acl_default" that setfacl writes and getfacl reads: a little-endian u32 version
// (2), then 8 bytes per entry: u16 tag, u16 permissions (read 4, write 2, execute 1), u32 id
// (the user or group of a named entry, 0xffffffff otherwise), all little-endian.
// Pure functions; they throw LyrError for a value they cannot take.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/lyr_acl.h"

namespace lyr {

// The value as an ACL with the special-mode word `flags`: minimal when it has no mask and no
// named entries. LyrError status 39 (not supported) for another version; status 6 (invalid
// argument) for a value that is cut short, names an unknown tag, gives permissions beyond
// read, write and execute, lacks the owner, owning group or other entry, repeats one, or has
// named entries without a mask.
LyrAcl aclFromXattr(std::string_view value, uint16_t flags);

// The value of `acl`: the owner, named users, owning group, named groups, mask (not minimal)
// and other entries, named ones by id; only the permission bits are kept.
std::string aclToXattr(const LyrAcl& acl);

}  // namespace lyr
