#include "control/peer_identity.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lyr {
namespace {

// A loopback connection inside this process: the kernel names this process's user as the peer.
TEST(PeerIdentityTest, TheKernelNamesTheUserAtTheOtherEndOfALoopbackConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int tool = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(tool, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  std::optional<PeerIdentity> peer = identifyLoopbackPeer(accepted);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_TRUE(peer->hasGroup(::getegid()));

  // Both kernel tables name the same socket: the tool's, by its own address and ours.
  sockaddr_in toolAddress{}, ourAddress{};
  socklen_t toolLength = sizeof(toolAddress), ourLength = sizeof(ourAddress);
  ASSERT_EQ(::getsockname(tool, reinterpret_cast<sockaddr*>(&toolAddress), &toolLength), 0);
  ASSERT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&ourAddress), &ourLength), 0);
  for (auto find : {&findSocketOwnerBySockDiag, &findSocketOwnerInProcNetTcp}) {
    std::optional<PeerSocketOwner> owner = find(toolAddress, ourAddress);
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->uid, ::geteuid());
    EXPECT_NE(owner->inode, 0u);
    // Our own end of the connection is another socket.
    std::optional<PeerSocketOwner> ours = find(ourAddress, toolAddress);
    ASSERT_TRUE(ours.has_value());
    EXPECT_NE(ours->inode, owner->inode);
  }

  // A listening socket has no peer.
  EXPECT_FALSE(identifyLoopbackPeer(listener).has_value());
  ::close(accepted);
  ::close(tool);
  ::close(listener);
}

}  // namespace
}  // namespace lyr
