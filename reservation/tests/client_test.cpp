// The client library against a server in this process, found through the
// port in a fresh root's registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "reservation/client/cv_client_module.h"
#include "reservation/client/service_call.h"
#include "reservation/connection_owner.h"
#include "reservation/methods.h"
#include "reservation/port_reader.h"
#include "tests/support/temp_root.h"

namespace ResourceManagement {
namespace {

using calvane::RangeTable;

// Stores the port as decimal text, the form the client expects to find in the registry. The
// assertion needs a void function and ends only this helper, so a test goes on after a failed
// write.
void setPort(int port) {
  ASSERT_EQ(plat::reg::writeString(plat::reg::Hive::Machine, calvane::kCalvaneKey, calvane::kPortValue,
                                   plat::toUtf16(std::to_string(port))),
            0u);
}

class ClientTest : public ::testing::Test {
 protected:
  // Every pid counts as running, so a scan cannot release a lock during a test; locks go only when
  // they are unlocked.
  ClientTest() : manager_({[](std::uint32_t) { return true; }, boost::posix_time::hours(1)}) {
    XMLRPCInterface::MethodContext context;
    // The methods work on this fixture's manager, which lets a test compare the client's answers
    // with the tables themselves.
    context.manager = [this] { return &manager_; };
    context.ownerIsCaller = [this](std::uint32_t owner) {
      const auto& c = server_.currentConnection();
      return c && calvane::processOwnsConnection(owner, c->peer, c->local);
    };
    // Methods are registered and the port is bound before the thread starts, so the server is
    // complete when it begins to serve.
    methods_ = XMLRPCInterface::createMethods(&server_, context);
    // Port 0 lets the system pick a free one; boundPort() gives the real number, which setPort()
    // then publishes.
    EXPECT_TRUE(server_.bindAndListen(0, 5));
    thread_ = std::thread([this] { server_.work(-1.0); });
    resetResourceManager();
    setPort(server_.boundPort());
  }
  // work() runs without a time limit, so exit() has to come before join(), or the join would wait
  // forever. Destroying a thread that is still joinable would end the program.
  ~ClientTest() override {
    resetResourceManager();
    server_.exit();
    thread_.join();
  }

  // Members are destroyed from the bottom up: the methods go before the server they are registered
  // with, and the root goes last.
  tamrel::test::TempRoot root_;
  XmlRpc::XmlRpcServer server_;
  calvane::ResourceLockManager manager_;
  std::vector<std::unique_ptr<XmlRpc::XmlRpcServerMethod>> methods_;
  std::thread thread_;
};

// Entries can be appended before initialisation. The refused lock() leaves the list usable, so the
// same list locks once the client is initialised.
TEST_F(ClientTest, InitialisesAgainstTheRegistryPort) {
  EXPECT_FALSE(ResourceManager::isInitalized());
  ResourceLockList list(100);
  ASSERT_EQ(list.append(ZEPProperty{0, 3}, LockType::EXCLUSIVE), CV_STATUS::SUCCESS);
  EXPECT_EQ(list.lock(), CV_STATUS::NOT_INITIALIZED);
  ASSERT_EQ(ResourceManager::initalizeResourceManager(), CV_STATUS::SUCCESS);
  EXPECT_TRUE(ResourceManager::isInitalized());
  EXPECT_EQ(list.lock(), CV_STATUS::SUCCESS);
}

TEST_F(ClientTest, NoServiceIsReportedAndLeavesItUninitialised) {
  XmlRpc::XmlRpcServer closed;
  ASSERT_TRUE(closed.bindAndListen(0, 5));
  const int port = closed.boundPort();
  closed.shutdown();  // a port nobody listens on
  // The fixture's own server is still running on its port, so the failure comes from the client
  // using the port now in the registry.
  setPort(port);
  EXPECT_EQ(ResourceManager::initalizeResourceManager(), CV_STATUS::SERVICE_UNAVAILABLE);
  EXPECT_FALSE(ResourceManager::isInitalized());
}

// A client that honoured these variables would send its request to port 9 instead of the fixture's
// server.
TEST_F(ClientTest, IgnoresProxySettings) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  // The answer is kept and checked only after both variables are removed, so they cannot leak into
  // later tests of this process.
  const CV_STATUS::ERROR_CODES answer = ResourceManager::initalizeResourceManager();
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(answer, CV_STATUS::SUCCESS);
}

TEST_F(ClientTest, ListLocksAllAndUnlocksAll) {
  ASSERT_EQ(ResourceManager::initalizeResourceManager(), CV_STATUS::SUCCESS);
  ResourceLockList list(100);
  // The higher port goes in first, yet the snapshot below lists 0xCF8 before 0xCFC: the table
  // orders by start, not by arrival.
  ASSERT_EQ(list.append(IOProperty{0xCFC, 4}, LockType::EXCLUSIVE), CV_STATUS::SUCCESS);
  ASSERT_EQ(list.append(IOProperty{0xCF8, 4}, LockType::EXCLUSIVE), CV_STATUS::SUCCESS);
  ASSERT_EQ(list.append(ZEPProperty{0, 11}, LockType::EXCLUSIVE), CV_STATUS::SUCCESS);
  ASSERT_EQ(list.lock(), CV_STATUS::SUCCESS);
  EXPECT_TRUE(list.isLocked());
  // Locking a locked list succeeds and adds nothing; the IO table still holds two entries below.
  EXPECT_EQ(list.lock(), CV_STATUS::SUCCESS);

  // {port, width} is the inclusive range port..port+width-1.
  const auto io = manager_.rangeTable(RangeTable::IO).snapshot();
  ASSERT_EQ(io.size(), 2u);
  EXPECT_EQ(io[0].start(), 0xCF8u);
  EXPECT_EQ(io[0].end(), 0xCFBu);
  EXPECT_EQ(io[1].start(), 0xCFCu);
  EXPECT_EQ(io[1].end(), 0xCFFu);
  EXPECT_EQ(io[0].Owner(), static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(io[0].IsExclusive());
  const auto zep = manager_.rangeTable(RangeTable::ZEP).snapshot();
  ASSERT_EQ(zep.size(), 1u);
  EXPECT_EQ(zep[0].end(), 11u);

  // Entries cannot be removed while the list is locked; the same call succeeds after unlock().
  EXPECT_EQ(list.remove(ZEPProperty{0, 11}), CV_STATUS::LIST_LOCKED);
  ASSERT_EQ(list.unlock(), CV_STATUS::SUCCESS);
  EXPECT_FALSE(list.isLocked());
  EXPECT_EQ(manager_.rangeTable(RangeTable::IO).size(), 0u);
  EXPECT_EQ(manager_.rangeTable(RangeTable::ZEP).size(), 0u);
  EXPECT_EQ(list.remove(ZEPProperty{0, 11}), CV_STATUS::SUCCESS);
  EXPECT_EQ(list.remove(IOProperty{0xCF8, 4}), CV_STATUS::SUCCESS);
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(ClientTest, ARefusedListHoldsNothing) {
  ASSERT_EQ(ResourceManager::initalizeResourceManager(), CV_STATUS::SUCCESS);
  // Another owner holds 5 exclusively, which lies within the 0..7 requested below. The IO range is
  // free, so only the ZEP entry can cause the conflict, and no IO lock may remain from the
  // attempt.
  ASSERT_EQ(manager_.lockRange(RangeTable::ZEP, calvane::RangeResource(5, 5, 999999, 1)), calvane::kLockDone);
  ResourceLockList list(100);
  ASSERT_EQ(list.append(IOProperty{0xCF8, 8}, LockType::EXCLUSIVE), CV_STATUS::SUCCESS);
  ASSERT_EQ(list.append(ZEPProperty{0, 7}, LockType::EXCLUSIVE), CV_STATUS::SUCCESS);
  EXPECT_EQ(list.lock(), CV_STATUS::CONFLICT);
  EXPECT_FALSE(list.isLocked());
  EXPECT_EQ(manager_.rangeTable(RangeTable::IO).size(), 0u);
  EXPECT_EQ(list.unlock(), CV_STATUS::SUCCESS);  // nothing to release
}

// Capacity is two. A width of 0 is empty, and 0xFFFFFFFF with width 2 would end at 0x100000000,
// beyond 32 bits, while width 1 ends exactly at 0xFFFFFFFF. A duplicate is refused even with
// another lock type.
TEST_F(ClientTest, ListRefusesBadEntriesWithoutLosingAny) {
  ResourceLockList list(2);
  EXPECT_EQ(list.append(ZEPProperty{5, 4}, LockType::EXCLUSIVE), CV_STATUS::INVALID_RESOURCE);
  EXPECT_EQ(list.append(IOProperty{0x60, 0}, LockType::EXCLUSIVE), CV_STATUS::INVALID_RESOURCE);
  EXPECT_EQ(list.append(IOProperty{0xFFFFFFFF, 2}, LockType::EXCLUSIVE), CV_STATUS::INVALID_RESOURCE);
  EXPECT_EQ(list.append(IOProperty{0xFFFFFFFF, 1}, LockType::EXCLUSIVE), CV_STATUS::SUCCESS);
  EXPECT_EQ(list.append(IOProperty{0xFFFFFFFF, 1}, LockType::SHARED), CV_STATUS::ALREADY_IN_LIST);
  EXPECT_EQ(list.append(ZEPProperty{0, 0}, LockType::SHARED), CV_STATUS::SUCCESS);
  EXPECT_EQ(list.append(ZEPProperty{1, 1}, LockType::SHARED), CV_STATUS::LIST_FULL);
  EXPECT_EQ(list.remove(ZEPProperty{1, 1}), CV_STATUS::NOT_IN_LIST);
  EXPECT_EQ(list.remove(IOProperty{0, 0}), CV_STATUS::NOT_IN_LIST);
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(ClientTest, AListLockedAtItsEndIsReleased) {
  ASSERT_EQ(ResourceManager::initalizeResourceManager(), CV_STATUS::SUCCESS);
  {
    ResourceLockList list(10);
    ASSERT_EQ(list.append(IOProperty{0x80, 1}, LockType::SHARED), CV_STATUS::SUCCESS);
    ASSERT_EQ(list.lock(), CV_STATUS::SUCCESS);
    EXPECT_EQ(manager_.rangeTable(RangeTable::IO).size(), 1u);
  }
  EXPECT_EQ(manager_.rangeTable(RangeTable::IO).size(), 0u);
}

TEST_F(ClientTest, ClaimsOfAnotherProcessAreRefused) {
  ASSERT_EQ(ResourceManager::initalizeResourceManager(), CV_STATUS::SUCCESS);
  // The call is built by hand to claim the parent's pid as owner. The connection belongs to this
  // process, so ownerIsCaller answers false and the table stays untouched.
  xmlrpc_c::paramList params;
  params.add(xmlrpc_c::value_int(static_cast<int>(getppid())));
  params.add(xmlrpc_c::value_int(1));
  params.add(xmlrpc_c::value_int(0x60));
  params.add(xmlrpc_c::value_int(0x64));
  EXPECT_EQ(callService("IO.Lock", params), CV_STATUS::SERVICE_FAILURE);
  EXPECT_EQ(manager_.rangeTable(RangeTable::IO).size(), 0u);
}

}  // namespace
}  // namespace ResourceManagement
