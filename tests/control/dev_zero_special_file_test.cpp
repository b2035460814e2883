/*
 * Checks the zero device directly, without a mount: first its attributes, then reads and writes
 * through one descriptor at offsets within, at and past its length.
 */
#include "control/dev_zero_special_file.h"

#include <gtest/gtest.h>

#include <vector>

namespace lyr {
namespace {

TEST(DevZeroSpecialFileTest, ReadsZerosAndTakesEveryWriteAtAnyOffset) {
  DevZeroSpecialFile file;
  const FileAttributes attributes = file.getattr();
  EXPECT_EQ(attributes.type, FileAttributes::kTypeFile);
  EXPECT_EQ(attributes.mode, 0666);
  EXPECT_EQ(attributes.length, uint64_t{140'737'488'355'328});

  auto descriptor = file.open();
  struct Case {
    uint64_t offset;
    uint64_t size;
  };
  // The last case starts at 2^64 - 11, so offset plus size wraps round to 89; the full 100 bytes
  // must still be reported.
  for (const Case& c : {Case{0, 1}, Case{12345, 4096}, Case{DevZeroSpecialFile::kLength, 1 << 20},
                        Case{~uint64_t{0} - 10, 100}}) {
    SCOPED_TRACE(c.offset);
    std::vector<char> buffer(c.size, 'x');
    EXPECT_EQ(descriptor->read(buffer.data(), c.offset, c.size), c.size);
    EXPECT_EQ(buffer, std::vector<char>(c.size, 0));
    EXPECT_EQ(descriptor->write(buffer.data(), c.offset, c.size), c.size);
  }
}

}  // namespace
}  // namespace lyr
