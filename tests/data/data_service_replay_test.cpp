// The data service's replay-log records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/data/data_service_harness.h"
#include "tests/master/master_client_test_util.h"
#include "tests/master/master_test_client.h"
#include "tests/support/temp_dir.h"

namespace lyr::test {
namespace {

// A replay-log file in a private folder, removed afterwards.
class ReplayFile {
 public:
  ReplayFile() : path_(folder_ / "replay.log") {}
  const std::string& path() const { return path_; }

  // The lines written so far, each without the caller and time in front of ": ".
  std::vector<std::string> records() const {
    // Thread, start time, user and process ids differ from run to run, so they are checked for
    // shape only and cut off. The pid may carry a minus sign.
    static const std::regex kCaller(
        "^thr=0x[0-9a-f]+ begts=[0-9]+ uid=[0-9]+ gid=[0-9]+ pid=-?[0-9]+: ");
    std::vector<std::string> lines;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      // The match points into `line`, so the suffix has to be copied into `lines` before the next
      // getline overwrites it.
      std::smatch caller;
      EXPECT_TRUE(std::regex_search(line, caller, kCaller)) << line;
      lines.push_back(caller.suffix());
    }
    return lines;
  }

 private:
  // Declared before `path_` because members are initialized in declaration order and the
  // constructor builds `path_` from this folder.
  TempDir folder_{"replay"};
  std::string path_;
};

// Starting the log writes one open record for each descriptor already open, in descriptor order,
// so that later records refer to descriptors the log has introduced. Modes are printed in decimal:
// 0x22 becomes 34.
TEST(DataServiceReplayTest, StartingRecordsEveryOpenDescriptorFirst) {
  DataServiceHarness h;
  h.open("a", 0x01);
  h.open("b", 0x22);
  h.open("a", 0x03);
  ReplayFile file;
  h.replayLog().start(file.path());
  EXPECT_EQ(file.records(), (std::vector<std::string>{
                                "open(path=/a, mode=1) -> descriptor=1",
                                "open(path=/b, mode=34) -> descriptor=2",
                                "open(path=/a, mode=3) -> descriptor=3",
                            }));
}

TEST(DataServiceReplayTest, OperationsRecordTheirArgumentsAndOutcome) {
  DataServiceHarness h;
  ReplayFile file;
  h.replayLog().start(file.path());
  const uint32_t inode = h.inodeOf("x");
  // Characters that would be ambiguous inside a record are percent-encoded, among them the
  // format's own parentheses, comma and equals sign: "(x)" becomes "%28x%29" and the tab "%09".
  // The slash stays as it is.
  const std::string path = "/a b/(x),y=z%\t";
  const uint64_t descriptor = h.service().open(inode, path, 0x03, 1, 3).descriptor;
  uint8_t buffer[10] = {};
  h.service().pwrite(descriptor, 5, 10, buffer);
  h.service().pread(descriptor, 0, 10, buffer);
  // Descriptor 99 was never opened. A DataServiceException is recorded as plain EXCEPTION, whereas
  // a LyrError, as in the next call, is recorded as ERROR with its status number.
  EXPECT_THROW(h.service().pread(99, 0, 10, buffer), DataServiceException);
  EXPECT_THROW(h.service().pwrite(descriptor, uint64_t{1} << 60, 1, buffer), LyrError);
  h.service().fdatasync(descriptor, SyncMode::kBackground);
  h.service().exchangeData("/x", "/x");
  h.service().unlockFile(descriptor);
  h.service().unlockFileRange(descriptor, 7, 0, 100);
  h.service().close(descriptor);
  h.service().release(descriptor);
  EXPECT_THROW(h.service().open(9999, "/gone", 0x01, 0, 7), LyrError);
  // One thread makes the calls, so the records must come in call order. Failed calls keep their
  // arguments too: the offset 1152921504606846976 is the 2^60 passed above.
  EXPECT_EQ(file.records(),
            (std::vector<std::string>{
                "open(path=/a%20b/%28x%29%2Cy%3Dz%25%09, mode=3, accessMask=1, shareMode=3) -> "
                "descriptor=1",
                "pwrite(descriptor=1, offset=5, size=10) -> OK",
                "pread(descriptor=1, offset=0, size=10) -> OK",
                "pread(descriptor=99, offset=0, size=10) -> EXCEPTION",
                "pwrite(descriptor=1, offset=1152921504606846976, size=1) -> ERROR status=67",
                "fdatasync(descriptor=1, syncMode=1) -> OK",
                "exchangeData(lhsPath=/x, rhsPath=/x) -> OK",
                "unlockFile(descriptor=1) -> OK",
                "unlockFileRange(descriptor=1, owner=7, start=0, end=100) -> OK",
                "close(descriptor=1) -> OK",
                "release(descriptor=1) -> OK",
                "open(path=/gone, mode=1, accessMask=0, shareMode=7) -> ERROR status=3",
            }));
}

// A read that began before the log was started leaves no record when it ends afterwards. The log
// holds only the open record that the start itself writes.
TEST(DataServiceReplayTest, ARecordOpenedBeforeTheStartStaysInert) {
  DataServiceHarness h;
  const uint64_t descriptor = h.open("f");
  h.reader(0)->holdReads(true);
  std::thread reading([&] {
    uint8_t buffer[10];
    h.service().pread(descriptor, 0, 10, buffer);
  });
  // The read must be inside the reader before the log starts. Otherwise the start could come
  // first, and the read would then be recorded like any other operation.
  ASSERT_TRUE(eventually([&] { return h.reader(0)->reading(); }));
  ReplayFile file;
  h.replayLog().start(file.path());
  h.reader(0)->holdReads(false);
  // The read has to end while the log is running, and joining makes sure it has before the records
  // are compared.
  reading.join();
  EXPECT_EQ(file.records(), std::vector<std::string>{"open(path=/f, mode=3) -> descriptor=1"});
}

}  // namespace
}  // namespace lyr::test
