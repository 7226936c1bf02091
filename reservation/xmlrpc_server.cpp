#include "reservation/xmlrpc_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <xmlrpc-c/abyss.h>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>
#include <xmlrpc-c/server_abyss.h>
#include <xmlrpc-c/server_abyss.hpp>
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
    default: return XmlRpcValue::other();
  }
}

xmlrpc_c::value toWire(const XmlRpcValue& v) {
  switch (v.getType()) {
    case XmlRpcValue::TypeBoolean: return xmlrpc_c::value_boolean(static_cast<bool>(v));
    case XmlRpcValue::TypeInt: {
      const std::int64_t n = v.asInt64();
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
    default: return xmlrpc_c::value_nil();
  }
}

// Abyss reports errors as strings from malloc.
void freeError(const char* error) { std::free(const_cast<char*>(error)); }

// "text/xml", maybe with parameters ("text/xml; charset=utf-8").
bool isTextXml(const char* contentType) {
  if (contentType == nullptr) return false;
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

// Hands a call from the registry to our method of that name, looked up at
// each call so a method removed from the server is never called.
class Bridge : public xmlrpc_c::method2 {
 public:
  Bridge(XmlRpcServer* server, XmlRpcServerMethod* method) : server_(server), name_(method->name()) {
    _help = method->help();
  }

  void execute(const xmlrpc_c::paramList& params, const xmlrpc_c::callInfo*, xmlrpc_c::value* result) override {
    XmlRpcServerMethod* method = server_->findMethod(name_);
    if (method == nullptr) throw xmlrpc_c::fault("no such method", xmlrpc_c::fault::CODE_NO_SUCH_METHOD);
    std::vector<XmlRpcValue> items;
    for (unsigned i = 0; i < params.size(); ++i) items.push_back(fromWire(params[i]));
    XmlRpcValue in = XmlRpcValue::array(std::move(items));
    XmlRpcValue out;
    try {
      method->execute(in, out);
    } catch (const XmlRpcException& e) {
      throw xmlrpc_c::fault(e.what(), static_cast<xmlrpc_c::fault::code_t>(e.getCode()));
    }
    *result = toWire(out);
  }

 private:
  XmlRpcServer* server_;
  std::string name_;
};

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
  v.type_ = TypeArray;
  v.items_ = std::move(items);
  return v;
}

XmlRpcValue XmlRpcValue::other() {
  XmlRpcValue v;
  v.type_ = TypeOther;
  return v;
}

int XmlRpcValue::size() const {
  if (type_ == TypeArray) return static_cast<int>(items_.size());
  if (type_ == TypeStruct) return static_cast<int>(members_.size());
  return 0;
}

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

XmlRpcValue& XmlRpcValue::operator[](int index) {
  if (index < 0) throw XmlRpcException("index out of range", xmlrpc_c::fault::CODE_INDEX);
  if (type_ == TypeInvalid) type_ = TypeArray;
  requireType(TypeArray);
  if (static_cast<std::size_t>(index) >= items_.size()) items_.resize(static_cast<std::size_t>(index) + 1);
  return items_[static_cast<std::size_t>(index)];
}

void XmlRpcValue::setSize(int size) {
  if (type_ == TypeInvalid) type_ = TypeArray;
  requireType(TypeArray);
  items_.resize(static_cast<std::size_t>(size < 0 ? 0 : size));
}

const std::map<std::string, XmlRpcValue>& XmlRpcValue::members() const {
  requireType(TypeStruct);
  return members_;
}

XmlRpcValue& XmlRpcValue::operator[](const std::string& member) {
  if (type_ == TypeInvalid) type_ = TypeStruct;
  requireType(TypeStruct);
  return members_[member];
}

std::int64_t XmlRpcValue::asInt64() const {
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

XmlRpcValue::operator const std::string&() const {
  requireType(TypeString);
  return string_;
}

// ---- XmlRpcServerMethod ----

XmlRpcServerMethod::XmlRpcServerMethod(const std::string& name, XmlRpcServer* server)
    : name_(name), server_(server) {
  if (server_ != nullptr) server_->addMethod(this);
}

XmlRpcServerMethod::~XmlRpcServerMethod() {
  if (server_ != nullptr) server_->removeMethod(this);
}

// ---- XmlRpcServer ----

// An Abyss server that accepts nothing itself: we hand it each connection
// as a channel, whose failures come back as errors (the library's own
// per-connection call ends the process when a peer resets early). Calls go
// through our own processor, which refuses anything but text/xml before
// the body is parsed.
struct XmlRpcServer::Engine {
  xmlrpc_c::registry registry;
  TServer abyss{};
  bool initialized = false;
  bool created = false;

  static void processCall(xmlrpc_env* env, void* self, const char* callXml, std::size_t callXmlLength,
                          TSession* session, xmlrpc_mem_block** responseXml) {
    try {
      std::string response;
      // Browsers cannot send text/xml across sites without asking first,
      // and we never answer that question: a web page cannot post a lock.
      if (!isTextXml(RequestHeaderValue(session, "content-type"))) {
        xmlrpc_c::xml::generateResponse(
            xmlrpc_c::rpcOutcome(xmlrpc_c::fault("request refused: the content type must be text/xml",
                                                 xmlrpc_c::fault::CODE_REQUEST_REFUSED)),
            &response);
      } else {
        const xmlrpc_c::callInfo_abyss info(session);
        static_cast<Engine*>(self)->registry.processCall(std::string(callXml, callXmlLength), &info, &response);
      }
      xmlrpc_mem_block* block = xmlrpc_mem_block_new(env, 0);
      if (env->fault_occurred) return;
      xmlrpc_mem_block_append(env, block, response.data(), response.size());
      if (env->fault_occurred) {
        xmlrpc_mem_block_free(block);
        return;
      }
      *responseXml = block;
    } catch (...) {
      xmlrpc_env_set_fault(env, xmlrpc_c::fault::CODE_INTERNAL, "internal error");
    }
  }

  bool start() {
    const char* error = nullptr;
    AbyssInit(&error);
    if (error != nullptr) {
      freeError(error);
      return false;
    }
    initialized = true;
    if (!ServerCreateNoAccept(&abyss, "reservation", nullptr, nullptr)) return false;
    created = true;
    // One request per connection, so an idle client never holds the one
    // serving thread.
    ServerSetKeepaliveMaxConn(&abyss, 1);
    ServerSetTimeout(&abyss, kRequestTimeoutSeconds);
    ServerSetAdvertise(&abyss, false);
    xmlrpc_server_abyss_handler_parms parms{};
    parms.xml_processor = &Engine::processCall;
    parms.xml_processor_arg = this;
    parms.xml_processor_max_stack = registry.maxStackSize();
    parms.uri_path = "/RPC2";
    parms.chunk_response = false;
    parms.allow_origin = nullptr;  // no answer to cross-site access queries
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_server_abyss_set_handler3(&env, &abyss, &parms, XMLRPC_AHPSIZE(allow_origin));
    const bool ok = !env.fault_occurred;
    xmlrpc_env_clean(&env);
    return ok;
  }

  ~Engine() {
    if (created) ServerFree(&abyss);
    if (initialized) AbyssTerm();
  }
};

XmlRpcServer::XmlRpcServer() { wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

XmlRpcServer::~XmlRpcServer() {
  shutdown();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void XmlRpcServer::addMethod(XmlRpcServerMethod* method) { methods_[method->name()] = method; }

void XmlRpcServer::removeMethod(XmlRpcServerMethod* method) {
  const auto it = methods_.find(method->name());
  if (it != methods_.end() && it->second == method) methods_.erase(it);
}

XmlRpcServerMethod* XmlRpcServer::findMethod(const std::string& name) const {
  const auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : it->second;
}

bool XmlRpcServer::bindAndListen(int port, int backlog) {
  shutdown();
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return false;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  listenFd_ = fd;
  boundPort_ = ntohs(addressOf(fd, false).sin_port);
  return true;
}

void XmlRpcServer::enableIntrospection(bool enabled) { introspection_ = enabled; }

void XmlRpcServer::shutdown() {
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
  }
}

void XmlRpcServer::exit() {
  exitRequested_ = true;
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
  }
  std::lock_guard<std::mutex> guard(connectionMutex_);
  if (connectionFd_ >= 0) ::shutdown(connectionFd_, SHUT_RDWR);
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
    if (!engine->start()) return;
    engine_ = std::move(engine);
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<std::int64_t>(timeoutSeconds * 1000));
  while (!exitRequested_) {
    int waitMs = -1;
    if (timeoutSeconds >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      waitMs = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = poll(fds, wakeFd_ >= 0 ? 2 : 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0 || (fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serveConnection(fd);
  }
}

void XmlRpcServer::serveConnection(int fd) {
  Connection connection{addressOf(fd, true), addressOf(fd, false)};
  // Only loopback peers; the socket is bound to 127.0.0.1, so this holds
  // unless the address was routed here some other way.
  const bool loopback = connection.peer.sin_family == AF_INET &&
                        (ntohl(connection.peer.sin_addr.s_addr) >> 24) == 127;
  {
    std::lock_guard<std::mutex> guard(connectionMutex_);
    connectionFd_ = fd;
    if (exitRequested_) ::shutdown(fd, SHUT_RDWR);
  }
  if (loopback) {
    current_ = connection;
    TChannel* channel = nullptr;
    abyss_unix_chaninfo* channelInfo = nullptr;
    const char* error = nullptr;
    // A broken connection ends only that connection.
    ChannelUnixCreateFd(fd, &channel, &channelInfo, &error);
    if (error != nullptr) {
      freeError(error);
    } else {
      ServerRunChannel(&engine_->abyss, channel, channelInfo, &error);
      if (error != nullptr) freeError(error);
      ChannelDestroy(channel);
      std::free(channelInfo);
    }
    current_.reset();
  }
  {
    std::lock_guard<std::mutex> guard(connectionMutex_);
    connectionFd_ = -1;
  }
  close(fd);
}

}  // namespace XmlRpc
