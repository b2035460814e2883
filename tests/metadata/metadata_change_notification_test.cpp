// The pushed change notification in its four versions: golden packets written from the message
// layout, every truncated prefix, a byte too many, and versions the client does not know.
#include "metadata/metadata_change_notification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exception.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr {
namespace {

using test::hexBytes;

// Pairs a complete packet, header included, with the notification it must decode to.
struct Golden {
  const char* name;
  std::vector<uint8_t> bytes;
  MetadataChangeNotification expected;
};

std::vector<Golden> goldenPackets() {
  // The second header word counts the bytes after the header. In version 1 it is 0x13 = 19:
  // version 4, id 4, string length 4, "/a/b" with its NUL 5, change bits 2. An empty string is
  // sent as length 1 and a lone NUL. From version 2 on the path comes before the directory on the
  // wire, while the struct lists the directory first.
  return {
      {"version 0", hexBytes("000011ce 0000000a | 00000000 00000011 0002"), {17, "", "", 0x02, 0}},
      {"version 1",
       hexBytes("000011ce 00000013 | 00000001 00000005 00000005 2f612f62 00 0030"),
       {5, "", "/a/b", 0x30, 0}},
      {"version 2",
       hexBytes("000011ce 00000016 | 00000002 00000006 00000001 00 00000003 2f64 00 0001"),
       {6, "/d", "", 0x01, 0}},
      {"version 3",
       hexBytes("000011ce 0000001d | 00000003 ffffffff 00000004 2f642f 00 00000003 2f64 00 "
                "ffff 80000001"),
       {0xffffffff, "/d", "/d/", 0xffff, 0x80000001}},
  };
}

TEST(MetadataChangeNotificationTest, ReadsEveryVersion) {
  for (const Golden& g : goldenPackets()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(matocl::metadataChanged::deserialize(g.bytes), g.expected);
  }
}

TEST(MetadataChangeNotificationTest, RefusesTruncatedAndOverlongPackets) {
  for (const Golden& g : goldenPackets()) {
    SCOPED_TRACE(g.name);
    // Starts from an empty buffer, so cuts inside the header are covered as well as cuts inside
    // each field. The length word, once present, still states the full size.
    for (size_t size = 0; size < g.bytes.size(); ++size) {
      SCOPED_TRACE(size);
      std::vector<uint8_t> prefix(g.bytes.begin(), g.bytes.begin() + size);
      test::expectThrowWithText<IncorrectDeserializationException>(
          [&] { matocl::metadataChanged::deserialize(prefix); },
          "can't deserialize, unexpected end of buffer");
    }
    // The header's length word is left as it was; the surplus is in the buffer alone.
    std::vector<uint8_t> longer = g.bytes;
    longer.push_back(0);
    test::expectThrowWithText<IncorrectDeserializationException>(
        [&] { matocl::metadataChanged::deserialize(longer); }, "buffer longer than expected");
  }
}

TEST(MetadataChangeNotificationTest, ChecksTypeAndStringRules) {
  // The body is that of the version 0 packet above, so the type, 0x11cf = 4559 instead of 4558, is
  // the sole reason for refusal.
  test::expectThrowWithText<IncorrectDeserializationException>(
      [] {
        matocl::metadataChanged::deserialize(hexBytes("000011cf 0000000a 00000000 00000011 0002"));
      },
      "unexpected packet type #4559 while trying to deserialize matocl::metadataChanged (#4558)");
  // A string whose last byte is not NUL.
  EXPECT_THROW(matocl::metadataChanged::deserialize(
                   hexBytes("000011ce 00000010 00000001 00000005 00000002 2f61 0030")),
               IncorrectDeserializationException);
}

TEST(MetadataChangeNotificationTest, UnknownVersionsReadAsTheEmptyNotification) {
  // The byte after version 5 is ignored instead of being reported as surplus, so a newer layout
  // yields a default notification and no exception.
  EXPECT_EQ(matocl::metadataChanged::deserialize(hexBytes("000011ce 00000005 00000005 ff")),
            MetadataChangeNotification{});
  // A packet that ends right after the unknown version is accepted in the same way.
  EXPECT_EQ(matocl::metadataChanged::deserialize(hexBytes("000011ce 00000004 00000004")),
            MetadataChangeNotification{});
}

}  // namespace
}  // namespace lyr
