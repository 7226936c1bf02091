// Simulated desktop windows: records shared by the processes of one root,
// and close requests that reach the owning process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/service/process.h"
#include "platform/service/windows.h"
#include "tests/support/temp_root.h"

namespace {

// These cases are about the simulated desktop, whatever display the terminal has.
[[maybe_unused]] const bool kNoDisplay = (::unsetenv("DISPLAY"), true);

namespace win = plat::win;

TEST(Windows, RecordsRoundTripInCreationOrderAndGoAway) {
  tamrel::test::TempRoot root;
  win::Window a;
  a.pid = 42;
  a.parent = 7;
  a.visible = false;
  a.appWindow = true;
  a.sysMenu = false;
  a.instance = 0;
  a.className = u"Kläss";
  a.title = u"Title = with equals";
  // createWindow fills in the id of the window passed to it, which the checks below use.
  ASSERT_EQ(win::createWindow(a), 0u);
  win::Window b;
  b.className = u"Second";
  ASSERT_EQ(win::createWindow(b), 0u);
  EXPECT_NE(a.id, b.id);
  const auto all = win::enumWindows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, a.id);
  EXPECT_EQ(all[0].pid, 42);
  EXPECT_EQ(all[0].parent, 7u);
  EXPECT_FALSE(all[0].visible);
  EXPECT_TRUE(all[0].appWindow);
  EXPECT_FALSE(all[0].sysMenu);
  EXPECT_EQ(all[0].instance, 0u);
  EXPECT_EQ(all[0].className, u"Kläss");
  EXPECT_EQ(all[0].title, u"Title = with equals");
  // The second window kept its defaults, so true here and false for the first show that the flags
  // are stored per window.
  EXPECT_TRUE(all[1].visible);
  EXPECT_TRUE(all[1].sysMenu);

  EXPECT_EQ(win::destroyWindow(a.id), 0u);
  // A window already gone gives the same code 2 for destroying it again and for posting to it, and
  // the other window stays listed.
  EXPECT_EQ(win::destroyWindow(a.id), 2u);
  EXPECT_EQ(win::postCloseMessage(a.id), 2u);
  EXPECT_EQ(win::enumWindows().size(), 1u);
}

TEST(Windows, TextsWithLineBreaksAreRefusedAndNothingIsAdded) {
  tamrel::test::TempRoot root;
  win::Window w;
  w.title = u"two\nlines";
  EXPECT_EQ(win::createWindow(w), 87u);
  // The title is made valid again so that the second refusal can come from the class name alone.
  w.title = u"";
  w.className = u"cr\r";
  EXPECT_EQ(win::createWindow(w), 87u);
  EXPECT_TRUE(win::enumWindows().empty());
}

// Eight threads create ten windows each, so 80 records must survive the concurrent writes.
TEST(Windows, ConcurrentCreatorsGetDistinctIds) {
  tamrel::test::TempRoot root;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < 10; ++j) {
        win::Window w;
        EXPECT_EQ(win::createWindow(w), 0u);
      }
    });
  for (auto& t : threads) t.join();
  const auto all = win::enumWindows();
  ASSERT_EQ(all.size(), 80u);
  // Strictly rising neighbours prove two things at once: no id occurs twice, and the list is in id
  // order.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].id, all[i].id);
}

TEST(Windows, ACloseRequestReachesTheOwningProcess) {
  tamrel::test::TempRoot root;
  const auto out = root.path() / "owner.txt";
  plat::SpawnOptions options;
  // Keeps the id printed by the child out of the test's own output; the test finds the window by
  // process id instead.
  options.outputFile = out;
  pid_t pid = 0;
  ASSERT_EQ(plat::spawnProcess(tamrel::test::testBinDir() / "test_window_owner", {}, options, &pid), 0u);
  std::uint64_t id = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The child needs time to start and create its window, so the list is polled for up to 20 s. An
  // id of 0 means not found yet.
  while (id == 0 && std::chrono::steady_clock::now() < end) {
    for (const auto& w : win::enumWindows())
      if (w.pid == pid) id = w.id;
    if (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(id, 0u);
  EXPECT_FALSE(win::closeMessagePending(id));
  ASSERT_EQ(win::postCloseMessage(id), 0u);
  int code = -1;
  ASSERT_EQ(plat::waitProcess(pid, 20000, &code), 0u);
  EXPECT_EQ(code, 0);
  // Checked after the process has ended, since the owner destroys its window just before it
  // returns.
  EXPECT_TRUE(win::enumWindows().empty()) << "the owner destroyed its window";
}

TEST(Windows, WaitingWithoutARequestTimesOut) {
  tamrel::test::TempRoot root;
  win::Window w;
  ASSERT_EQ(win::createWindow(w), 0u);
  // Nobody posts a request, so the 50 ms run out and the wait returns 258 rather than 0.
  EXPECT_EQ(win::waitForCloseMessage(w.id, 50), 258u);
}

}  // namespace
