/*
 * Chooses how the engine is reached: makeTransport uses the factory installed last, or an RPC
 * binding when none is set, and the factory is read and replaced under factoryLock.
 */
#include "client/transport.h"

#include <mutex>

#include "ky_rpc.h"
#include "platform/ipc/rpc.h"

namespace client {
namespace {

class RpcTransport final : public Transport {
 public:
  RpcTransport()
      : binding_(KY_RPC_ENDPOINT_W,
                 plat::rpc::InterfaceId{KY_RPC_INTERFACE_ID, KY_RPC_INTERFACE_VERSION_MAJOR,
                                        KY_RPC_INTERFACE_VERSION_MINOR}) {}
  plat::ErrorCode call(std::uint32_t opnum, std::span<const std::uint8_t> request,
                       std::vector<std::uint8_t>& reply) override {
    return binding_.call(opnum, request, reply);
  }

 private:
  plat::rpc::Binding binding_;
};

std::mutex factoryLock;  // guards factory
TransportFactory factory;

}  // namespace

void setTransportFactory(TransportFactory f) {
  std::lock_guard guard(factoryLock);
  factory = std::move(f);
}

std::unique_ptr<Transport> makeTransport() {
  // The copy lets the factory run outside the lock, so it may call setTransportFactory itself
  // without deadlock. A null result is passed on, with no fallback to RPC.
  TransportFactory f;
  {
    std::lock_guard guard(factoryLock);
    f = factory;
  }
  if (f) return f();
  return std::make_unique<RpcTransport>();
}

}  // namespace client
