/*
 * Ties a claimed process id to a TCP connection in two steps: the connection's two addresses and
 * ports are turned into a socket inode, then the descriptors of the process are searched for a
 * link to that inode. The inode comes from a netlink query, and /proc/net/tcp is read only when
 * that query yields nothing. No state is kept between calls. A failure at any step ends as an
 * empty optional or false, so ownership that cannot be shown counts as not owned.
 */
#include "reservation/connection_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace calvane {
namespace {

// "0100007F:1F90": the address as the kernel prints the raw 32-bit value,
// the port in host order.
bool parseEndpoint(const std::string& text, std::uint32_t* rawAddress, std::uint16_t* port) {
  unsigned address = 0;
  unsigned p = 0;
  char tail = 0;
  // The trailing %c must stay unmatched: "0100007F:1F90" converts two items and gives port 8080,
  // while the same text with one more character converts three and is refused.
  if (std::sscanf(text.c_str(), "%8X:%4X%c", &address, &p, &tail) != 2) return false;
  *rawAddress = address;
  *port = static_cast<std::uint16_t>(p);
  return true;
}

}  // namespace

// The kernel's socket diagnostics look one connection up by its addresses,
// where /proc/net/tcp lists every socket of the machine as text.
std::optional<std::uint64_t> tcpSocketInodeFromDiagnostics(const sockaddr_in& local, const sockaddr_in& remote) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the request asks for one socket, not a listing, so a single recv() below
  // is enough.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // Ports and addresses go in as sockaddr_in holds them, in network byte order; converting them
  // here would look up another connection.
  message.request.id.idiag_sport = local.sin_port;
  message.request.id.idiag_dport = remote.sin_port;
  message.request.id.idiag_src[0] = local.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::uint64_t> inode;
  // Limits the wait for the kernel's answer to two seconds; after that recv() fails and the inode
  // stays empty.
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // An error reply, such as one for a connection that does not exist, carries another
        // message type and leaves the inode empty. The length test keeps the cast below within the
        // received message.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The reply must match all four values asked for. Inode 0 means that no open file stands
        // behind the socket, so it counts as not found.
        if (diag->id.idiag_sport == local.sin_port && diag->id.idiag_dport == remote.sin_port &&
            diag->id.idiag_src[0] == local.sin_addr.s_addr && diag->id.idiag_dst[0] == remote.sin_addr.s_addr &&
            diag->idiag_inode != 0) {
          inode = diag->idiag_inode;
        }
        break;
      }
    }
  }
  close(fd);
  return inode;
}

std::optional<std::uint64_t> tcpSocketInodeFromTable(const sockaddr_in& local, const sockaddr_in& remote) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    char localText[64] = {};
    char remoteText[64] = {};
    unsigned long long inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %*s %*s %llu", localText, remoteText,
                    &inode) != 3) {
      continue;
    }
    std::uint32_t la = 0, ra = 0;
    std::uint16_t lp = 0, rp = 0;
    if (!parseEndpoint(localText, &la, &lp) || !parseEndpoint(remoteText, &ra, &rp)) continue;
    // Addresses are compared raw but ports in host order, because parseEndpoint() leaves the
    // address as printed and yields the port as a plain number.
    if (la == local.sin_addr.s_addr && lp == ntohs(local.sin_port) && ra == remote.sin_addr.s_addr &&
        rp == ntohs(remote.sin_port) && inode != 0) {
      return inode;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> tcpSocketInode(const sockaddr_in& local, const sockaddr_in& remote) {
  if (auto inode = tcpSocketInodeFromDiagnostics(local, remote)) return inode;
  return tcpSocketInodeFromTable(local, remote);
}

bool processHoldsSocket(std::uint32_t pid, std::uint64_t inode) {
  if (pid == 0) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // Room enough for a match: "socket:[", at most 20 digits and "]" make 29 characters. A longer
    // link is cut to 63 and cannot equal the wanted text.
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // A descriptor may be closed between readdir() and readlink(); it is passed over and the
    // search goes on.
    if (n <= 0) continue;
    target[n] = '\0';
    if (wanted == target) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool processOwnsConnection(std::uint32_t pid, const sockaddr_in& peer, const sockaddr_in& server) {
  // The peer goes in as the local end because the client's own socket is wanted. With the
  // arguments swapped, the look-up would find the server's end of the same connection.
  const auto inode = tcpSocketInode(peer, server);
  return inode && processHoldsSocket(pid, *inode);
}

}  // namespace calvane
