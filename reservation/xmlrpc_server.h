#pragma once
// A small XML-RPC server in the shape the reservation methods are written
// against, on top of xmlrpc-c's method registry.
//
// It listens on 127.0.0.1 only and takes one request per connection. The
// thread that calls work() reads every open connection as its bytes come,
// so a client that is slow to send its request holds up no one, and decides
// the whole requests one at a time in the order they arrived. It answers
// only POSTs of text/xml on /RPC2 whose Host is this machine's loopback
// name, and tells the methods which peer the request in progress came from.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace XmlRpc {

class XmlRpcException : public std::runtime_error {
 public:
  explicit XmlRpcException(const std::string& message, int code = -1)
      : std::runtime_error(message), code_(code) {}
  int getCode() const { return code_; }

 private:
  int code_;
};

// One XML-RPC value: a scalar, an array or a struct.
class XmlRpcValue {
 public:
  enum Type { TypeInvalid, TypeBoolean, TypeInt, TypeDouble, TypeString, TypeArray, TypeStruct, TypeOther };

  XmlRpcValue() = default;
  XmlRpcValue(bool value) : type_(TypeBoolean), int_(value ? 1 : 0) {}
  XmlRpcValue(int value) : type_(TypeInt), int_(value) {}
  XmlRpcValue(std::int64_t value) : type_(TypeInt), int_(value) {}
  XmlRpcValue(double value) : type_(TypeDouble), double_(value) {}
  XmlRpcValue(const std::string& value) : type_(TypeString), string_(value) {}
  XmlRpcValue(const char* value) : type_(TypeString), string_(value) {}

  static XmlRpcValue array(std::vector<XmlRpcValue> items = {});
  static XmlRpcValue other();  // a value of a type this layer does not read (base64, time, nil)

  Type getType() const { return type_; }
  bool valid() const { return type_ != TypeInvalid; }
  // Items of an array, members of a struct, 0 otherwise.
  int size() const;

  // Array access; reading past the end throws, writing grows the array.
  const XmlRpcValue& operator[](int index) const;
  XmlRpcValue& operator[](int index);
  void setSize(int size);
  const std::map<std::string, XmlRpcValue>& members() const;
  XmlRpcValue& operator[](const std::string& member);

  // Typed reads; a value of another type throws XmlRpcException.
  std::int64_t asInt64() const;
  operator int() const { return static_cast<int>(asInt64()); }
  operator bool() const;
  operator double() const;
  operator const std::string&() const;

 private:
  void requireType(Type type) const;

  Type type_ = TypeInvalid;
  std::int64_t int_ = 0;
  double double_ = 0;
  std::string string_;
  std::vector<XmlRpcValue> items_;
  std::map<std::string, XmlRpcValue> members_;
};

class XmlRpcServer;

// A method registers itself with a server under its name.
class XmlRpcServerMethod {
 public:
  XmlRpcServerMethod(const std::string& name, XmlRpcServer* server);
  virtual ~XmlRpcServerMethod();
  XmlRpcServerMethod(const XmlRpcServerMethod&) = delete;
  XmlRpcServerMethod& operator=(const XmlRpcServerMethod&) = delete;

  // params is an array of the call's parameters.
  virtual void execute(XmlRpcValue& params, XmlRpcValue& result) = 0;
  virtual std::string help() { return std::string(); }

  const std::string& name() const { return name_; }

 protected:
  std::string name_;
  XmlRpcServer* server_;
};

// The connection a request came in on.
struct Connection {
  sockaddr_in peer{};   // the client's end
  sockaddr_in local{};  // ours
};

class XmlRpcServer {
 public:
  XmlRpcServer();
  ~XmlRpcServer();
  XmlRpcServer(const XmlRpcServer&) = delete;
  XmlRpcServer& operator=(const XmlRpcServer&) = delete;

  // Methods are served under the names they have when work() first runs.
  void addMethod(XmlRpcServerMethod* method);
  void removeMethod(XmlRpcServerMethod* method);
  XmlRpcServerMethod* findMethod(const std::string& name) const;

  // Connections the kernel queues before work() takes them; 10 clients
  // connecting at once must not find the queue full.
  static constexpr int kListenBacklog = 128;

  // Binds 127.0.0.1:port and listens; port 0 picks a free port. False (and
  // errno kept) when the socket cannot be bound.
  bool bindAndListen(int port, int backlog = kListenBacklog);
  int boundPort() const { return boundPort_; }
  // The system.* methods (list, signature, help); on unless switched off
  // before work() first runs.
  void enableIntrospection(bool enabled);

  // Serves connections until exit(), or for about timeoutSeconds when that is
  // not negative.
  void work(double timeoutSeconds);
  // Makes work() return soon; a connection in progress is cut. Any thread.
  void exit();
  // Closes the listening socket.
  void shutdown();

  // The connection of the request in progress; only on the serving thread.
  const std::optional<Connection>& currentConnection() const { return current_; }

  // Longest time one connection may take to send its request.
  static constexpr unsigned kRequestTimeoutSeconds = 10;
  // Limits of one request: its head (request line and header lines) and its
  // body (the library's own limit of a call's XML).
  static constexpr std::size_t kMaxHeadBytes = 8192;
  static constexpr std::size_t kMaxBodyBytes = 512 * 1024;
  // Connections read at once; a new one beyond this cuts the oldest that
  // has not sent its whole request.
  static constexpr std::size_t kMaxConnections = 128;

 private:
  struct Engine;
  struct Client;
  void acceptWaiting();
  void readFrom(Client& client);
  void answer(Client& client);
  void sendReply(Client& client);

  std::map<std::string, XmlRpcServerMethod*> methods_;
  bool introspection_ = true;
  int listenFd_ = -1;
  int boundPort_ = 0;
  int wakeFd_ = -1;  // eventfd that exit() signals
  std::atomic<bool> exitRequested_{false};
  std::vector<std::unique_ptr<Client>> clients_;  // in the order they were accepted
  std::optional<Connection> current_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace XmlRpc
