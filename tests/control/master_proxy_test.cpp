// The master proxy on a client of the test cluster, driven by a small tool written here that
// speaks the tool protocol over a loopback TCP connection: the echo, the messages the proxy
// answers itself, forwarding, back-to-back requests, idle and broken connections, and who the
// proxy believes the tool is (the kernel's word, not the tool's).
#include "control/master_proxy.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/stats_registry.h"
#include "fuse/client_xattrs.h"
#include "fuse/lyr_client.h"
#include "protocol/namespace_messages.h"
#include "protocol/packet.h"
#include "protocol/quota_messages.h"
#include "protocol/request_context.h"
#include "protocol/serialization.h"
#include "tests/cluster/namespace_server_messages.h"
#include "tests/cluster/test_cluster.h"
#include "tests/support/client_command_line.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/stranger.h"

namespace lyr {
namespace {

using namespace std::chrono_literals;

// In the exchanges below a reply's type is the request's plus one: 10468 is answered by 10469.
constexpr uint32_t kSnapshot = 10468;
constexpr uint32_t kExchangeData = 14484;
constexpr uint32_t kListLocks = 14570;
constexpr uint32_t kListOpenFiles = 14572;
constexpr uint32_t kOpenFile = 14574;
constexpr uint32_t kSubtreeGetSpecialIds = 14578;
constexpr uint32_t kSetPermissions = 14580;
constexpr uint32_t kCreateObjectStorageLink = 14582;
constexpr uint32_t kGetObjectStorageLink = 14584;
constexpr uint32_t kDeleteObjectStorageLink = 14586;
constexpr uint32_t kSubtreeSetFlags = 14590;
constexpr uint32_t kSubtreeGetFlags = 14592;

constexpr uint32_t kNobody = test::kStrangerUid;  // "nobody" and "nogroup" in the databases
// kNobody stands for both the user and the group in the requests below, so the two ids have to be
// equal.
static_assert(test::kStrangerUid == test::kStrangerGid);

// How long a tool waits for what the proxy must do: a bound for a proxy that never does it,
// long enough for a loaded machine or a sanitizer's pace.
constexpr std::chrono::milliseconds kPatience = 30s;

// A local tool: one blocking TCP connection to the proxy.
class Tool {
 public:
  // A failed connect does not throw; it only leaves connected_ false. Success means that the
  // kernel completed the connection, which can happen before the proxy has accepted it. Tests that
  // need a worker to be serving the tool therefore make a call first.
  explicit Tool(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  // The destructor closes the descriptor, so a copy would close it twice.
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;
  ~Tool() { ::close(fd_); }

  bool connected() const { return connected_; }

  void send(const std::vector<uint8_t>& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test program. The error is not reported here; a caller notices it when no
      // reply comes.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // The next whole reply; empty when the connection ends or nothing comes within `limit`.
  std::optional<NetworkPacket> receive(std::chrono::milliseconds limit = kPatience) {
    // A frame starts with two big-endian words, the type and the number of bytes that follow these
    // eight. The second word sits at offset 4: a value of 5 makes a frame of 13 bytes.
    std::vector<uint8_t> frame(8);
    if (!readExactly(frame.data(), 8, limit)) return std::nullopt;
    const uint32_t length = WireReader(std::span(frame).subspan(4)).u32();
    frame.resize(8 + length);
    // The limit applies afresh to the body, so a reply may take up to twice `limit` in all.
    if (!readExactly(frame.data() + 8, length, limit)) return std::nullopt;
    return NetworkPacket(std::move(frame));
  }

  NetworkPacket call(const NetworkPacket& request) {
    send(request.frame());
    std::optional<NetworkPacket> reply = receive();
    if (!reply) {
      ADD_FAILURE() << "no reply to a packet of type " << request.header().type;
      // The empty packet lets the test go on: the failure is already recorded, and comparisons
      // with the reply then fail as well instead of crashing.
      return NetworkPacket();
    }
    return std::move(*reply);
  }

  // True once the proxy has closed the connection (within `limit`).
  bool closedByProxy(std::chrono::milliseconds limit = kPatience) {
    uint8_t byte = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of 50 ms so that the time limit is looked at again between them.
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (n <= 0) return true;
        ADD_FAILURE() << "unexpected bytes from the proxy";
      }
    }
    return false;
  }

 private:
  bool readExactly(uint8_t* destination, size_t size, std::chrono::milliseconds limit) {
    // The deadline is fixed once for the whole read, so bytes that trickle in do not extend it.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (size_t got = 0; got < size;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // A poll that times out and one that fails are treated alike, as no data.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_, destination + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
};

// A tool request: the version word 0, then the fields.
template <class... Fields>
NetworkPacket toolRequest(uint32_t type, const Fields&... fields) {
  return buildVersionedPacket(type, 0, fields...);
}

struct Identity {
  uint32_t uid = 0, gid = 0, pid = 4242;
};

// A reply's type, version word and the payload after it.
struct Reply {
  uint32_t type = 0;
  uint32_t version = 0;
  std::vector<uint8_t> body;

  uint8_t status() const { return body.size() == 1 ? body[0] : 0xFF; }
  WireReader reader() const { return WireReader(body); }
};
Reply parse(const NetworkPacket& packet) {
  Reply reply;
  // Eight header bytes and the version word make 12. A shorter packet, such as the empty one from
  // a failed call(), gives a Reply with zeros and no body rather than a read past the end.
  if (packet.size() < 12) return reply;
  WireReader r(packet.bytes());
  reply.type = r.u32();
  r.u32();
  reply.version = r.u32();
  auto rest = r.take(r.bytesLeft());
  reply.body.assign(rest.begin(), rest.end());
  return reply;
}

// Status-form and detailed-status replies as bytes after the header.
std::vector<uint8_t> statusBody(uint8_t status) { return {status}; }
std::vector<uint8_t> detailedBody(uint8_t status) {
  return {status, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
}

// A test cluster with one client whose mount holds /dir, /dir/a and /dir/b. No proxy runs until a
// test calls startProxy(), so a test can choose the settings first.
class MasterProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> arguments = {"--master-connect-timeout=2s"};
    for (const std::string& argument : extraArguments()) arguments.push_back(argument);
    // The client is constructed without any settings, so the command line has to be installed
    // before it.
    test::installClientCommandLine(cluster_.advertiser().port, arguments);
    client_ = std::make_unique<LyrClient>([] {});
    client_->mkdir("/dir", 0777, 0);
    client_->mknod("/dir/a", S_IFREG | 0644, 0, 0);
    client_->mknod("/dir/b", S_IFREG | 0644, 0, 0);
  }
  // Called from SetUp() and not from a constructor, where a derived fixture's override would not
  // take effect yet.
  virtual std::vector<std::string> extraArguments() { return {}; }
  // The proxy works on the client's services, so it goes first, then the client, and the
  // configuration last.
  void TearDown() override {
    proxy_.reset();
    client_.reset();
    gConfiguration.reset();
  }

  // Replaces a proxy that is already running, but the new one is constructed before the old one is
  // destroyed. A test that must not have both at once resets proxy_ beforehand.
  MasterProxy& startProxy(MasterProxy::Settings settings = MasterProxy::Settings::fromConfiguration()) {
    proxy_ = std::make_unique<MasterProxy>(client_->metadataService(), client_->dataService(),
                                           client_->masterClient(), std::move(settings));
    return *proxy_;
  }
  uint16_t port() const { return proxy_->getTcpPort(); }

  // Members are destroyed in reverse order, so the cluster outlasts the client and the proxy
  // connected to it.
  test::TestCluster cluster_;
  std::unique_ptr<LyrClient> client_;
  test::FakeClock clock_;  // for a proxy that is handed it; outlives the proxy's workers
  std::unique_ptr<MasterProxy> proxy_;
};

TEST_F(MasterProxyTest, EchoesTheHeaderOnlyPacketAndListensOnLoopback) {
  MasterProxy& proxy = startProxy();
  EXPECT_TRUE(proxy.usesTcpSocket());
  EXPECT_FALSE(proxy.usesUnixSocket());
  EXPECT_EQ(proxy.getTcpAddress(), 0x7F000001u);
  EXPECT_NE(proxy.getTcpPort(), 0);
  EXPECT_EQ(proxy.getUnixSocketPath(), "");

  // The counter belongs to the process and keeps counting across tests, so only its growth can be
  // checked.
  auto& requests = StatsRegistry::instance().getCounter("MasterProxy.requests");
  const uint64_t before = requests.load();
  Tool tool(port());
  ASSERT_TRUE(tool.connected());
  NetworkPacket reply = tool.call(serializeHeaderOnlyPacket(0));
  // Type 0 and length 0: the same eight zero bytes that were sent.
  EXPECT_EQ(reply.frame(), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(requests.load(), before + 1);
}

TEST_F(MasterProxyTest, AUnixSocketCannotBeListenedOn) {
  MasterProxy::Settings settings;
  settings.unixSocketDir = "/tmp";
  try {
    // The exception leaves startProxy() before proxy_ is assigned, so TearDown() has no proxy to
    // stop.
    startProxy(settings);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "Unix sockets not available in libapr");
  }
}

TEST_F(MasterProxyTest, AnswersToolMessagesThroughTheClientsServices) {
  startProxy();
  Tool tool(port());
  const Identity root;
  const std::string missing = "/no/such";
  struct Case {
    const char* what;
    NetworkPacket request;
    uint32_t replyType;
    uint32_t version;
    std::vector<uint8_t> body;
  };
  // The value 5 that the first row sets, as eight big-endian bytes.
  const std::vector<uint8_t> flags56 = {0, 0, 0, 0, 0, 0, 0, 5};
  // The rows share one mount and run in order: the second reads the flags set by the first, and
  // the last but one makes /dir/c. A version word of 1 in a reply goes with data and 0 with a
  // status. The last row shows a create request of an unexpected version being answered with
  // status 39, where a get request of that version ends the connection in the test for malformed
  // messages.
  Case cases[] = {
      {"set flags", toolRequest(kSubtreeSetFlags, root.uid, root.gid, root.pid, std::string("/dir"),
                                uint64_t{5}, uint64_t{6}),
       kSubtreeSetFlags + 1, 0, statusBody(0)},
      {"get flags", toolRequest(kSubtreeGetFlags, root.uid, root.gid, root.pid, std::string("/dir")),
       kSubtreeGetFlags + 1, 1, flags56},
      {"flags of a missing path",
       toolRequest(kSubtreeGetFlags, root.uid, root.gid, root.pid, missing),
       kSubtreeGetFlags + 1, 0, statusBody(3)},
      {"special ids of an unknown role",
       toolRequest(kSubtreeGetSpecialIds, root.uid, root.gid, root.pid, std::string("/dir"),
                   uint32_t{0}, uint8_t{1}),
       kSubtreeGetSpecialIds + 1, 0, statusBody(39)},
      {"special ids of a missing path",
       toolRequest(kSubtreeGetSpecialIds, root.uid, root.gid, root.pid, missing, uint32_t{0},
                   uint8_t{0}),
       kSubtreeGetSpecialIds + 1, 0, statusBody(3)},
      {"locks of an unlocked file",
       toolRequest(kListLocks, root.uid, root.gid, root.pid, std::string("/dir/a")),
       kListLocks + 1, 1, {0, 0, 0, 0}},
      {"exchange", toolRequest(kExchangeData, std::string("/dir/a"), std::string("/dir/b"),
                               root.uid, root.gid, root.pid),
       kExchangeData + 1, 0, statusBody(0)},
      {"snapshot", toolRequest(kSnapshot, std::string("/dir/a"), std::string("/dir/c"), root.uid,
                               root.gid, root.pid, false),
       kSnapshot + 1, 0, statusBody(0)},
      {"link of another version",
       buildVersionedPacket(kCreateObjectStorageLink, 1, root.uid, root.gid, root.pid),
       kCreateObjectStorageLink + 1, 0, detailedBody(39)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One connection serves the whole table, so a refused request must not end it.
    const Reply reply = parse(tool.call(c.request));
    EXPECT_EQ(reply.type, c.replyType);
    EXPECT_EQ(reply.version, c.version);
    EXPECT_EQ(reply.body, c.body);
  }
  // A status of 0 alone would not show that the snapshot was made; the new name must exist and be
  // a file.
  EXPECT_EQ(client_->metadataService().getattr("/dir/c").attributes.type, FileAttributes::kTypeFile);
}

TEST_F(MasterProxyTest, ObjectStorageLinksAreMadeReadAndRemoved) {
  startProxy();
  Tool tool(port());
  const Identity root;
  const std::string path = "/dir/a";
  Reply created = parse(tool.call(toolRequest(kCreateObjectStorageLink, root.uid, root.gid, root.pid,
                                              path, uint64_t{9}, std::string("bucket"),
                                              std::string("key"), std::string("region"),
                                              std::string("p4"), std::string("p5"))));
  // Asserted because the body is the reference for the next reply: two equal error replies would
  // pass the comparison too.
  ASSERT_EQ(created.version, 1u);
  Reply read = parse(tool.call(toolRequest(kGetObjectStorageLink, root.uid, root.gid, root.pid, path)));
  ASSERT_EQ(read.version, 1u);
  EXPECT_EQ(read.body, created.body);
  ObjectStorageLinkInfo info;
  WireReader r = read.reader();
  deserialize(r, info);
  // The body must hold one link description and nothing after it, so a field added on one side
  // only is caught here.
  r.expectEnd();

  // The deletion repeats the 9 given when the link was made.
  Reply removed = parse(tool.call(toolRequest(kDeleteObjectStorageLink, root.uid, root.gid,
                                              root.pid, path, uint64_t{9})));
  EXPECT_EQ(removed.body, detailedBody(0));
  Reply gone = parse(tool.call(toolRequest(kGetObjectStorageLink, root.uid, root.gid, root.pid, path)));
  // The link is gone, so the reply turns from data (version 1) into a status (version 0).
  EXPECT_EQ(gone.version, 0u);
  ASSERT_FALSE(gone.body.empty());
  EXPECT_EQ(gone.body[0], 3);  // the master's texts come along
  // A status without texts takes 11 bytes; the texts make this one longer.
  EXPECT_GT(gone.body.size(), detailedBody(3).size());
}

TEST_F(MasterProxyTest, PermissionChangesCarryTheRequestersGroup) {
  startProxy();
  Tool tool(port());
  PermissionsChange change;
  change.sugidClearMode = SugidClearMode::kDefault;
  // The requester's own group is 100 and the list names only 5 and 7. The packet the master
  // receives must hold all three.
  const Reply reply = parse(tool.call(toolRequest(kSetPermissions, std::string("/dir"), uint32_t{0},
                                                  uint32_t{100}, uint32_t{1},
                                                  std::vector<uint32_t>{5, 7}, change)));
  EXPECT_EQ(reply.type, kSetPermissions + 1);
  EXPECT_EQ(reply.version, 1u);
  EXPECT_EQ(reply.body.size(), 12u);
  // Without this flag the test would pass when no such packet reached the master, because the loop
  // would compare nothing.
  bool seen = false;
  for (const test::LoggedPacket& p : cluster_.packets().all()) {
    if (p.type != test::server::kSetPermissions) continue;
    seen = true;
    EXPECT_EQ(test::server::readSetPermissions(NetworkPacket(p.bytes)).groups,
              (std::vector<uint32_t>{5, 7, 100}));
  }
  EXPECT_TRUE(seen);
}

// A tool may name a path in composed form; with decompose-paths the proxy looks it up in the
// decomposed form the mount uses, as the front end does for its own paths.
TEST_F(MasterProxyTest, PathsAreDecomposedWhenTheMountDecomposesThem) {
  const std::string decomposed = "/dir/e\xCC\x81";  // e + COMBINING ACUTE ACCENT
  const std::string composed = "/dir/\xC3\xA9";     // LATIN SMALL LETTER E WITH ACUTE
  // Only the decomposed name exists. The composed one is a different string of bytes and finds
  // nothing unless the proxy converts it.
  client_->mkdir(decomposed, 0755, 0);
  const NetworkPacket flags =
      toolRequest(kSubtreeGetFlags, uint32_t{0}, uint32_t{0}, uint32_t{0}, composed);
  for (bool decompose : {false, true}) {
    SCOPED_TRACE(decompose);
    MasterProxy::Settings settings = MasterProxy::Settings::fromConfiguration();
    settings.decomposePaths = decompose;
    // Ends the first proxy before its successor is made; assigning the new one directly would have
    // both running for a moment.
    proxy_.reset();
    startProxy(settings);
    Tool tool(port());
    // Version 1 means that the flags were found, version 0 that only a status came back.
    EXPECT_EQ(parse(tool.call(flags)).version, decompose ? 1u : 0u);
  }
}

TEST_F(MasterProxyTest, MalformedToolMessagesCloseTheConnection) {
  startProxy();
  PermissionsChange badMode;
  // A value put in by a cast, so the packet has the right length and only this field is wrong.
  badMode.sugidClearMode = static_cast<SugidClearMode>(7);
  struct Case {
    const char* what;
    NetworkPacket request;
  };
  // The rows break one rule at a time: a bool must be 0 or 1, the fields must fill the message
  // exactly, and the version must be known. The last row is a well-formed request for the master
  // except for its message id, 7, where the tests that get an answer send 0.
  Case cases[] = {
      {"a bool of 2", toolRequest(kSnapshot, std::string("/dir/a"), std::string("/dir/d"),
                                  uint32_t{0}, uint32_t{0}, uint32_t{0}, uint8_t{2})},
      {"a byte too many", toolRequest(kSubtreeGetFlags, uint32_t{0}, uint32_t{0}, uint32_t{0},
                                      std::string("/dir"), uint8_t{0})},
      {"a byte too few", toolRequest(kSubtreeGetFlags, uint32_t{0}, uint32_t{0}, uint32_t{0})},
      {"another version", buildVersionedPacket(kGetObjectStorageLink, 1, uint32_t{0}, uint32_t{0},
                                               uint32_t{0}, std::string("/dir/a"))},
      {"a bad clear mode", toolRequest(kSetPermissions, std::string("/dir"), uint32_t{0},
                                       uint32_t{0}, uint32_t{0}, std::vector<uint32_t>{}, badMode)},
      {"a forwarded request with a message id", buildPacket(cltoma::fsStats::kType, uint32_t{7})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh connection for each row, since the row before has ended its own.
    Tool tool(port());
    tool.send(c.request.frame());
    EXPECT_TRUE(tool.closedByProxy());
  }
}

TEST_F(MasterProxyTest, ForwardsOtherRequestsAndAnswersBackToBackRequestsInOrder) {
  startProxy();
  Tool tool(port());
  const NetworkPacket stats = buildPacket(cltoma::fsStats::kType, uint32_t{0});
  std::vector<uint8_t> three = serializeHeaderOnlyPacket(0).frame();
  three.insert(three.end(), stats.frame().begin(), stats.frame().end());
  three.insert(three.end(), three.begin(), three.begin() + 8);
  // All three go out in one write, so the proxy may find several requests in one read. It must
  // keep what follows the first request and answer it in turn.
  tool.send(three);

  // The three initializers run from left to right, so the names match the order in which the
  // replies arrive.
  std::optional<NetworkPacket> first = tool.receive(), second = tool.receive(), third = tool.receive();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->header().type, 0u);
  EXPECT_EQ(second->header().type, matocl::fsStats::kType);
  EXPECT_EQ(second->getMessageId(), 0u);
  // Eight header bytes and 40 more, the message id among them.
  EXPECT_EQ(second->size(), 8u + 40);
  EXPECT_EQ(third->header().type, 0u);
}

TEST_F(MasterProxyTest, FilesOpenedForAToolCloseWhenItDisconnects) {
  MasterProxy& proxy = startProxy();
  // A connection of its own, so that it can still ask after the tool that opened the files has
  // gone.
  Tool lister(port());
  // The reply starts with the session id, then the number of opens of the file asked about. Both
  // are read in that order, and the count is returned.
  auto openCount = [&] {
    Reply reply = parse(lister.call(toolRequest(kListOpenFiles, uint32_t{0}, uint32_t{0},
                                                uint32_t{0}, std::string("/dir/a"))));
    WireReader r = reply.reader();
    EXPECT_EQ(r.u32(), client_->metadataService().getSessionId());
    return r.u32();
  };
  {
    Tool tool(port());
    for (const char* path : {"/dir/a", "/dir/b"}) {
      Reply reply = parse(tool.call(toolRequest(kOpenFile, uint32_t{0}, uint32_t{0}, uint32_t{0},
                                                std::string(path), uint8_t{1}, uint32_t{0},
                                                uint32_t{0})));
      EXPECT_EQ(reply.body, statusBody(0));
    }
    Reply missing = parse(tool.call(toolRequest(kOpenFile, uint32_t{0}, uint32_t{0}, uint32_t{0},
                                                std::string("/dir/none"), uint8_t{1}, uint32_t{0},
                                                uint32_t{0})));
    EXPECT_EQ(missing.body, statusBody(3));
    // The proxy holds both files, and the failed open is not counted. The listing below gives 1
    // because it covers /dir/a alone.
    EXPECT_EQ(proxy.openFileCount(), 2u);
    EXPECT_EQ(openCount(), 1u);
  }
  // The tool closed its socket at the end of the block, but its worker notices that on its own
  // thread, so the count falls a little later.
  EXPECT_TRUE(test::eventually([&] { return proxy.openFileCount() == 0; }));
  EXPECT_EQ(openCount(), 0u);
}

TEST_F(MasterProxyTest, FilesHeldForToolsAreBounded) {
  MasterProxy& proxy = startProxy();
  const NetworkPacket open = toolRequest(kOpenFile, uint32_t{0}, uint32_t{0}, uint32_t{0},
                                         std::string("/dir/a"), uint8_t{1}, uint32_t{0},
                                         uint32_t{0});
  {
    Tool tool(port());
    // The same file is opened again and again: the limit counts opens, not distinct files.
    for (size_t i = 0; i < MasterProxy::kMaxOpenFiles; ++i) {
      ASSERT_EQ(parse(tool.call(open)).body, statusBody(0)) << i;
    }
    // One open too many gets status 69 on a connection that stays usable, and the count below is
    // unchanged.
    EXPECT_EQ(parse(tool.call(open)).body, statusBody(69));
    EXPECT_EQ(proxy.openFileCount(), MasterProxy::kMaxOpenFiles);
  }
  EXPECT_TRUE(test::eventually([&] { return proxy.openFileCount() == 0; }));
}

TEST_F(MasterProxyTest, AnIdleToolIsDroppedAndABusyOneKept) {
  MasterProxy::Settings settings = MasterProxy::Settings::fromConfiguration();
  settings.requestTimeout = 400ms;
  // The timeout is measured on a clock that moves only when the test advances it, so a slow
  // machine cannot make the busy tool look idle.
  settings.clock = &clock_;
  startProxy(settings);
  Tool idle(port()), busy(port());
  // Both are served once; then only the busy one asks, every 200 ms of the proxy's clock.
  EXPECT_EQ(idle.call(serializeHeaderOnlyPacket(0)).size(), 8u);
  EXPECT_EQ(busy.call(serializeHeaderOnlyPacket(0)).size(), 8u);
  // Six steps make 1200 ms, well past the 400 ms allowed to the idle tool, while the busy one
  // never lets more than 200 ms pass. Each call waits for its reply before the clock moves again.
  for (int i = 0; i < 6; ++i) {
    clock_.advance(200ms);
    EXPECT_EQ(busy.call(serializeHeaderOnlyPacket(0)).size(), 8u);
  }
  EXPECT_TRUE(idle.closedByProxy());
  EXPECT_EQ(busy.call(serializeHeaderOnlyPacket(0)).size(), 8u);
}

TEST_F(MasterProxyTest, StoppingEndsConnectedToolsAtOnce) {
  // A connected tool's worker would wait an hour for its next request: stopping ends it instead
  // (a proxy that waited would hold this test until its time-out).
  MasterProxy::Settings settings = MasterProxy::Settings::fromConfiguration();
  settings.requestTimeout = 1h;
  startProxy(settings);
  Tool tool(port());
  // The reply proves that a worker has taken the connection; without it the stop could come before
  // the tool was accepted.
  EXPECT_EQ(tool.call(serializeHeaderOnlyPacket(0)).size(), 8u);
  proxy_.reset();
  EXPECT_TRUE(tool.closedByProxy());
}

TEST_F(MasterProxyTest, APeerTheKernelCannotNameIsServedNothingOnItsWord) {
  MasterProxy::Settings settings = MasterProxy::Settings::fromConfiguration();
  // Stands for a connection whose owner cannot be determined: the function returns no identity.
  settings.identifyPeer = [](AprSocket&) { return std::optional<PeerIdentity>(); };
  startProxy(settings);
  Tool tool(port());
  // The echo touches no files and needs no identity, so it still works.
  EXPECT_EQ(tool.call(serializeHeaderOnlyPacket(0)).size(), 8u);
  Reply flags = parse(tool.call(toolRequest(kSubtreeGetFlags, uint32_t{0}, uint32_t{0},
                                            uint32_t{0}, std::string("/dir"))));
  // The request claims uid 0, but with no identity to compare it with the answer is status 1.
  EXPECT_EQ(flags.body, statusBody(1));
  NetworkPacket stats = tool.call(buildPacket(cltoma::fsStats::kType, uint32_t{0}));
  // The refusal takes the form of the master's own reply to that request: the message id, then
  // status 1 in place of the data.
  EXPECT_EQ(stats.frame(), buildPacket(matocl::fsStats::kType, uint32_t{0}, uint8_t{1}).frame());
}

TEST_F(MasterProxyTest, TooManyConnectionsAreRefused) {
  MasterProxy& proxy = startProxy();
  std::vector<std::unique_ptr<Tool>> tools;
  // These connections come from the user running the test, so they meet the limit on the total.
  // The smaller share of other users has its own test below.
  for (size_t i = 0; i < MasterProxy::kMaxConnections; ++i) {
    tools.push_back(std::make_unique<Tool>(port()));
  }
  // A connect can succeed while the proxy has not accepted it yet. A reply from each tool makes
  // sure that all are being served before they are counted.
  for (auto& tool : tools) ASSERT_EQ(tool->call(serializeHeaderOnlyPacket(0)).size(), 8u);
  EXPECT_EQ(proxy.connectionCount(), MasterProxy::kMaxConnections);
  Tool extra(port());
  // The connect itself may succeed; the refusal shows only when the proxy closes the connection.
  EXPECT_TRUE(extra.closedByProxy());
  // Room comes back once the worker of a tool that left has ended: the next tool is served.
  tools.pop_back();
  ASSERT_TRUE(test::eventually(
      [&] { return proxy.connectionCount() == MasterProxy::kMaxConnections - 1; }));
  Tool next(port());
  EXPECT_EQ(next.call(serializeHeaderOnlyPacket(0)).size(), 8u);
  EXPECT_EQ(proxy.connectionCount(), MasterProxy::kMaxConnections);
}

// Runs `requests` as an unprivileged user (nobody) in a child process and returns the reply
// frames it received, in order.
std::vector<NetworkPacket> runAsNobody(uint16_t port, const std::vector<NetworkPacket>& requests) {
  int output[2];
  if (::pipe(output) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: the parent has threads.
    ::close(output[0]);
    if (!test::becomeStranger()) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
    uint8_t buffer[4096];
    for (const NetworkPacket& request : requests) {
      // Each step that can fail ends the child with its own exit code, which the parent prints as
      // part of the status.
      if (::send(fd, request.frame().data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        ::_exit(4);
      }
      // Starts with the eight header bytes; once those are there, the length word gives the full
      // size. Only one request is outstanding at a time, so bytes of a following reply cannot end
      // up in the buffer.
      size_t have = 0, want = 8;
      while (have < want) {
        const ssize_t n = ::recv(fd, buffer + have, sizeof(buffer) - have, 0);
        if (n <= 0) ::_exit(5);
        have += static_cast<size_t>(n);
        if (have >= 8) {
          // Put together by hand from the big-endian bytes 4 to 7: 0, 0, 0 and 5 give 13.
          want = 8 + ((uint32_t{buffer[4]} << 24) | (uint32_t{buffer[5]} << 16) |
                      (uint32_t{buffer[6]} << 8) | buffer[7]);
        }
      }
      if (::write(output[1], buffer, have) != static_cast<ssize_t>(have)) ::_exit(6);
    }
    ::_exit(0);
  }
  ::close(output[1]);
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  // The parent has closed its own writing end, so read() returns 0 once the child has exited.
  // Reading to the end before waiting also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(output[0], chunk, sizeof(chunk))) > 0;) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(output[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child status " << status << " (2: it could not become uid " << kNobody << ")";
  std::vector<NetworkPacket> replies;
  // The pipe carries the frames without separators, so they are cut apart by their length words.
  for (size_t at = 0; at + 8 <= bytes.size();) {
    WireReader r(std::span<const uint8_t>(bytes).subspan(at + 4, 4));
    const size_t size = 8 + r.u32();
    replies.emplace_back(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + size));
    at += size;
  }
  return replies;
}

TEST_F(MasterProxyTest, AnUnprivilegedToolIsServedOnlyUnderItsOwnIdentity) {
  // Makes the new directory belong to nobody, who may then change its flags. The next context puts
  // root back for the rest of the test.
  RequestContext::set(kNobody, kNobody, 0);
  client_->mkdir("/dir/mine", 0755, 0);
  RequestContext::set(0, 0, 0);
  startProxy();
  // The three attempts carry the flags 1, 2 and 3, so the value read at the end tells which of
  // them took effect.
  const auto setFlags = [](uint32_t uid, uint32_t gid, uint64_t flags) {
    return toolRequest(kSubtreeSetFlags, uid, gid, uint32_t{1}, std::string("/dir/mine"), flags,
                       uint64_t{0});
  };
  const uint32_t inode = client_->metadataService().getattr("/dir/a").inode;
  // The mode 4 asks for read access, which the 0644 file gives to everyone; a refusal can then
  // come only from the identity claimed.
  const auto access = [&](uint32_t uid, uint32_t gid) {
    return serializeLegacyInodeRequest(cltoma::access::kType, 0, inode, uid, gid, 4);
  };
  const std::vector<NetworkPacket> replies = runAsNobody(
      port(), {setFlags(0, 0, 1), setFlags(kNobody, 0, 2), setFlags(kNobody, kNobody, 3),
               access(0, 0), access(kNobody, kNobody), buildPacket(cltoma::readlink::kType,
                                                                   uint32_t{0}, inode)});
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(parse(replies[0]).body, statusBody(1)) << "claims root";
  EXPECT_EQ(parse(replies[1]).body, statusBody(1)) << "claims a group it lacks";
  EXPECT_EQ(parse(replies[2]).body, statusBody(0)) << "its own identity";
  // What a refused forwarded request gets back: the reply type, message id 0 and status 1.
  const NetworkPacket refused = buildPacket(cltoma::access::kType + 1, uint32_t{0}, uint8_t{1});
  EXPECT_EQ(replies[3].frame(), refused.frame()) << "a forwarded request claiming root";
  EXPECT_EQ(replies[4].frame(), buildPacket(cltoma::access::kType + 1, uint32_t{0}, uint8_t{0}).frame())
      << "a forwarded request of its own";
  EXPECT_EQ(replies[5].frame(),
            buildPacket(cltoma::readlink::kType + 1, uint32_t{0}, uint8_t{1}).frame())
      << "a forwarded request whose identity is not known";

  // This connection is made by the test process itself and not by the child, so it may speak as
  // root.
  Tool root(port());
  Reply flags = parse(root.call(toolRequest(kSubtreeGetFlags, uint32_t{0}, uint32_t{0},
                                            uint32_t{0}, std::string("/dir/mine"))));
  // Only the 3 arrived; a refused attempt that had been carried out would have left other bits.
  EXPECT_EQ(flags.body, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 3}));
}

// A forwarded request goes out only exactly in its form, and a tool message resolves its path
// as the tool: a path under a directory the tool cannot search is refused even when the mount
// has it cached.
TEST_F(MasterProxyTest, AnUnprivilegedToolReachesOnlyWhatItsOwnRequestsReach) {
  // Mode 0700 and owned by root: nobody cannot search it, although the file inside is readable by
  // all.
  client_->mkdir("/dir/closed", 0700, 0);
  client_->mknod("/dir/closed/f", S_IFREG | 0644, 0, 0);
  ASSERT_NE(client_->metadataService().getattr("/dir/closed/f").inode, 0u);  // cached now
  startProxy();
  const uint32_t inode = client_->metadataService().getattr("/dir/a").inode;
  const NetworkPacket quota =
      cltoma::getQuota::serialize(0, kNobody, kNobody, inode, QuotaOwnerType::kUser);
  std::vector<uint8_t> longQuota = quota.frame();
  longQuota.push_back(0);
  // The length word grows with the extra byte, so the frame is still cut correctly from the stream
  // and only the check of the request's form can refuse it.
  longQuota[7] += 1;  // the length word's low byte
  // The first request is the proper form. The second has one byte more and the third lacks the
  // final mode byte.
  const std::vector<NetworkPacket> replies = runAsNobody(
      port(),
      {buildPacket(cltoma::access::kType, uint32_t{0}, inode, kNobody, kNobody, uint8_t{4}),
       buildPacket(cltoma::access::kType, uint32_t{0}, inode, kNobody, kNobody, uint8_t{4},
                   uint8_t{0}),
       buildPacket(cltoma::access::kType, uint32_t{0}, inode, kNobody, kNobody),
       NetworkPacket(std::move(longQuota)),
       toolRequest(kSubtreeGetFlags, kNobody, kNobody, uint32_t{1}, std::string("/dir/closed/f")),
       toolRequest(kOpenFile, kNobody, kNobody, uint32_t{1}, std::string("/dir/closed/f"),
                   uint8_t{1}, uint32_t{0}, uint32_t{0}),
       toolRequest(kSubtreeGetFlags, kNobody, kNobody, uint32_t{1}, std::string("/dir"))});
  // Seven replies on one connection: these refusals are answers and do not close it.
  ASSERT_EQ(replies.size(), 7u);
  const auto refusedLegacy = [](uint32_t type) {
    return buildPacket(type + 1, uint32_t{0}, uint8_t{1}).frame();
  };
  EXPECT_EQ(replies[0].frame(),
            buildPacket(cltoma::access::kType + 1, uint32_t{0}, uint8_t{0}).frame());
  EXPECT_EQ(replies[1].frame(), refusedLegacy(cltoma::access::kType)) << "a byte past its form";
  EXPECT_EQ(replies[2].frame(), refusedLegacy(cltoma::access::kType)) << "short of its form";
  // A versioned request is refused in its own shape, with the version word 0 before the message id
  // and the status.
  EXPECT_EQ(replies[3].frame(),
            buildVersionedPacket(cltoma::getQuota::kType + 1, 0, uint32_t{0}, uint8_t{1}).frame())
      << "a versioned request with a byte past its form";
  // Status 4 and not 1: the identity claimed is the tool's own, but the way to the file is closed
  // to it.
  EXPECT_EQ(parse(replies[4]).body, statusBody(4)) << "flags under a closed directory";
  EXPECT_EQ(parse(replies[5]).body, statusBody(4)) << "a file under a closed directory";
  // The same tool can read the flags of /dir, none of which are set, so the two refusals above
  // come from the closed directory.
  EXPECT_EQ(parse(replies[6]).body, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
}

// A user other than the superuser and the mount owner holds a bounded share of the proxy.
TEST_F(MasterProxyTest, OneUserHoldsAtMostItsShareOfConnectionsAndFiles) {
  constexpr uint32_t kUser = 4321;
  MasterProxy::Settings settings = MasterProxy::Settings::fromConfiguration();
  // Makes the proxy take all connections of this test for user 4321 with group 4321, whoever runs
  // it, so that the share of an ordinary user applies.
  settings.identifyPeer = [](AprSocket&) { return PeerIdentity{kUser, {kUser}}; };
  MasterProxy& proxy = startProxy(settings);
  std::vector<std::unique_ptr<Tool>> tools;
  for (size_t i = 0; i < MasterProxy::kMaxConnectionsPerUser; ++i) {
    tools.push_back(std::make_unique<Tool>(port()));
    // Waits until the tool is served, so that its connection is counted before the next one is
    // made.
    ASSERT_EQ(tools.back()->call(serializeHeaderOnlyPacket(0)).size(), 8u) << i;
  }
  Tool extra(port());
  EXPECT_TRUE(extra.closedByProxy());

  const NetworkPacket open = toolRequest(kOpenFile, kUser, kUser, uint32_t{0},
                                         std::string("/dir/a"), uint8_t{1}, uint32_t{0},
                                         uint32_t{0});
  for (size_t i = 0; i < MasterProxy::kMaxOpenFilesPerUser; ++i) {
    // The opens are spread over all the user's connections, so the limit reached must be the
    // user's and not that of one connection.
    ASSERT_EQ(parse(tools[i % tools.size()]->call(open)).body, statusBody(0)) << i;
  }
  EXPECT_EQ(parse(tools[0]->call(open)).body, statusBody(69));
  EXPECT_EQ(proxy.openFileCount(), MasterProxy::kMaxOpenFilesPerUser);
  tools.clear();
  // Dropping all the tools gives back the files they held, once their workers have ended.
  EXPECT_TRUE(test::eventually([&] { return proxy.openFileCount() == 0; }));
}

// The client's own proxy, made when the master-proxy option is on and found by tools through
// the mount's extended attributes.
class ClientMasterProxyTest : public MasterProxyTest {
 protected:
  // The client makes the proxy itself, so proxy_ stays empty and the test asks client_ for it.
  std::vector<std::string> extraArguments() override { return {"--master-proxy=yes"}; }
};

TEST_F(ClientMasterProxyTest, ToolsFindTheProxyThroughExtendedAttributes) {
  ASSERT_NE(client_->masterProxy(), nullptr);
  uint8_t value[64];
  // The address comes as four raw bytes in host byte order, so it is copied into an integer
  // without conversion.
  ASSERT_EQ(client_->getxattr("/", kMasterProxyIpXattr, value, sizeof value), 4u);
  uint32_t address = 0;
  std::memcpy(&address, value, 4);
  EXPECT_EQ(address, 0x7F000001u);
  // Two raw bytes, also in host byte order.
  ASSERT_EQ(client_->getxattr("/", kMasterProxyPortXattr, value, sizeof value), 2u);
  uint16_t port = 0;
  std::memcpy(&port, value, 2);
  EXPECT_EQ(port, client_->masterProxy()->getTcpPort());
  try {
    client_->getxattr("/", kMasterProxyUnixSocketXattr, value, sizeof value);
    ADD_FAILURE() << "a TCP proxy has no socket path";
  } catch (const LyrError& e) {
    // The attribute is reported as missing rather than empty, so a tool can tell which kind of
    // socket to use.
    EXPECT_EQ(e.status(), LyrStatus::kAttributeNotFound);
  }

  // Connects with the port read from the attribute, to show that the value leads to a proxy that
  // answers.
  Tool tool(port);
  EXPECT_EQ(tool.call(serializeHeaderOnlyPacket(0)).size(), 8u);
}

TEST_F(MasterProxyTest, WithoutTheOptionThereIsNoProxyToFind) {
  EXPECT_EQ(client_->masterProxy(), nullptr);
  uint8_t value[8];
  try {
    client_->getxattr("/", kMasterProxyPortXattr, value, sizeof value);
    ADD_FAILURE() << "no proxy, no port";
  } catch (const LyrError& e) {
    // Without a proxy the port attribute fails in the same way as one that does not exist.
    EXPECT_EQ(e.status(), LyrStatus::kAttributeNotFound);
  }
}

}  // namespace
}  // namespace lyr
