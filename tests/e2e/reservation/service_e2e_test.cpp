// The reservation service as installed and started through the platform's
// service control on a fresh root, with Python's standard XML-RPC client as
// an outside client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/service/process.h"
#include "platform/service/service_control.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_root.h"

namespace {

namespace svc = plat::svc;
constexpr char16_t kService[] = u"ORV Calvane";

// A listening socket on a free loopback port; the port stays taken while it lives.
struct Listener {
  // Initialized before the constructor body runs, so bind already has a socket to work on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Listener() {
    sockaddr_in a = tamrel::test::loopbackAddress();
    socklen_t len = sizeof a;
    // The address asks for port 0, so the kernel picks one and getsockname writes the pick back
    // into `a`. If any of the three calls fails, `port` stays 0, which setPort rejects.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Listener() { close(fd); }
};

using tamrel::test::freeLoopbackPort;

// The 10 second receive time-out keeps a read on the returned socket from hanging the test; -1
// means no connection.
int connectTo(int port) { return tamrel::test::connectLoopback(port, 10); }

// Posts one XML-RPC body on a fresh connection; answers the whole response.
std::string postCall(int port, const std::string& body) {
  // Content-Length counts the bytes of `body` alone. The response has no length check here:
  // roundTrip reads until the service closes the connection or the time-out strikes.
  const std::string request = "POST /RPC2 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  return tamrel::test::roundTrip(port, request);
}

// The integer answer of one IO method call of this process, -1 for none.
int ioCall(int port, const char* method, int start, int end) {
  auto i4 = [](long long v) { return "<param><value><i4>" + std::to_string(v) + "</i4></value></param>"; };
  const std::string response =
      postCall(port, std::string("<?xml version=\"1.0\"?><methodCall><methodName>") + method + "</methodName><params>" +
                         i4(getpid()) + i4(1) + i4(start) + i4(end) + "</params></methodCall>");
  // The first <i4> is taken as the result: for "<i4>0</i4>" the offset of 4 skips the tag, and
  // atoi reads 0 and stops at the next "<".
  const auto at = response.find("<i4>");
  // A fault carries an integer of its own, its code, which would otherwise be read as the method's
  // answer.
  if (at == std::string::npos || response.find("<fault>") != std::string::npos) return -1;
  return std::atoi(response.c_str() + at + 4);
}

class ReservationServiceTest : public ::testing::Test {
 protected:
  // ASSERT_ macros need a function that returns void, so this helper reports through gtest and not
  // through a result.
  void setPort(int port) {
    ASSERT_GT(port, 0);
    ASSERT_EQ(plat::reg::writeString(plat::reg::Hive::Machine, u"SOFTWARE\\ORV\\CALVANE", u"PORT",
                                     plat::toUtf16(std::to_string(port))),
              0u);
  }

  // Called once per test: the port is written first, then the service is registered, and only
  // after both may startService run.
  void install(int port) {
    setPort(port);
    svc::ServiceConfig config;
    config.name = kService;
    config.program = tamrel::test::binDir() / "ORVCalvane";
    ASSERT_EQ(svc::installService(config), 0u);
  }

  std::string serviceLog() {
    std::ifstream in(svc::serviceLogPath(kService));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The order matters: the exit code is read only after the Stopped state was reached, and the log
  // is searched last so that it includes what was written during shutdown. A sanitizer report in
  // the log fails the test even when the exit code is 0.
  void stopAndCheck() {
    svc::StatusInfo status;
    ASSERT_EQ(svc::controlService(kService, svc::kControlStop, &status), 0u);
    ASSERT_EQ(svc::waitForServiceState(kService, svc::kStateStopped, 30000), 0u);
    ASSERT_EQ(svc::queryServiceStatus(kService, &status), 0u);
    EXPECT_EQ(status.win32ExitCode, 0u);
    EXPECT_EQ(serviceLog().find("Sanitizer"), std::string::npos) << serviceLog();
  }

  // Starts the service on a free port; another program may take the port
  // between our look and the service's bind, so a few ports are tried.
  int startOnFreePort() {
    // Only the first attempt installs, since the service stays registered; later ones just replace
    // the port in the registry. Each attempt has its own 30 second limit, so five can take about
    // 150 seconds.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = freeLoopbackPort();
      if (attempt == 0) {
        install(port);
      } else {
        setPort(port);
      }
      EXPECT_EQ(svc::startService(kService), 0u);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      svc::StatusInfo status;
      while (std::chrono::steady_clock::now() < deadline) {
        if (svc::queryServiceStatus(kService, &status) != 0u) break;
        if (status.currentState == svc::kStateRunning) return port;
        // Leaves only the polling loop, so the next attempt picks a new port.
        if (status.currentState == svc::kStateStopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // EXPECT_ and ADD_FAILURE do not return from the function, so 0 tells the caller to give up,
    // which each does with ASSERT_GT.
    ADD_FAILURE() << "the service did not come up: " << serviceLog();
    return 0;
  }

  int runClient(int port) {
    pid_t pid = 0;
    const auto script = tamrel::test::sourceDir() / "tests/e2e/reservation/outside_client.py";
    plat::SpawnOptions options;
    // TAMREL_PYTHON3 replaces the default interpreter where it is set.
    const char* python = std::getenv("TAMREL_PYTHON3");
    EXPECT_EQ(plat::spawnProcess(python != nullptr ? python : "/usr/bin/python3",
                                 {script.string(), std::to_string(port)}, options, &pid),
              0u);
    // Starts at a value that differs from 0, the one result the test accepts.
    int exitCode = -1;
    EXPECT_EQ(plat::waitProcess(pid, 120000, &exitCode), 0u);
    return exitCode;
  }

  // gtest builds a new fixture object for each test, so no test sees the registry or service of
  // another.
  tamrel::test::TempRoot root_;
};

TEST_F(ReservationServiceTest, ServesAnOutsideClientAndStopsCleanly) {
  const int port = startOnFreePort();
  ASSERT_GT(port, 0);
  svc::StatusInfo status;
  ASSERT_EQ(svc::controlService(kService, svc::kControlInterrogate, &status), 0u);
  EXPECT_EQ(status.currentState, svc::kStateRunning);
  // Compared as a whole mask, so an additional accepted control fails as well as a lacking one.
  EXPECT_EQ(status.controlsAccepted, svc::kAcceptStop | svc::kAcceptShutdown);

  EXPECT_EQ(runClient(port), 0) << serviceLog();
  // Searched after the client has ended, because the message is expected from its calls.
  EXPECT_NE(serviceLog().find("does not hold the connection"), std::string::npos);
  stopAndCheck();
}

TEST_F(ReservationServiceTest, ALockAnswersWhileIdleConnectionsAreOpen) {
  const int port = startOnFreePort();
  ASSERT_GT(port, 0);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    // These connections send nothing, so the service has four open clients without a request when
    // the lock call arrives.
    idle.push_back(connectTo(port));
    ASSERT_GE(idle.back(), 0);
  }
  EXPECT_EQ(ioCall(port, "IO.Lock", 0xCF8, 0xCFF), 0) << serviceLog();
  EXPECT_EQ(ioCall(port, "IO.Unlock", 0xCF8, 0xCFF), 0);
  // Answered while the idle ones were open, not after the service cut them.
  for (int fd : idle) {
    char byte;
    // MSG_DONTWAIT returns at once and MSG_PEEK leaves any data in place. A closed connection
    // would give 0 and a reset one another errno; EAGAIN means still open with nothing sent.
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    close(fd);
  }
  stopAndCheck();
}

// The XML-RPC library this service uses crashes on these while it parses
// them; the service must refuse them and go on serving.
TEST_F(ReservationServiceTest, CallsThatCrashTheXmlParserAreRefusedAndTheServiceGoesOn) {
  const int port = startOnFreePort();
  ASSERT_GT(port, 0);
  // A stray character after the digit, a number beyond the 64-bit maximum of 9223372036854775807,
  // and a prefixed type name nested in an array and a struct.
  for (const char* value : {"<i8>1/</i8>", "<i8>99999999999999999999</i8>",
                            "<array><data><value><struct><member><name>a</name><value><ex:i8>x</ex:i8>"
                            "</value></member></struct></value></data></array>"}) {
    const std::string response =
        postCall(port, std::string("<?xml version=\"1.0\"?><methodCall><methodName>CV.Init</methodName><params>"
                                   "<param><value>") + value + "</value></param></params></methodCall>");
    // XML-RPC reports a fault inside a normal 200 response; rfind with position 0 matches only at
    // the start.
    EXPECT_EQ(response.rfind("HTTP/1.1 200 ", 0), 0u) << value << "\n" << response;
    const auto code = response.find("<name>faultCode</name>");
    ASSERT_NE(code, std::string::npos) << value << "\n" << response;
    // Both searches begin at the faultCode name, so the positions differ when the first <i4> after
    // it holds another number than -503.
    EXPECT_EQ(response.find("<i4>-503</i4>", code), response.find("<i4>", code)) << value << "\n" << response;
  }
  EXPECT_EQ(ioCall(port, "IO.Lock", 0xCF8, 0xCFF), 0) << serviceLog();
  EXPECT_EQ(ioCall(port, "IO.Unlock", 0xCF8, 0xCFF), 0);
  stopAndCheck();
}

// startOnFreePort only polls the service status and never connects, so the stop comes before any
// client.
TEST_F(ReservationServiceTest, StopsBeforeAnyRequestArrived) {
  ASSERT_GT(startOnFreePort(), 0);
  stopAndCheck();
}

TEST_F(ReservationServiceTest, APortThatCannotBeBoundStopsTheService) {
  // Lives until the test ends, so the port is busy during the whole start. startOnFreePort would
  // not do here, as it moves on to another port.
  Listener taken;
  install(taken.port);
  // The start itself succeeds; the failed bind shows only later, in the Stopped state and its exit
  // code.
  ASSERT_EQ(svc::startService(kService), 0u);
  ASSERT_EQ(svc::waitForServiceState(kService, svc::kStateStopped, 30000), 0u);
  svc::StatusInfo status;
  ASSERT_EQ(svc::queryServiceStatus(kService, &status), 0u);
  EXPECT_EQ(status.win32ExitCode, plat::kErrorServiceSpecificError);
  EXPECT_NE(serviceLog().find("cannot listen"), std::string::npos) << serviceLog();
}

}  // namespace
