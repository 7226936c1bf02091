// The routines of KYEngineRpc called as the server calls them (with the
// caller's identity given), and the start and stop of the server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "engine/channel/engine_channel.h"
#include "engine/core/engine_callbacks.h"
#include "engine/core/engine_texts.h"
#include "engine/core/modules_manager.h"
#include "engine/rpc/engine_rpc.h"
#include "engine/tests/modules/test_module_ids.h"
#include "ky_rpc.h"
#include "ky_rpc_wire.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using engine::rpc::EngineRpcSetup;
using Op = KYRpcOperation;
using plat::rpc::CallContext;

// Both ids are only data handed to the routines in a `CallContext`. `SetUp` also configures
// `kEngineUid` as the engine's user, so the two uses have to stay the same value.
constexpr uid_t kEngineUid = 4242;
constexpr pid_t kCallerPid = 777;

// With no arguments this is the engine's own user, so a test that names no uid passes the user
// check of operations 2 and 7; tests of a refusal pass another uid or pid.
CallContext caller(uid_t uid = kEngineUid, pid_t pid = kCallerPid) {
  CallContext c;
  c.pid = pid;
  c.uid = uid;
  return c;
}

// Runs the routines straight from the table, with no server or transport between. `SetUp` builds a
// modules manager over a private folder, configures the RPC setup and takes the table. Tests then
// go through `invoke` for typed arguments or `raw` for bytes of their own making.
class EngineRpcRoutines : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path folder = root_.path() / "engine";
    fs::create_directories(folder);
    // The folder holds exactly these two libraries, and the count of 2 visible modules checked
    // further down depends on that. Adding a kind here changes the counts and indexes.
    for (const char* kind : {"good", "hidden"}) {
      fs::path from = tamrel::test::testBinDir() / "modules" / kind / (std::string(kind) + ".so");
      fs::path to = folder / (std::string(kind) + ".so");
      fs::copy_file(from, to);
      ::chmod(to.c_str(), 0755);
    }
    modules_ = std::make_unique<engine::ModulesManager>(folder, engine::GetEngineCallbacks());
    // The callback context has to point at the manager before the modules are initialized, so that
    // a callback made during initialization already finds it.
    engine::EngineCallbackContext cc;
    cc.modules = modules_.get();
    engine::SetEngineCallbackContext(cc);
    ASSERT_TRUE(modules_->InitializeModulesManager());
    ASSERT_TRUE(texts_.InitializeLocalizedStringsEngine());

    // The setup holds plain pointers to `modules_` and `texts_`, which stay owned by the fixture.
    // `TearDown` therefore replaces the setup before these members are destroyed.
    EngineRpcSetup s;
    s.modules = modules_.get();
    s.texts = &texts_;
    s.version = {2, 0, 1, 9};
    s.engineUid = kEngineUid;
    engine::rpc::ConfigureEngineRpc(s);
    // Operation 2 gets a counter in place of a real listener stop, so a test can tell whether the
    // stop was reached and how often.
    routines_ = engine::rpc::MakeEngineRoutines([this] { ++stops_; });
  }

  // Undoes `SetUp` in reverse: the modules go down while the callback context is still set, then
  // the context is cleared, and last the setup with its pointers into this fixture is replaced by
  // an empty one.
  void TearDown() override {
    modules_->UninitializeModulesManager();
    engine::ClearEngineCallbackContext();
    engine::rpc::ConfigureEngineRpc({});
  }

  // Sends `request` unchecked, which lets tests pass bytes that no `In` type would write. The
  // result is the error of the call itself, not the status inside the reply, and `reply` is
  // overwritten even when the call fails.
  plat::ErrorCode raw(Op op, const CallContext& ctx, std::span<const std::uint8_t> request,
                      std::vector<std::uint8_t>& reply) {
    plat::rpc::Reader in(request);
    plat::rpc::Writer out;
    plat::ErrorCode e = routines_.at(static_cast<std::size_t>(op))(ctx, in, out);
    reply = out.buffer();
    return e;
  }

public:
  // Encodes `in`, runs the routine and decodes its reply into `out`. A nonzero result leaves `out`
  // untouched; a refusal that the routine puts in its status comes back as 0 with `out` filled. It
  // is public because `askAbout` and the captureless lambdas call it from outside the fixture's
  // own members.
  template <Op O>
  plat::ErrorCode invoke(const ky_wire::In<O>& in, ky_wire::Out<O>& out, const CallContext& ctx = caller()) {
    plat::rpc::Writer w;
    EXPECT_TRUE(in.write(w));
    std::vector<std::uint8_t> reply;
    plat::ErrorCode e = raw(O, ctx, w.buffer(), reply);
    if (e) return e;
    plat::rpc::Reader r(reply);
    out.read(r);
    // Checked after decoding so that a reply whose layout differs from `Out<O>` fails the test,
    // even if the fields read so far look right.
    EXPECT_TRUE(r.done()) << "reply of operation " << ky_wire::opnum(O);
    return 0;
  }

 protected:
  tamrel::test::TempRoot root_;
  std::unique_ptr<engine::ModulesManager> modules_;
  engine::EngineTexts texts_;
  std::vector<plat::rpc::Routine> routines_;
  int stops_ = 0;
};

// Asks operation O about `module` (a configuration of 4 bytes where it
// takes one).
template <Op O>
ky_wire::Out<O> askAbout(EngineRpcRoutines& routines, const GUID& module) {
  // Value-initialized, so an index the operation takes stays 0 and the outcome depends on the
  // module id.
  ky_wire::In<O> in{};
  // The argument types call the id either `module` or `id`; the requires-expression picks the one
  // that exists at compile time, so one helper serves both kinds.
  if constexpr (requires { in.module; }) in.module = module;
  else in.id = module;
  // Size and buffer agree at 4 bytes, which keeps the configuration size checks from refusing the
  // request before the module is looked at.
  if constexpr (requires { in.size; }) in.size = 4;
  if constexpr (requires { in.buffer; }) in.buffer.assign(4, 0);
  ky_wire::Out<O> out{};
  EXPECT_EQ(routines.invoke<O>(in, out), 0u) << "operation " << ky_wire::opnum(O);
  return out;
}

TEST_F(EngineRpcRoutines, TableHasARoutineForEveryOperation) {
  ASSERT_EQ(routines_.size(), KY_RPC_OPERATION_COUNT);
  for (const auto& r : routines_) EXPECT_TRUE(static_cast<bool>(r));
}

TEST_F(EngineRpcRoutines, ClientTableOperationsServeOnlyTheCallingProcess) {
  struct Case {
    Op op;
    _KYStatus (*call)(EngineRpcRoutines&, std::int32_t);
  };
  // `invoke` needs the operation as a compile-time constant, so the tag carries it in its type.
  // The unary plus turns the captureless lambda into a plain function pointer, which lets all four
  // operations share one table.
  auto with = [](auto tag) {
    constexpr Op O = decltype(tag)::value;
    return +[](EngineRpcRoutines& t, std::int32_t pid) {
      ky_wire::In<O> in;
      in.processId = pid;
      ky_wire::Out<O> out;
      EXPECT_EQ(t.invoke<O>(in, out), 0u);
      return out.status;
    };
  };
  const Case cases[] = {
      {Op::rpcfnRegisterClient, with(std::integral_constant<Op, Op::rpcfnRegisterClient>{})},
      {Op::rpcfnUnregisterClient, with(std::integral_constant<Op, Op::rpcfnUnregisterClient>{})},
      {Op::rpcfnClientInactive, with(std::integral_constant<Op, Op::rpcfnClientInactive>{})},
      {Op::rpcfnClientActive, with(std::integral_constant<Op, Op::rpcfnClientActive>{})},
  };
  for (const Case& c : cases) {
    // The caller's pid is 777, so 778 stands for a different process, while 0 and -1 show that
    // neither works as a wildcard. The call itself succeeds each time and the refusal is in the
    // status.
    for (std::int32_t other : {kCallerPid + 1, 0, -1}) {
      EXPECT_EQ(c.call(*this, other), STATUS_FAILED) << rpcOperationName(ky_wire::opnum(c.op)) << " pid " << other;
    }
  }
  // An absolute count, so it also relies on no client having been left registered on the channel
  // before this test.
  EXPECT_EQ(EngineNotificationChannel().clients().registeredCount(), 0);
}

TEST_F(EngineRpcRoutines, StopAndTestBroadcastOnlyForRootAndTheEnginesUser) {
  struct Case {
    uid_t uid;
    bool allowed;
  };
  // Root, the engine's user 4242 and a stranger 4243 cover both ways of being allowed and one of
  // being refused.
  for (const Case& c : {Case{0, true}, Case{kEngineUid, true}, Case{kEngineUid + 1, false}}) {
    // `stops_` keeps adding up across the cases (0 to 1, 1 to 2, then still 2), so each case
    // compares with its own starting value.
    int stopsBefore = stops_;
    std::vector<std::uint8_t> reply;
    plat::ErrorCode e = raw(Op::rpcfnLocalServiceShutdown, caller(c.uid), {}, reply);
    EXPECT_EQ(e, c.allowed ? 0u : plat::kRpcAccessDenied) << c.uid;
    EXPECT_EQ(stops_ - stopsBefore, c.allowed ? 1 : 0) << c.uid;

    // Measured as a difference too, because the notifications queued by the earlier cases are
    // still in the channel.
    std::size_t queued = EngineNotificationChannel().queuedCount();
    ky_wire::In<Op::rpcfnTestNotifications> in;
    in.info.notificationType = static_cast<_KYNotificationType>(3);
    in.info.arrayIndex = 9;
    ky_wire::Out<Op::rpcfnTestNotifications> out;
    // The two operations refuse differently: the stop fails the call with `kRpcAccessDenied`,
    // while the test broadcast completes with 0 and reports `STATUS_FAILED` in its reply.
    ASSERT_EQ(invoke<Op::rpcfnTestNotifications>(in, out, caller(c.uid)), 0u);
    EXPECT_EQ(out.status, c.allowed ? STATUS_OK : STATUS_FAILED) << c.uid;
    EXPECT_EQ(EngineNotificationChannel().queuedCount() - queued, c.allowed ? 1u : 0u) << c.uid;
  }
}

TEST_F(EngineRpcRoutines, ConfigurationSizesAreBounded) {
  // The values just outside the range at both ends, plus the extremes of the type. The module is a
  // valid one, so only the size can cause the refusal.
  for (std::int32_t size : {-1, INT_MIN, ky_wire::kMaxConfigurationBytes + 1, INT_MAX}) {
    ky_wire::In<Op::rpcfnGetModuleConfiguration> in;
    in.module = testmod::kGood;
    in.size = size;
    ky_wire::Out<Op::rpcfnGetModuleConfiguration> out;
    ASSERT_EQ(invoke<Op::rpcfnGetModuleConfiguration>(in, out), 0u);
    EXPECT_EQ(out.status, STATUS_INVALID_ARG) << size;
    EXPECT_TRUE(out.buffer.empty());
  }
  // In range, the module answers for itself (the test module has none).
  ky_wire::In<Op::rpcfnGetModuleConfiguration> in;
  in.module = testmod::kGood;
  in.size = ky_wire::kMaxConfigurationBytes;
  ky_wire::Out<Op::rpcfnGetModuleConfiguration> out;
  ASSERT_EQ(invoke<Op::rpcfnGetModuleConfiguration>(in, out), 0u);
  EXPECT_EQ(out.status, STATUS_UNSUPPORTED);
  // The size is still in range here, so `STATUS_INVALID_ARG` now comes from the module id.
  in.module = makeGuid(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  ASSERT_EQ(invoke<Op::rpcfnGetModuleConfiguration>(in, out), 0u);
  EXPECT_EQ(out.status, STATUS_INVALID_ARG);

  struct SetCase {
    std::size_t bytes;
    std::int32_t size;
    _KYStatus expected;
  };
  // The stated size has to match the bytes carried: 4 bytes declared as 5 are refused, and so is
  // an empty buffer declared as -1. With 4 and 4 the request reaches the module, which answers
  // `STATUS_UNSUPPORTED`.
  for (const SetCase& c : {SetCase{4, 5, STATUS_INVALID_ARG}, SetCase{0, -1, STATUS_INVALID_ARG},
                           SetCase{4, 4, STATUS_UNSUPPORTED}}) {
    ky_wire::In<Op::rpcfnSetModuleConfiguration> set;
    set.module = testmod::kGood;
    set.buffer.assign(c.bytes, 0xAB);
    set.size = c.size;
    ky_wire::Out<Op::rpcfnSetModuleConfiguration> r;
    ASSERT_EQ(invoke<Op::rpcfnSetModuleConfiguration>(set, r), 0u);
    EXPECT_EQ(r.status, c.expected) << c.bytes << "/" << c.size;
  }
}

TEST_F(EngineRpcRoutines, HiddenModulesAreNeitherCountedNorListed) {
  ky_wire::Out<Op::rpcfnGetModulesCount> count;
  ASSERT_EQ(invoke<Op::rpcfnGetModulesCount>({}, count), 0u);
  // Fatal on a mismatch, since the loop and the index past the end are both built from this count.
  ASSERT_EQ(count.count, 2);
  for (std::int32_t i = 0; i < count.count; ++i) {
    ky_wire::In<Op::rpcfnGetModuleInfoByIndex> in;
    in.index = i;
    ky_wire::Out<Op::rpcfnGetModuleInfoByIndex> out;
    ASSERT_EQ(invoke<Op::rpcfnGetModuleInfoByIndex>(in, out), 0u);
    EXPECT_EQ(out.status, STATUS_OK);
    EXPECT_NE(out.record.moduleId, testmod::kHidden);
  }
  ky_wire::In<Op::rpcfnGetModuleInfoByIndex> past;
  // Index 2, the first one past the visible modules. A hidden module that was left out of the
  // count but still reachable by index would show up here.
  past.index = count.count;
  ky_wire::Out<Op::rpcfnGetModuleInfoByIndex> none;
  ASSERT_EQ(invoke<Op::rpcfnGetModuleInfoByIndex>(past, none), 0u);
  EXPECT_NE(none.status, STATUS_OK);
  EXPECT_TRUE(isNullGuid(none.record.moduleId));
}

TEST_F(EngineRpcRoutines, GroupInfoIsTheClientPartOfTheModulesRecord) {
  ky_wire::In<Op::rpcfnGetGroupInfoByIndex> in;
  in.module = testmod::kGood;
  in.index = 0;
  ky_wire::Out<Op::rpcfnGetGroupInfoByIndex> out;
  ASSERT_EQ(invoke<Op::rpcfnGetGroupInfoByIndex>(in, out), 0u);
  EXPECT_EQ(out.status, STATUS_OK);
  EXPECT_EQ(out.record.groupId, testmod::kGroupA);
  // An index past the module's groups and, below, a module that nobody owns give the same status,
  // so a client can't tell the two apart by it.
  in.index = 7;
  ASSERT_EQ(invoke<Op::rpcfnGetGroupInfoByIndex>(in, out), 0u);
  EXPECT_EQ(out.status, STATUS_INVALID_ARG);
  in.module = makeGuid(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  ASSERT_EQ(invoke<Op::rpcfnGetGroupInfoByIndex>(in, out), 0u);
  EXPECT_EQ(out.status, STATUS_INVALID_ARG);
}

TEST_F(EngineRpcRoutines, LocalesFallBackToTheEnginesWhenAModuleHasNone) {
  ky_wire::In<Op::rpcfnGetLocalesCount> mod;
  mod.id = testmod::kGood;
  ky_wire::Out<Op::rpcfnGetLocalesCount> count;
  ASSERT_EQ(invoke<Op::rpcfnGetLocalesCount>(mod, count), 0u);
  EXPECT_EQ(count.status, STATUS_OK);
  EXPECT_EQ(count.count, static_cast<std::int32_t>(texts_.languageCount()));

  ky_wire::In<Op::rpcfnGetLocale> cur;
  cur.id = testmod::kGood;
  ky_wire::Out<Op::rpcfnGetLocale> locale;
  ASSERT_EQ(invoke<Op::rpcfnGetLocale>(cur, locale), 0u);
  EXPECT_EQ(locale.status, STATUS_OK);
  EXPECT_EQ(std::u16string(locale.record.localeName), texts_.currentLanguage());

  ky_wire::In<Op::rpcfnGetLocaleInfo> beyond;
  // Indexes start at 0, so the count itself is the first one past the end.
  beyond.index = static_cast<std::int32_t>(texts_.languageCount());
  ky_wire::Out<Op::rpcfnGetLocaleInfo> info;
  ASSERT_EQ(invoke<Op::rpcfnGetLocaleInfo>(beyond, info), 0u);
  EXPECT_EQ(info.status, STATUS_INVALID_ARG);

  ky_wire::In<Op::rpcfnGetLocalesCount> unknown;
  // The fallback to the engine's languages covers a known module without locales of its own; an id
  // that no library owns is refused instead.
  unknown.id = makeGuid(9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  ASSERT_EQ(invoke<Op::rpcfnGetLocalesCount>(unknown, count), 0u);
  EXPECT_EQ(count.status, STATUS_INVALID_ARG);
}

TEST_F(EngineRpcRoutines, AModuleNoLibraryOwnsIsRefusedAndTheNullOneIsTheEnginesForLocales) {
  const GUID unknown = makeGuid(9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  // For configuration, groups and properties the null id gets no special meaning and is refused
  // like an unknown one. `askAbout` also checks that the call itself returned 0.
  for (const GUID& module : {unknown, GUID{}}) {
    EXPECT_EQ(askAbout<Op::rpcfnGetModuleConfiguration>(*this, module).status, STATUS_INVALID_ARG);
    EXPECT_EQ(askAbout<Op::rpcfnSetModuleConfiguration>(*this, module).status, STATUS_INVALID_ARG);
    EXPECT_EQ(askAbout<Op::rpcfnGetGroupsCount>(*this, module).status, STATUS_INVALID_ARG);
    EXPECT_EQ(askAbout<Op::rpcfnGetGroupInfoByIndex>(*this, module).status, STATUS_INVALID_ARG);
    EXPECT_EQ(askAbout<Op::rpcfnGetGroupInfo>(*this, module).status, STATUS_INVALID_ARG);
    EXPECT_EQ(askAbout<Op::rpcfnGetPropertiesCount>(*this, module).status, STATUS_INVALID_ARG);
    EXPECT_EQ(askAbout<Op::rpcfnGetPropertyInfoByIndex>(*this, module).status, STATUS_INVALID_ARG);
    EXPECT_EQ(askAbout<Op::rpcfnGetPropertyInfo>(*this, module).status, STATUS_INVALID_ARG);
    EXPECT_EQ(askAbout<Op::rpcfnGetPropertyPossibleValue>(*this, module).status, STATUS_INVALID_ARG);
  }
  EXPECT_EQ(askAbout<Op::rpcfnGetLocalesCount>(*this, unknown).status, STATUS_INVALID_ARG);
  EXPECT_EQ(askAbout<Op::rpcfnGetLocaleInfo>(*this, unknown).status, STATUS_INVALID_ARG);
  EXPECT_EQ(askAbout<Op::rpcfnGetLocale>(*this, unknown).status, STATUS_INVALID_ARG);

  const auto count = askAbout<Op::rpcfnGetLocalesCount>(*this, GUID{});
  EXPECT_EQ(count.status, STATUS_OK);
  EXPECT_EQ(count.count, static_cast<std::int32_t>(texts_.languageCount()));
  _KYLocaleInfo first{};
  // The expected name is read from `texts_` directly at index 0, the same index `askAbout` leaves
  // in its request.
  ASSERT_EQ(texts_.GetEngineLocaleInfo(0, &first), STATUS_OK);
  const auto info = askAbout<Op::rpcfnGetLocaleInfo>(*this, GUID{});
  EXPECT_EQ(info.status, STATUS_OK);
  EXPECT_EQ(std::u16string(info.record.localeName), std::u16string(first.localeName));
  const auto current = askAbout<Op::rpcfnGetLocale>(*this, GUID{});
  EXPECT_EQ(current.status, STATUS_OK);
  EXPECT_EQ(std::u16string(current.record.localeName), texts_.currentLanguage());
}

TEST_F(EngineRpcRoutines, MalformedArgumentsFailTheCallAndRunNothing) {
  std::vector<std::uint8_t> reply;
  const std::uint8_t shortGuid[] = {1, 2, 3};
  EXPECT_EQ(raw(Op::rpcfnGetModuleInfo, caller(), shortGuid, reply), plat::kRpcBadStubData);
  // A GUID takes 16 bytes, so this is a complete argument with one byte too many: leftover bytes
  // fail the call just as the 3 missing-length bytes above do.
  std::vector<std::uint8_t> extra(17, 0);
  EXPECT_EQ(raw(Op::rpcfnGetModuleInfo, caller(), extra, reply), plat::kRpcBadStubData);
  const std::uint8_t pingArgs[] = {0};
  EXPECT_EQ(raw(Op::rpcfnPing, caller(), pingArgs, reply), plat::kRpcBadStubData);
  std::vector<std::uint8_t> stopArgs(4, 0);
  EXPECT_EQ(raw(Op::rpcfnLocalServiceShutdown, caller(), stopArgs, reply), plat::kRpcBadStubData);
  // The caller is the engine's user and would be allowed to stop it, so a count of 0 shows that
  // the arguments are checked before the stop runs.
  EXPECT_EQ(stops_, 0);

  plat::rpc::Writer w;
  // Profile, module, group and property, followed by the power type, the value's type tag and its
  // four bytes.
  for (int i = 0; i < 4; ++i) w.guid(GUID{});
  w.u32(KY_AC);
  w.u32(5);  // no such value type
  w.u32(1);
  EXPECT_EQ(raw(Op::rpcfnSetPropertyValue, caller(), w.buffer(), reply), plat::kRpcBadStubData);
}

TEST_F(EngineRpcRoutines, VersionAndPingAnswerAsSetUp) {
  ky_wire::Out<Op::rpcfnGetTamrelEngineVersion> v;
  ASSERT_EQ(invoke<Op::rpcfnGetTamrelEngineVersion>({}, v), 0u);
  EXPECT_EQ(v.status, STATUS_OK);
  EXPECT_EQ(std::make_tuple(v.major, v.minor, v.build, v.revision), std::make_tuple(2, 0, 1, 9));
  ky_wire::Out<Op::rpcfnCheckSecurity> sec;
  ASSERT_EQ(invoke<Op::rpcfnCheckSecurity>({}, sec), 0u);
  EXPECT_EQ(sec.result, 0u);
  // The uid is unchanged and only the pid becomes 0, so it is the missing process id that is
  // denied. The denial travels in `result`; the call still returns 0.
  ASSERT_EQ(invoke<Op::rpcfnCheckSecurity>({}, sec, caller(kEngineUid, 0)), 0u);
  EXPECT_EQ(sec.result, plat::kErrorAccessDenied);
}

// ---- The server ---------------------------------------------------------

class EngineRpcServer : public ::testing::Test {
 protected:
  static constexpr char16_t kEndpoint[] = u"\\pipe\\EngineRpcServerTest";

  // Calls in this fixture pass through the real transport, so the engine's user is the one running
  // the test. No modules or texts are set, which limits these tests to operations that can be
  // judged without them.
  EngineRpcSetup setup() {
    EngineRpcSetup s;
    s.endpoint = kEndpoint;
    s.engineUid = ::geteuid();
    // A promise can be set only once, so this callback suits one server start per test. Tests that
    // don't wait for readiness replace it.
    s.onListening = [this] { ready_.set_value(); };
    return s;
  }

  // Opens a fresh binding for each call, so the result reflects whether a listener is there now
  // and not the state of an earlier connection.
  plat::ErrorCode ping() {
    plat::rpc::Binding b(kEndpoint, {KY_RPC_INTERFACE_ID, 1, 0});
    std::vector<std::uint8_t> reply;
    return b.call(ky_wire::opnum(Op::rpcfnPing), reply);
  }

  void TearDown() override { engine::rpc::ConfigureEngineRpc({}); }

  tamrel::test::TempRoot root_;
  std::promise<void> ready_;
};

TEST_F(EngineRpcServer, ServesUntilStoppedThenAnswersUnavailable) {
  engine::rpc::ConfigureEngineRpc(setup());
  // `StartRPCServer` blocks until the listener stops, so it needs a thread of its own while the
  // test acts as the client.
  auto done = std::async(std::launch::async, [] { return engine::rpc::StartRPCServer(); });
  // Waiting for `onListening` instead of sleeping makes sure that the ping below can't run ahead
  // of the listener; the 30 seconds only bound a start that never gets there.
  ASSERT_EQ(ready_.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(engine::rpc::IsRpcServerListening());
  EXPECT_EQ(ping(), 0u);
  // The stop has to come before `done` goes out of scope: the destructor of a future from
  // `std::async` waits for its thread, and that thread is held by the running listener.
  EXPECT_TRUE(engine::rpc::StopRPCServer());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(engine::rpc::IsRpcServerListening());
  EXPECT_EQ(ping(), plat::kRpcServerUnavailable);
  EXPECT_FALSE(engine::rpc::StopRPCServer());
}

TEST_F(EngineRpcServer, TheLargestRequestFitsAndFarLargerFramesAreRefused) {
  engine::rpc::ConfigureEngineRpc(setup());
  auto done = std::async(std::launch::async, [] { return engine::rpc::StartRPCServer(); });
  ASSERT_EQ(ready_.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  plat::rpc::Binding b(kEndpoint, {KY_RPC_INTERFACE_ID, 1, 0});
  ky_wire::In<Op::rpcfnSetModuleConfiguration> set;
  set.module = testmod::kGood;
  set.buffer.assign(static_cast<std::size_t>(ky_wire::kMaxConfigurationBytes), 0xAB);
  set.size = ky_wire::kMaxConfigurationBytes;
  plat::rpc::Writer w;
  ASSERT_TRUE(set.write(w));
  std::vector<std::uint8_t> reply;
  // Only the result of the call is checked, not the status in the reply: the point is that a full
  // buffer plus its other arguments stays within the 98304 bytes of `kEngineMaxRequestBytes`.
  EXPECT_EQ(b.call(ky_wire::opnum(Op::rpcfnSetModuleConfiguration), w, reply), 0u);
  // A frame of a size no request has: refused, and the server goes on.
  std::vector<std::uint8_t> huge(1u << 20, 0);
  // (The server hangs up after its answer, so the sender may see its write
  // fail instead: the call never ran either way.)
  const plat::ErrorCode refused =
      b.call(ky_wire::opnum(Op::rpcfnSetModuleConfiguration), std::span<const std::uint8_t>(huge), reply);
  EXPECT_TRUE(refused == plat::kRpcProtocolError || refused == plat::kRpcCallFailedDne) << refused;
  EXPECT_EQ(ping(), 0u);
  EXPECT_TRUE(engine::rpc::StopRPCServer());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(EngineRpcServer, FailedRunningReportInServiceModeLeavesNoListener) {
  EngineRpcSetup s = setup();
  s.serviceMode = true;
  // Refuses state 4 alone, so a report of any other state can't be what fails the start.
  s.report = [](std::uint32_t state, std::uint32_t, std::uint32_t) { return state != 4; };
  bool listened = false;
  s.onListening = [&] { listened = true; };
  engine::rpc::ConfigureEngineRpc(s);
  // Called on the test's own thread, as a failed start returns instead of blocking. That also
  // makes the plain `listened` flag enough, with no synchronization.
  EXPECT_FALSE(engine::rpc::StartRPCServer());
  EXPECT_FALSE(listened);
  EXPECT_FALSE(engine::rpc::IsRpcServerListening());
  EXPECT_EQ(ping(), plat::kRpcServerUnavailable);
}

TEST_F(EngineRpcServer, AStopTakenBeforeListeningEndsTheServerAtOnce) {
  EngineRpcSetup s = setup();
  // Answers true from the first time it is asked, so no call to `StopRPCServer` is needed to end
  // this server.
  s.stopRequested = [] { return true; };
  s.onListening = {};
  engine::rpc::ConfigureEngineRpc(s);
  auto done = std::async(std::launch::async, [] { return engine::rpc::StartRPCServer(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A stop taken early counts as having served, so the host sees true and not a failed start.
  EXPECT_TRUE(done.get());
}

TEST_F(EngineRpcServer, EndpointHeldByAnotherServerFailsTheStart) {
  // Holds the endpoint for the whole test, since it is a local that lives until the end of the
  // scope.
  plat::rpc::Server other({KY_RPC_INTERFACE_ID, 1, 0}, {});
  ASSERT_EQ(other.useEndpoint(kEndpoint), 0u);
  ASSERT_EQ(other.listen(), 0u);
  EngineRpcSetup s = setup();
  s.onListening = {};
  engine::rpc::ConfigureEngineRpc(s);
  EXPECT_FALSE(engine::rpc::StartRPCServer());
}

// ---- The wire -----------------------------------------------------------

TEST(EngineRpcWire, TextsTooLongForTheWireAreNotSent) {
  ky_wire::In<Op::rpcfnSetProfileName> name;
  for (char16_t& c : name.name) c = u'x';  // no room for the terminator
  plat::rpc::Writer w;
  EXPECT_FALSE(name.write(w));
  // The longest name that fits has `KY_NAME_CHARS - 1` characters and its terminator.
  name.name[KY_NAME_CHARS - 1] = 0;
  // The writer is reused, so it is emptied first; otherwise bytes from the refused attempt could
  // count towards the size checked below.
  w.clear();
  EXPECT_TRUE(name.write(w));
  EXPECT_EQ(w.size(), sizeof(GUID) + KY_NAME_CHARS * sizeof(char16_t));

  ky_wire::In<Op::rpcfnSetModuleConfiguration> big;
  big.buffer.assign(static_cast<std::size_t>(ky_wire::kMaxConfigurationBytes) + 1, 0);
  w.clear();
  EXPECT_FALSE(big.write(w));
}

TEST(EngineRpcWire, ValuesTravelAsTagAndArmAndComeBackEqual) {
  ky_wire::In<Op::rpcfnSetPropertyArrayValue> in;
  in.profile = makeGuid(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  in.module = makeGuid(2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  in.group = makeGuid(3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  in.property = makeGuid(4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  in.powerType = KY_DC;
  in.index = 6;
  in.value.type = KY_UINT64;
  // Eight different bytes, so a truncated value or swapped halves can't compare equal after the
  // round trip.
  in.value.uint64Value = 0x1122334455667788ull;
  plat::rpc::Writer w;
  ASSERT_TRUE(in.write(w));
  // 64 bytes of GUIDs, 4 each for the power type, the index and the type tag, and 8 for the value,
  // 84 in all. Only the arm that the tag selects is sent.
  EXPECT_EQ(w.size(), 4 * sizeof(GUID) + 4 + 4 + 4 + 8);
  plat::rpc::Reader r(w.buffer());
  ky_wire::In<Op::rpcfnSetPropertyArrayValue> back;
  back.read(r);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(back.property, in.property);
  EXPECT_EQ(back.powerType, KY_DC);
  EXPECT_EQ(back.index, 6);
  EXPECT_EQ(std::uint64_t{back.value.uint64Value}, 0x1122334455667788ull);

  // The writer refuses the same type 5 that the routine refuses when it reads it, so both ends
  // agree on which tags exist.
  in.value.type = static_cast<_KYValueType>(5);
  w.clear();
  EXPECT_FALSE(in.write(w));
}

}  // namespace
