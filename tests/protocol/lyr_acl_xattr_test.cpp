// The Linux extended-attribute form of POSIX ACLs: golden values laid out as the kernel's
// xattr ACL header and entries (version 2; tag, permissions and id, little-endian), read into
// ACLs and written back byte for byte, and every value the kernel would refuse.
#include "protocol/lyr_acl_xattr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exception.h"
#include "tests/protocol/wire_test_util.h"
#include "tests/support/exception_text.h"

namespace lyr {
namespace {

// Turns hex text into a raw attribute value. The iterator pair keeps zero bytes, which a
// conversion through a C string would cut off.
std::string value(std::string_view hex) {
  const std::vector<uint8_t> bytes = test::hexBytes(hex);
  return std::string(bytes.begin(), bytes.end());
}

// Entries: tag (user obj 01, user 02, group obj 04, group 08, mask 10, other 20),
// permissions, id (ffffffff for the unnamed ones).
constexpr const char* kHeader = "02000000 ";

TEST(LyrAclXattrTest, GoldenValuesConvertBothWays) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t flags;
    const char* text;
  };
  // An entry is 8 bytes: e8030000 is id 1000, feff0000 is 65534 and 00000100 is 65536. The value
  // has no place for the set-user-id bit, so the flags are passed in beside it, as 4 in the second
  // row.
  const Case cases[] = {
      {"setfacl -m u:65534:rw on a 0600 file",
       value(std::string(kHeader) +
             "0100 0600 ffffffff  0200 0600 feff0000  0400 0000 ffffffff"
             "1000 0600 ffffffff  2000 0000 ffffffff"),
       0, "X/u::6/g::0/o::0/f::0/m::6/u:65534:6"},
      {"the mode alone, set-user-id kept from the file",
       value(std::string(kHeader) + "0100 0700 ffffffff  0400 0500 ffffffff  2000 0500 ffffffff"),
       4, "X/u::7/g::5/o::5/f::4"},
      {"named users and groups by id, a mask",
       value(std::string(kHeader) +
             "0100 0700 ffffffff  0200 0500 e8030000  0200 0400 00000100"
             "0400 0500 ffffffff  0800 0700 32000000  1000 0700 ffffffff  2000 0000 ffffffff"),
       0, "X/u::7/g::5/o::0/f::0/m::7/u:1000:5/u:65536:4/g:50:7"},
      {"a mask without named entries",
       value(std::string(kHeader) +
             "0100 0600 ffffffff  0400 0400 ffffffff  1000 0400 ffffffff  2000 0400 ffffffff"),
       0, "X/u::6/g::4/o::4/f::0/m::4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LyrAcl acl = aclFromXattr(c.bytes, c.flags);
    EXPECT_EQ(acl.toString(), c.text);
    // Starts from the text and not from acl, so a mistake in reading cannot cancel out one in
    // writing. The flags leave no trace in the written bytes.
    EXPECT_EQ(aclToXattr(LyrAcl::fromString(c.text)), c.bytes);
  }
}

TEST(LyrAclXattrTest, EntriesComeBackInTheKernelsOrder) {
  // Named entries given out of order, as another tool might write them.
  const std::string unordered =
      value(std::string(kHeader) +
            "2000 0000 ffffffff  0800 0700 32000000  0200 0500 e8030000  1000 0700 ffffffff"
            "0400 0500 ffffffff  0100 0700 ffffffff");
  // The order written is owner, named users, owning group, named groups, mask, other, which is
  // also rising tag order.
  EXPECT_EQ(aclToXattr(aclFromXattr(unordered, 0)),
            value(std::string(kHeader) +
                  "0100 0700 ffffffff  0200 0500 e8030000  0400 0500 ffffffff"
                  "0800 0700 32000000  1000 0700 ffffffff  2000 0000 ffffffff"));
}

TEST(LyrAclXattrTest, ValuesTheKernelWouldRefuseAreRefused) {
  // Each fragment ends in a space, so the rows can join them in different orders. Owner, group and
  // other are the least a value needs; user and mask serve the rows about named entries.
  const std::string owner = "0100 0600 ffffffff ";
  const std::string group = "0400 0000 ffffffff ";
  const std::string other = "2000 0000 ffffffff ";
  const std::string mask = "1000 0600 ffffffff ";
  const std::string user = "0200 0600 feff0000 ";
  struct Case {
    const char* name;
    std::string bytes;
    LyrStatus status;
  };
  // Only the wrong version gives kOperationNotSupported; the other rows give kInvalidArgument. A
  // header with no entries is refused as well, since the three basic entries are required.
  // Permission bytes 0800 are the number 8, one above rwx. A named user makes the mask mandatory,
  // so the row without one fails although its entries are fine one by one.
  const Case cases[] = {
      {"shorter than the header", value("020000"), LyrStatus::kInvalidArgument},
      {"an entry cut short", value(kHeader + owner + group + other + "0200 06"),
       LyrStatus::kInvalidArgument},
      {"version 1", value("01000000 " + owner + group + other), LyrStatus::kOperationNotSupported},
      {"an unknown tag", value(kHeader + owner + group + other + "4000 0000 ffffffff"),
       LyrStatus::kInvalidArgument},
      {"permissions beyond rwx", value(kHeader + owner + group + "2000 0800 ffffffff"),
       LyrStatus::kInvalidArgument},
      {"no other entry", value(kHeader + owner + group), LyrStatus::kInvalidArgument},
      {"no entries", value(kHeader), LyrStatus::kInvalidArgument},
      {"two owner entries", value(kHeader + owner + owner + group + other),
       LyrStatus::kInvalidArgument},
      {"a named user without a mask", value(kHeader + owner + user + group + other),
       LyrStatus::kInvalidArgument},
      {"a user named twice", value(kHeader + owner + user + user + group + mask + other),
       LyrStatus::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The helper hands back the caught exception, so the test can compare its status and need not
    // rely on the text.
    EXPECT_EQ(test::thrown<LyrError>([&] { aclFromXattr(c.bytes, 0); }).status(), c.status);
  }
}

}  // namespace
}  // namespace lyr
