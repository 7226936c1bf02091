#include "reservation/connection_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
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
  if (std::sscanf(text.c_str(), "%8X:%4X%c", &address, &p, &tail) != 2) return false;
  *rawAddress = address;
  *port = static_cast<std::uint16_t>(p);
  return true;
}

}  // namespace

std::optional<std::uint64_t> tcpSocketInode(const sockaddr_in& local, const sockaddr_in& remote) {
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
    if (la == local.sin_addr.s_addr && lp == ntohs(local.sin_port) && ra == remote.sin_addr.s_addr &&
        rp == ntohs(remote.sin_port) && inode != 0) {
      return inode;
    }
  }
  return std::nullopt;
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
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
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
  const auto inode = tcpSocketInode(peer, server);
  return inode && processHoldsSocket(pid, *inode);
}

}  // namespace calvane
