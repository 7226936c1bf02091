#pragma once
// Which process holds the client end of a loopback TCP connection.
//
// A caller names its own process id in every request; the service believes
// it only when that process holds the socket the request arrived on. The
// client end is found by its addresses (local = the peer's address and port,
// remote = ours) and its inode looked for among /proc/<pid>/fd.
#include <netinet/in.h>

#include <cstdint>
#include <optional>

namespace calvane {

// Inode of the socket whose local end is `local` and remote end `remote`:
// from the kernel's socket diagnostics (one exact look-up), else from the
// text table.
std::optional<std::uint64_t> tcpSocketInode(const sockaddr_in& local, const sockaddr_in& remote);
std::optional<std::uint64_t> tcpSocketInodeFromDiagnostics(const sockaddr_in& local, const sockaddr_in& remote);
std::optional<std::uint64_t> tcpSocketInodeFromTable(const sockaddr_in& local, const sockaddr_in& remote);

// True when process pid has the socket of that inode open.
bool processHoldsSocket(std::uint32_t pid, std::uint64_t inode);

// True when process pid holds the client end of the connection from `peer`
// to `server` (our end).
bool processOwnsConnection(std::uint32_t pid, const sockaddr_in& peer, const sockaddr_in& server);

}  // namespace calvane
