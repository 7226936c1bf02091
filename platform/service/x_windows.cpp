#include "platform/service/x_windows.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/text.h"

namespace plat::win::x11 {
namespace {

// One connection per call: the callers are rare (a shutdown), and a
// connection kept open would outlive the display it was made for.
class Connection {
 public:
  static std::unique_ptr<Connection> open() {
    if (!displaySet()) return nullptr;
    std::unique_ptr<Connection> k(new Connection());
    k->c_ = xcb_connect(nullptr, &k->screen_);
    if (k->c_ == nullptr || xcb_connection_has_error(k->c_) != 0) return nullptr;
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(k->c_, &k->ewmh_);
    if (cookies == nullptr || xcb_ewmh_init_atoms_replies(&k->ewmh_, cookies, nullptr) == 0) return nullptr;
    k->ewmhReady_ = true;
    if (k->screen_ < 0 || k->screen_ >= k->ewmh_.nb_screens) return nullptr;
    k->deleteWindow_ = k->intern("WM_DELETE_WINDOW");
    return k;
  }
  ~Connection() {
    if (ewmhReady_) xcb_ewmh_connection_wipe(&ewmh_);
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* c() const { return c_; }
  xcb_ewmh_connection_t* ewmh() { return &ewmh_; }
  int screen() const { return screen_; }
  xcb_window_t root() const { return ewmh_.screens[screen_]->root; }
  xcb_atom_t deleteWindow() const { return deleteWindow_; }

  // Waits until the server has handled every request sent so far.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  std::vector<xcb_atom_t> atoms(xcb_window_t w, xcb_atom_t property) {
    std::vector<xcb_atom_t> out;
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, XCB_ATOM_ATOM, 0, 256), nullptr);
    if (r == nullptr) return out;
    if (r->format == 32) {
      const auto* a = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
      out.assign(a, a + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }

  std::string text(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    std::string out;
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, type, 0, 1024), nullptr);
    if (r == nullptr) return out;
    if (r->format == 8)
      out.assign(static_cast<const char*>(xcb_get_property_value(r)),
                 static_cast<std::size_t>(xcb_get_property_value_length(r)));
    std::free(r);
    return out;
  }

  std::optional<xcb_window_t> windowProperty(xcb_window_t w, xcb_atom_t property) {
    std::optional<xcb_window_t> out;
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, XCB_ATOM_WINDOW, 0, 1), nullptr);
    if (r == nullptr) return out;
    if (r->format == 32 && xcb_get_property_value_length(r) >= 4)
      out = *static_cast<const xcb_window_t*>(xcb_get_property_value(r));
    std::free(r);
    return out;
  }

 private:
  Connection() = default;
  xcb_atom_t intern(const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (r == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }

  xcb_connection_t* c_ = nullptr;
  int screen_ = 0;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmhReady_ = false;
  xcb_atom_t deleteWindow_ = XCB_ATOM_NONE;
};

bool contains(const std::vector<xcb_atom_t>& list, xcb_atom_t a) {
  return a != XCB_ATOM_NONE && std::find(list.begin(), list.end(), a) != list.end();
}

bool acceptsDelete(Connection& k, xcb_window_t w) {
  return contains(k.atoms(w, k.ewmh()->WM_PROTOCOLS), k.deleteWindow());
}

// nullopt: the window is gone, or it is a pop-up that no one manages.
std::optional<Window> describe(Connection& k, xcb_window_t w, bool managed) {
  xcb_get_window_attributes_reply_t* a =
      xcb_get_window_attributes_reply(k.c(), xcb_get_window_attributes(k.c(), w), nullptr);
  if (a == nullptr) return std::nullopt;
  const bool overrideRedirect = a->override_redirect != 0;
  const bool viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(a);
  if (overrideRedirect) return std::nullopt;

  Window out;
  out.id = w;
  std::uint32_t pid = 0;
  if (xcb_ewmh_get_wm_pid_reply(k.ewmh(), xcb_ewmh_get_wm_pid(k.ewmh(), w), &pid, nullptr) != 0)
    out.pid = static_cast<pid_t>(pid);
  // Without a process there is no program the window belongs to.
  out.instance = out.pid > 0 ? 1 : 0;
  if (auto owner = k.windowProperty(w, XCB_ATOM_WM_TRANSIENT_FOR); owner && *owner != XCB_WINDOW_NONE)
    out.parent = *owner;
  // A window the window manager lists is shown (normal or minimised).
  out.visible = managed || viewable;
  out.sysMenu = acceptsDelete(k, w);
  out.appWindow = managed && !contains(k.atoms(w, k.ewmh()->_NET_WM_STATE), k.ewmh()->_NET_WM_STATE_SKIP_TASKBAR);
  // WM_CLASS: the instance name, then the class name.
  const std::string wmClass = k.text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
  const std::size_t nul = wmClass.find('\0');
  if (nul != std::string::npos) {
    std::string cls = wmClass.substr(nul + 1);
    if (const auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
    out.className = toUtf16(cls);
  }
  std::string title = k.text(w, k.ewmh()->_NET_WM_NAME, k.ewmh()->UTF8_STRING);
  if (title.empty()) title = k.text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
  out.title = toUtf16(title);
  return out;
}

}  // namespace

bool displaySet() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

std::optional<std::vector<Window>> enumWindows() {
  auto k = Connection::open();
  if (!k) return std::nullopt;
  std::vector<Window> out;
  std::vector<xcb_window_t> managed;
  xcb_ewmh_get_windows_reply_t list;
  if (xcb_ewmh_get_client_list_reply(k->ewmh(), xcb_ewmh_get_client_list(k->ewmh(), k->screen()), &list, nullptr) !=
      0) {
    managed.assign(list.windows, list.windows + list.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&list);
  }
  for (xcb_window_t w : managed)
    if (auto d = describe(*k, w, true)) out.push_back(std::move(*d));
  // The root's other children: hidden windows of programs, and every window
  // when no window manager keeps a client list.
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(k->c(), xcb_query_tree(k->c(), k->root()), nullptr);
  if (tree != nullptr) {
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int n = xcb_query_tree_children_length(tree);
    for (int i = 0; i < n; ++i) {
      const xcb_window_t w = children[i];
      if (std::find(managed.begin(), managed.end(), w) != managed.end()) continue;
      auto d = describe(*k, w, false);
      // A window manager's frames carry no process; they are not the program's windows.
      if (d && d->pid > 0) out.push_back(std::move(*d));
    }
    std::free(tree);
  }
  return out;
}

std::optional<ErrorCode> postCloseMessage(std::uint64_t id) {
  auto k = Connection::open();
  if (!k) return std::nullopt;
  if (id == 0 || id > 0xFFFFFFFFu) return kErrorFileNotFound;
  const auto w = static_cast<xcb_window_t>(id);
  xcb_get_window_attributes_reply_t* a =
      xcb_get_window_attributes_reply(k->c(), xcb_get_window_attributes(k->c(), w), nullptr);
  if (a == nullptr) return kErrorFileNotFound;
  std::free(a);
  if (acceptsDelete(*k, w)) {
    // What a window manager sends when the user closes the window.
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = k->ewmh()->WM_PROTOCOLS;
    e.data.data32[0] = k->deleteWindow();
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(k->c(), 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
  } else {
    // Left to the window manager, which knows how to close it.
    xcb_ewmh_request_close_window(k->ewmh(), k->screen(), w, XCB_CURRENT_TIME, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
  }
  // Posted, not awaited: the request is with the server before we return.
  k->sync();
  return kErrorSuccess;
}

}  // namespace plat::win::x11
