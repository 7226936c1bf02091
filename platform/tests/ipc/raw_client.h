#pragma once
// A hand-driven connection to an RPC endpoint, for sending frames that the
// real client never would.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ipc/rpc.h"

namespace ipc_test {

class RawClient {
 public:
  explicit RawClient(std::u16string_view endpoint);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  // Reads the greeting and binds to `id`; the server's status, or nullopt.
  std::optional<std::uint32_t> bind(const plat::rpc::InterfaceId& id);
  bool sendRaw(const std::vector<std::uint8_t>& bytes);
  bool sendFrame(const std::vector<std::uint8_t>& payload);
  // The next frame's payload; nullopt when the server hung up (or 20 s passed).
  std::optional<std::vector<std::uint8_t>> readFrame();
  // The status word of the next reply.
  std::optional<std::uint32_t> readStatus();
  // True once the server has closed the connection.
  bool closedByServer();

 private:
  bool readExact(void* p, std::size_t n);
  int fd_ = -1;
};

std::vector<std::uint8_t> request(std::uint32_t opnum, const plat::rpc::Writer& args = {});

}  // namespace ipc_test
