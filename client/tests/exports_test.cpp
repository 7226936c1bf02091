// The exports' shape: pointer checks, the operation each one reaches, what
// goes by value, text limits, and how failures surface.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include <unistd.h>

#include "client/tests/client_test_support.h"
#include "ky_client.h"
#include "platform/core/text.h"

namespace client::test {
namespace {

// One row of the table that drives the pointer and answer tests. The valid call must reach
// operation opnum, and each entry of withNull repeats it with one pointer nulled. The closures
// refer to a Buffers object, so the rows must not outlive it.
struct ExportCase {
  const char* name;
  std::uint32_t opnum;
  std::function<_KYStatus()> valid;
  std::vector<std::function<_KYStatus()>> withNull;
};

// Storage the calls below write into.
struct Buffers {
  // Shared by the version and count calls. Rows overwrite one another here, which does no harm
  // because the tests check statuses and operation numbers, not these contents.
  std::int32_t a = 0, b = 0, c = 0, d = 0;
  _KYModuleInfo module{};
  _KYGroupInfo group{};
  _KYPropertyInfo property{};
  _KYPossibleValue possible{};
  // Also an input: the set rows send it. It has to start with a type tag the wire can carry, since
  // a bad tag fails before any call is made.
  _KYPropertyValue value = makeUInt32Value(7);
  _KYPowerType power = KY_AC;
  _KYLocaleInfo locale{};
  _KYProfileInfo profile{};
  _KYNotificationInfo notification{};
  GUID guid{};
  // Passed with sizeof as its length, so the configuration rows stay within both the array and the
  // size check.
  std::uint8_t config[16]{};
};

// Builds the table around the caller's x. The lambdas capture x by reference, and since x is
// itself a reference they still name the caller's object after this function returns.
std::vector<ExportCase> exportCases(Buffers& x) {
  // Static constants need no capture, so the lambdas below can use them freely, including those
  // that capture nothing.
  static constexpr const GUID* P = &kProfile;
  static constexpr const GUID* M = &kModule;
  static constexpr const GUID* G = &kGroup;
  static constexpr const GUID* R = &kProperty;
  // A typed null rather than a bare nullptr, so a generic lambda sees const GUID* in all four
  // positions and is instantiated once.
  static constexpr const GUID* N = nullptr;
  static constexpr _KYPowerType AC = KY_AC;
  using V = std::vector<std::function<_KYStatus()>>;
  // ids-shaped exports: every one of the four identifiers is checked.
  auto idsNulls = [&](auto call) {
    // Nulls one identifier at a time, so a missing check on any single position shows up as its
    // own failing variant. Each closure copies call, because the parameter is gone once idsNulls
    // returns.
    return V{[=] { return call(N, M, G, R); }, [=] { return call(P, N, G, R); }, [=] { return call(P, M, N, R); },
             [=] { return call(P, M, G, N); }};
  };
  // Adds the null for the last pointer to the four identifier variants, which makes five. The
  // vector is taken by value, so the result of idsNulls can be passed in directly.
  auto plusNulls = [](V v, std::function<_KYStatus()> more) {
    v.push_back(std::move(more));
    return v;
  };
  // Operation numbers are written as literals instead of being taken from the wire enum. An export
  // that starts reaching another operation then fails the test, rather than moving the expectation
  // along with it.
  return {
      {"KYGetTamrelEngineVersion", 8, [&] { return KYGetTamrelEngineVersion(&x.a, &x.b, &x.c, &x.d); },
       V{[&] { return KYGetTamrelEngineVersion(nullptr, &x.b, &x.c, &x.d); },
         [&] { return KYGetTamrelEngineVersion(&x.a, nullptr, &x.c, &x.d); },
         [&] { return KYGetTamrelEngineVersion(&x.a, &x.b, nullptr, &x.d); },
         [&] { return KYGetTamrelEngineVersion(&x.a, &x.b, &x.c, nullptr); }}},
      {"KYClientInactive", 5, [] { return KYClientInactive(); }, {}},
      {"KYClientActive", 6, [] { return KYClientActive(); }, {}},
      {"KYTestNotifications", 7, [&] { return KYTestNotifications(&x.notification); },
       V{[] { return KYTestNotifications(nullptr); }}},
      {"KYGetModulesCount", 9, [&] { return KYGetModulesCount(&x.a); }, V{[] { return KYGetModulesCount(nullptr); }}},
      {"KYGetModuleInfoByIndex", 10, [&] { return KYGetModuleInfoByIndex(12345, &x.module); },
       V{[] { return KYGetModuleInfoByIndex(0, nullptr); }}},
      {"KYGetModuleInfo", 11, [&] { return KYGetModuleInfo(M, &x.module); },
       V{[&] { return KYGetModuleInfo(N, &x.module); }, [&] { return KYGetModuleInfo(M, nullptr); }}},
      {"KYGetModuleConfiguration", 12, [&] { return KYGetModuleConfiguration(M, 1, x.config, sizeof x.config); },
       V{[&] { return KYGetModuleConfiguration(N, 1, x.config, sizeof x.config); },
         [&] { return KYGetModuleConfiguration(M, 1, nullptr, sizeof x.config); }}},
      {"KYSetModuleConfiguration", 13, [&] { return KYSetModuleConfiguration(M, 1, x.config, sizeof x.config); },
       V{[&] { return KYSetModuleConfiguration(N, 1, x.config, sizeof x.config); },
         [&] { return KYSetModuleConfiguration(M, 1, nullptr, sizeof x.config); }}},
      {"KYGetGroupsCount", 14, [&] { return KYGetGroupsCount(M, &x.a); },
       V{[&] { return KYGetGroupsCount(N, &x.a); }, [&] { return KYGetGroupsCount(M, nullptr); }}},
      {"KYGetGroupInfoByIndex", 15, [&] { return KYGetGroupInfoByIndex(M, 0, &x.group); },
       V{[&] { return KYGetGroupInfoByIndex(N, 0, &x.group); }, [&] { return KYGetGroupInfoByIndex(M, 0, nullptr); }}},
      {"KYGetGroupInfo", 16, [&] { return KYGetGroupInfo(M, G, &x.group); },
       V{[&] { return KYGetGroupInfo(N, G, &x.group); }, [&] { return KYGetGroupInfo(M, N, &x.group); },
         [&] { return KYGetGroupInfo(M, G, nullptr); }}},
      {"KYGetPropertiesCount", 17, [&] { return KYGetPropertiesCount(M, G, &x.a); },
       V{[&] { return KYGetPropertiesCount(N, G, &x.a); }, [&] { return KYGetPropertiesCount(M, N, &x.a); },
         [&] { return KYGetPropertiesCount(M, G, nullptr); }}},
      {"KYGetPropertyInfoByIndex", 18, [&] { return KYGetPropertyInfoByIndex(M, G, 0, &x.property); },
       V{[&] { return KYGetPropertyInfoByIndex(N, G, 0, &x.property); },
         [&] { return KYGetPropertyInfoByIndex(M, N, 0, &x.property); },
         [&] { return KYGetPropertyInfoByIndex(M, G, 0, nullptr); }}},
      {"KYGetPropertyInfo", 19, [&] { return KYGetPropertyInfo(M, G, R, &x.property); },
       V{[&] { return KYGetPropertyInfo(N, G, R, &x.property); }, [&] { return KYGetPropertyInfo(M, N, R, &x.property); },
         [&] { return KYGetPropertyInfo(M, G, N, &x.property); }, [&] { return KYGetPropertyInfo(M, G, R, nullptr); }}},
      {"KYGetPropertyPossibleValue", 20, [&] { return KYGetPropertyPossibleValue(M, G, R, 0, &x.possible); },
       V{[&] { return KYGetPropertyPossibleValue(N, G, R, 0, &x.possible); },
         [&] { return KYGetPropertyPossibleValue(M, N, R, 0, &x.possible); },
         [&] { return KYGetPropertyPossibleValue(M, G, N, 0, &x.possible); },
         [&] { return KYGetPropertyPossibleValue(M, G, R, 0, nullptr); }}},
      {"KYGetPropertyDefaultValue", 21, [&] { return KYGetPropertyDefaultValue(P, M, G, R, AC, &x.value); },
       plusNulls(idsNulls([&](auto p, auto m, auto g, auto r) { return KYGetPropertyDefaultValue(p, m, g, r, AC, &x.value); }),
                 [&] { return KYGetPropertyDefaultValue(P, M, G, R, AC, nullptr); })},
      {"KYGetPropertyDefaultArraySize", 22, [&] { return KYGetPropertyDefaultArraySize(P, M, G, R, AC, &x.a); },
       plusNulls(idsNulls([&](auto p, auto m, auto g, auto r) { return KYGetPropertyDefaultArraySize(p, m, g, r, AC, &x.a); }),
                 [&] { return KYGetPropertyDefaultArraySize(P, M, G, R, AC, nullptr); })},
      {"KYGetPropertyDefaultArrayValue", 23, [&] { return KYGetPropertyDefaultArrayValue(P, M, G, R, AC, 0, &x.value); },
       plusNulls(idsNulls([&](auto p, auto m, auto g, auto r) {
                   return KYGetPropertyDefaultArrayValue(p, m, g, r, AC, 0, &x.value);
                 }),
                 [&] { return KYGetPropertyDefaultArrayValue(P, M, G, R, AC, 0, nullptr); })},
      {"KYGetPropertyValue", 24, [&] { return KYGetPropertyValue(P, M, G, R, AC, &x.value); },
       plusNulls(idsNulls([&](auto p, auto m, auto g, auto r) { return KYGetPropertyValue(p, m, g, r, AC, &x.value); }),
                 [&] { return KYGetPropertyValue(P, M, G, R, AC, nullptr); })},
      {"KYSetPropertyValue", 25, [&] { return KYSetPropertyValue(P, M, G, R, AC, &x.value); },
       plusNulls(idsNulls([&](auto p, auto m, auto g, auto r) { return KYSetPropertyValue(p, m, g, r, AC, &x.value); }),
                 [&] { return KYSetPropertyValue(P, M, G, R, AC, nullptr); })},
      {"KYGetPropertyArraySize", 26, [&] { return KYGetPropertyArraySize(P, M, G, R, AC, &x.a); },
       plusNulls(idsNulls([&](auto p, auto m, auto g, auto r) { return KYGetPropertyArraySize(p, m, g, r, AC, &x.a); }),
                 [&] { return KYGetPropertyArraySize(P, M, G, R, AC, nullptr); })},
      {"KYGetPropertyArrayValue", 27, [&] { return KYGetPropertyArrayValue(P, M, G, R, AC, 0, &x.value); },
       plusNulls(idsNulls([&](auto p, auto m, auto g, auto r) { return KYGetPropertyArrayValue(p, m, g, r, AC, 0, &x.value); }),
                 [&] { return KYGetPropertyArrayValue(P, M, G, R, AC, 0, nullptr); })},
      {"KYSetPropertyArrayValue", 28, [&] { return KYSetPropertyArrayValue(P, M, G, R, AC, 0, &x.value); },
       plusNulls(idsNulls([&](auto p, auto m, auto g, auto r) { return KYSetPropertyArrayValue(p, m, g, r, AC, 0, &x.value); }),
                 [&] { return KYSetPropertyArrayValue(P, M, G, R, AC, 0, nullptr); })},
      {"KYDeletePropertyArrayValue", 29, [&] { return KYDeletePropertyArrayValue(P, M, G, R, AC, 0); },
       idsNulls([&](auto p, auto m, auto g, auto r) { return KYDeletePropertyArrayValue(p, m, g, r, AC, 0); })},
      {"KYGetCurrentPowerState", 30, [&] { return KYGetCurrentPowerState(&x.power); },
       V{[] { return KYGetCurrentPowerState(nullptr); }}},
      {"KYGetLocalesCount", 31, [&] { return KYGetLocalesCount(M, &x.a); },
       V{[&] { return KYGetLocalesCount(N, &x.a); }, [&] { return KYGetLocalesCount(M, nullptr); }}},
      {"KYGetLocaleInfo", 32, [&] { return KYGetLocaleInfo(M, 0, &x.locale); },
       V{[&] { return KYGetLocaleInfo(N, 0, &x.locale); }, [&] { return KYGetLocaleInfo(M, 0, nullptr); }}},
      {"KYGetLocale", 33, [&] { return KYGetLocale(M, &x.locale); },
       V{[&] { return KYGetLocale(N, &x.locale); }, [&] { return KYGetLocale(M, nullptr); }}},
      {"KYSetLocale", 34, [&] { return KYSetLocale(M, &x.locale); },
       V{[&] { return KYSetLocale(N, &x.locale); }, [&] { return KYSetLocale(M, nullptr); }}},
      {"KYGetProfileCount", 35, [&] { return KYGetProfileCount(&x.a); }, V{[] { return KYGetProfileCount(nullptr); }}},
      {"KYGetProfileInfoByIndex", 36, [&] { return KYGetProfileInfoByIndex(0, &x.profile); },
       V{[] { return KYGetProfileInfoByIndex(0, nullptr); }}},
      {"KYGetProfileInfo", 37, [&] { return KYGetProfileInfo(P, &x.profile); },
       V{[&] { return KYGetProfileInfo(N, &x.profile); }, [&] { return KYGetProfileInfo(P, nullptr); }}},
      {"KYDuplicateProfile", 38, [&] { return KYDuplicateProfile(P, &x.guid, u"n", u"d"); },
       V{[&] { return KYDuplicateProfile(N, &x.guid, u"n", u"d"); }, [&] { return KYDuplicateProfile(P, nullptr, u"n", u"d"); },
         [&] { return KYDuplicateProfile(P, &x.guid, nullptr, u"d"); },
         [&] { return KYDuplicateProfile(P, &x.guid, u"n", nullptr); }}},
      {"KYSetProfileName", 39, [&] { return KYSetProfileName(P, u"n"); },
       V{[&] { return KYSetProfileName(N, u"n"); }, [&] { return KYSetProfileName(P, nullptr); }}},
      {"KYSetProfileDescription", 40, [&] { return KYSetProfileDescription(P, u"d"); },
       V{[&] { return KYSetProfileDescription(N, u"d"); }, [&] { return KYSetProfileDescription(P, nullptr); }}},
      // The class is set by operation 41 and read by 42, the reverse of the export order.
      {"KYGetProfileClass", 42, [&] { return KYGetProfileClass(P, &x.locale); },
       V{[&] { return KYGetProfileClass(N, &x.locale); }, [&] { return KYGetProfileClass(P, nullptr); }}},
      {"KYSetProfileClass", 41, [&] { return KYSetProfileClass(P, &x.locale); },
       V{[&] { return KYSetProfileClass(N, &x.locale); }, [&] { return KYSetProfileClass(P, nullptr); }}},
      {"KYDeleteProfile", 43, [&] { return KYDeleteProfile(P); }, V{[] { return KYDeleteProfile(nullptr); }}},
      {"KYGetActiveProfile", 44, [&] { return KYGetActiveProfile(&x.guid); }, V{[] { return KYGetActiveProfile(nullptr); }}},
      {"KYSetActiveProfile", 45, [&] { return KYSetActiveProfile(P); }, V{[] { return KYSetActiveProfile(nullptr); }}},
  };
}

using ExportsTest = ConnectedClient;

// Runs each row in two phases, refusals first and then the valid call. A fresh row relies on the
// call list being empty, which the clearCalls at the end of the loop provides.
TEST_F(ExportsTest, EveryExportChecksItsPointersAndReachesItsOperation) {
  Buffers x;
  for (const ExportCase& c : exportCases(x)) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.withNull.size(); ++i) {
      // The index tells which pointer was null. For KYGetPropertyValue, variant 0 is the profile
      // and variant 4 is the value.
      EXPECT_EQ(c.withNull[i](), STATUS_INVALID_ARG) << "null variant " << i;
    }
    // Checked before the valid call, whose own record would otherwise hide a request sent by one
    // of the null variants.
    EXPECT_TRUE(engine.calls().empty()) << "a call with a null pointer reached the engine";
    EXPECT_EQ(c.valid(), STATUS_OK);
    // Compares the whole list, so a second request fails as much as a wrong one.
    // KYGetModulesCount, for instance, must leave exactly {9}.
    EXPECT_EQ(engine.opnums(), std::vector<std::uint32_t>{c.opnum});
    // Without this the second row would find {8, 5} instead of {5}.
    engine.clearCalls();
  }
  // Refusing a null pointer is reported by the status alone and raises no message.
  EXPECT_TRUE(capture.notices().empty());
}

// A status the engine puts in its reply is an answer, not a failed call. It must come back as it
// is, and no notice may appear.
TEST_F(ExportsTest, EngineAnswersComeBackUnchanged) {
  Buffers x;
  for (_KYStatus answer : {STATUS_FAILED, STATUS_INVALID_PROFILE_ID, STATUS_INDEX_OUT_OF_BOUNDS, STATUS_UNSUPPORTED}) {
    // Returns 0, meaning the transport worked, while the reply itself carries the bad status.
    // Returning an error code here would test the other failure path.
    engine.setResponder([answer](std::uint32_t op, plat::rpc::Reader&, plat::rpc::Writer& w) {
      writeDefaultReply(op, w, answer);
      return 0u;
    });
    // The calls recorded here are not cleared between rows, because this test looks at the
    // returned statuses and not at the list.
    for (const ExportCase& c : exportCases(x)) {
      EXPECT_EQ(c.valid(), answer) << c.name;
    }
  }
  EXPECT_TRUE(capture.notices().empty());
}

// Decodes the recorded request with the wire record for this operation. The four identifiers have
// the same type, so swapping two of them would still compile; comparing field by field is what
// catches it.
TEST_F(ExportsTest, ArgumentsGoByValueInWireOrder) {
  _KYPropertyValue v = makeStringValue(u"hello");
  // Uses KY_DC and index 3 where the table uses KY_AC and 0, so an export that ignored its
  // arguments and sent the table's values would be noticed.
  ASSERT_EQ(KYSetPropertyArrayValue(&kProfile, &kModule, &kGroup, &kProperty, KY_DC, 3, &v), STATUS_OK);
  // calls() returns a copy. Keeping it in a local holds the request bytes alive while the reader
  // works on them.
  const auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 1u);
  plat::rpc::Reader r(calls[0].request);
  ky_wire::In<KYRpcOperation::rpcfnSetPropertyArrayValue> in;
  in.read(r);
  // Asserted before the fields are compared, since they mean little if the request did not decode
  // to its end.
  ASSERT_TRUE(r.done());
  EXPECT_EQ(in.profile, kProfile);
  EXPECT_EQ(in.module, kModule);
  EXPECT_EQ(in.group, kGroup);
  EXPECT_EQ(in.property, kProperty);
  EXPECT_EQ(in.powerType, KY_DC);
  EXPECT_EQ(in.index, 3);
  EXPECT_EQ(valueString(in.value), u"hello");
}

// Gives three operations replies with recognisable contents and follows them into the caller's
// memory. Other operations get the default reply.
TEST_F(ExportsTest, OutRecordsReachTheCallersBuffers) {
  engine.setResponder([](std::uint32_t op, plat::rpc::Reader&, plat::rpc::Writer& w) {
    if (op == ky_wire::opnum(KYRpcOperation::rpcfnGetTamrelEngineVersion)) {
      ky_wire::Out<KYRpcOperation::rpcfnGetTamrelEngineVersion> out;
      out.major = 2;
      out.minor = 5;
      out.build = 9;
      out.revision = 300;
      out.write(w);
    } else if (op == ky_wire::opnum(KYRpcOperation::rpcfnGetModuleConfiguration)) {
      ky_wire::Out<KYRpcOperation::rpcfnGetModuleConfiguration> out;
      // Six bytes, two more than the caller asks for below, so the copy has to be cut to the
      // caller's size.
      out.buffer = {1, 2, 3, 4, 5, 6};
      out.write(w);
    } else if (op == ky_wire::opnum(KYRpcOperation::rpcfnDuplicateProfile)) {
      ky_wire::Out<KYRpcOperation::rpcfnDuplicateProfile> out;
      out.id = kGroup;
      out.write(w);
    } else {
      writeDefaultReply(op, w);
    }
    return 0u;
  });
  std::int32_t v[4] = {};
  ASSERT_EQ(KYGetTamrelEngineVersion(&v[0], &v[1], &v[2], &v[3]), STATUS_OK);
  // Four different numbers reveal swapped outputs. The 300 does not fit in a byte, so a field
  // narrowed to eight bits would arrive as 44.
  EXPECT_EQ((std::vector<std::int32_t>{v[0], v[1], v[2], v[3]}), (std::vector<std::int32_t>{2, 5, 9, 300}));

  // A reply longer than the caller's buffer never writes past it.
  std::uint8_t buffer[5] = {9, 9, 9, 9, 0xEE};
  // The size passed is 4 although the array has 5 elements, which leaves the last one as a guard.
  // Of the six bytes in the reply, 1 to 4 are stored, 5 and 6 are dropped and 0xEE stays. The
  // shortened copy still counts as STATUS_OK.
  ASSERT_EQ(KYGetModuleConfiguration(&kModule, 1, buffer, 4), STATUS_OK);
  EXPECT_EQ((std::vector<std::uint8_t>(buffer, buffer + 5)), (std::vector<std::uint8_t>{1, 2, 3, 4, 0xEE}));

  // Starts zeroed, and the responder puts kGroup in its reply, so the comparison follows the new
  // id from the reply to the caller's record.
  GUID created{};
  ASSERT_EQ(KYDuplicateProfile(&kProfile, &created, u"Copy", u"A copy"), STATUS_OK);
  EXPECT_EQ(created, kGroup);
}

// The sizes are signed, so a negative one has to be caught before it is used as a length. The
// upper limit is checked here on the set side.
TEST_F(ExportsTest, ConfigurationSizesOutsideTheWireAreRefusedLocally) {
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(KYGetModuleConfiguration(&kModule, 1, buffer, -1), STATUS_INVALID_ARG);
  EXPECT_EQ(KYSetModuleConfiguration(&kModule, 1, buffer, -1), STATUS_INVALID_ARG);
  // The buffer has 4 bytes while the size claims more than the wire allows. The refusal must
  // therefore come before any byte is read from the buffer.
  EXPECT_EQ(KYSetModuleConfiguration(&kModule, 1, buffer, ky_wire::kMaxConfigurationBytes + 1), STATUS_INVALID_ARG);
  EXPECT_TRUE(engine.calls().empty());
}

// Name texts hold 127 characters and a terminator, descriptions 1023.
struct TextLimitCase {
  // Selects the export and the argument under test, and becomes part of the generated test name.
  const char* name;
  // Counted in UTF-16 units without the terminator, so 127 needs an array of 128.
  std::size_t length;
  // Whether a text of this length is expected to reach the engine.
  bool sent;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextLimitCase. A failing case then prints as "name of 128" instead of a dump of its bytes.
void PrintTo(const TextLimitCase& c, std::ostream* os) { *os << c.name << " of " << c.length; }

// Adds WithParamInterface rather than deriving from TestWithParam, because the fixture already
// brings in the GoogleTest base class and a second copy of it would be ambiguous.
class TextLimitsTest : public ConnectedClient, public ::testing::WithParamInterface<TextLimitCase> {};

// Sends one text of the given length through the selected export. A text that fits must arrive
// whole; one that does not must be refused before any request is made, not shortened.
TEST_P(TextLimitsTest, LongTextsAreRefusedWithoutACall) {
  const TextLimitCase& c = GetParam();
  const std::string which = c.name;
  std::u16string text(c.length, u'x');
  // Needs a length of at least 1, as back() on an empty string is undefined.
  text.back() = u'E';  // the last character must arrive too
  _KYStatus status;
  // New cases must use one of the names compared here, or they run as the duplicate description
  // case.
  if (which == "name") {
    status = KYSetProfileName(&kProfile, text.c_str());
  } else if (which == "description") {
    status = KYSetProfileDescription(&kProfile, text.c_str());
  } else if (which == "duplicate name") {
    GUID out{};
    // The other text is a single character, so a refusal can come from the long one alone.
    status = KYDuplicateProfile(&kProfile, &out, text.c_str(), u"d");
  } else {
    GUID out{};
    status = KYDuplicateProfile(&kProfile, &out, u"n", text.c_str());
  }
  const auto calls = engine.calls();
  if (!c.sent) {
    // Too long a text gives STATUS_FAILED, whereas a null text gives STATUS_INVALID_ARG.
    EXPECT_EQ(status, STATUS_FAILED);
    EXPECT_TRUE(calls.empty());
    return;
  }
  // Asserted so that the request is decoded only when there is exactly one to look at.
  ASSERT_EQ(status, STATUS_OK);
  ASSERT_EQ(calls.size(), 1u);
  plat::rpc::Reader r(calls[0].request);
  std::u16string got;
  if (which == "name") {
    ky_wire::In<KYRpcOperation::rpcfnSetProfileName> in;
    in.read(r);
    // Copies the text into got, because the record it is viewed in ends with this block.
    got = plat::fixedView(in.name);
  } else if (which == "description") {
    ky_wire::In<KYRpcOperation::rpcfnSetProfileDescription> in;
    in.read(r);
    got = plat::fixedView(in.description);
  } else {
    ky_wire::In<KYRpcOperation::rpcfnDuplicateProfile> in;
    in.read(r);
    // A duplicate request carries both texts, and the case name tells which of them was the long
    // one.
    got = which == "duplicate name" ? std::u16string(plat::fixedView(in.name))
                                    : std::u16string(plat::fixedView(in.description));
  }
  EXPECT_TRUE(r.done());
  EXPECT_EQ(got, text);
}

// Each limit is tried at the last length that fits and at the next one. With the terminator, 127
// fills 128 units and 128 would need 129; likewise 1023 fills 1024 and 1024 would need 1025.
INSTANTIATE_TEST_SUITE_P(Limits, TextLimitsTest,
                         ::testing::Values(TextLimitCase{"name", 127, true}, TextLimitCase{"name", 128, false},
                                           TextLimitCase{"description", 1023, true},
                                           TextLimitCase{"description", 1024, false},
                                           TextLimitCase{"duplicate name", 127, true},
                                           TextLimitCase{"duplicate name", 128, false},
                                           TextLimitCase{"duplicate description", 1023, true},
                                           TextLimitCase{"duplicate description", 1024, false}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "duplicate name" with 127 becomes duplicate_name_127. The
                           // length keeps the two cases of a pair apart, as test names must be
                           // unique.
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n + "_" + std::to_string(info.param.length);
                         });

// A transport error becomes STATUS_FAILED plus one notice, and it does not cost the client its
// connection. The second half repeats the call over the same transport to show that.
TEST_F(ExportsTest, AFailedCallRaisesOneNoticeAndTheBindingStays) {
  engine.failWith(plat::kRpcServerUnavailable);
  std::int32_t count = 0;
  EXPECT_EQ(KYGetProfileCount(&count), STATUS_FAILED);
  auto notices = capture.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].caption, u"RTC Exception!");
  // The same code is printed in hex and in decimal: 0x6ba is 6 * 256 + 186 = 1722. The text ends
  // with a newline, which is part of the comparison.
  EXPECT_EQ(notices[0].text, u"Runtime reported exception 0x6ba = 1722\n");

  // Once the engine answers again, the same binding serves.
  engine.setResponder({});
  EXPECT_EQ(KYGetProfileCount(&count), STATUS_OK);
  // Still the one notice from the failed call; a successful call adds none.
  EXPECT_EQ(capture.notices().size(), 1u);
  // A client that reconnected after the failure would have asked the factory for a second
  // transport.
  EXPECT_EQ(engine.transportsMade(), 1);
}

// Here the transport reports success and the fault lies in the bytes. The export must treat that
// like a failed call, with a notice, and not read a status out of a partial reply.
TEST_F(ExportsTest, AMalformedReplyIsAFailureNotAnAnswer) {
  engine.setResponder([](std::uint32_t, plat::rpc::Reader&, plat::rpc::Writer& w) {
    w.u32(0);  // far too short for any status reply
    return 0u;
  });
  std::int32_t count = 42;
  EXPECT_EQ(KYGetProfileCount(&count), STATUS_FAILED);
  // The output keeps its old value, so nothing is stored until the whole reply has been decoded.
  EXPECT_EQ(count, 42);
  ASSERT_EQ(capture.notices().size(), 1u);
  // 0x6f7 is 6 * 256 + 247 = 1783, a different code from the 1722 of an unreachable server, so the
  // two failures can be told apart.
  EXPECT_EQ(capture.notices()[0].text, u"Runtime reported exception 0x6f7 = 1783\n");
}

// The value is built properly first and only its tag is spoiled, so the tag alone can be the
// reason. Encoding fails before the transport is used, yet the caller sees the same result as for
// a failed call.
TEST_F(ExportsTest, AValueWithABadTagIsNeverSent) {
  _KYPropertyValue v = makeUInt32Value(1);
  v.type = static_cast<_KYValueType>(9);
  EXPECT_EQ(KYSetPropertyValue(&kProfile, &kModule, &kGroup, &kProperty, KY_AC, &v), STATUS_FAILED);
  EXPECT_TRUE(engine.calls().empty());
  EXPECT_EQ(capture.notices().size(), 1u);
}

// The callers pass no argument, so the library has to add the process id itself. It is the whole
// request: one 32-bit integer and nothing after it.
TEST_F(ExportsTest, ProcessOperationsSendTheCallersProcessId) {
  ASSERT_EQ(KYClientInactive(), STATUS_OK);
  ASSERT_EQ(KYClientActive(), STATUS_OK);
  for (const auto& c : engine.calls()) {
    plat::rpc::Reader r(c.request);
    EXPECT_EQ(r.i32(), static_cast<std::int32_t>(getpid()));
    EXPECT_TRUE(r.done());
  }
}

// The test takes no status from this call, so a failure is seen through the notice. The first call
// checks the operation number, the second the notice.
TEST_F(ExportsTest, StopLocalServiceSendsOperationTwo) {
  StopLocalTamrelService();
  EXPECT_EQ(engine.opnums(), std::vector<std::uint32_t>{2});
  engine.failWith(plat::kRpcCallFailed);
  StopLocalTamrelService();
  EXPECT_EQ(capture.notices().size(), 1u);
}

// Uses no connecting fixture, so these exports have to answer from the library itself.
TEST(ExportsWithoutEngine, LocalExportsNeedNoConnection) {
  tamrel::test::TempRoot root;
  std::int32_t v[4] = {};
  EXPECT_EQ(KYGetTamrelInterfaceVersion(&v[0], &v[1], &v[2], &v[3]), STATUS_OK);
  // The interface version is fixed in the library and separate from the engine version, which is
  // asked for through operation 8.
  EXPECT_EQ((std::vector<std::int32_t>{v[0], v[1], v[2], v[3]}), (std::vector<std::int32_t>{2, 0, 1, 117}));
  EXPECT_EQ(KYGetTamrelInterfaceVersion(nullptr, &v[1], &v[2], &v[3]), STATUS_INVALID_ARG);

  // This export returns 0 or 1 rather than a status, and a null pointer simply counts as no match.
  EXPECT_EQ(IsWindowsBuiltInProfile(nullptr), 0);
  EXPECT_EQ(IsWindowsBuiltInProfile(&GUID_TYPICAL_POWER_SAVINGS), 1);
  EXPECT_EQ(IsWindowsBuiltInProfile(&GUID_MIN_POWER_SAVINGS), 1);
  EXPECT_EQ(IsWindowsBuiltInProfile(&GUID_MAX_POWER_SAVINGS), 1);
  EXPECT_EQ(IsWindowsBuiltInProfile(&kProfile), 0);
}

// The fake factory is installed but nothing connects, so the call has no binding to use. It must
// fail with a notice rather than connect on its own.
TEST(ExportsWithoutEngine, CallsBeforeConnectFailWithANotice) {
  tamrel::test::TempRoot root;
  NoticeCapture capture;
  FakeEngine engine;
  std::int32_t count = 0;
  EXPECT_EQ(KYGetProfileCount(&count), STATUS_FAILED);
  EXPECT_TRUE(engine.calls().empty());
  ASSERT_EQ(capture.notices().size(), 1u);
  // 0x6a6 is 6 * 256 + 166 = 1702, the code for calling without a binding, distinct from the two
  // codes checked above.
  EXPECT_EQ(capture.notices()[0].text, u"Runtime reported exception 0x6a6 = 1702\n");
  // The pointer check still comes first.
  EXPECT_EQ(KYGetProfileCount(nullptr), STATUS_INVALID_ARG);
}

}  // namespace
}  // namespace client::test
