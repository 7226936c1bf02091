// The engine's RPC calls as a peer sends them: a byte stream of frames read
// by the real frame reader, each frame's operation number and arguments
// decoded by the real routines over an engine core with test modules and a
// profiles manager. Also every record reader of the wire on the same bytes.
//
// Fails (traps) when a reply cannot be read back by the client side's
// decoder, or when a request or record that decodes does not encode to the
// same bytes twice.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/engine_callbacks.h"
#include "engine/core/engine_texts.h"
#include "engine/core/modules_manager.h"
#include "engine/core/profiles_manager.h"
#include "engine/core/value_hooks.h"
#include "engine/rpc/engine_rpc.h"
#include "engine/tests/modules/test_module_ids.h"
#include "fuzz/fuzz_support.h"
#include "ky_rpc.h"
#include "ky_rpc_wire.h"
#include "platform/ipc/ky_wire.h"
#include "platform/ipc/rpc_socket.h"
#include "platform/power/power.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using plat::rpc::Reader;
using plat::rpc::Writer;
using Op = KYRpcOperation;

struct Core {
  tamrel::test::TempRoot root;
  engine::ValueHooks hooks;
  engine::EngineTexts texts;
  std::unique_ptr<engine::ModulesManager> modules;
  std::vector<plat::rpc::Routine> routines;
  std::vector<GUID> initialProfiles;
  GUID initialActive{};

  Core() {
    const fs::path folder = root.path() / "engine";
    tamrel::fuzz::copyTestModules(folder, {"good", "hidden"});
    texts.InitializeLocalizedStringsEngine();
    modules = std::make_unique<engine::ModulesManager>(folder, engine::GetEngineCallbacks());
    engine::EngineCallbackContext cc;
    cc.modules = modules.get();
    cc.hooks = &hooks;
    cc.texts = &texts;
    cc.notify = [](const _KYNotificationInfo&) {};
    engine::SetEngineCallbackContext(cc);

    engine::ProfilesManagerSetup setup;
    setup.modules = modules.get();
    setup.hooks = &hooks;
    setup.texts = &texts;
    setup.profilesFolder = root.path() / "profiles";
    setup.notify = cc.notify;
    setup.applyWaitMs = 50;
    FUZZ_CHECK(engine::InitializeProfilesManager(setup));

    engine::rpc::EngineRpcSetup s;
    s.modules = modules.get();
    s.texts = &texts;
    s.version = {2, 0, 1, 0};
    s.engineUid = ::getuid();
    engine::rpc::ConfigureEngineRpc(s);
    routines = engine::rpc::MakeEngineRoutines([] {});
    FUZZ_CHECK(routines.size() == KY_RPC_OPERATION_COUNT);

    initialProfiles = profiles();
    engine::ProfilesManager::GetActiveProfile(&initialActive);
  }

  static std::vector<GUID> profiles() {
    std::vector<GUID> out;
    const std::uint32_t n = engine::ProfilesManager::GetProfileCount();
    for (std::uint32_t i = 0; i < n; ++i) {
      _KYProfileInfo info{};
      if (engine::ProfilesManager::GetProfileInfoByIndex(i, &info) == STATUS_OK) out.push_back(info.profileId);
    }
    return out;
  }

  // Each input starts from the same profiles, so a finding replays.
  void reset() {
    GUID active{};
    engine::ProfilesManager::GetActiveProfile(&active);
    if (!(active == initialActive)) engine::ProfilesManager::SetActiveProfile(&initialActive);
    for (const GUID& p : profiles()) {
      bool initial = false;
      for (const GUID& q : initialProfiles) initial = initial || q == p;
      if (!initial) engine::ProfilesManager::DeleteProfile(&p);
    }
  }
};

Core& core() { return tamrel::fuzz::lastingCore<Core>(); }

// A request that decodes encodes to one canonical form: read it back and
// write it again, byte for byte the same.
template <Op O>
void requestRoundTrip(std::span<const std::uint8_t> args) {
  Reader r(args);
  ky_wire::In<O> in{};
  in.read(r);
  if (!r.done()) return;
  Writer w1;
  FUZZ_CHECK(in.write(w1));
  Reader r2(w1.buffer());
  ky_wire::In<O> again{};
  again.read(r2);
  FUZZ_CHECK(r2.done());
  Writer w2;
  FUZZ_CHECK(again.write(w2));
  FUZZ_CHECK(w1.buffer() == w2.buffer());
}

template <Op O>
void replyReadable(const std::vector<std::uint8_t>& reply) {
  Reader r(reply);
  ky_wire::Out<O> out{};
  out.read(r);
  FUZZ_CHECK(r.done());
}

struct OpChecks {
  void (*request)(std::span<const std::uint8_t>);
  void (*reply)(const std::vector<std::uint8_t>&);
};

template <std::size_t... I>
constexpr std::array<OpChecks, sizeof...(I)> makeChecks(std::index_sequence<I...>) {
  return {OpChecks{&requestRoundTrip<static_cast<Op>(I)>, &replyReadable<static_cast<Op>(I)>}...};
}
constexpr auto kChecks = makeChecks(std::make_index_sequence<KY_RPC_OPERATION_COUNT>{});

// One record reader on the bytes; what it accepts must survive a write and
// a second read unchanged.
template <typename Record>
void recordRoundTrip(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Record rec{};
  plat::rpc::readRecord(r, rec);
  if (!r.ok()) return;
  Writer w1;
  if constexpr (std::is_same_v<decltype(plat::rpc::writeRecord(w1, rec)), bool>) {
    FUZZ_CHECK(plat::rpc::writeRecord(w1, rec));
  } else {
    plat::rpc::writeRecord(w1, rec);
  }
  Reader r2(w1.buffer());
  Record again{};
  plat::rpc::readRecord(r2, again);
  FUZZ_CHECK(r2.done());
  Writer w2;
  plat::rpc::writeRecord(w2, again);
  FUZZ_CHECK(w1.buffer() == w2.buffer());
}

void valueRoundTrip(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  _KYPropertyValue v{};
  plat::rpc::readValue(r, v);
  if (!r.ok()) return;
  Writer w1;
  FUZZ_CHECK(plat::rpc::writeValue(w1, v));
  Reader r2(w1.buffer());
  _KYPropertyValue again{};
  plat::rpc::readValue(r2, again);
  FUZZ_CHECK(r2.done());
  FUZZ_CHECK(std::memcmp(&v, &again, sizeof v) == 0);
}

void records(std::span<const std::uint8_t> bytes) {
  valueRoundTrip(bytes);
  recordRoundTrip<_KYPropertyInfo>(bytes);
  recordRoundTrip<_KYPossibleValue>(bytes);
  recordRoundTrip<_KYModuleInfo>(bytes);
  recordRoundTrip<_KYGroupInfo>(bytes);
  recordRoundTrip<_KYProfileInfo>(bytes);
  recordRoundTrip<_KYLocaleInfo>(bytes);
  recordRoundTrip<_KYNotificationInfo>(bytes);
}

// What the server does with one frame: operation number, routine, reply.
void dispatch(const std::vector<std::uint8_t>& frame) {
  Core& c = core();
  Reader in(frame);
  const std::uint32_t opnum = in.u32();
  if (!in.ok() || opnum >= c.routines.size()) return;
  const std::span<const std::uint8_t> args(frame.data() + 4, frame.size() - 4);
  kChecks[opnum].request(args);
  records(args);

  plat::rpc::CallContext ctx;
  ctx.opnum = opnum;
  ctx.pid = ::getpid();
  ctx.uid = ::getuid();
  ctx.gid = ::getgid();
  Writer out;
  const plat::ErrorCode st = c.routines[opnum](ctx, in, out);
  if (st == plat::kErrorSuccess && in.ok()) kChecks[opnum].reply(out.buffer());
}

// The seeds: one request of every operation as the client library encodes
// it, naming the good test module's ids and the Balanced profile, and one
// stream of all of them.
template <Op O>
std::vector<std::uint8_t> seedFrame() {
  ky_wire::In<O> in{};
  if constexpr (requires { in.module; }) in.module = testmod::kGood;
  if constexpr (requires { in.group; }) in.group = testmod::kGroupA;
  if constexpr (requires { in.property; }) in.property = testmod::kPropU32;
  if constexpr (requires { in.profile; }) in.profile = plat::power::kSchemeBalanced;
  if constexpr (requires { in.source; }) in.source = plat::power::kSchemeBalanced;
  if constexpr (requires { in.id; }) in.id = testmod::kGood;
  if constexpr (requires { in.value; }) in.value = makeUInt32Value(42);
  if constexpr (requires { in.name; }) std::memcpy(in.name, u"Seed", sizeof u"Seed");
  if constexpr (requires { in.processId; }) in.processId = 1;
  Writer body;
  body.u32(ky_wire::opnum(O));
  FUZZ_CHECK(in.write(body));
  Writer frame;
  frame.u32(static_cast<std::uint32_t>(body.size()));
  frame.bytes(body.buffer());
  return frame.buffer();
}

template <std::size_t... I>
std::vector<std::vector<std::uint8_t>> seedFrames(std::index_sequence<I...>) {
  return {seedFrame<static_cast<Op>(I)>()...};
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  tamrel::fuzz::writeFile(path, bytes.data(), bytes.size());
}

void writeSeeds(const fs::path& folder) {
  fs::create_directories(folder);
  const auto frames = seedFrames(std::make_index_sequence<KY_RPC_OPERATION_COUNT>{});
  std::vector<std::uint8_t> all;
  for (std::uint32_t op = 0; op < frames.size(); ++op) {
    writeFile(folder / (std::string(rpcOperationName(op)) + ".bin"), frames[op]);
    // Operation 2 stops the server, so the stream leaves it out.
    if (op != ky_wire::opnum(Op::rpcfnLocalServiceShutdown)) all.insert(all.end(), frames[op].begin(), frames[op].end());
  }
  writeFile(folder / "all_operations.bin", all);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tamrel::fuzz::initialize(writeSeeds, [] { core(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Core& c = core();
  // The bytes go through a socket to the frame reader, as a peer's would.
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  int buffer = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;  // what does not fit in the socket is left out
    sent += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  {
    plat::rpc_detail::FrameSocket socket(fds[1]);
    std::vector<std::uint8_t> frame;
    while (socket.read(frame, plat::rpc::kDefaultMaxFrameBytes, 1000, 1000) ==
           plat::rpc_detail::FrameResult::Ok) {
      dispatch(frame);
    }
  }
  c.reset();
  return 0;
}
