/*
 * Finds the user and groups behind the far end of a loopback TCP connection. identifyLoopbackPeer
 * reads both addresses from the descriptor, findSocketOwner looks the peer's socket up by them,
 * and groupsOfUser gathers groups with the uid and inode that look-up gave. Since the socket
 * wanted is the peer's, its own address is our remote one, and every look-up takes the peer first
 * and the local address second.
 */
#include "control/peer_identity.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace lyr {

namespace {

constexpr uint32_t kLoopbackNet = 0x7F000000;  // 127.0.0.0/8, host byte order

bool isLoopback(const sockaddr_in& address) {
  return address.sin_family == AF_INET &&
         (ntohl(address.sin_addr.s_addr) & 0xFF000000) == kLoopbackNet;
}

// Closes a descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  // A copy would close the same descriptor number twice.
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// One exact look-up in the kernel's TCP socket table through sock_diag.
std::optional<PeerSocketOwner> askSockDiagTable(const sockaddr_in& peer, const sockaddr_in& local) {
  FdCloser fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  // The receive timeout of one second keeps a missing reply from blocking the caller for good;
  // recv then fails and the look-up ends empty.
  const timeval wait{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the socket's TCP state does not exclude it.
  request.body.idiag_states = ~0u;
  // The socket looked for: its own address is the peer's, its remote address is ours.
  request.body.id.idiag_sport = peer.sin_port;
  request.body.id.idiag_dport = local.sin_port;
  // Addresses and ports stay in network byte order, as sockaddr_in holds them and sock_diag
  // expects them.
  request.body.id.idiag_src[0] = peer.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = local.sin_addr.s_addr;
  // The no-cookie value makes the kernel match by addresses and ports alone, as the cookie of the
  // peer's socket is not known here.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(request))) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t received = ::recv(fd.get(), buffer, sizeof(buffer), 0);
  if (received <= 0) return std::nullopt;
  size_t left = static_cast<size_t>(received);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;  // NLMSG_ERROR (no such socket, or the table cannot be asked) and the like
    }
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The reply is compared with all four parts of the connection before its uid is used, so an
    // answer about another socket is not taken for the peer.
    if (message->id.idiag_src[0] != peer.sin_addr.s_addr ||
        message->id.idiag_sport != peer.sin_port ||
        message->id.idiag_dst[0] != local.sin_addr.s_addr ||
        message->id.idiag_dport != local.sin_port) {
      continue;
    }
    return PeerSocketOwner{message->idiag_uid, message->idiag_inode};
  }
  return std::nullopt;
}

// The same look-up in the text table /proc/net/tcp: addresses as the hexadecimal of the
// address word in memory order, ports in host order.
std::optional<PeerSocketOwner> askProcNetTcpTable(const sockaddr_in& peer, const sockaddr_in& local) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    unsigned ownAddress = 0, ownPort = 0, remoteAddress = 0, remotePort = 0, uid = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %u %*u %lu",
                    &ownAddress, &ownPort, &remoteAddress, &remotePort, &uid, &inode) != 6) {
      continue;
    }
    if (ownAddress == peer.sin_addr.s_addr && ownPort == ntohs(peer.sin_port) &&
        remoteAddress == local.sin_addr.s_addr && remotePort == ntohs(local.sin_port)) {
      return PeerSocketOwner{uid, inode};
    }
  }
  return std::nullopt;
}

// Adds nothing when the user has no entry or the entry cannot be read, so a uid without an account
// can still get groups from its processes.
void addDatabaseGroups(uint32_t uid, std::vector<uint32_t>& groups) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> text(16384);
  if (::getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || found == nullptr) {
    return;
  }
  // Added before the full list is asked for, so the primary group is kept even if that call fails.
  groups.push_back(entry.pw_gid);
  int count = 64;
  std::vector<gid_t> list(count);
  while (::getgrouplist(entry.pw_name, entry.pw_gid, list.data(), &count) < 0) {
    // When the list is too small, getgrouplist stores the needed number in count: with 100 groups,
    // count goes from 64 to 100 and the call is repeated. A failure without a larger count would
    // otherwise loop forever.
    if (count <= static_cast<int>(list.size())) return;  // the database failed
    list.resize(count);
  }
  groups.insert(groups.end(), list.begin(), list.begin() + count);
}

// The numbers after `key` on the line of /proc/<pid>/status that starts with it.
void addStatusNumbers(const std::string& status, const std::string& key,
                      std::vector<uint32_t>& groups) {
  // The leading newline ties the key to the start of a line, so "Gid:" cannot match inside another
  // line.
  const size_t start = status.find("\n" + key);
  if (start == std::string::npos) return;
  const size_t end = status.find('\n', start + 1);
  std::istringstream numbers(status.substr(start + 1 + key.size(), end - start - 1 - key.size()));
  uint32_t value = 0;
  while (numbers >> value) groups.push_back(value);
}

// Entries in the fd directory are links, and one to a socket reads like "socket:[12345]". A
// directory that cannot be opened counts as not holding the socket.
bool holdsSocket(const std::string& processDir, const std::string& socketLink) {
  const std::string fdDir = processDir + "/fd";
  DIR* fds = ::opendir(fdDir.c_str());
  if (fds == nullptr) return false;
  bool holds = false;
  char target[64];
  while (const dirent* fd = ::readdir(fds)) {
    const std::string path = fdDir + "/" + fd->d_name;
    // readlink writes no terminating zero, so the comparison below goes by the returned length.
    // The longest socket link, with a 20-digit inode, has 29 characters and fits. The "." and ".."
    // entries are not links and fail here.
    const ssize_t length = ::readlink(path.c_str(), target, sizeof(target) - 1);
    if (length > 0 && socketLink.compare(0, std::string::npos, target, length) == 0) {
      holds = true;
      break;
    }
  }
  ::closedir(fds);
  return holds;
}

// The credentials' groups of every process of `uid` that holds the socket.
void addProcessGroups(uint32_t uid, uint64_t socketInode, std::vector<uint32_t>& groups) {
  const std::string socketLink = "socket:[" + std::to_string(socketInode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* process = ::readdir(proc)) {
    // Process directories have numeric names; other entries of /proc are skipped.
    if (process->d_name[0] < '1' || process->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + process->d_name;
    struct stat info {};
    // The cheap owner test comes before the scan of the process's descriptors. A process that
    // ended since readdir fails stat and is skipped.
    if (::stat(dir.c_str(), &info) != 0 || info.st_uid != uid) continue;
    if (!holdsSocket(dir, socketLink)) continue;
    std::ifstream file(dir + "/status");
    std::stringstream text;
    // The added newline lets the search for a newline plus key match the first line too.
    text << "\n" << file.rdbuf();
    const std::string status = text.str();
    addStatusNumbers(status, "Gid:", groups);
    addStatusNumbers(status, "Groups:", groups);
  }
  ::closedir(proc);
}

}  // namespace

bool PeerIdentity::hasGroup(uint32_t gid) const {
  // Binary search relies on the groups being sorted, which groupsOfUser ensures; code that fills
  // the vector otherwise must keep that order.
  return std::binary_search(groups.begin(), groups.end(), gid);
}

std::optional<PeerSocketOwner> findSocketOwnerBySockDiag(const sockaddr_in& peer,
                                                         const sockaddr_in& local) {
  return askSockDiagTable(peer, local);
}

std::optional<PeerSocketOwner> findSocketOwnerInProcNetTcp(const sockaddr_in& peer,
                                                           const sockaddr_in& local) {
  return askProcNetTcpTable(peer, local);
}

std::optional<PeerSocketOwner> findSocketOwner(const sockaddr_in& peer, const sockaddr_in& local) {
  // The text table is read whenever netlink gives no owner, whether it failed or found no match.
  if (auto owner = askSockDiagTable(peer, local)) return owner;
  return askProcNetTcpTable(peer, local);
}

std::vector<uint32_t> groupsOfUser(uint32_t uid, uint64_t socketInode) {
  std::vector<uint32_t> groups;
  addDatabaseGroups(uid, groups);
  if (socketInode != 0) addProcessGroups(uid, socketInode, groups);
  // Sorting must come first, because unique removes only adjacent repeats, and the two sources
  // often name the same group.
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

std::optional<PeerIdentity> identifyLoopbackPeer(int fd) {
  try {
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof(local), peerLength = sizeof(peer);
    // Both ends must be loopback, since the socket tables asked here describe only this machine's
    // sockets.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        !isLoopback(local) || !isLoopback(peer)) {
      return std::nullopt;
    }
    std::optional<PeerSocketOwner> owner = findSocketOwner(peer, local);
    if (!owner) return std::nullopt;
    return PeerIdentity{owner->uid, groupsOfUser(owner->uid, owner->inode)};
  } catch (...) {
    return std::nullopt;  // out of memory while reading the tables: the peer stays unknown
  }
}

}  // namespace lyr
