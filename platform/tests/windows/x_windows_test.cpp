// The desktop's windows from a real X server (a private Xvfb) with X
// clients of the tests' own.
#include <gtest/gtest.h>

#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/core/text.h"
#include "platform/service/process.h"
#include "platform/service/windows.h"
#include "tests/support/temp_root.h"
#include "tests/support/xvfb_server.h"

namespace {

namespace win = plat::win;
using tamrel::test::XClient;

// Members are destroyed in reverse order, so the X server goes before the temporary root. TearDown
// runs earlier still and ends the clients while their server is up.
class XWindows : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no case runs without a
  // server.
  void SetUp() override { ASSERT_TRUE(x_.running()) << "Xvfb did not start"; }
  void TearDown() override {
    for (const XClient& c : clients_) {
      ::kill(c.pid, SIGKILL);
      // Waiting after the kill collects the child, so no zombie is left for the next case.
      plat::waitProcess(c.pid, 10000);
    }
  }
  // The title is derived from the name, so "shown" gets "shown title". The client is recorded even
  // if it has no window, so that TearDown still ends it.
  XClient start(const std::string& name, const std::string& cls, const std::string& mode) {
    XClient c = tamrel::test::startXClient(root_.path() / "apps", name, cls, name + " title", mode);
    EXPECT_NE(c.window, 0u) << name;
    clients_.push_back(c);
    return c;
  }
  // Lists the windows afresh on each call and returns a copy, so a result does not follow later
  // changes.
  std::optional<win::Window> find(std::uint32_t id) {
    for (const auto& w : win::enumWindows())
      if (w.id == id) return w;
    return std::nullopt;
  }
  // Also takes the client off the list: its pid is free for reuse once collected, and TearDown
  // would otherwise send SIGKILL to whatever process has it then.
  int exitCode(const XClient& c) {
    int code = -1;
    EXPECT_EQ(plat::waitProcess(c.pid, 20000, &code), 0u);
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [&](const XClient& o) { return o.pid == c.pid; }),
                   clients_.end());
    return code;
  }

  tamrel::test::TempRoot root_;
  tamrel::test::XvfbServer x_;
  std::vector<XClient> clients_;
};

TEST_F(XWindows, TheServersWindowsAreListedWithTheirProcessesAndNotTheSimulatedOnes) {
  win::Window simulated;
  simulated.className = u"Simulated";
  // Created while the X server is in use, to show further down that the two sources are not mixed.
  ASSERT_EQ(win::createWindow(simulated), 0u);
  const XClient shown = start("shown", "ShownFrame", "visible");
  const XClient hidden = start("hidden", "HiddenFrame", "hidden");
  const XClient plain = start("plain", "PlainFrame", "nodelete");

  // Without a window manager: the root's children, visible as mapped.
  auto s = find(shown.window), h = find(hidden.window), p = find(plain.window);
  ASSERT_TRUE(s && h && p);
  EXPECT_EQ(s->pid, shown.pid);
  EXPECT_EQ(s->className, u"ShownFrame");
  EXPECT_EQ(s->title, u"shown title");
  EXPECT_TRUE(s->visible);
  EXPECT_TRUE(s->sysMenu);
  EXPECT_EQ(s->instance, 1u);
  EXPECT_EQ(s->parent, 0u);
  EXPECT_FALSE(s->appWindow);
  EXPECT_FALSE(h->visible);
  // The "nodelete" client is listed without a system menu, whereas the "visible" one has it.
  EXPECT_FALSE(p->sysMenu);
  for (const auto& w : win::enumWindows()) EXPECT_NE(w.className, u"Simulated");

  // A window manager's client list: its windows are shown on the task bar.
  ASSERT_TRUE(tamrel::test::setClientList({shown.window, plain.window}));
  // Looked up again because the earlier results are copies made before the client list was set.
  // The hidden window is not in that list, so its flags stay false.
  s = find(shown.window);
  h = find(hidden.window);
  ASSERT_TRUE(s && h);
  EXPECT_TRUE(s->appWindow);
  EXPECT_TRUE(s->visible);
  EXPECT_FALSE(h->appWindow);
  EXPECT_FALSE(h->visible);
}

// Both clients have the same class, so the window id alone decides which of them gets the message.
TEST_F(XWindows, ACloseRequestIsTheDeleteMessageTheClientReceives) {
  const XClient closed = start("closed", "Frame", "visible");
  const XClient spared = start("spared", "Frame", "visible");
  ASSERT_EQ(win::postCloseMessage(closed.window), 0u);
  EXPECT_EQ(exitCode(closed), 0) << "the client did not receive WM_DELETE_WINDOW";
  // The probe comes after everything posted so far: the other one got nothing.
  ASSERT_TRUE(tamrel::test::sendProbe(spared.window));
  // Exit code 7 stands for the probe. Had a delete message reached this client first, it would
  // have ended with 0 as the other did.
  EXPECT_EQ(exitCode(spared), 7);
  EXPECT_EQ(win::postCloseMessage(0x7FFFFFFF), plat::kErrorFileNotFound);
}

// A window without the delete protocol is left to the window manager.
TEST_F(XWindows, WithoutTheDeleteProtocolTheWindowManagerIsAsked) {
  const XClient plain = start("plain", "Frame", "nodelete");
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  // xcb_connect returns a connection object even on failure, so the error state is tested rather
  // than the pointer.
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  const xcb_window_t root = it.data->root;
  // This connection plays the window manager.
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // The X server lets one client at a time select substructure redirect on a window. The checked
  // request therefore also proves that no other window manager is running.
  ASSERT_EQ(xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask)), nullptr);
  const char* name = "_NET_CLOSE_WINDOW";
  // The 0 for only_if_exists makes the server create the atom if nobody has used the name yet.
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  ASSERT_NE(a, nullptr);
  const xcb_atom_t closeWindow = a->atom;
  std::free(a);

  ASSERT_EQ(win::postCloseMessage(plain.window), 0u);
  bool asked = false;
  // The request is with the server once postCloseMessage returned.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // The round trip above has already brought in the events sent before its reply, so polling until
  // null finds the request without blocking.
  while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
    // The top bit marks events that came from another client's send request: a sent client message
    // has type 161, and 161 & 0x7F gives 33, XCB_CLIENT_MESSAGE.
    if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
      const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
      asked = asked || (m->type == closeWindow && m->window == plain.window);
    }
    std::free(e);
  }
  xcb_disconnect(c);
  EXPECT_TRUE(asked);
}

// Does not use the fixture, so no X server is started, and DISPLAY is removed in case the
// environment had one.
TEST(XWindowsWithoutDisplay, TheSimulatedDesktopIsUsed) {
  tamrel::test::TempRoot root;
  ::unsetenv("DISPLAY");
  win::Window w;
  w.className = u"Simulated";
  ASSERT_EQ(win::createWindow(w), 0u);
  const auto all = win::enumWindows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].className, u"Simulated");
  ASSERT_EQ(win::postCloseMessage(w.id), 0u);
  // No process waits on this window, so the posted request stays pending and can be observed.
  EXPECT_TRUE(win::closeMessagePending(w.id));
}

}  // namespace
