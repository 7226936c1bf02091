// The applications-shutdown library with a stand-in shutdown program beside
// the engine: what the shared block carries, and when the module falls back
// to closing windows itself.
#include <fstream>
#include <sstream>

#include "modules/appshutdown/tests/saffel_fixture.h"
#include "platform/ipc/shared_memory.h"

namespace {

using namespace saffeltest;
namespace win = plat::win;

class SaffelDorselTest : public SaffelTest {
 protected:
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

}  // namespace
