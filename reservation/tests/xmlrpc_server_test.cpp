// The XML-RPC server over real loopback connections: the protocol path,
// the caller check against the socket's process, text/xml only, local Host
// names only, slow clients beside others, and a clean end of the serving
// thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "reservation/connection_owner.h"
#include "reservation/methods.h"
#include "reservation/port_reader.h"
#include "reservation/xmlrpc_server.h"
#include "platform/core/registry.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_root.h"

namespace {

// A connected socket to the server, or -1; a server that never answers
// fails the test instead of hanging it.
int connectTo(int port) { return tamrel::test::connectLoopback(port, 10); }

using tamrel::test::roundTrip;

// The Content-Length is worked out from the body, so the tests need not count bytes. hostLine
// brings its own line end, which lets a caller pass an empty string for no Host header or one
// string that holds two.
std::string request(const std::string& contentType, const std::string& body, const std::string& path = "/RPC2",
                    const std::string& hostLine = "Host: 127.0.0.1\r\n") {
  return "POST " + path + " HTTP/1.0\r\n" + hostLine + "Content-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One HTTP exchange on a fresh connection; answers the whole response.
std::string post(int port, const std::string& contentType, const std::string& body, const std::string& path = "/RPC2") {
  return roundTrip(port, request(contentType, body, path));
}

// The status code of a response, 0 for none.
int statusOf(const std::string& response) {
  // In "HTTP/1.0 200" the code starts at the tenth character, so twelve characters are the least
  // that can hold it. The check also keeps the pointer below inside the string.
  if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
  return std::atoi(response.c_str() + 9);
}

// True while the server keeps the connection open and has sent nothing.
bool stillOpen(int fd) {
  char byte;
  // The peek leaves a waiting byte in place for a later read, and the call never blocks. A result
  // of 0 means that the server has closed and a positive one that it has sent something, so only
  // "nothing yet" counts as open.
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The lock type is fixed at 1. Lock and unlock take the same four parameters, so passing
// "IO.Unlock" as the method releases exactly what the same numbers locked.
std::string ioLockCall(std::uint32_t owner, int start, int end, const char* method = "IO.Lock") {
  auto i4 = [](long long v) { return "<param><value><i4>" + std::to_string(v) + "</i4></value></param>"; };
  return std::string("<?xml version=\"1.0\"?><methodCall><methodName>") + method + "</methodName><params>" +
         i4(owner) + i4(1) + i4(start) + i4(end) + "</params></methodCall>";
}

// The answer's integer, or -1000 for a fault or no answer.
int answerOf(const std::string& response) {
  const auto at = response.find("<i4>");
  // A fault carries its code in an <i4> as well, so faults have to be sorted out before the number
  // is read.
  if (response.find("<fault>") != std::string::npos || at == std::string::npos) return -1000;
  return std::stoi(response.substr(at + 4));
}

// The fault code of a fault answer, 0 for none.
int faultCodeOf(const std::string& response) {
  const auto code = response.find("<name>faultCode</name>");
  if (response.find("<fault>") == std::string::npos || code == std::string::npos) return 0;
  // The search starts at the faultCode name, so an integer placed earlier in the answer is not
  // taken for the code.
  const auto at = response.find("<i4>", code);
  return at == std::string::npos ? 0 : std::stoi(response.substr(at + 4));
}

// Runs a real server on its own thread while the test body acts as the client. The manager is
// shared by both: methods change it on the serving thread, and tests look at its tables after a
// reply has come back.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : manager_({[](std::uint32_t) { return true; }, boost::posix_time::hours(1)}) {
    XMLRPCInterface::MethodContext context;
    context.manager = [this] { return &manager_; };
    // Runs on the serving thread in the middle of a call, when the server can name the connection
    // the call came over. From the server's side the client's end is the peer, so that address is
    // passed first. Without a current connection the owner is refused.
    context.ownerIsCaller = [this](std::uint32_t owner) {
      const auto& c = server_.currentConnection();
      return c && calvane::processOwnsConnection(owner, c->peer, c->local);
    };
    methods_ = XMLRPCInterface::createMethods(&server_, context);
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. Listening
    // starts before the thread does, so a client may connect even before work() has begun.
    EXPECT_TRUE(server_.bindAndListen(0));
    port_ = server_.boundPort();
    thread_ = std::thread([this] { server_.work(-1.0); });
  }
  // The serving thread uses the server, the methods and the manager until work() returns. It must
  // be told to stop and joined before these members are destroyed, and a std::thread that is still
  // joinable would end the program in its own destructor.
  ~ServerTest() override {
    server_.exit();
    thread_.join();
  }

  XmlRpc::XmlRpcServer server_;
  calvane::ResourceLockManager manager_;
  std::vector<std::unique_ptr<XmlRpc::XmlRpcServerMethod>> methods_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ServerTest, OwnProcessLocksAnotherProcessIdIsRefused) {
  // The client sockets belong to this very process, so its own id is the one owner number that the
  // connection check can confirm.
  const auto self = static_cast<std::uint32_t>(getpid());
  EXPECT_EQ(answerOf(post(port_, "text/xml", ioLockCall(self, 0xCF8, 0xCFF))), 0);
  // The same call again, on a new connection, answers 4 for already held. The lock thus belongs to
  // the process and outlives the connection that took it.
  EXPECT_EQ(answerOf(post(port_, "text/xml", ioLockCall(self, 0xCF8, 0xCFF))), 4);
  // Our parent exists but does not hold this connection.
  EXPECT_EQ(answerOf(post(port_, "text/xml", ioLockCall(static_cast<std::uint32_t>(getppid()), 0, 1))), 7);
  EXPECT_EQ(answerOf(post(port_, "text/xml", ioLockCall(self, 0xCF8, 0xCFF, "IO.Unlock"))), 0);
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u);
}

TEST_F(ServerTest, OnlyTextXmlPostsAreServed) {
  const auto self = static_cast<std::uint32_t>(getpid());
  // "text/xmlx" begins like the accepted type, so a mere prefix comparison would let it pass.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                           "text/xmlx"}) {
    const std::string response = post(port_, type, ioLockCall(self, 0x60, 0x60));
    // The refusal comes as an XML-RPC fault in the body, not just as an HTTP status.
    EXPECT_NE(response.find("<fault>"), std::string::npos) << type;
  }
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u);
  EXPECT_EQ(answerOf(post(port_, "text/xml; charset=utf-8", ioLockCall(self, 0x60, 0x60))), 0);
  // The type is compared without regard to case. Port 0x61 is used because 0x60 is still held from
  // the line above and would answer 4.
  EXPECT_EQ(answerOf(post(port_, "TEXT/XML", ioLockCall(self, 0x61, 0x61))), 0);
}

TEST_F(ServerTest, ServesOnlyTheDefaultPath) {
  const std::string response = post(port_, "text/xml", ioLockCall(static_cast<std::uint32_t>(getpid()), 1, 2), "/");
  // A wrong path gets no XML-RPC answer at all, not even a fault, so the call never reached a
  // method.
  EXPECT_EQ(response.find("<methodResponse>"), std::string::npos);
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u);
}

TEST_F(ServerTest, ListensOnLoopbackOnly) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // The listening address is what the kernel reports for a connection's far end.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Overwrites the address that was dialled with the one the kernel reports for the far end, so
  // the next check does not just compare the input with itself.
  ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
  close(fd);
  // The same port is free on every other address: nothing listens there.
  const int other = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<std::uint16_t>(port_));
  any.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2 is another address of the loopback net
  EXPECT_NE(connect(other, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  close(other);
}

TEST_F(ServerTest, AnIdleConnectionDoesNotKeepStopWaiting) {
  // A client that connects and sends nothing holds the serving thread; exit()
  // cuts it instead of waiting for the request time-out.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Called from the test's thread while the server still has the silent connection open. If exit()
  // did not cut it, the join below would last until the request time-out.
  server_.exit();
  thread_.join();
  // The fixture's destructor joins thread_ again, and joining a thread that is already joined
  // throws. This empty one gives it something to join; exit() is simply called a second time.
  thread_ = std::thread([] {});
  close(fd);
}

TEST_F(ServerTest, PeersThatResetAtOnceDoNotEndTheServer) {
  for (int i = 0; i < 20; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Half of the clients vanish in the middle of a request: the head promises 500 bytes of body
    // and only the five of "<?xml" follow. The others vanish without sending anything.
    if (i % 2 == 0) {
      const std::string partial = "POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: 500\r\n\r\n<?xml";
      // MSG_NOSIGNAL keeps a connection already closed by the server from ending the test process
      // with SIGPIPE. Whether the bytes arrive does not matter here, so the result is dropped.
      [[maybe_unused]] const ssize_t n = send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    }
    // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
    // end, so the server meets an error on the socket rather than an end of data.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  // A full call after the twenty resets shows that the serving thread is still running and still
  // accepts.
  EXPECT_EQ(answerOf(post(port_, "text/xml", ioLockCall(static_cast<std::uint32_t>(getpid()), 1, 2))), 0);
}

// Sends a request's bytes one at a time, about five a second, until told to
// stop or the bytes run out.
class TrickleSender {
 public:
  // The members are initialised in the order of their declaration, so the socket, the mutex, the
  // condition and stop_ are ready before the thread that uses them starts. thread_ has to stay the
  // last member for that reason. The bytes are copied into the thread and do not depend on the
  // caller's string.
  TrickleSender(int port, std::string bytes) : fd_(connectTo(port)), thread_([this, bytes] {
    std::unique_lock<std::mutex> lock(mutex_);
    for (char byte : bytes) {
      // Waits 200 milliseconds before each byte, or returns at once when stop_ is set. The mutex
      // is given up during the wait, which is what lets the destructor set stop_.
      if (condition_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) return;
      [[maybe_unused]] const ssize_t n = send(fd_, &byte, 1, MSG_NOSIGNAL);
    }
  }) {}
  // Setting stop_ under the mutex means that the wake-up cannot slip in between the thread's check
  // and its sleep. The socket is closed only after the join, so the thread never writes to a
  // descriptor that has been closed and perhaps handed out again.
  ~TrickleSender() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    condition_.notify_all();
    thread_.join();
    close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mutex_;  // guards stop_
  std::condition_variable condition_;
  bool stop_ = false;
  std::thread thread_;
};

TEST_F(ServerTest, IdleAndTrickleConnectionsDoNotHoldUpAnotherCall) {
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(connectTo(port_));
    ASSERT_GE(idle.back(), 0);
  }
  const auto self = static_cast<std::uint32_t>(getpid());
  // The request is longer than 250 bytes, so at five a second it takes over fifty seconds and is
  // still incomplete while the two calls below are answered.
  TrickleSender trickle(port_, request("text/xml", ioLockCall(self, 0x80, 0x80)));
  ASSERT_GE(trickle.fd(), 0);
  // Each call would wait out the others' request time-out (and its own
  // receive time-out would end it) if they held the server.
  EXPECT_EQ(answerOf(post(port_, "text/xml", ioLockCall(self, 0xCF8, 0xCFF))), 0);
  EXPECT_EQ(answerOf(post(port_, "text/xml", ioLockCall(self, 0xCF8, 0xCFF, "IO.Unlock"))), 0);
  // ...while they are all still open and unanswered.
  for (int fd : idle) EXPECT_TRUE(stillOpen(fd));
  // Guards against a false success: had the server dropped the slow clients to serve the calls,
  // this test would prove nothing about serving them side by side.
  EXPECT_TRUE(stillOpen(trickle.fd()));
  for (int fd : idle) close(fd);
}

TEST_F(ServerTest, AFloodOfIdleConnectionsCutsTheOldestNotTheNextCall) {
  std::vector<int> idle;
  // Five more than the limit, and the call below needs a place as well, so the server has to close
  // some of them.
  for (std::size_t i = 0; i < XmlRpc::XmlRpcServer::kMaxConnections + 5; ++i) {
    idle.push_back(connectTo(port_));
    ASSERT_GE(idle.back(), 0);
  }
  const auto self = static_cast<std::uint32_t>(getpid());
  EXPECT_EQ(answerOf(post(port_, "text/xml", ioLockCall(self, 0xC0, 0xC0))), 0);
  // The first ones made room: the server has closed them.
  char byte;
  // A read of 0 is an orderly close from the server's side. The connection had sent nothing and
  // was the oldest.
  EXPECT_EQ(recv(idle.front(), &byte, 1, 0), 0);
  // The newest idle connection survives, so room was made from the old end and not by dropping
  // everything.
  EXPECT_TRUE(stillOpen(idle.back()));
  for (int fd : idle) close(fd);
}

TEST_F(ServerTest, AnI8BeyondThirtyTwoBitsAnswersTwo) {
  // The caller supplies the start and the end with their tags, so one body can mix <i4> and <i8>.
  auto call = [&](const std::string& start, const std::string& end) {
    const std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>IO.Lock</methodName><params>"
                             "<param><value><i4>" + std::to_string(getpid()) + "</i4></value></param>"
                             "<param><value><i4>1</i4></value></param>"
                             "<param><value>" + start + "</value></param><param><value>" + end +
                             "</value></param></params></methodCall>";
    return answerOf(post(port_, "text/xml", body));
  };
  // 4294967296 is 2 to the 32nd, and the end is ten more. Their low 32 bits read 0 and 10, so a
  // server that cut them would lock ports 0 to 10.
  EXPECT_EQ(call("<i8>4294967296</i8>", "<i8>4294967306</i8>"), 2);
  EXPECT_EQ(call("<i4>0</i4>", "<i8>4294967306</i8>"), 2);
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u);
  // The same range as those low bits, now written plainly. It answers 0 and not 4, so nothing
  // above had taken it.
  EXPECT_EQ(call("<i8>0</i8>", "<i8>10</i8>"), 0);
}

// The XML-RPC library crashes while it parses an <i8> that is not a 64-bit
// integer; such calls get the library's answer to unreadable calls instead,
// however the text is spelled in XML, and every real integer still passes.
TEST_F(ServerTest, AnI8ThatIsNoIntegerIsRefusedBeforeTheLibraryParsesIt) {
  const std::string self = "<param><value><i4>" + std::to_string(getpid()) + "</i4></value></param>";
  // The end is fixed at 16, so a start that reads as 16 locks that single port, which is what the
  // unlock call below releases.
  auto lockBody = [&](const std::string& start) {
    return "<?xml version=\"1.0\"?><methodCall><methodName>IO.Lock</methodName><params>" + self +
           "<param><value><i4>1</i4></value></param><param><value>" + start +
           "</value></param><param><value><i4>16</i4></value></param></params></methodCall>";
  };
  const std::string unlock = ioLockCall(static_cast<std::uint32_t>(getpid()), 16, 16, "IO.Unlock");

  struct Accepted {
    const char* value;
    // 0 when the value reads as 16. The two extremes of the 64-bit range answer 2 instead: they
    // are integers the parser can take, but they do not fit the 32-bit field.
    int answer;
  };
  // The accepted spellings all come down to 16: a comment or a CDATA section may split the digits,
  // and &#49; is the character 1. The check therefore has to judge the text as XML delivers it,
  // not the raw bytes between the tags.
  for (const Accepted& c :
       {Accepted{"<i8>16</i8>", 0}, Accepted{"<i8>+16</i8>", 0}, Accepted{"<i8>0016</i8>", 0},
        Accepted{"<ex:i8>16</ex:i8>", 0}, Accepted{"<i8>1<!-- a comment -->6</i8>", 0},
        Accepted{"<i8><![CDATA[1]]>6</i8>", 0}, Accepted{"<i8>&#49;6</i8>", 0},
        Accepted{"<i8>-9223372036854775808</i8>", 2}, Accepted{"<i8>9223372036854775807</i8>", 2}}) {
    EXPECT_EQ(answerOf(post(port_, "text/xml", lockBody(c.value))), c.answer) << c.value;
    if (c.answer == 0) {
      // Frees the port again; otherwise the next accepted spelling would answer 4 for already
      // held.
      EXPECT_EQ(answerOf(post(port_, "text/xml", unlock)), 0) << c.value;
    }
  }

  // Hides the bad number inside the parameters of a call that is itself a value in
  // system.multicall, so looking only at the outer parameters would miss it.
  const std::string multicallInner =
      "<array><data><value><struct><member><name>methodName</name><value>IO.Lock</value></member>"
      "<member><name>params</name><value><array><data><value><i8>1/</i8></value></data></array></value></member>"
      "</struct></value></data></array>";
  std::vector<std::string> refused;
  // Besides plain non-numbers the list holds signs without digits, white space on either side, and
  // the first numbers beyond each end of the 64-bit range. It also repeats the slash as &#47;, in
  // CDATA and behind a comment, and puts bad values inside structs and arrays, where they must be
  // found too.
  for (const char* value :
       {"<i8>1/</i8>", "<i8>1 </i8>", "<i8>1\n</i8>", "<i8>+</i8>", "<i8>-</i8>", "<i8>+-5</i8>", "<i8>abc</i8>",
        "<i8>0x10</i8>", "<i8>9223372036854775808</i8>", "<i8>-9223372036854775809</i8>",
        "<i8>99999999999999999999</i8>", "<i8>1&#47;</i8>", "<i8>1<![CDATA[/]]></i8>", "<i8>1<!-- c -->/</i8>",
        "<i8 a=\"b\">1/</i8>", "<ex:i8>x</ex:i8>", "<i8></i8>", "<i8> 1</i8>",
        "<struct><member><name>a</name><value><i8>1/</i8></value></member></struct>",
        "<array><data><value><array><data><value><i8>x</i8></value></data></array></value></data></array>"}) {
    refused.push_back(lockBody(value));
  }
  refused.push_back("<?xml version=\"1.0\"?><methodCall><methodName>system.multicall</methodName><params>"
                    "<param><value>" + multicallInner + "</value></param></params></methodCall>");
  // An entity could bring in markup this check would not see.
  refused.push_back("<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e \"<i8>1/</i8>\">]>" +
                    lockBody("&e;").substr(std::string("<?xml version=\"1.0\"?>").size()));
  // Here the tags are in plain sight and only the text comes from the entity. The document type
  // has to follow the XML declaration, so the declaration is cut off the front of lockBody()'s
  // result and written once before it.
  refused.push_back("<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e \"1/\">]>" +
                    lockBody("<i8>&e;</i8>").substr(std::string("<?xml version=\"1.0\"?>").size()));
  std::string withNul = lockBody("<i8>16</i8>");
  // The number itself is a valid 16; the NUL sits right before its tag. Code that treated the body
  // as a C string would see it end there and never reach the <i8>.
  withNul.insert(withNul.find("<i8>"), 1, '\0');
  refused.push_back(withNul);
  for (const std::string& body : refused) {
    const std::string response = post(port_, "text/xml", body);
    // The refusal is made at the XML-RPC level: HTTP reports success and the body carries the
    // fault -503, the same code that a truncated call gets below.
    EXPECT_EQ(statusOf(response), 200) << body;
    EXPECT_EQ(faultCodeOf(response), -503) << body << "\n" << response;
  }
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u);
  // Calls the library cannot read still get its own answer.
  EXPECT_EQ(faultCodeOf(post(port_, "text/xml", "<methodCall><methodName>IO.Lock</methodName>")), -503);
  // Answers 0 only if port 16 is free, so it shows both that none of the refused bodies locked it
  // and that the server still works after them.
  EXPECT_EQ(answerOf(post(port_, "text/xml", lockBody("<i8>16</i8>"))), 0);
}

TEST_F(ServerTest, OnlyLocalHostNamesAreServed) {
  const auto self = static_cast<std::uint32_t>(getpid());
  struct Case {
    // The whole header line with its line end, so a case can also stand for a missing header or
    // for two.
    const char* hostLine;
    bool served;
  };
  for (const Case& c : {Case{"Host: 127.0.0.1\r\n", true}, Case{"Host: 127.0.0.1:7123\r\n", true},
                        Case{"Host: localhost\r\n", true}, Case{"Host: LocalHost:80\r\n", true},
                        Case{"Host:localhost:1\r\n", true}, Case{"", false}, Case{"Host: \r\n", false},
                        Case{"Host: attacker.example\r\n", false}, Case{"Host: localhost.attacker.example\r\n", false},
                        Case{"Host: 127.0.0.1.attacker.example:7123\r\n", false},
                        Case{"Host: 127.0.0.2\r\n", false}, Case{"Host: localhost:\r\n", false},
                        Case{"Host: localhost:http\r\n", false},
                        Case{"Host: localhost\r\nHost: attacker.example\r\n", false}}) {
    const std::string response =
        roundTrip(port_, request("text/xml", ioLockCall(self, 0x90, 0x90), "/RPC2", c.hostLine));
    if (c.served) {
      EXPECT_EQ(answerOf(response), 0) << c.hostLine;
      // The served cases all lock the same port, so each lock is released before the next one can
      // answer 0.
      EXPECT_EQ(answerOf(post(port_, "text/xml", ioLockCall(self, 0x90, 0x90, "IO.Unlock"))), 0);
    } else {
      // Two Host headers make the request itself malformed, hence 400. A single wrong, empty or
      // missing one gets 403.
      EXPECT_EQ(statusOf(response), c.hostLine == std::string("Host: localhost\r\nHost: attacker.example\r\n")
                                        ? 400 : 403) << c.hostLine;
    }
  }
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u);
}

TEST_F(ServerTest, MalformedHeadsAreRefusedWithoutLeaking) {
  const std::string body = ioLockCall(static_cast<std::uint32_t>(getpid()), 0xA0, 0xA0);
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // A complete and correct remainder, so in the cases that append it the line put in front is what
  // earns the refusal. In the last case that line is a second Content-Length, which contradicts
  // this one.
  const std::string rest = "Host: 127.0.0.1\r\nContent-Type: text/xml\r\n" + length + "\r\n" + body;
  struct Case {
    std::string request;
    int status;
  };
  // Each fault has its own status, so a wrong answer shows which check failed or ran out of turn.
  // The 99999999 case sends no body at all: it must be refused on the announced length, without
  // waiting for the data.
  const std::vector<Case> cases = {
      {"POST /RPC2 HTTP/1.0\r\nX-Long: " + std::string(9000, 'a') + "\r\n" + rest, 431},
      {"POST /RPC2 HTTP/1.0\r\nno colon here\r\n" + rest, 400},
      {"POST /RPC2 HTTP/1.0\r\n: no name\r\n" + rest, 400},
      {"POST /RPC2 HTTP/1.0\r\n folded: line\r\n" + rest, 400},
      {"POST /RPC2\r\n" + rest, 400},
      {"POST  /RPC2 HTTP/1.0\r\n" + rest, 400},
      {"POST /RPC2 HTTP/2.0\r\n" + rest, 505},
      {"GET /RPC2 HTTP/1.0\r\n" + rest, 405},
      {"POST /other HTTP/1.0\r\n" + rest, 404},
      {"POST /RPC2 HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n\r\n" + body, 411},
      {"POST /RPC2 HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 12x\r\n\r\n" + body, 400},
      {"POST /RPC2 HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 99999999\r\n\r\n", 413},
      {"POST /RPC2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + rest, 501},
      {"POST /RPC2 HTTP/1.0\r\nContent-Length: 1\r\n" + rest, 400},
  };
  // Fifty of each: a reader that leaks per request shows at the check below.
  for (int round = 0; round < 50; ++round) {
    // Stops at the first wrong status, since the remaining rounds would only repeat it. The
    // message is cut to 60 characters because one request carries a header of 9000.
    for (const Case& c : cases) ASSERT_EQ(statusOf(roundTrip(port_, c.request)), c.status) << c.request.substr(0, 60);
  }
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u);
  // The refused requests carried this same body, so the answer 0 also shows that none of them
  // locked port 0xA0.
  EXPECT_EQ(answerOf(post(port_, "text/xml", body)), 0);
#if defined(__SANITIZE_ADDRESS__)
  // Looks for leaks right here and lets the process go on, so a leak is reported against this
  // test. It exists only in builds with the address sanitizer.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST_F(ServerTest, AReplyLeavesInOnePiece) {
  // The client wakes once: its first read holds the head and the whole body.
  for (int i = 0; i < 20; ++i) {
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    const std::string call = request("text/xml", "<?xml version=\"1.0\"?><methodCall><methodName>CV.Init"
                                                 "</methodName><params></params></methodCall>");
    ASSERT_EQ(send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
    char buffer[8192];
    // Deliberately a single read with no loop: if the server wrote the head and the body
    // separately, this read could return the head alone. The round is repeated twenty times
    // because separate pieces may still happen to arrive together.
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    close(fd);
    ASSERT_GT(n, 0);
    const std::string first(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(statusOf(first), 200) << first;
    const auto at = first.find("\r\n\r\n");
    const auto lengthAt = first.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << first;
    ASSERT_NE(lengthAt, std::string::npos) << first;
    // Everything after the blank line, whose four characters are taken off, must already be as
    // long as the head announces. The 16 skips the text "Content-Length: " itself.
    EXPECT_EQ(first.size() - at - 4, std::stoul(first.substr(lengthAt + 16))) << first;
    EXPECT_NE(first.find("</methodResponse>"), std::string::npos) << first;
  }
}

TEST_F(ServerTest, AnHttp11ClientThatAsksToContinueIsTold) {
  const int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  const std::string body = ioLockCall(static_cast<std::uint32_t>(getpid()), 0xB0, 0xB0);
  // Only the head is sent at first. A client that asks to continue holds its body back until the
  // server agrees, so a server that just waited for the body would leave both sides waiting.
  const std::string head = "POST /RPC2 HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                           "\r\nContent-Type: text/xml\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buffer[4096];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  // The interim answer has to match exactly, which also shows that nothing of the final response
  // was sent before the body.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
  std::string response;
  // Reads until the server closes the connection, which marks the end of the response here; its
  // length is not looked at.
  ssize_t m;
  while ((m = recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, static_cast<std::size_t>(m));
  close(fd);
  EXPECT_EQ(answerOf(response), 0) << response;
}

TEST_F(ServerTest, ListsItsMethodsWhenIntrospectionIsOn) {
  // Sends no params element at all, so this also shows that a call without parameters may leave it
  // out. The fixture never touches the introspection setting, so the listing is on by default.
  const std::string list = "<?xml version=\"1.0\"?><methodCall><methodName>system.listMethods</methodName></methodCall>";
  const std::string response = post(port_, "text/xml", list);
  EXPECT_NE(response.find("ResourceList.Unlock"), std::string::npos) << response;
  EXPECT_NE(response.find("CV.Init"), std::string::npos);
}

TEST(ServerIntrospectionTest, OffRefusesTheListing) {
  XmlRpc::XmlRpcServer server;
  XMLRPCInterface::MethodContext context;
  // There is no manager to hand out; listing names does not lock anything, so none is needed.
  context.manager = [] { return nullptr; };
  auto methods = XMLRPCInterface::createMethods(&server, context);
  server.enableIntrospection(false);
  // Has to come before the thread is started: a failed assertion leaves the function at once, and
  // leaving it with a joinable thread would end the program.
  ASSERT_TRUE(server.bindAndListen(0, 5));
  std::thread serving([&] { server.work(-1.0); });
  const std::string list = "<?xml version=\"1.0\"?><methodCall><methodName>system.listMethods</methodName></methodCall>";
  const std::string response = post(server.boundPort(), "text/xml", list);
  // The server is stopped and the thread joined before the answer is judged, so the references the
  // thread holds do not outlive the objects.
  server.exit();
  serving.join();
  EXPECT_NE(response.find("<fault>"), std::string::npos) << response;
}

TEST(ServerBindTest, APortInUseIsReported) {
  XmlRpc::XmlRpcServer first;
  ASSERT_TRUE(first.bindAndListen(0, 5));
  XmlRpc::XmlRpcServer second;
  EXPECT_FALSE(second.bindAndListen(first.boundPort(), 5));
  // 70000 is above 65535. It must be refused and not cut to 16 bits, which would give the valid
  // port 4464.
  EXPECT_FALSE(second.bindAndListen(70000, 5));
}

TEST(PortTextTest, ConvertsAsDecimalWithTheDefaultForAnythingElse) {
  struct Case {
    const char* text;
    std::uint16_t port;
  };
  // Leading spaces and a plus sign are skipped, and reading stops at the first character that is
  // no digit, so "8080abc" gives 8080. Zero, negative and too large numbers give the default 7123.
  // 73659 would become the plausible port 8123 if it were cut to 16 bits, and the ten digits of
  // the longest case must not wrap round to a port either.
  for (const Case& c : {Case{"8080", 8080}, Case{"  8080", 8080}, Case{"+8080", 8080}, Case{"8080abc", 8080},
                        Case{"0", 7123}, Case{"abc", 7123}, Case{"", 7123}, Case{"-1", 7123},
                        Case{"65535", 65535}, Case{"65536", 7123}, Case{"73659", 7123},
                        Case{"123456789", 7123}, Case{"1234567890", 7123}, Case{"1", 1}}) {
    EXPECT_EQ(calvane::portFromText(c.text), c.port) << '"' << c.text << '"';
  }
}

TEST(PortReaderTest, ReadsThePortValueOfTheMachineKey) {
  tamrel::test::TempRoot root;
  namespace reg = plat::reg;
  EXPECT_EQ(calvane::readPort(), 7123);  // no key
  struct Case {
    const char16_t* text;
    std::uint16_t port;
  };
  for (const Case& c : {Case{u"8080", 8080}, Case{u"0", 7123}, Case{u"abc", 7123}, Case{u"1234567890", 7123},
                        Case{u" 9000", 9000}}) {
    // Each round overwrites the same value, and readPort() is called anew, so the new text must
    // show at once and not an answer kept from before.
    ASSERT_EQ(reg::writeString(reg::Hive::Machine, u"SOFTWARE\\ORV\\CALVANE", u"PORT", c.text), 0u);
    EXPECT_EQ(calvane::readPort(), c.port);
  }
  // The key's name is case-insensitive; a number stored as a DWORD is not text.
  ASSERT_EQ(reg::writeString(reg::Hive::Machine, u"Software\\ORV\\Calvane", u"port", u"4242"), 0u);
  // The differently spelled names reach the same value, since 4242 replaces the 9000 written last.
  // Deleting it under the upper-case names then leaves nothing, so there was one value and not
  // two.
  EXPECT_EQ(calvane::readPort(), 4242);
  ASSERT_EQ(reg::deleteValue(reg::Hive::Machine, u"SOFTWARE\\ORV\\CALVANE", u"PORT"), 0u);
  EXPECT_EQ(calvane::readPort(), 7123);  // no value
  ASSERT_EQ(reg::writeDword(reg::Hive::Machine, u"SOFTWARE\\ORV\\CALVANE", u"PORT", 8080), 0u);
  // 8080 would be a usable port, but stored as a DWORD it is passed over for the default. Someone
  // who sets the port as a number and not as text therefore gets 7123.
  EXPECT_EQ(calvane::readPort(), 7123);
}

}  // namespace
