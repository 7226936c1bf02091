// The applications-shutdown library with a stand-in shutdown program beside
// the engine: what the shared block carries, and when the module falls back
// to closing windows itself.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "modules/appshutdown/tests/saffel_fixture.h"
#include "platform/ipc/shared_memory.h"

namespace {

using namespace saffeltest;
namespace win = plat::win;

class SaffelDorselTest : public SaffelTest {
 protected:
  SaffelDorselTest() = default;
  explicit SaffelDorselTest(std::vector<std::string> libraries) : SaffelTest(std::move(libraries)) {}
  void TearDown() override {
    // A program left running past its time is ours to end here.
    const std::string r = report();
    if (const auto at = r.find("pid="); at != std::string::npos) ::kill(std::stoi(r.substr(at + 4)), SIGKILL);
  }
  std::string report() const {
    std::ifstream in(engine.root().path() / "dorsel-report.txt");
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
  }
  void behave(const std::string& text) const {
    std::ofstream(engine.root().path() / "dorsel-behaviour") << text;
  }
};

TEST_F(SaffelDorselTest, TheBlockCarriesModeSpareAndExceptionsAndSuccessClosesNothingItself) {
  const std::uint64_t window = appWindow(kymodtest::uniqueName("app"));
  ASSERT_EQ(addException(kBalanced, "one.bin"), STATUS_OK);
  ASSERT_EQ(addException(kBalanced, "two.bin"), STATUS_OK);
  ASSERT_EQ(addException(kBalanced, "three.bin"), STATUS_OK);
  ASSERT_EQ(set(kBalanced, kShutdownUser, 1), STATUS_OK);
  EXPECT_EQ(report(),
            "argc=2\narg=4108\nsize=4108\nmode=0\nspare=\nn=3\nentry=one.bin\nentry=two.bin\nentry=three.bin\n");
  EXPECT_FALSE(win::closeMessagePending(window));
}

TEST_F(SaffelDorselTest, AnEmptyListGivesTheSmallestBlock) {
  ASSERT_EQ(set(kBalanced, kShutdownBackground, 1), STATUS_OK);
  EXPECT_EQ(report(), "argc=2\narg=1036\nsize=1036\nmode=1\nspare=\nn=0\n");
}

TEST_F(SaffelDorselTest, AFailedShutdownProgramLeadsToTheFallback) {
  kymodtest::LogLines log;
  behave("exit 3");
  const std::uint64_t window = appWindow(kymodtest::uniqueName("app"));
  ASSERT_EQ(set(kBalanced, kShutdownUser, 1), STATUS_OK);
  EXPECT_TRUE(log.contains("31:2:process failed with exit code 3!"));
  EXPECT_TRUE(log.contains("31:2:InvokeShutdownApplications failed to invoke proxy process!!!"));
  EXPECT_TRUE(win::closeMessagePending(window));
}

// Whoever made the block first would decide what the program reads: a block
// that already exists is not used.
TEST_F(SaffelDorselTest, ABlockThatAlreadyExistsIsNotUsed) {
  kymodtest::LogLines log;
  plat::ErrorCode e = 0;
  auto squatter = plat::SharedMemory::create(u"Global\\TamrelUtility2ShutdownInfoBuffer", 8192,
                                             plat::ObjectAccess::LocalUsers, e);
  ASSERT_TRUE(squatter);
  const std::uint64_t window = appWindow(kymodtest::uniqueName("app"));
  ASSERT_EQ(set(kBalanced, kShutdownUser, 1), STATUS_OK);
  EXPECT_TRUE(log.contains("31:2:memory file already exists!"));
  EXPECT_TRUE(log.contains("31:2:AllocateSharedMemory failed!"));
  EXPECT_EQ(report(), "") << "the program was not started";
  EXPECT_TRUE(win::closeMessagePending(window));
}

TEST_F(SaffelDorselTest, AProgramPastItsTimeIsLeftRunningAndTheFallbackCloses) {
  kymodtest::LogLines log;
  behave("hang");
  const std::uint64_t first = appWindow(kymodtest::uniqueName("app"));
  ASSERT_EQ(set(kBalanced, kShutdownUser, 1), STATUS_OK);
  EXPECT_TRUE(log.contains("31:2:WaitForSingleObject failed with error 258!"));
  EXPECT_TRUE(win::closeMessagePending(first));
  // The program still holds the block: the next shutdown does not reuse it.
  const std::uint64_t second = appWindow(kymodtest::uniqueName("app"));
  ASSERT_EQ(set(kBalanced, kShutdownUser, 1), STATUS_OK);
  EXPECT_TRUE(log.contains("31:2:memory file already exists!"));
  EXPECT_TRUE(win::closeMessagePending(second));
}

class SaffelDorselSmartTest : public SaffelDorselTest {
 protected:
  SaffelDorselSmartTest() : SaffelDorselTest({"Saffel.so", "Tralvo.so"}) {}
};

TEST_F(SaffelDorselSmartTest, TheBlockNamesTheTriggerOfTheSmartProfileAsSpared) {
  const std::string trigger = kymodtest::uniqueName("trg");
  const GUID tralvo = GUID_TRALVO_MODULE;
  const GUID triggerList = guidLiteral("{1A1F4871-F061-46D9-96CF-3BA320E447FE}");
  const GUID enable = guidLiteral("{889CDE7E-F6B1-4C81-AE2C-A63E9E50FE12}");
  ASSERT_EQ(set(kHigh, kShutdownUser, 1), STATUS_OK);
  const auto name = kymodtest::str(plat::toUtf16(trigger));
  ASSERT_EQ(t->EngineSetPropertyArrayValue(&kHigh, &tralvo, &kGroup, &triggerList, KY_AC, 0, &name), STATUS_OK);
  const auto on = kymodtest::u32(1);
  ASSERT_EQ(t->EngineSetPropertyValue(&kBalanced, &tralvo, &kGroup, &enable, KY_AC, &on), STATUS_OK);
  const std::uint32_t ms = 50;
  ASSERT_EQ(t->EngineSetModuleConfiguration(&tralvo, 1, &ms, 4), STATUS_OK);
  kymodtest::NamedProcess process(engine.root().path() / "apps", trigger);
  ASSERT_TRUE(engine.notifications().waitForActive(kHigh));
  // The report file is the only sign the program gives; look until it appears.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (report().find("n=") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(report().find("spare=" + trigger + "\n"), std::string::npos) << report();
}

}  // namespace
