/*
 * Runs ValueHooks through its two hook lists, one told after a value has changed and one asked
 * before it changes. Recorder objects are passed as hook contexts and append their names to one
 * shared list, so each test reads from that list who was called and in what order. The walks get
 * the active profile and current power type as arguments, which lets a test choose them freely.
 * The last test has handlers edit the lists from inside a walk.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/value_hooks.h"

namespace {

using engine::ValueHooks;

constexpr GUID kActive = guidLiteral("{AAAAAAAA-0000-4000-8000-000000000001}");
constexpr GUID kOther = guidLiteral("{BBBBBBBB-0000-4000-8000-000000000002}");

// Serves as the context of both handler kinds. The hook list gets its bare address, so a Recorder
// must stay alive and in place while a walk can still reach it.
struct Recorder {
  Recorder(std::vector<std::string>* c, std::string n, std::uint32_t v = 0) : calls(c), name(std::move(n)), verdict(v) {}
  std::vector<std::string>* calls;
  std::string name;
  std::uint32_t verdict;
  // What the handler does to the lists while they are walked.
  std::function<void()> sideEffect;
};

void postHandler(void* context, const _KYNotificationInfo*) {
  auto* r = static_cast<Recorder*>(context);
  r->calls->push_back(r->name);
  if (r->sideEffect) r->sideEffect();
}

void preHandler(void* context, _KYMSetRequest* request) {
  auto* r = static_cast<Recorder*>(context);
  r->calls->push_back(r->name);
  // request() starts the verdict at 7, so finding 0 here shows that the walk clears it before the
  // first hook and goes on only while it stays 0.
  EXPECT_EQ(request->verdict, 0u) << "every hook that is asked finds the change still open";
  request->verdict = r->verdict;
  if (r->sideEffect) r->sideEffect();
}

_KYNotificationInfo change(const GUID& profile, std::uint32_t powerType) {
  _KYNotificationInfo n{};
  n.notificationType = PropertyValueChanged;
  n.profileGuid = profile;
  n.powerType = powerType;
  return n;
}

_KYMSetRequest request(const GUID* profile, std::uint32_t powerType) {
  _KYMSetRequest r{};
  r.profile = profile;
  r.powerType = powerType;
  r.verdict = 7;  // whatever the caller left there
  return r;
}

class ValueHooksTest : public ::testing::Test {
 protected:
  ValueHooks hooks;
  std::vector<std::string> calls;
};

// With 1 as the last argument a hook matches other profiles too: the change is for kOther on KY_DC
// while kActive on KY_AC is current. Both hooks match, yet only the one added first runs.
TEST_F(ValueHooksTest, OnlyTheFirstMatchingPostSetHookIsTold) {
  Recorder a{&calls, "a"}, b{&calls, "b"};
  ASSERT_EQ(hooks.EngineAddPostSetHook(&postHandler, &a, 1), 0);
  ASSERT_EQ(hooks.EngineAddPostSetHook(&postHandler, &b, 1), 0);
  auto n = change(kOther, KY_DC);
  EXPECT_EQ(hooks.CallPostSetHooks(&n, kActive, KY_AC), STATUS_OK);
  EXPECT_EQ(calls, std::vector<std::string>{"a"});
  EXPECT_EQ(hooks.CallPostSetHooks(nullptr, kActive, KY_AC), STATUS_INVALID_ARG);
}

TEST_F(ValueHooksTest, HooksForTheActiveProfileFireOnlyForItUnderTheCurrentPowerType) {
  Recorder post{&calls, "post"}, pre{&calls, "pre"};
  hooks.EngineAddPostSetHook(&postHandler, &post, 0);
  hooks.EngineAddPreSetHook(&preHandler, &pre, 0);
  struct Case {
    GUID profile;
    std::uint32_t powerType;
    bool fires;
  } cases[] = {{kActive, KY_AC, true}, {kActive, KY_DC, false}, {kOther, KY_AC, false}};
  // A firing case counts 2 calls, one from each list. The verdict must be 0 in the silent cases as
  // well, so the leftover 7 is cleared even when no hook is asked.
  for (const auto& c : cases) {
    calls.clear();
    auto n = change(c.profile, c.powerType);
    hooks.CallPostSetHooks(&n, kActive, KY_AC);
    auto r = request(&c.profile, c.powerType);
    hooks.CallPreSetHooks(&r, kActive, KY_AC);
    EXPECT_EQ(r.verdict, 0u);
    EXPECT_EQ(calls.size(), c.fires ? 2u : 0u) << guidToString(c.profile) << " " << c.powerType;
  }
}

// The first hook leaves the verdict at 0 and the walk goes on; the second sets one, so the third
// is not asked.
TEST_F(ValueHooksTest, PreSetHooksStopAtTheFirstVerdict) {
  Recorder first{&calls, "first", 0}, taker{&calls, "taker", KYM_VERDICT_TAKE_OVER}, last{&calls, "last"};
  hooks.EngineAddPreSetHook(&preHandler, &first, 1);
  hooks.EngineAddPreSetHook(&preHandler, &taker, 1);
  hooks.EngineAddPreSetHook(&preHandler, &last, 1);
  auto r = request(&kOther, KY_DC);
  EXPECT_EQ(hooks.CallPreSetHooks(&r, kActive, KY_AC), STATUS_OK);
  EXPECT_EQ(r.verdict, KYM_VERDICT_TAKE_OVER);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "taker"}));
  EXPECT_EQ(hooks.CallPreSetHooks(nullptr, kActive, KY_AC), STATUS_INVALID_ARG);
}

// Add and remove return 0 on success and 1 on refusal. A null handler is refused, and a second
// removal of the same pair finds nothing.
TEST_F(ValueHooksTest, RemovalNeedsBothHandlerAndContext) {
  Recorder a{&calls, "a"}, b{&calls, "b"};
  hooks.EngineAddPreSetHook(&preHandler, &a, 1);
  EXPECT_EQ(hooks.EngineRemovePreSetHook(&preHandler, &b), 1);
  EXPECT_EQ(hooks.EngineRemovePostSetHook(&postHandler, &a), 1) << "the other list holds no such node";
  EXPECT_EQ(hooks.EngineRemovePreSetHook(&preHandler, &a), 0);
  EXPECT_EQ(hooks.EngineRemovePreSetHook(&preHandler, &a), 1);
  EXPECT_EQ(hooks.EngineAddPreSetHook(nullptr, &a, 1), 1);
  auto r = request(&kActive, KY_AC);
  hooks.CallPreSetHooks(&r, kActive, KY_AC);
  EXPECT_TRUE(calls.empty());
}

TEST_F(ValueHooksTest, AHookMayChangeTheListsWhileTheyAreWalked) {
  Recorder second{&calls, "second"}, added{&calls, "added"};
  Recorder first{&calls, "first"};
  // Runs in the middle of the walk, so the walk must cope with losing its current and next nodes
  // and gaining a new one.
  first.sideEffect = [&] {
    hooks.EngineRemovePreSetHook(&preHandler, &first);   // itself
    hooks.EngineRemovePreSetHook(&preHandler, &second);  // the next one
    hooks.EngineAddPreSetHook(&preHandler, &added, 1);   // a newcomer
  };
  hooks.EngineAddPreSetHook(&preHandler, &first, 1);
  hooks.EngineAddPreSetHook(&preHandler, &second, 1);
  auto r = request(&kActive, KY_AC);
  hooks.CallPreSetHooks(&r, kActive, KY_AC);
  EXPECT_EQ(calls, std::vector<std::string>{"first"}) << "a removed hook is not called; a new one waits for the next walk";
  calls.clear();
  hooks.CallPreSetHooks(&r, kActive, KY_AC);
  EXPECT_EQ(calls, std::vector<std::string>{"added"});

  // The post-set list gets the same treatment: the hook removes itself in the first call, so two
  // changes leave one entry.
  Recorder post{&calls, "post"};
  post.sideEffect = [&] { hooks.EngineRemovePostSetHook(&postHandler, &post); };
  hooks.EngineAddPostSetHook(&postHandler, &post, 1);
  calls.clear();
  auto n = change(kActive, KY_AC);
  hooks.CallPostSetHooks(&n, kActive, KY_AC);
  hooks.CallPostSetHooks(&n, kActive, KY_AC);
  EXPECT_EQ(calls, std::vector<std::string>{"post"});
}

}  // namespace
