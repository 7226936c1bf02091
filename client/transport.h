#pragma once
// How the library reaches the engine: one transport per connection, shared
// by every thread of the process. The real one is the platform's local RPC
// binding; tests install a factory that makes a fake.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/core/errors.h"

namespace client {

class Transport {
 public:
  virtual ~Transport() = default;
  // One operation: 0 with the reply's bytes, or an RPC error code.
  virtual plat::ErrorCode call(std::uint32_t opnum, std::span<const std::uint8_t> request,
                               std::vector<std::uint8_t>& reply) = 0;
};

// Makes the transport of a connect call; null when it cannot be made.
using TransportFactory = std::function<std::unique_ptr<Transport>()>;

// Replaces the factory (an empty one restores the RPC binding).
void setTransportFactory(TransportFactory factory);
std::unique_ptr<Transport> makeTransport();

}  // namespace client
