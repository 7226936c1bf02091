/*
 * Serves XML-RPC calls over HTTP on the loopback interface from a single poll loop, leaving the
 * call format to xmlrpc-c and doing the HTTP framing itself. work() accepts connections,
 * readFrom() gathers bytes until frame() reports a whole request or a refusal, and sendReply()
 * writes the answer and marks the connection for closing. A text/xml body is checked first, then
 * given to the registry, whose Bridge objects convert the parameters, run the method and convert
 * its result back. bindAndListen() must succeed before work() does anything, and the registry is
 * built by the first such work() from the methods added until then. Methods run inside the loop,
 * so a slow one holds up the other connections.
 */
#include "reservation/xmlrpc_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <pugixml.hpp>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>
#include <xmlrpc-c/xml.hpp>

namespace XmlRpc {
namespace {

XmlRpcValue fromWire(const xmlrpc_c::value& v) {
  switch (v.type()) {
    case xmlrpc_c::value::TYPE_INT: return XmlRpcValue(static_cast<int>(xmlrpc_c::value_int(v)));
    case xmlrpc_c::value::TYPE_I8:
      return XmlRpcValue(static_cast<std::int64_t>(static_cast<xmlrpc_int64>(xmlrpc_c::value_i8(v))));
    case xmlrpc_c::value::TYPE_BOOLEAN: return XmlRpcValue(static_cast<bool>(xmlrpc_c::value_boolean(v)));
    case xmlrpc_c::value::TYPE_DOUBLE: return XmlRpcValue(static_cast<double>(xmlrpc_c::value_double(v)));
    case xmlrpc_c::value::TYPE_STRING: return XmlRpcValue(xmlrpc_c::value_string(v).cvalue());
    case xmlrpc_c::value::TYPE_ARRAY: {
      std::vector<XmlRpcValue> items;
      for (const auto& item : xmlrpc_c::value_array(v).vectorValueValue()) items.push_back(fromWire(item));
      return XmlRpcValue::array(std::move(items));
    }
    case xmlrpc_c::value::TYPE_STRUCT: {
      XmlRpcValue out;
      const std::map<std::string, xmlrpc_c::value> members = xmlrpc_c::value_struct(v);
      for (const auto& [name, member] : members) out[name] = fromWire(member);
      return out;
    }
    // Wire types without a case above, such as nil or dates, do not fail the call here; the method
    // gets a value whose typed accessors throw.
    default: return XmlRpcValue::other();
  }
}

xmlrpc_c::value toWire(const XmlRpcValue& v) {
  switch (v.getType()) {
    case XmlRpcValue::TypeBoolean: return xmlrpc_c::value_boolean(static_cast<bool>(v));
    case XmlRpcValue::TypeInt: {
      const std::int64_t n = v.asInt64();
      // The value picks the wire type: 2147483647 still goes out as a plain int, 2147483648 as the
      // i8 extension. Clients that know only standard integers can thus read ordinary numbers.
      if (n >= INT32_MIN && n <= INT32_MAX) return xmlrpc_c::value_int(static_cast<int>(n));
      return xmlrpc_c::value_i8(n);
    }
    case XmlRpcValue::TypeDouble: return xmlrpc_c::value_double(static_cast<double>(v));
    case XmlRpcValue::TypeString: return xmlrpc_c::value_string(static_cast<const std::string&>(v));
    case XmlRpcValue::TypeArray: {
      std::vector<xmlrpc_c::value> items;
      for (int i = 0; i < v.size(); ++i) items.push_back(toWire(v[i]));
      return xmlrpc_c::value_array(items);
    }
    case XmlRpcValue::TypeStruct: {
      std::map<std::string, xmlrpc_c::value> members;
      for (const auto& [name, member] : v.members()) members.emplace(name, toWire(member));
      return xmlrpc_c::value_struct(members);
    }
    // Covers values that never got a type, such as array slots made by growing and not filled, as
    // well as other().
    default: return xmlrpc_c::value_nil();
  }
}

// "text/xml", maybe with parameters ("text/xml; charset=utf-8").
bool isTextXml(const char* contentType) {
  if (contentType == nullptr) return false;
  // Example: "Text/XML ; charset=utf-8" is cut at the semicolon, loses its trailing blank, has
  // eight characters and matches once lowered. A request without the header arrives as an empty
  // string and fails the length test.
  std::string type(contentType);
  const auto semicolon = type.find(';');
  if (semicolon != std::string::npos) type.resize(semicolon);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  std::size_t first = 0;
  while (first < type.size() && (type[first] == ' ' || type[first] == '\t')) ++first;
  type.erase(0, first);
  if (type.size() != 8) return false;
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "text/xml";
}

// The library's own parse of <i8> text that is not a 64-bit integer builds
// its fault message from a missing argument and crashes.
bool isInt64Text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // A lone sign, an empty text and blanks around the digits all fail here.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // from_chars takes a minus sign but no plus, so "+5" is passed on as "5". At least one digit was
  // found by now, so front() has a character to read.
  const std::string number = text.front() == '-' ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The range check: "-9223372036854775808" passes, while "9223372036854775808" is one too large
  // and comes back with an error.
  return error == std::errc() && end == number.data() + number.size();
}

// Why a call body must not reach the library's parser, or nothing. The body
// is read here as the library reads it (entities, character references,
// CDATA and comments inside a text); a document type is refused because its
// entities could hide markup from this reading.
std::optional<std::string> unsafeForParser(const std::string& body) {
  // pugixml hands out names and values as C strings, so a zero byte would hide the rest of its
  // text from the checks below.
  if (body.find('\0') != std::string::npos) return "Call is not valid XML";
  pugi::xml_document doc;
  // By default pugixml drops document types and text nodes made only of blanks. With both kept, a
  // doctype can be seen and refused, and "1", a comment, a blank, a comment and "2" read as "1 2",
  // which is refused, not as "12".
  const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata;
  if (!doc.load_buffer(body.data(), body.size(), options)) return "Call is not valid XML";
  // Iterative: the depth is the sender's to choose.
  for (pugi::xml_node node = doc.first_child(); node;) {
    if (node.type() == pugi::node_doctype) return "A document type declaration is not accepted";
    if (node.type() == pugi::node_element &&
        (std::strcmp(node.name(), "i8") == 0 || std::strcmp(node.name(), "ex:i8") == 0)) {
      // The pieces are joined before the test, since comments and CDATA sections split one text
      // into several nodes: "1" followed by a CDATA "2" is judged as 12.
      std::string text;
      for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
      }
      if (!isInt64Text(text)) return "An <i8> element does not hold a 64-bit integer";
    }
    // Walks in document order: down to the first child, else on to the next sibling, else up until
    // a parent has one. Climbing past the document node yields an empty node, which ends the loop.
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
  return std::nullopt;
}

// Hands a call from the registry to our method of that name, looked up at
// each call so a method removed from the server is never called.
class Bridge : public xmlrpc_c::method2 {
 public:
  // Keeps the name and not the method pointer, because the method object may be destroyed while
  // the registry still holds this bridge. The help text is copied for the same reason.
  Bridge(XmlRpcServer* server, XmlRpcServerMethod* method) : server_(server), name_(method->name()) {
    _help = method->help();
  }

  void execute(const xmlrpc_c::paramList& params, const xmlrpc_c::callInfo*, xmlrpc_c::value* result) override {
    XmlRpcServerMethod* method = server_->findMethod(name_);
    // Reached when a method was removed after the registry was built. If another method has since
    // been added under the same name, the lookup finds that one.
    if (method == nullptr) throw xmlrpc_c::fault("no such method", xmlrpc_c::fault::CODE_NO_SUCH_METHOD);
    std::vector<XmlRpcValue> items;
    for (unsigned i = 0; i < params.size(); ++i) items.push_back(fromWire(params[i]));
    // The parameters always arrive as an array, so a call without any gives the method an empty
    // array and not an untyped value.
    XmlRpcValue in = XmlRpcValue::array(std::move(items));
    XmlRpcValue out;
    try {
      method->execute(in, out);
    } catch (const XmlRpcException& e) {
      // Keeps the method's own message and code in the fault. A wrong parameter type thrown by
      // requireType() reaches the caller this way, as a fault with CODE_TYPE.
      throw xmlrpc_c::fault(e.what(), static_cast<xmlrpc_c::fault::code_t>(e.getCode()));
    }
    *result = toWire(out);
  }

 private:
  // Not owned: the server owns the registry that holds this bridge.
  XmlRpcServer* server_;
  std::string name_;
};

// Gives the IPv4 address of either end of a socket. On failure or for another address family the
// result is all zero, so its sin_family is not AF_INET and acceptWaiting() turns the connection
// away.
sockaddr_in addressOf(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0 || a.sin_family != AF_INET) a = sockaddr_in{};
  return a;
}

}  // namespace

// ---- XmlRpcValue ----

XmlRpcValue XmlRpcValue::array(std::vector<XmlRpcValue> items) {
  XmlRpcValue v;
  // The type is set even for an empty list, so indexing it reports a bad index and not a type
  // mismatch.
  v.type_ = TypeArray;
  v.items_ = std::move(items);
  return v;
}

XmlRpcValue XmlRpcValue::other() {
  XmlRpcValue v;
  v.type_ = TypeOther;
  return v;
}

// Scalars and untyped values count as 0, the same as an empty array or struct, so the size alone
// does not tell them apart.
int XmlRpcValue::size() const {
  if (type_ == TypeArray) return static_cast<int>(items_.size());
  if (type_ == TypeStruct) return static_cast<int>(members_.size());
  return 0;
}

// The check behind the typed accessors. Nothing is converted: reading an integer as a double
// throws.
void XmlRpcValue::requireType(Type type) const {
  if (type_ != type) throw XmlRpcException("type mismatch", xmlrpc_c::fault::CODE_TYPE);
}

const XmlRpcValue& XmlRpcValue::operator[](int index) const {
  requireType(TypeArray);
  if (index < 0 || index >= static_cast<int>(items_.size())) {
    throw XmlRpcException("index out of range", xmlrpc_c::fault::CODE_INDEX);
  }
  return items_[static_cast<std::size_t>(index)];
}

// The writing form grows the array on demand: index 2 on an untyped value makes an array of three,
// the first two slots untyped. Growth can move the items, so a reference taken earlier must not be
// used after it.
XmlRpcValue& XmlRpcValue::operator[](int index) {
  if (index < 0) throw XmlRpcException("index out of range", xmlrpc_c::fault::CODE_INDEX);
  if (type_ == TypeInvalid) type_ = TypeArray;
  requireType(TypeArray);
  if (static_cast<std::size_t>(index) >= items_.size()) items_.resize(static_cast<std::size_t>(index) + 1);
  return items_[static_cast<std::size_t>(index)];
}

// Turns an untyped value into an array even for size 0, which lets a method answer with an empty
// list instead of nil. Shrinking drops the tail, and negative sizes count as 0.
void XmlRpcValue::setSize(int size) {
  if (type_ == TypeInvalid) type_ = TypeArray;
  requireType(TypeArray);
  items_.resize(static_cast<std::size_t>(size < 0 ? 0 : size));
}

const std::map<std::string, XmlRpcValue>& XmlRpcValue::members() const {
  requireType(TypeStruct);
  return members_;
}

// Looking up a missing member adds it untyped, so even a read through this form changes the
// struct, and toWire() would send the new member as nil.
XmlRpcValue& XmlRpcValue::operator[](const std::string& member) {
  if (type_ == TypeInvalid) type_ = TypeStruct;
  requireType(TypeStruct);
  return members_[member];
}

std::int64_t XmlRpcValue::asInt64() const {
  // Booleans are stored in int_ too; this check keeps true from being read as the number 1.
  requireType(TypeInt);
  return int_;
}

XmlRpcValue::operator bool() const {
  requireType(TypeBoolean);
  return int_ != 0;
}

XmlRpcValue::operator double() const {
  requireType(TypeDouble);
  return double_;
}

// The reference points into this value and must not be used once the value is changed or
// destroyed.
XmlRpcValue::operator const std::string&() const {
  requireType(TypeString);
  return string_;
}

// ---- XmlRpcServerMethod ----

XmlRpcServerMethod::XmlRpcServerMethod(const std::string& name, XmlRpcServer* server)
    : name_(name), server_(server) {
  // A null server leaves the method unattached. Otherwise the server keeps a plain pointer to it
  // until the destructor runs.
  if (server_ != nullptr) server_->addMethod(this);
}

XmlRpcServerMethod::~XmlRpcServerMethod() {
  // The server is used here, so it must outlive the methods attached to it.
  if (server_ != nullptr) server_->removeMethod(this);
}

// ---- XmlRpcServer ----

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string text) {
  // tolower() is undefined for negative values other than EOF, which a plain char above 127 can
  // be; hence the unsigned cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
  return text.substr(first, last - first);
}

// A Host this machine's own pages use: the loopback address or "localhost",
// with or without a port. Anything else may be a name rebound to us.
bool isLocalHost(const std::string& value) {
  // Example: "LocalHost:8080" becomes "localhost:8080", its port is four digits, and the rest
  // matches. The port's form is checked, not whether it is the bound one. A bare trailing colon or
  // a bracketed IPv6 address is refused.
  std::string host = lower(value);
  const auto colon = host.rfind(':');
  if (colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return false;
    }
    host.resize(colon);
  }
  return host == "127.0.0.1" || host == "localhost";
}

// What a connection has sent so far, looked at as an HTTP request.
struct Framing {
  // NeedMore covers an unfinished head as well as an unfinished body; bodyStart and bodyLength are
  // set only in the second case.
  enum State { NeedMore, Whole, Refused } state = NeedMore;
  int status = 0;  // of a refusal
  std::size_t bodyStart = 0;
  std::size_t bodyLength = 0;
  bool wantsContinue = false;  // HTTP/1.1 "Expect: 100-continue" with the body still to come
  std::string contentType;
};

Framing refused(int status) {
  Framing f;
  f.state = Framing::Refused;
  f.status = status;
  return f;
}

// Allows visible ASCII without the HTTP separators. The lower bound is tested first, so a zero
// byte never gets to strchr(), which would match it against the string's end.
bool isToken(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 32 && c < 127 && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
  });
}

// Reads the head line by line as far as it has come; a refusal names its
// HTTP status. Nothing that fails here ever reaches the XML-RPC library.
Framing frame(const std::string& in) {
  // Keeps no state between calls: readFrom() passes everything received so far and the head is
  // read again from its first byte.
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (;;) {
    const auto newline = in.find('\n', at);
    // A line end past the limit counts as absent, so the head with its closing blank line must fit
    // in kMaxHeadBytes even if body bytes are already there. Up to the limit the answer is to
    // wait, beyond it 431.
    if (newline == std::string::npos || newline + 1 > XmlRpcServer::kMaxHeadBytes) {
      if (in.size() > XmlRpcServer::kMaxHeadBytes) return refused(431);
      return Framing{};
    }
    std::string line = in.substr(at, newline - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = newline + 1;
    if (line.empty()) {
      if (lines.empty()) continue;  // blank lines before a request are allowed
      break;
    }
    lines.push_back(std::move(line));
  }

  // Request line: method, target, version, one blank between each.
  const std::string& request = lines.front();
  // In "POST /RPC2 HTTP/1.1" the blanks are at 4 and 10, which gives the three parts. A doubled
  // blank makes a third one and is refused.
  const auto first = request.find(' ');
  const auto second = first == std::string::npos ? first : request.find(' ', first + 1);
  if (second == std::string::npos || request.find(' ', second + 1) != std::string::npos) return refused(400);
  const std::string method = request.substr(0, first);
  const std::string target = request.substr(first + 1, second - first - 1);
  const std::string version = request.substr(second + 1);
  // "HTTP/2.0" is a version not served here and gets 505; a text that is no HTTP version at all
  // gets 400.
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return refused(version.rfind("HTTP/", 0) == 0 ? 505 : 400);

  Framing f;
  std::optional<std::string> host;
  std::optional<std::size_t> length;
  bool expectContinue = false;
  bool chunked = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string::npos) return refused(400);
    const std::string name = lower(line.substr(0, colon));
    if (!isToken(name)) return refused(400);  // also a folded line, which starts with a blank
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "host") {
      if (host) return refused(400);
      host = value;
    } else if (name == "content-length") {
      // Nine digits keep stoul() within range. A longer number therefore gets 400, not the 413 of
      // a readable length that is too large.
      if (value.empty() || value.size() > 9 ||
          !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return refused(400);
      }
      const auto n = static_cast<std::size_t>(std::stoul(value));
      // A repeated length is accepted only if it names the same number, as two different ones
      // would leave the end of the body open.
      if (length && *length != n) return refused(400);
      length = n;
    } else if (name == "content-type") {
      f.contentType = value;
    } else if (name == "transfer-encoding") {
      chunked = true;
    } else if (name == "expect") {
      if (lower(value) != "100-continue") return refused(417);
      expectContinue = true;
    }
  }
  // The host is judged before method and path, so a request under a foreign name gets 403 whether
  // or not its path exists.
  if (!host || !isLocalHost(*host)) return refused(403);
  if (method != "POST") return refused(405);
  if (target != "/RPC2") return refused(404);
  if (chunked) return refused(501);
  if (!length) return refused(411);
  // Decided from the head alone, so a body that is too large is refused without waiting for it.
  if (*length > XmlRpcServer::kMaxBodyBytes) return refused(413);
  f.bodyStart = at;
  f.bodyLength = *length;
  // A length of 0 is whole at once. Bytes beyond the stated length are ignored, since a connection
  // carries a single request.
  if (in.size() - at < *length) {
    f.wantsContinue = expectContinue && version == "HTTP/1.1";
    return f;
  }
  f.state = Framing::Whole;
  return f;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Internal Server Error";
  }
}

// The whole reply in one piece, so that it leaves in one write.
std::string httpReply(int status, const std::string& contentType, const std::string& body) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  // HTTP requires a 405 to list the methods that are allowed.
  if (status == 405) reply += "Allow: POST\r\n";
  reply += "Connection: close\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n";
  reply += body;
  return reply;
}

}  // namespace

struct XmlRpcServer::Engine {
  xmlrpc_c::registry registry;
};

// One accepted connection, from its first byte to the end of its reply.
struct XmlRpcServer::Client {
  int fd = -1;
  // Both ends' addresses, taken at accept; readFrom() copies them to current_ while a call is
  // processed.
  Connection connection;
  // Set once at accept and not extended by progress, so it covers the request and its reply
  // together.
  Clock::time_point deadline;
  std::string in;
  bool continueSent = false;
  bool replying = false;
  std::string out;  // the reply, once the request is decided
  // How much of out the kernel has taken; a later sendReply() goes on from here.
  std::size_t sent = 0;
  bool done = false;  // to be closed

  ~Client() {
    if (fd < 0) return;
    // Unread bytes would turn the close into a reset that can cost the
    // client its reply.
    char scrap[512];
    while (recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
    }
    close(fd);
  }
};

// Lets exit() wake a waiting poll. If it cannot be created the descriptor is negative, and poll()
// skips such entries.
XmlRpcServer::XmlRpcServer() { wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

XmlRpcServer::~XmlRpcServer() {
  clients_.clear();
  shutdown();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void XmlRpcServer::addMethod(XmlRpcServerMethod* method) { methods_[method->name()] = method; }

void XmlRpcServer::removeMethod(XmlRpcServerMethod* method) {
  const auto it = methods_.find(method->name());
  // Erases only its own entry: if a newer method has taken the name, destroying the older one
  // leaves the newer in place.
  if (it != methods_.end() && it->second == method) methods_.erase(it);
}

XmlRpcServerMethod* XmlRpcServer::findMethod(const std::string& name) const {
  const auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : it->second;
}

bool XmlRpcServer::bindAndListen(int port, int backlog) {
  // An earlier listener is closed first, so after a failure here the server listens on nothing.
  shutdown();
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return false;
  }
  // Nonblocking, because acceptWaiting() accepts until none is left and would otherwise hang
  // there.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
    // close() may overwrite errno, and the caller should see why bind or listen failed.
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  listenFd_ = fd;
  // Read back from the socket because port 0 lets the kernel choose a free one.
  boundPort_ = ntohs(addressOf(fd, false).sin_port);
  return true;
}

// Read only when work() builds the registry; a change after that has no effect.
void XmlRpcServer::enableIntrospection(bool enabled) { introspection_ = enabled; }

// Stops new connections only. Called by a method during work(), it lets the loop go on with the
// clients it has, as poll() skips the negative descriptor.
void XmlRpcServer::shutdown() {
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
  }
}

void XmlRpcServer::exit() {
  // Set before the write, so that the loop finds the request when the write wakes it.
  exitRequested_ = true;
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
  }
}

void XmlRpcServer::work(double timeoutSeconds) {
  if (listenFd_ < 0) return;
  // A client that hangs up before its answer must not end the service.
  signal(SIGPIPE, SIG_IGN);
  if (!engine_) {
    auto engine = std::make_unique<Engine>();
    for (const auto& [name, method] : methods_) {
      engine->registry.addMethod(name, xmlrpc_c::methodPtr(new Bridge(this, method)));
    }
    if (!introspection_) engine->registry.disableIntrospection();
    // Stored only when complete: if building it throws, the next work() starts afresh.
    engine_ = std::move(engine);
  }
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(timeoutSeconds * 1000));
  std::vector<pollfd> fds;
  while (!exitRequested_) {
    auto now = Clock::now();
    auto until = timeoutSeconds >= 0 ? end : Clock::time_point::max();
    if (timeoutSeconds >= 0 && until <= now) break;
    for (const auto& client : clients_) until = std::min(until, client->deadline);
    int waitMs = -1;
    if (until != Clock::time_point::max()) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on zero waits until the
      // time has passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      // The cap keeps the wait within an int; a longer one just takes several rounds of the loop.
      waitMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
    }

    // Slot 0 is the listener, slot 1 the wake descriptor and slot i + 2 belongs to clients_[i].
    // clients_ must keep its order and size until the results are read, which is why removing and
    // accepting come later.
    fds.clear();
    fds.push_back({listenFd_, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    for (const auto& client : clients_) {
      fds.push_back({client->fd, static_cast<short>(client->replying ? POLLOUT : POLLIN), 0});
    }
    const int ready = poll(fds.data(), static_cast<nfds_t>(fds.size()), waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (exitRequested_) break;

    // Connections in the order they were accepted: requests that became
    // whole in the same wake are decided in that order.
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      Client& client = *clients_[i];
      const short events = fds[i + 2].revents;
      // Hangups and errors count as events too; the following recv or send finds out what
      // happened.
      if (events == 0) continue;
      if (client.replying) {
        sendReply(client);
      } else {
        readFrom(client);
      }
    }
    now = Clock::now();
    for (const auto& client : clients_) {
      // Also ends a client whose reply is only partly sent, so a peer that stops reading cannot
      // hold its place for good.
      if (client->deadline <= now) client->done = true;
    }
    std::erase_if(clients_, [](const std::unique_ptr<Client>& client) { return client->done; });
    // Done after the finished clients are gone, so their places are used before a waiting
    // connection is pushed out.
    if ((fds[0].revents & POLLIN) != 0) acceptWaiting();
  }
  // Connections do not carry over to the next work(); those still unanswered are closed.
  clients_.clear();
}

void XmlRpcServer::acceptWaiting() {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // none left (or out of descriptors: the rest wait in the queue)
    }
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->connection = Connection{addressOf(fd, true), addressOf(fd, false)};
    // Only loopback peers; the socket is bound to 127.0.0.1, so this holds
    // unless the address was routed here some other way.
    const bool loopback = client->connection.peer.sin_family == AF_INET &&
                          (ntohl(client->connection.peer.sin_addr.s_addr) >> 24) == 127;
    // The top byte decides: 0x7F000001 >> 24 is 127. On continue the Client is destroyed, and its
    // destructor closes the socket.
    if (!loopback) continue;
    client->deadline = Clock::now() + std::chrono::seconds(kRequestTimeoutSeconds);
    if (clients_.size() >= kMaxConnections) {
      const auto oldest = std::find_if(clients_.begin(), clients_.end(),
                                       [](const std::unique_ptr<Client>& c) { return !c->replying; });
      if (oldest == clients_.end()) continue;  // every one is being answered: refuse the newcomer
      // clients_ is in order of acceptance, so the first one still sending its request has waited
      // longest and gives way to the newcomer.
      clients_.erase(oldest);
    }
    clients_.push_back(std::move(client));
  }
}

void XmlRpcServer::readFrom(Client& client) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      client.in.append(buffer, static_cast<std::size_t>(n));
      // More than the largest acceptable request has arrived, so frame() will find it either whole
      // or refused and never ask for more.
      if (client.in.size() > kMaxHeadBytes + kMaxBodyBytes) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The peer has gone (or will send no more) before its request was whole.
    client.done = true;
    break;
  }
  const Framing framing = frame(client.in);
  if (framing.state == Framing::NeedMore) {
    // The sender is gone with its request unfinished: nobody to answer, and work() removes the
    // client.
    if (client.done) return;
    if (framing.wantsContinue && !client.continueSent) {
      // frame() asks for this on each call while the body is incomplete; the flag keeps it to one
      // interim reply.
      client.continueSent = true;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      [[maybe_unused]] const ssize_t n = send(client.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    }
    return;
  }
  client.done = false;  // a whole request whose sender half-closed still gets its answer
  if (framing.state == Framing::Refused) {
    client.out = httpReply(framing.status, "text/plain", std::string(reasonOf(framing.status)) + "\n");
  } else {
    std::string response;
    try {
      // Browsers cannot send text/xml across sites without asking first,
      // and we never answer that question: a web page cannot post a lock.
      if (!isTextXml(framing.contentType.c_str())) {
        xmlrpc_c::xml::generateResponse(
            xmlrpc_c::rpcOutcome(xmlrpc_c::fault("request refused: the content type must be text/xml",
                                                 xmlrpc_c::fault::CODE_REQUEST_REFUSED)),
            &response);
      } else {
        const std::string body = client.in.substr(framing.bodyStart, framing.bodyLength);
        if (const auto unsafe = unsafeForParser(body)) {
          // The answer the library gives any call it cannot read.
          xmlrpc_c::xml::generateResponse(
              xmlrpc_c::rpcOutcome(xmlrpc_c::fault("Call XML not a proper XML-RPC call.  " + *unsafe,
                                                   xmlrpc_c::fault::CODE_PARSE)),
              &response);
        } else {
          // Set only while processCall() runs; the catch below clears it if an exception skips the
          // reset.
          current_ = client.connection;
          engine_->registry.processCall(body, &response);
          current_.reset();
        }
      }
      // Faults travel as HTTP 200 as well, since XML-RPC reports them inside the body.
      client.out = httpReply(200, "text/xml", response);
    } catch (...) {
      current_.reset();
      client.out = httpReply(500, "text/plain", "Internal Server Error\n");
    }
  }
  client.in.clear();
  // From here on work() polls for writing, so a reply that does not fit now is continued by later
  // sendReply() calls.
  client.replying = true;
  sendReply(client);
}

void XmlRpcServer::sendReply(Client& client) {
  while (client.sent < client.out.size()) {
    const ssize_t n = send(client.fd, client.out.data() + client.sent, client.out.size() - client.sent, MSG_NOSIGNAL);
    if (n > 0) {
      // If 65536 of 100000 bytes are taken, the next send starts at offset 65536 with 34464 left.
      client.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the rest when the peer reads
    client.done = true;
    return;
  }
  ::shutdown(client.fd, SHUT_WR);
  // Only marked here, because work() is still walking clients_; it erases the entry after the
  // pass, and that closes the socket.
  client.done = true;
}

}  // namespace XmlRpc
