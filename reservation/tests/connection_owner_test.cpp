// Finding the process behind the client end of a loopback connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "reservation/connection_owner.h"

namespace calvane {
namespace {

// A listening socket, a client connected to it, and the accepted end.
class ConnectionOwnerTest : public ::testing::Test {
 protected:
  // Builds the connection in one thread. The address starts with port 0, so getsockname() must
  // fill in the chosen port before connect() can use it. The kernel completes the handshake for a
  // listening socket, so connect() returns before accept() is called.
  ConnectionOwnerTest() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    accepted_ = accept(listener_, nullptr, nullptr);
    len = sizeof peer_;
    // Both addresses are taken from the accepted end, as a server sees them: the client is the
    // peer, and the local address is the server's.
    EXPECT_EQ(getpeername(accepted_, reinterpret_cast<sockaddr*>(&peer_), &len), 0);
    len = sizeof server_;
    EXPECT_EQ(getsockname(accepted_, reinterpret_cast<sockaddr*>(&server_), &len), 0);
  }
  ~ConnectionOwnerTest() override {
    close(accepted_);
    close(client_);
    close(listener_);
  }
  // The inode number of the client's descriptor is the independent answer that the look-ups are
  // compared with.
  std::uint64_t clientInode() const {
    struct stat st{};
    EXPECT_EQ(fstat(client_, &st), 0);
    return st.st_ino;
  }

  int listener_ = -1, client_ = -1, accepted_ = -1;
  sockaddr_in peer_{}, server_{};
};

TEST_F(ConnectionOwnerTest, BothLookUpsFindTheClientEnd) {
  EXPECT_EQ(tcpSocketInodeFromDiagnostics(peer_, server_), clientInode());
  EXPECT_EQ(tcpSocketInodeFromTable(peer_, server_), clientInode());
  EXPECT_EQ(tcpSocketInode(peer_, server_), clientInode());
  // The server's end is another socket; reversed addresses find that one.
  EXPECT_NE(tcpSocketInode(server_, peer_), clientInode());
}

TEST_F(ConnectionOwnerTest, OnlyTheHoldingProcessOwnsTheConnection) {
  EXPECT_TRUE(processOwnsConnection(static_cast<std::uint32_t>(getpid()), peer_, server_));
  EXPECT_FALSE(processOwnsConnection(static_cast<std::uint32_t>(getppid()), peer_, server_));
  EXPECT_FALSE(processOwnsConnection(0, peer_, server_));
  sockaddr_in elsewhere = peer_;
  // Flipping the lowest bit gives a neighbouring port, for example 40000 becomes 40001, from which
  // nothing is connected to this listener.
  elsewhere.sin_port = htons(static_cast<std::uint16_t>(ntohs(peer_.sin_port) ^ 1));
  EXPECT_FALSE(processOwnsConnection(static_cast<std::uint32_t>(getpid()), elsewhere, server_));
}

TEST_F(ConnectionOwnerTest, AChildThatClosedItsCopyNoLongerHoldsIt) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // fork() copied all three sockets. The child drops only the client end, so its copies of the
    // listener and the accepted end must not count as ownership.
    close(client_);
    char c = 1;
    [[maybe_unused]] ssize_t n = write(ready[1], &c, 1);
    // The child stays alive, so the refusal below rests on its open descriptors and not on a
    // missing process.
    pause();
    _exit(0);
  }
  char c;
  // Waits for the child's byte, which is sent after its close(); without it the check could run
  // while the child still holds the socket.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_FALSE(processOwnsConnection(static_cast<std::uint32_t>(child), peer_, server_));
  EXPECT_TRUE(processOwnsConnection(static_cast<std::uint32_t>(getpid()), peer_, server_));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace calvane
