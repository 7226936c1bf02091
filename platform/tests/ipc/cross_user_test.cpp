// Objects and endpoints between two users: needs root to start a process as
// another user (skipped otherwise).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/core/root.h"
#include "platform/ipc/event.h"
#include "platform/ipc/rpc.h"
#include "platform/tests/ipc/test_interface.h"
#include "tests/support/temp_root.h"

namespace {

// Serves as both the group and the user id of the forked child; it must differ from root's 0.
constexpr uid_t kOtherUser = 65534;

// The parent stays root and owns the objects or acts as the peer, while a forked child gives up
// its rights and plays the other user. The child reports through its exit code, because gtest
// failures recorded in a forked copy do not reach the parent.
class AcrossUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Let the other user reach the root and the objects in it.
    ::chmod(root.path().c_str(), 0755);
    plat::runDir();
  }
  // Runs `body` in a child process as the other user; its exit code.
  template <typename F>
  int asOtherUser(F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group has to change first: once setuid has dropped root, setgid would be refused. Exit
      // code 100 separates a failed switch from the small numbers the bodies return. _exit leaves
      // out the exit handlers inherited from the test program.
      if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(100);
      ::_exit(body());
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // 200 stands for a child that was ended by a signal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
  }
  tamrel::test::TempRoot root;
};

TEST_F(AcrossUsers, AccessListDecidesWhoMayOpenAnObject) {
  plat::ErrorCode e;
  auto everyone = plat::Event::create(u"Global\\TamrelUtility2ResumeSyncEvent", true, false,
                                      plat::ObjectAccess::LocalUsers, e);
  auto owner = plat::Event::create(u"Global\\OwnerOnly", true, false, plat::ObjectAccess::Private, e);
  ASSERT_TRUE(everyone && owner);
  // Each return value names the step that failed, so a wrong rc leads straight to the condition in
  // the lambda.
  int rc = asOtherUser([] {
    plat::ErrorCode err;
    auto ev = plat::Event::open(u"Global\\TamrelUtility2ResumeSyncEvent", err);
    if (!ev || ev->set() != 0) return 1;
    // The error must be access denied and not merely a failed open, which would also happen if the
    // object did not exist.
    auto denied = plat::Event::open(u"Global\\OwnerOnly", err);
    if (denied || err != plat::kErrorAccessDenied) return 2;
    // Nor may it create objects in a folder it does not own.
    auto mine = plat::Event::create(u"Global\\Intruder", true, false, plat::ObjectAccess::LocalUsers, err);
    if (mine || err != plat::kErrorAccessDenied) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // The event was created unsignaled, so this shows that the other user's set() reached the same
  // object.
  EXPECT_EQ(everyone->wait(0), plat::WaitStatus::Signaled);
}

TEST_F(AcrossUsers, ClientRefusesAServerRunByAnotherUser) {
  ::chmod(plat::runDir().c_str(), 0777);  // so the other user can make its socket
  // The child sends one byte once its server listens, so the client does not call an endpoint that
  // is not there yet.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(100);
    plat::rpc::Server s(ipc_test::kTestInterface, ipc_test::testRoutines(nullptr));
    if (s.useEndpoint(u"\\pipe\\ORV_KY20_ServiceEngine") != 0 || s.listen() != 0) ::_exit(101);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    s.waitListen();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // If the child exits early, its write end closes and the read returns 0, which fails here
  // instead of hanging. That depends on the parent having closed its own write end first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  plat::rpc::Binding b(u"\\pipe\\ORV_KY20_ServiceEngine", ipc_test::kTestInterface);
  std::vector<std::uint8_t> reply;
  // The server is up and the endpoint can be reached, so the refusal is about who runs it. The
  // child sits in waitListen and has to be killed.
  EXPECT_EQ(b.call(ipc_test::kOpWhoAmI, reply), plat::kErrorAccessDenied);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(AcrossUsers, RoutineLearnsTheOtherUsersIdentity) {
  plat::rpc::Server s(ipc_test::kTestInterface, ipc_test::testRoutines(nullptr));
  ASSERT_EQ(s.useEndpoint(u"\\pipe\\ORV_KY20_ServiceEngine"), 0u);
  // listen() returns while the server goes on answering, so this thread can start the client and
  // wait for it.
  ASSERT_EQ(s.listen(), 0u);
  int rc = asOtherUser([] {
    plat::rpc::Binding b(u"\\pipe\\ORV_KY20_ServiceEngine", ipc_test::kTestInterface);
    std::vector<std::uint8_t> reply;
    if (b.call(ipc_test::kOpWhoAmI, reply) != 0) return 1;
    plat::rpc::Reader r(reply);
    // The fields are read in the order pid, then uid, which && guarantees. getpid() here is the
    // forked child's own id, not that of the test.
    return r.i32() == ::getpid() && r.u32() == kOtherUser ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
