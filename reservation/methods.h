#pragma once
// The reservation protocol: nineteen XML-RPC methods, each a class that
// registers itself with the server. Every method answers one integer, a
// LockStatus.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reservation/lock_status.h"
#include "reservation/resource_lock_manager.h"
#include "reservation/xmlrpc_server.h"

namespace XMLRPCInterface {

// What the methods need from the service around them.
struct MethodContext {
  // The lock manager; empty: ResourceLockManager::instance(). Null: 7.
  std::function<calvane::ResourceLockManager*()> manager;
  // Whether the process id a request names is the caller's own; empty: not
  // checked. A request for another process answers 7.
  std::function<bool(std::uint32_t owner)> ownerIsCaller;
  // Where refused callers are reported.
  std::function<void(const std::string&)> log;
};

// The base of every reservation method.
class ReservationMethod : public XmlRpc::XmlRpcServerMethod {
 public:
  ReservationMethod(const std::string& name, XmlRpc::XmlRpcServer* server, MethodContext context)
      : XmlRpc::XmlRpcServerMethod(name, server), context_(std::move(context)) {}

  void execute(XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result) final;
  // The method's answer for a parameter list.
  virtual calvane::LockStatus call(const XmlRpc::XmlRpcValue& params) = 0;

 protected:
  calvane::ResourceLockManager* manager() const;
  // False (and logged) when the named owner is not the caller.
  bool ownerAccepted(std::uint32_t owner) const;
  // One entry: the lock type and the kind's fields, from fields[first] on.
  calvane::LockStatus apply(calvane::ResourceKind kind, bool lock, std::uint32_t owner,
                            const XmlRpc::XmlRpcValue& fields, int first);
  // A single lock or unlock method of exactly `count` parameters.
  calvane::LockStatus single(calvane::ResourceKind kind, bool lock, int count, const XmlRpc::XmlRpcValue& params);
  // Releases the entries of a batch list; with `stopAt`, only those before it.
  calvane::LockStatus releaseList(const XmlRpc::XmlRpcValue& params, std::uint32_t owner,
                                  const std::pair<int, int>* stopAt);

  MethodContext context_;
};

#define CALVANE_SINGLE_METHOD(Class)                                                            \
  class Class : public ReservationMethod {                                                       \
   public:                                                                                        \
    Class(XmlRpc::XmlRpcServer* server, MethodContext context);                                   \
    calvane::LockStatus call(const XmlRpc::XmlRpcValue& params) override;                         \
  };

CALVANE_SINGLE_METHOD(LockZEP)
CALVANE_SINGLE_METHOD(UnlockZEP)
CALVANE_SINGLE_METHOD(LockIO)
CALVANE_SINGLE_METHOD(UnlockIO)
CALVANE_SINGLE_METHOD(LockMEM)
CALVANE_SINGLE_METHOD(UnlockMEM)
CALVANE_SINGLE_METHOD(LockMMIO)
CALVANE_SINGLE_METHOD(UnlockMMIO)
CALVANE_SINGLE_METHOD(LockMSR)
CALVANE_SINGLE_METHOD(UnlockMSR)
CALVANE_SINGLE_METHOD(LockPCI)
CALVANE_SINGLE_METHOD(UnlockPCI)
CALVANE_SINGLE_METHOD(LockMISC)
CALVANE_SINGLE_METHOD(UnlockMISC)
CALVANE_SINGLE_METHOD(LockMISC_Enum)
CALVANE_SINGLE_METHOD(UnlockMISC_Enum)
CALVANE_SINGLE_METHOD(LockList)
CALVANE_SINGLE_METHOD(UnlockList)
CALVANE_SINGLE_METHOD(CVInitialize)

#undef CALVANE_SINGLE_METHOD

// Creates the nineteen methods on the server; they stay registered while
// the returned objects live.
std::vector<std::unique_ptr<XmlRpc::XmlRpcServerMethod>> createMethods(XmlRpc::XmlRpcServer* server,
                                                                        const MethodContext& context);

}  // namespace XMLRPCInterface
