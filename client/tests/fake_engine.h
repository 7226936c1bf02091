#pragma once
// A fake transport for the client library's unit tests: records every
// operation it receives and answers each with a reply of the operation's
// shape (status OK by default), or with what a test's responder writes.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/transport.h"
#include "ky_rpc_wire.h"

namespace client::test {

struct RecordedCall {
  std::uint32_t opnum;
  std::vector<std::uint8_t> request;
};

class FakeEngine {
 public:
  // Answers an operation: fills `reply` and returns 0, or an RPC error.
  using Responder = std::function<plat::ErrorCode(std::uint32_t opnum, plat::rpc::Reader& request,
                                                  plat::rpc::Writer& reply)>;

  FakeEngine();   // installs itself as the library's transport factory
  ~FakeEngine();  // restores the real one and drops the connection

  void setResponder(Responder r);
  // A failing transport: every call answers `rc`.
  void failWith(plat::ErrorCode rc);
  std::vector<RecordedCall> calls() const;
  std::vector<std::uint32_t> opnums() const;
  void clearCalls();
  int transportsMade() const;

  plat::ErrorCode handle(std::uint32_t opnum, std::span<const std::uint8_t> request, std::vector<std::uint8_t>& reply);

 private:
  mutable std::mutex lock_;
  std::vector<RecordedCall> calls_;
  Responder responder_;
  int transportsMade_ = 0;
};

// Writes the default reply of `opnum` (out records zeroed, status `status`).
void writeDefaultReply(std::uint32_t opnum, plat::rpc::Writer& w, _KYStatus status = STATUS_OK);

// Messages the library raised, captured through its notifier.
class NoticeCapture {
 public:
  NoticeCapture();
  ~NoticeCapture();
  struct Notice {
    std::u16string caption;
    std::u16string text;
  };
  std::vector<Notice> notices() const;
  // Runs when a notice arrives (on the raising thread).
  void onNotice(std::function<void(const Notice&)> fn);

 private:
  static void callback(void* self, const char16_t* caption, const char16_t* text);
  mutable std::mutex lock_;
  std::vector<Notice> notices_;
  std::function<void(const Notice&)> hook_;
};

}  // namespace client::test
