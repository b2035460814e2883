// PeerIdentity: who is at the other end of a loopback TCP connection, as the kernel records it.
// The user is the owner of the peer's socket, found in the kernel's socket table by the
// connection's two addresses (sock_diag over netlink, /proc/net/tcp when netlink is refused);
// the groups are the user's groups in the system's group database together with the groups of
// the processes of that user that hold the socket. Nothing a tool sends is believed.
// Stateless functions; any thread. They never throw: a peer the kernel cannot name is empty.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace lyr {

struct PeerIdentity {
  uint32_t uid = 0;
  std::vector<uint32_t> groups;  // sorted, without repeats

  bool isSuperuser() const { return uid == 0; }
  bool hasGroup(uint32_t gid) const;
};

// The identity of the peer of the connected TCP socket `fd`; empty when either end is not a
// loopback IPv4 address or the kernel does not know the peer's socket.
std::optional<PeerIdentity> identifyLoopbackPeer(int fd);

// The owner of the socket whose own address is `peer` and whose remote address is `local`,
// with the socket's inode number. Netlink first, then /proc/net/tcp.
struct PeerSocketOwner {
  uint32_t uid = 0;
  uint64_t inode = 0;
};
std::optional<PeerSocketOwner> findSocketOwner(const sockaddr_in& peer, const sockaddr_in& local);
// The two tables on their own.
std::optional<PeerSocketOwner> findSocketOwnerBySockDiag(const sockaddr_in& peer,
                                                         const sockaddr_in& local);
std::optional<PeerSocketOwner> findSocketOwnerInProcNetTcp(const sockaddr_in& peer,
                                                           const sockaddr_in& local);

// The groups of `uid` in the group database (its primary group first among them), and those
// of its processes holding the socket `socketInode` (0: no socket to look for).
std::vector<uint32_t> groupsOfUser(uint32_t uid, uint64_t socketInode);

}  // namespace lyr
