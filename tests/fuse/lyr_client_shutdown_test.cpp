// The client's own shutdown (its destructor): what it buffered reaches the servers before the
// session that those writes need is closed, and the session is closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "fuse/lyr_client.h"
#include "protocol/file_messages.h"
#include "protocol/session_messages.h"
#include "tests/cluster/test_cluster.h"
#include "tests/support/client_command_line.h"

namespace lyr::test {
namespace {

bool isUnregister(const LoggedPacket& packet) {
  return packet.type == cltoma::registerClient::kType &&
         packet.version == cltoma::registerClient::kVersionUnregister;
}

TEST(LyrClientShutdownTest, WritesOutWhatItBufferedAndThenClosesItsSession) {
  TestCluster::Options options;
  options.chunkservers = 1;
  TestCluster cluster(options);
  installClientCommandLine(cluster.advertiser().port, {"--master-connect-timeout=2s"});
  auto client = std::make_unique<LyrClient>([] {});
  // Ended while a writer still has the file open, its last write still buffered.
  const uint64_t descriptor = client->create("/f", S_IFREG | 0644, 0, O_RDWR);
  const std::string data(300 * 1024, 'w');
  ASSERT_EQ(client->write("/f", descriptor, data.data(), data.size(), 0),
            static_cast<int>(data.size()));
  const std::vector<ClientSession> sessions = cluster.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const uint32_t session = sessions[0].id;
  client.reset();

  const std::vector<LoggedPacket> packets = cluster.packets().forSession(session);
  const auto writeEnd = std::find_if(packets.begin(), packets.end(), [](const LoggedPacket& p) {
    return p.type == cltoma::writeChunkEnd::kType;
  });
  const auto unregister = std::find_if(packets.begin(), packets.end(), isUnregister);
  EXPECT_NE(writeEnd, packets.end()) << "the buffered data was never written out";
  ASSERT_NE(unregister, packets.end()) << "the session was left open";
  EXPECT_LT(writeEnd - packets.begin(), unregister - packets.begin())
      << "the session was closed before the buffered data was written out";
  EXPECT_TRUE(cluster.waitForSessionEnd(session));

  // What was buffered is there for the next client.
  client = std::make_unique<LyrClient>([] {});
  const OpenResult opened = client->open("/f", O_RDONLY);
  std::string read(data.size() + 1, '\0');
  read.resize(client->read(opened.descriptor, read.data(), read.size(), 0));
  EXPECT_TRUE(read == data) << read.size() << " bytes read back";
  client->release(opened.descriptor);
  client.reset();
  gConfiguration.reset();
}

}  // namespace
}  // namespace lyr::test
