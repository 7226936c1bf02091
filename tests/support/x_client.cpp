// A small X client for the tests: one top-level window that takes the
// delete protocol, names its process and class, and tells how it ended.
//   x_client CLASS TITLE visible|hidden|nodelete READY_FILE
// Writes its window id to READY_FILE once the server has the window. Ends
// with 0 when a close request (WM_DELETE_WINDOW) arrives, 7 when the test's
// probe message arrives first (no close request came before it), 3 when
// the display cannot be reached, 4 when the connection ends.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/xcb_connection.h"

using tamrel::test::internAtom;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string cls = argv[1], title = argv[2], mode = argv[3];
  const std::filesystem::path ready = argv[4];
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (c == nullptr || xcb_connection_has_error(c)) return 3;
  xcb_screen_t* screen = tamrel::test::screenOf(c, screenNumber);

  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 100, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  const xcb_atom_t protocols = internAtom(c, "WM_PROTOCOLS");
  const xcb_atom_t deleteWindow = internAtom(c, "WM_DELETE_WINDOW");
  const xcb_atom_t netPid = internAtom(c, "_NET_WM_PID");
  const xcb_atom_t probe = internAtom(c, "TAMREL_TEST_PROBE");
  if (mode != "nodelete")
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, protocols, XCB_ATOM_ATOM, 32, 1, &deleteWindow);
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netPid, XCB_ATOM_CARDINAL, 32, 1, &pid);
  const std::string wmClass = "xclient" + std::string(1, '\0') + cls + std::string(1, '\0');
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(wmClass.size()), wmClass.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  if (mode != "hidden") xcb_map_window(c, w);
  // A round trip: the window and its properties exist before anyone is told.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  {
    const std::filesystem::path tmp = ready.string() + ".tmp";
    std::ofstream(tmp) << w << '\n';
    std::filesystem::rename(tmp, ready);
  }
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    int result = -1;
    if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
      const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
      if (m->type == protocols && m->data.data32[0] == deleteWindow) result = 0;
      else if (m->type == probe) result = 7;
    }
    std::free(e);
    if (result >= 0) {
      xcb_disconnect(c);
      return result;
    }
  }
  xcb_disconnect(c);
  return 4;
}
