// Golden replies of the master protocol, written by hand from the message tables: one data
// form per reply that the protocol tests decode field by field and the master client tests
// hand to the test cluster as scripted replies. Message ids are 0x2A unless noted (the cluster
// writes the request's id into a scripted reply). Constants only; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/protocol/message_test_util.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr::test::golden {

// ---- attribute blocks and records inside replies ----

// A regular file, 35-byte form: mode 0644, uid 1000, gid 100, times, nlink 1, length 12.
inline const std::vector<uint8_t> kFile = hexBytes(
    "66 01 A4 00 00 03 E8 00 00 00 64 5F 00 00 01 5F 00 00 02 5F 00 00 03 00 00 00 01"
    " 00 00 00 00 00 00 00 0C");
// The same file in the 47-byte form, flagged as an object-storage stub.
inline const std::vector<uint8_t> kPackedFile = hexBytes(
    "E6 00 00 00 01 01 A4 00 00 03 E8 00 00 00 64 5F 00 00 01 5F 00 00 02 5F 00 00 03 00 00 00 01"
    " 00 00 00 00 00 00 00 0C 00 00 00 00 00 00 00 02");
// A directory, 35-byte form: mode 0755, nlink 2, length 4096, otherwise as kFile.
inline const std::vector<uint8_t> kDir = hexBytes(
    "64 01 ED 00 00 03 E8 00 00 00 64 5F 00 00 01 5F 00 00 02 5F 00 00 03 00 00 00 02"
    " 00 00 00 00 00 00 10 00");
// Three locations: a standard copy at 192.168.0.1:9380, data part 0 (10.0.0.2:9381) and
// parity part 1 (10.0.0.3:9382) of a two-wide stripe.
inline const std::vector<uint8_t> kLocations =
    hexBytes("00 00 00 03 | C0 A8 00 01 24 A4 00 | 0A 00 00 02 24 A5 17 | 0A 00 00 03 24 A6 82 81");
inline constexpr const char* kAclText = "X/u::7/g::5/o::5/f::0";
// Owner id 42, values 1 to 4, size limit 1 GiB, size used 4 KiB (after the owner type byte).
inline constexpr const char* kQuotaEntry =
    "00 00 00 2A | 00 00 00 00 00 00 00 01 | 00 00 00 00 00 00 00 02 | 00 00 00 00 00 00 00 03 |"
    "00 00 00 00 00 00 00 04 | 00 00 00 00 40 00 00 00 | 00 00 00 00 00 00 10 00";
// Link "L", provider 1, metadata "p1", "", "", "", "x": 35 bytes.
inline constexpr const char* kLink =
    "00 00 00 02 4C 00 | 01 | 00 00 00 03 70 31 00 | 00 00 00 01 00 | 00 00 00 01 00 |"
    "00 00 00 01 00 | 00 00 00 02 78 00";
// Path "/f", kLink, values 1 and 2: 58 bytes.
inline std::vector<uint8_t> linkInfo() {
  return concat({hexBytes("00 00 00 03 2F 66 00"), hexBytes(kLink),
                 hexBytes("00 00 00 00 00 00 00 01 | 00 00 00 00 00 00 00 02")});
}

// ---- namespace and file replies ----

// fsStats
inline const std::vector<uint8_t> kFsStats = hexBytes(
    "00 00 01 93 00 00 00 28 | 00 00 00 2A | 00 00 00 10 00 00 00 00 |"
    " 00 00 00 08 00 00 00 00 | 00 00 00 00 00 00 00 03 | 00 00 00 00 00 00 00 04 |"
    " 00 00 00 05");
// setattr
inline const std::vector<uint8_t> kSetattr =
    concat({hexBytes("00 00 01 9B 00 00 00 27 | 00 00 00 2A"), kFile});
// readlink
inline const std::vector<uint8_t> kReadlink =
    concat({hexBytes("00 00 01 9D 00 00 00 0C | 00 00 00 2A | 00 00 00 04"), ascii("a/b"),
            hexBytes("00")});
// symlink with packed attributes
inline const std::vector<uint8_t> kSymlink =
    concat({hexBytes("00 00 01 9F 00 00 00 37 | 00 00 00 2A | 00 00 00 09"), kPackedFile});
// renameLegacy
inline const std::vector<uint8_t> kRenameLegacy =
    concat({hexBytes("00 00 01 A9 00 00 00 2B | 00 00 00 2A | 00 00 00 09"), kFile});
// link (hard link)
inline const std::vector<uint8_t> kHardLink =
    concat({hexBytes("00 00 01 AB 00 00 00 2B | 00 00 00 2A | 00 00 00 09"), kFile});
// getDir with two entries, the second with an empty name and packed attributes
inline const std::vector<uint8_t> kGetDir =
    concat({hexBytes("00 00 01 AD 00 00 00 61 | 00 00 00 2A | 01"), ascii("a"),
            hexBytes("00 00 00 09"), kFile, hexBytes("00 | 00 00 00 0A"), kPackedFile});
// lookupPath version 2 carries the name
inline const std::vector<uint8_t> kLookupPath =
    concat({hexBytes("00 00 11 38 00 00 00 35 | 00 00 00 02 | 00 00 00 2A | 00 00 00 09"), kFile,
            hexBytes("00 00 00 02"), ascii("B"), hexBytes("00")});
// mknod
inline const std::vector<uint8_t> kMknod =
    concat({hexBytes("00 00 05 89 00 00 00 2F | 00 00 00 01 | 00 00 00 2A | 00 00 00 09"), kFile});
// mkdir
inline const std::vector<uint8_t> kMkdir =
    concat({hexBytes("00 00 05 8B 00 00 00 2F | 00 00 00 01 | 00 00 00 2A | 00 00 00 09"), kDir});
// unlink version 1 carries the parent
inline const std::vector<uint8_t> kUnlink =
    concat({hexBytes("00 00 11 49 00 00 00 2B | 00 00 00 01 | 00 00 00 2A"), kDir});
// rmdir version 1
inline const std::vector<uint8_t> kRmdir =
    concat({hexBytes("00 00 11 4B 00 00 00 2B | 00 00 00 01 | 00 00 00 2A"), kDir});
// rename mixing both attribute forms
inline const std::vector<uint8_t> kRename =
    concat({hexBytes("00 00 11 4D 00 00 00 81 | 00 00 00 01 | 00 00 00 2A | 00 00 00 09"), kFile,
            kPackedFile, kDir});
// open
inline const std::vector<uint8_t> kOpen =
    concat({hexBytes("00 00 01 AF 00 00 00 27 | 00 00 00 2A"), kFile});
// sharingOpen version 2 carries the group
inline const std::vector<uint8_t> kSharingOpen =
    concat({hexBytes("00 00 11 4F 00 00 00 33 | 00 00 00 02 | 00 00 00 2A"), kFile,
            hexBytes("00 00 00 04"), ascii("grp"), hexBytes("00")});
// readChunk with three locations
inline const std::vector<uint8_t> kReadChunk =
    concat({hexBytes("00 00 05 99 00 00 00 36 | 00 00 00 01 | 00 00 00 2A |"
                     " 00 00 00 00 00 03 00 00 | 01 02 03 04 05 06 07 08 | 00 00 00 05"),
            kLocations});
// writeChunk maps the chunk version before the lock id
inline const std::vector<uint8_t> kWriteChunk =
    concat({hexBytes("00 00 05 9B 00 00 00 2B | 00 00 00 01 | 00 00 00 2A |"
                     " 00 00 00 00 00 03 00 00 | 01 02 03 04 05 06 07 08 | 00 00 00 05 |"
                     " 00 00 00 55 | 00 00 00 01 | C0 A8 00 01 24 A4 00")});
// truncate version 1 is complete
inline const std::vector<uint8_t> kTruncateDone =
    concat({hexBytes("00 00 05 B9 00 00 00 2B | 00 00 00 01 | 00 00 00 2A"), kFile});
// truncate version 2 is to be finished
inline const std::vector<uint8_t> kTruncate = hexBytes(
    "00 00 05 B9 00 00 00 14 | 00 00 00 02 | 00 00 00 2A | 00 00 00 00 00 00 20 00 |"
    " 00 00 00 55");
// truncateEnd version 1
inline const std::vector<uint8_t> kTruncateEnd =
    concat({hexBytes("00 00 05 DA 00 00 00 2B | 00 00 00 01 | 00 00 00 2A"), kFile});
// readObject
inline const std::vector<uint8_t> kReadObject =
    concat({hexBytes("00 00 12 1D 00 00 00 25 | 00 00 00 01 | 00 00 00 2A |"
                     " 00 00 00 00 00 00 12 34 | 00 00 00 08"),
            ascii("obj/key"), hexBytes("00 | 00 00 00 05"), ascii("link"), hexBytes("00")});

// ---- lock replies ----

// Message id 5: inode 7 "/a" session 0x10 whole-file shared; inode 8 "" session 0x11
// [0x10, 0x20) flags 4.
inline const std::vector<uint8_t> kListLocks = hexBytes(
    "00 00 11 E1 00 00 00 50 | 00 00 00 01 | 00 00 00 05 | 00 00 00 02 |"
    "00 00 00 07 | 00 00 00 03 2F 61 00 | 00 00 00 10 |"
    "00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 |"
    "00 00 00 08 | 00 00 00 01 00 | 00 00 00 11 |"
    "00 00 00 04 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 20");
// Message id 6: inode 7 "/a" with the values 1, 2, 0xFFFFFFFF.
inline const std::vector<uint8_t> kListOpenFiles = hexBytes(
    "00 00 11 E3 00 00 00 23 | 00 00 00 01 | 00 00 00 06 | 00 00 00 01 |"
    "00 00 00 07 | 00 00 00 03 2F 61 00 | 00 00 00 01 | 00 00 00 02 | FF FF FF FF");
// Message id 7: a shared lock of [0x1000, 0x2000).
inline const std::vector<uint8_t> kCanLockFileRangeConflict = hexBytes(
    "00 00 11 F2 00 00 00 1C | 00 00 00 01 | 00 00 00 07 |"
    "00 00 00 01 | 00 00 00 00 00 00 10 00 | 00 00 00 00 00 00 20 00");

// ---- extended attribute, ACL and permission replies ----

// The value "a", 0, "b" (also a name list of two names).
inline const std::vector<uint8_t> kGetxattrValue =
    hexBytes("00 00 01 DF 00 00 00 0B | 00 00 00 2A | 00 00 00 03 61 00 62");
// Length 65536.
inline const std::vector<uint8_t> kGetxattrLength =
    hexBytes("00 00 01 DF 00 00 00 08 | 00 00 00 2A | 00 01 00 00");
inline const std::vector<uint8_t> kGetAclText =
    concat({hexBytes("00 00 05 FE 00 00 00 22 | 00 00 00 02 | 00 00 00 2A | 00 00 00 16"),
            ascii(kAclText), hexBytes("00")});
// ACL flags 3, kDir's attributes, a minimal access ACL u::7 g::5 o::5 f::0 and a default ACL
// u::7 g::5 o::0 f::0 m::5 with user 1000 rwx and group 100 r-x.
inline const std::vector<uint8_t> kGetPermissions =
    concat({hexBytes("00 00 12 0F 00 00 00 59 | 00 00 00 01 | 00 00 00 2A |"
                     " 00 00 00 00 00 00 00 03"),
            kDir, hexBytes("01 00 07 00 05 00 05 00 00"),
            hexBytes("00 00 07 00 05 00 00 00 00 | 00 05 | 00 00 00 02 |"
                     " 00 00 00 03 E8 00 07 | 01 00 00 00 64 00 05")});
// Result values 11, 12, 13.
inline const std::vector<uint8_t> kSetPermissions = hexBytes(
    "00 00 12 0D 00 00 00 14 | 00 00 00 01 | 00 00 00 2A | 00 00 00 0B | 00 00 00 0C | 00 00 00 "
    "0D");

// ---- bandwidth, subtree and object-storage replies ----

// Message id 9: reserved 0xAA, 1 MiB granted, valid 250 ms, window 1 s, retry after 16 us.
inline const std::vector<uint8_t> kIolimit = hexBytes(
    "00 00 05 FA 00 00 00 30 | 00 00 00 01 | 00 00 00 09 | 00 00 00 00 00 00 00 AA |"
    "00 00 00 00 00 10 00 00 | 00 00 00 00 00 03 D0 90 | 00 00 00 00 00 0F 42 40 |"
    "00 00 00 00 00 00 00 10");
// Message id 3: ids 10 and 11.
inline const std::vector<uint8_t> kSubtreeSpecialIds = hexBytes(
    "00 00 11 F7 00 00 00 14 | 00 00 00 01 | 00 00 00 03 | 00 00 00 02 | 00 00 00 0A | 00 00 00 "
    "0B");
// Message id 4: flags 0x0102030405060708.
inline const std::vector<uint8_t> kSubtreeFlags =
    hexBytes("00 00 12 21 00 00 00 10 | 00 00 00 01 | 00 00 00 04 | 01 02 03 04 05 06 07 08");
// Message id 9: bucket "b", region "r", key "k", secret "s", token "t", expiry 1700000000000.
inline const std::vector<uint8_t> kObjectStorageLinkAccess = hexBytes(
    "00 00 12 1B 00 00 00 2E | 00 00 00 01 | 00 00 00 09 | 00 00 00 02 62 00 |"
    "00 00 00 02 72 00 | 00 00 00 02 6B 00 | 00 00 00 02 73 00 | 00 00 00 02 74 00 |"
    "00 00 01 8B CF E5 68 00");

}  // namespace lyr::test::golden
