/*
 * Stands between the client library and a real engine, so a test can see what the library sends
 * and decide what comes back. A factory installed on construction makes transports that forward to
 * handle, which stores the request and then lets the responder, if there is one, shape the reply.
 * Notices travel a similar path through a registered callback. The library keeps raw pointers to
 * both objects, so they must stay in place while it uses them, and a lock in each guards state
 * that several threads may touch.
 */
#include "client/tests/fake_engine.h"

#include <utility>

#include "client/connection.h"
#include "ky_client.h"

namespace client::test {
namespace {

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(FakeEngine* engine) : engine_(engine) {}
  plat::ErrorCode call(std::uint32_t opnum, std::span<const std::uint8_t> request,
                       std::vector<std::uint8_t>& reply) override {
    return engine_->handle(opnum, request, reply);
  }

 private:
  FakeEngine* engine_;
};

// Tests opnum against every index at compile-time width, because the reply type depends on the
// operation. At most one branch writes; an unknown number writes nothing.
template <std::size_t... I>
void writeDefault(std::uint32_t opnum, plat::rpc::Writer& w, _KYStatus status, std::index_sequence<I...>) {
  (
      [&] {
        if (opnum == I) {
          ky_wire::Out<static_cast<KYRpcOperation>(I)> out{};
          if constexpr (rpcOperationHasStatusOut(static_cast<KYRpcOperation>(I))) out.status = status;
          out.write(w);
        }
      }(),
      ...);
}

}  // namespace

void writeDefaultReply(std::uint32_t opnum, plat::rpc::Writer& w, _KYStatus status) {
  writeDefault(opnum, w, status, std::make_index_sequence<KY_RPC_OPERATION_COUNT>());
}

FakeEngine::FakeEngine() {
  setTransportFactory([this] {
    std::lock_guard guard(lock_);
    ++transportsMade_;
    return std::make_unique<FakeTransport>(this);
  });
}

FakeEngine::~FakeEngine() {
  // The connection goes first, since its transport still points at this object.
  release();
  setTransportFactory({});
}

void FakeEngine::setResponder(Responder r) {
  std::lock_guard guard(lock_);
  responder_ = std::move(r);
}

void FakeEngine::failWith(plat::ErrorCode rc) {
  setResponder([rc](std::uint32_t, plat::rpc::Reader&, plat::rpc::Writer&) { return rc; });
}

std::vector<RecordedCall> FakeEngine::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

std::vector<std::uint32_t> FakeEngine::opnums() const {
  std::lock_guard guard(lock_);
  std::vector<std::uint32_t> ops;
  for (const auto& c : calls_) ops.push_back(c.opnum);
  return ops;
}

void FakeEngine::clearCalls() {
  std::lock_guard guard(lock_);
  calls_.clear();
}

int FakeEngine::transportsMade() const {
  std::lock_guard guard(lock_);
  return transportsMade_;
}

plat::ErrorCode FakeEngine::handle(std::uint32_t opnum, std::span<const std::uint8_t> request,
                                   std::vector<std::uint8_t>& reply) {
  Responder r;
  {
    std::lock_guard guard(lock_);
    calls_.push_back({opnum, std::vector<std::uint8_t>(request.begin(), request.end())});
    // Copied so that the responder runs unlocked and may call back into this engine without
    // deadlock.
    r = responder_;
  }
  plat::rpc::Writer w;
  if (r) {
    plat::rpc::Reader in(request);
    const plat::ErrorCode rc = r(opnum, in, w);
    // On an error the caller's reply is left untouched.
    if (rc != 0) return rc;
  } else {
    writeDefaultReply(opnum, w);
  }
  reply = w.buffer();
  return 0;
}

NoticeCapture::NoticeCapture() { KYSetClientNotifier(&NoticeCapture::callback, this); }
NoticeCapture::~NoticeCapture() { KYSetClientNotifier(nullptr, nullptr); }

std::vector<NoticeCapture::Notice> NoticeCapture::notices() const {
  std::lock_guard guard(lock_);
  return notices_;
}

void NoticeCapture::onNotice(std::function<void(const Notice&)> fn) {
  std::lock_guard guard(lock_);
  hook_ = std::move(fn);
}

void NoticeCapture::callback(void* self, const char16_t* caption, const char16_t* text) {
  auto* c = static_cast<NoticeCapture*>(self);
  Notice n{caption, text};
  std::function<void(const Notice&)> hook;
  {
    std::lock_guard guard(c->lock_);
    c->notices_.push_back(n);
    hook = c->hook_;
  }
  // Runs outside the lock, so a hook may block or read notices().
  if (hook) hook(n);
}

}  // namespace client::test
