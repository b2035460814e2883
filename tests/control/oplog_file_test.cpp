/*
 * Follows a log through the special file that shows it: lines appended to an Oplog become text
 * that descriptors opened on the OplogFile read back by offset. Appends are kept only once an open
 * has succeeded, so the order of append and open decides what a reader finds. Each test builds its
 * own Oplog and so starts with an inactive one.
 */
#include "control/oplog_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/exception.h"
#include "protocol/request_context.h"

namespace lyr {
namespace {

// Makes a single read of at most 65536 bytes and cuts the buffer to the count returned, so an
// offset at the end of the text gives an empty string.
std::string readAll(SpecialFile::Descriptor& descriptor, uint64_t offset) {
  std::string text(1 << 16, '\0');
  text.resize(descriptor.read(text.data(), offset, text.size()));
  return text;
}

TEST(OplogFileTest, EveryReaderStartsAtTheFirstLineKeptSinceTheFirstOpen) {
  Oplog<char> oplog(1024);
  OplogFile file(oplog);
  oplog.append("before any open");
  EXPECT_EQ(file.getattr().length, 0u);
  EXPECT_EQ(file.getattr().mode, 0444);

  auto first = file.open();
  oplog.append("line one");
  auto second = file.open();
  oplog.append("line two");

  const std::string text = readAll(*second, 0);
  EXPECT_EQ(text.find("before"), std::string::npos) << text;
  const size_t one = text.find(" line one\n");
  const size_t two = text.find(" line two\n");
  ASSERT_NE(one, std::string::npos) << text;
  ASSERT_NE(two, std::string::npos) << text;
  EXPECT_LT(one, two);
  EXPECT_EQ(readAll(*first, 0), text);
  EXPECT_EQ(file.getattr().length, text.size());
  EXPECT_EQ(readAll(*first, text.size()), "");
  // The old length is the offset of the next line, so a reader can carry on from where it stopped
  // without opening again.
  oplog.append("line three");
  EXPECT_NE(readAll(*first, text.size()).find(" line three\n"), std::string::npos);

  try {
    first->write("x", 0, 1);
    ADD_FAILURE() << "write to the log";
  } catch (const LyrError& e) {
    EXPECT_EQ(e.status(), LyrStatus::kPermissionDenied);
  }
}

TEST(OplogFileTest, OnlyTheSuperuserAndTheMountOwnerReadIt) {
  Oplog<char> oplog(1024);
  OplogFile file(oplog);
  const uint32_t stranger = ::getuid() == 0 ? 65534 : 0;
  RequestContext::set(stranger, stranger, 1);
  try {
    file.open();
    ADD_FAILURE() << "a stranger opened the log";
  } catch (const LyrError& e) {
    EXPECT_EQ(e.status(), LyrStatus::kPermissionDenied);
  }
  // A refused open must not start the recording; only the permitted one below does.
  EXPECT_FALSE(oplog.isActive());
  RequestContext::set(::getuid(), ::getgid(), 1);
  EXPECT_NE(file.open(), nullptr);
  EXPECT_TRUE(oplog.isActive());
  RequestContext::set(0, 0, 0);
}

}  // namespace
}  // namespace lyr
