/*
 * Exercises ProfileData, the tree of modules, groups and properties held in memory, through direct
 * calls and without any module library. The fixture builds the same small tree for each test: one
 * module with one group that holds a scalar, an array and a string property. Lookups and value
 * calls report failure by throwing a _KYStatus, which the `thrown` helper turns into a value that
 * can be compared. Current and default values are kept separately for each power type, and much of
 * the code checks that these slots do not touch each other. The last test covers the two functions
 * that word failure messages.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/core/profile_data.h"
#include "platform/core/text.h"

namespace {

using engine::ProfileData;

constexpr GUID kM = guidLiteral("{00000001-0000-4000-8000-000000000001}");
constexpr GUID kG = guidLiteral("{00000002-0000-4000-8000-000000000002}");
constexpr GUID kScalar = guidLiteral("{00000003-0000-4000-8000-000000000003}");
constexpr GUID kArray = guidLiteral("{00000004-0000-4000-8000-000000000004}");
constexpr GUID kText = guidLiteral("{00000005-0000-4000-8000-000000000005}");
// SetUp adds this identifier nowhere, so it serves as the unknown module, group or property.
constexpr GUID kOther = guidLiteral("{00000009-0000-4000-8000-000000000009}");

// Gives STATUS_OK when the call returns normally. Only a _KYStatus is caught; an exception of
// another type passes through and fails the test.
_KYStatus thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (_KYStatus s) {
    return s;
  }
  return STATUS_OK;
}

class ProfileDataTest : public ::testing::Test {
 protected:
  // Parents have to be added before their children, since adding to an absent module or group
  // throws. The three properties differ in type and shape so that the failure tests can offer each
  // of them a value that does not fit.
  void SetUp() override {
    ASSERT_EQ(p.AddModule(kM), STATUS_OK);
    ASSERT_TRUE(p.AddGroup(kM, kG));
    ASSERT_TRUE(p.AddProperty(kM, kG, kScalar, false, KY_UINT32));
    ASSERT_TRUE(p.AddProperty(kM, kG, kArray, true, KY_INT64));
    ASSERT_TRUE(p.AddProperty(kM, kG, kText, false, KY_STRING));
  }
  // Reads the current value, not the default, and throws as GetValue does when the power type is
  // not a known one.
  std::uint32_t scalar(_KYPowerType pt) {
    _KYPropertyValue v{};
    p.GetValue(kM, kG, kScalar, pt, v);
    return v.uint32Value;
  }
  ProfileData p;
};

TEST_F(ProfileDataTest, NewProfileAndNewPropertiesStartAsSpecified) {
  ProfileData fresh;
  EXPECT_EQ(fresh.info.readOnly, 0u);
  EXPECT_EQ(fresh.info.PMVisible, 1u);
  EXPECT_TRUE(plat::fixedView(fresh.info.profileName).empty());
  EXPECT_TRUE(fresh.modules.empty());

  // Starts at 99, so the zero checked below must have been written by the call and cannot be left
  // over.
  _KYPropertyValue v = makeUInt32Value(99);
  p.GetDefaultValue(kM, kG, kScalar, KY_DC, v);
  EXPECT_EQ(v.type, KY_UINT32);
  EXPECT_EQ(v.uint32Value, 0u);
  // The same record is used again: the call sets its type as well as its value, so it changes from
  // KY_UINT32 to KY_STRING.
  p.GetValue(kM, kG, kText, KY_AC, v);
  EXPECT_EQ(v.type, KY_STRING);
  EXPECT_EQ(valueString(v), u"");
  for (_KYPowerType pt : {KY_AC, KY_DC}) {
    EXPECT_EQ(p.GetArraySize(kM, kG, kArray, pt), 0u);
    EXPECT_EQ(p.GetDefaultArraySize(kM, kG, kArray, pt), 0u);
  }
}

TEST_F(ProfileDataTest, AddingWhatIsPresentChangesNothing) {
  // Set before the repeated adds, so that an add which quietly rebuilt the property would lose the
  // 4.
  p.SetValue(kM, kG, kScalar, KY_AC, makeUInt32Value(4));
  EXPECT_EQ(p.AddModule(kM), STATUS_OK_FALSE);
  EXPECT_FALSE(p.AddGroup(kM, kG));
  // Offered with another shape and type, and still refused by its identifier alone: the property
  // that is present is neither replaced nor changed.
  EXPECT_FALSE(p.AddProperty(kM, kG, kScalar, true, KY_STRING));
  ASSERT_EQ(p.modules.size(), 1u);
  EXPECT_EQ(p.modules[0]->groups.size(), 1u);
  EXPECT_EQ(p.modules[0]->groups[0]->properties.size(), 3u);
  EXPECT_EQ(scalar(KY_AC), 4u);
  // A parent that is absent is a thrown failure, unlike a child that is already there, which gives
  // a plain false.
  EXPECT_EQ(thrown([&] { p.AddGroup(kOther, kG); }), STATUS_INVALID_MODULE_ID);
  EXPECT_EQ(thrown([&] { p.AddProperty(kM, kOther, kScalar, false, KY_UINT32); }), STATUS_INVALID_GROUP_ID);
}

TEST_F(ProfileDataTest, ScalarValuesKeepPowerTypesApart) {
  p.SetValue(kM, kG, kScalar, KY_AC, makeUInt32Value(1));
  p.SetValue(kM, kG, kScalar, KY_DC, makeUInt32Value(2));
  // Three slots get three different numbers, so a value written to the wrong slot would show up in
  // one of the reads.
  p.SetDefaultValue(kM, kG, kScalar, KY_AC, makeUInt32Value(3));
  EXPECT_EQ(scalar(KY_AC), 1u);
  EXPECT_EQ(scalar(KY_DC), 2u);
  _KYPropertyValue v{};
  p.GetDefaultValue(kM, kG, kScalar, KY_AC, v);
  EXPECT_EQ(v.uint32Value, 3u);
}

TEST_F(ProfileDataTest, FailuresAreThrownInTheSpecifiedOrder) {
  const _KYPropertyValue u32 = makeUInt32Value(1);
  const _KYPropertyValue i32 = makeInt32Value(1);
  const _KYPropertyValue i64 = makeInt64Value(1);
  _KYPropertyValue out{};
  // A value that is neither KY_AC nor KY_DC.
  const auto bad = static_cast<_KYPowerType>(3);
  // Each row holds one call and the status it must throw. Rows that are wrong in two ways settle
  // which check comes first: a UINT32 for the INT64 array reports the array mismatch before the
  // type, and an INT32 with a bad power type reports the type before the power type. Callers may
  // depend on which status they get.
  struct Case {
    const char* what;
    std::function<void()> op;
    _KYStatus expected;
  } cases[] = {
      {"unknown module", [&] { p.SetValue(kOther, kG, kScalar, KY_AC, u32); }, STATUS_INVALID_MODULE_ID},
      {"unknown group", [&] { p.GetValue(kM, kOther, kScalar, KY_AC, out); }, STATUS_INVALID_GROUP_ID},
      {"unknown property", [&] { p.GetArraySize(kM, kG, kOther, KY_AC); }, STATUS_INVALID_PROPERTY_ID},
      {"int32 on uint32", [&] { p.SetValue(kM, kG, kScalar, KY_AC, i32); }, STATUS_INVALID_VALUE_TYPE},
      {"scalar set on array before type", [&] { p.SetValue(kM, kG, kArray, KY_AC, u32); }, STATUS_ARRAY_VALUE_MISMATCH},
      {"array set on scalar", [&] { p.SetArrayValue(kM, kG, kScalar, KY_AC, 0, u32); }, STATUS_ARRAY_VALUE_MISMATCH},
      {"array get on scalar", [&] { p.GetArrayValue(kM, kG, kScalar, KY_AC, 0, out); }, STATUS_ARRAY_VALUE_MISMATCH},
      {"delete on scalar", [&] { p.DeleteArrayValue(kM, kG, kScalar, KY_AC, 0); }, STATUS_ARRAY_VALUE_MISMATCH},
      {"type before power type", [&] { p.SetValue(kM, kG, kScalar, bad, i32); }, STATUS_INVALID_VALUE_TYPE},
      {"power type on set", [&] { p.SetValue(kM, kG, kScalar, bad, u32); }, STATUS_INVALID_POWER_TYPE},
      {"power type on get", [&] { p.GetDefaultValue(kM, kG, kScalar, bad, out); }, STATUS_INVALID_POWER_TYPE},
      {"power type on array set", [&] { p.SetArrayValue(kM, kG, kArray, bad, 0, i64); }, STATUS_INVALID_POWER_TYPE},
      {"power type on delete", [&] { p.DeleteArrayValue(kM, kG, kArray, bad, 0); }, STATUS_INVALID_POWER_TYPE},
      {"append past the end", [&] { p.SetArrayValue(kM, kG, kArray, KY_AC, 1, i64); }, STATUS_INDEX_OUT_OF_BOUNDS},
      {"delete from empty", [&] { p.DeleteArrayValue(kM, kG, kArray, KY_DC, 0); }, STATUS_INDEX_OUT_OF_BOUNDS},
      {"get from empty", [&] { p.GetArrayValue(kM, kG, kArray, KY_DC, 0, out); }, STATUS_INDEX_OUT_OF_BOUNDS},
  };
  for (const auto& c : cases) EXPECT_EQ(thrown(c.op), c.expected) << c.what;
  // None of them changed anything.
  EXPECT_EQ(scalar(KY_AC), 0u);
  EXPECT_EQ(p.GetArraySize(kM, kG, kArray, KY_AC), 0u);
}

TEST_F(ProfileDataTest, ArrayAppendsAtTheEndReplacesBelowAndDeletesMoveDown) {
  // An index equal to the present size appends, so this builds 10, 11, 12.
  for (std::uint32_t i = 0; i < 3; ++i) p.SetArrayValue(kM, kG, kArray, KY_AC, i, makeInt64Value(10 + i));
  // With three elements, index 3 would append; 4 would leave a gap and is refused without changing
  // the size.
  EXPECT_EQ(thrown([&] { p.SetArrayValue(kM, kG, kArray, KY_AC, 4, makeInt64Value(0)); }), STATUS_INDEX_OUT_OF_BOUNDS);
  EXPECT_EQ(p.GetArraySize(kM, kG, kArray, KY_AC), 3u);
  // An index below the size replaces: 10, -1, 12. Deleting index 0 then moves the rest down to -1,
  // 12.
  p.SetArrayValue(kM, kG, kArray, KY_AC, 1, makeInt64Value(-1));
  p.DeleteArrayValue(kM, kG, kArray, KY_AC, 0);
  ASSERT_EQ(p.GetArraySize(kM, kG, kArray, KY_AC), 2u);
  _KYPropertyValue v{};
  p.GetArrayValue(kM, kG, kArray, KY_AC, 0, v);
  EXPECT_EQ(v.type, KY_INT64);
  EXPECT_EQ(std::int64_t{v.int64Value}, -1);
  p.GetArrayValue(kM, kG, kArray, KY_AC, 1, v);
  EXPECT_EQ(std::int64_t{v.int64Value}, 12);
  EXPECT_EQ(p.GetArraySize(kM, kG, kArray, KY_DC), 0u) << "the other power type is untouched";
  // Down to nothing from the end, then filled again.
  p.DeleteArrayValue(kM, kG, kArray, KY_AC, 1);
  p.GetArrayValue(kM, kG, kArray, KY_AC, 0, v);
  EXPECT_EQ(std::int64_t{v.int64Value}, -1);
  p.DeleteArrayValue(kM, kG, kArray, KY_AC, 0);
  EXPECT_EQ(p.GetArraySize(kM, kG, kArray, KY_AC), 0u);
  EXPECT_EQ(thrown([&] { p.GetArrayValue(kM, kG, kArray, KY_AC, 0, v); }), STATUS_INDEX_OUT_OF_BOUNDS);
  // Refilled with 30, 31, 32, 33 after being emptied. Deleting index 2 takes out 32 and leaves 30,
  // 31, 33, which is why the loop below expects 33 at the last index.
  for (std::uint32_t i = 0; i < 4; ++i) p.SetArrayValue(kM, kG, kArray, KY_AC, i, makeInt64Value(30 + i));
  p.DeleteArrayValue(kM, kG, kArray, KY_AC, 2);
  ASSERT_EQ(p.GetArraySize(kM, kG, kArray, KY_AC), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    p.GetArrayValue(kM, kG, kArray, KY_AC, i, v);
    EXPECT_EQ(std::int64_t{v.int64Value}, i < 2 ? 30 + i : 33);
  }
}

TEST_F(ProfileDataTest, DefaultArrayIndexIsBoundedByTheAcDefaultsWhateverThePowerType) {
  // One default for AC and three for DC, so the two counts cannot be confused.
  p.SetDefaultArrayValue(kM, kG, kArray, KY_AC, 0, makeInt64Value(1));
  for (std::uint32_t i = 0; i < 3; ++i) p.SetDefaultArrayValue(kM, kG, kArray, KY_DC, i, makeInt64Value(20 + i));
  _KYPropertyValue v{};
  p.GetDefaultArrayValue(kM, kG, kArray, KY_DC, 0, v);
  EXPECT_EQ(std::int64_t{v.int64Value}, 20);
  // Index 2 exists among the three DC defaults but not within the single AC default, whose count
  // is the limit. Index 0 is below both, so the read above succeeds.
  EXPECT_EQ(thrown([&] { p.GetDefaultArrayValue(kM, kG, kArray, KY_DC, 2, v); }), STATUS_INDEX_OUT_OF_BOUNDS);
  // The size query does not share that limit and reports the DC count.
  EXPECT_EQ(p.GetDefaultArraySize(kM, kG, kArray, KY_DC), 3u);
}

TEST_F(ProfileDataTest, StringsAreCutToTheirSlotAndNeverOverrun) {
  _KYPropertyValue longText = makeStringValue(u"");
  for (auto& c : longText.stringValue) c = u'x';  // 512 units, no terminator
  p.SetValue(kM, kG, kText, KY_AC, longText);
  _KYPropertyValue out{};
  p.GetValue(kM, kG, kText, KY_AC, out);
  // The last unit is kept for the terminator, so 512 units are stored as 511.
  EXPECT_EQ(valueString(out).size(), KY_STRING_VALUE_CHARS - 1);
  p.SetValue(kM, kG, kText, KY_DC, makeStringValue(u"short"));
  p.GetValue(kM, kG, kText, KY_DC, out);
  EXPECT_EQ(valueString(out), u"short");
  // A shorter text where a long one was: the answer's whole field is the
  // text, then zeros, whatever the caller's record held.
  p.SetValue(kM, kG, kText, KY_AC, makeStringValue(u"short"));
  // Fills the record with ones, so any unit the call leaves unwritten shows as something other
  // than zero.
  std::memset(&out, 0xFF, sizeof out);
  p.GetValue(kM, kG, kText, KY_AC, out);
  EXPECT_EQ(out.type, KY_STRING);
  EXPECT_EQ(valueString(out), u"short");
  // Starts at 5, the length of "short". Stale text behind the terminator would be found here,
  // though valueString would not show it.
  for (std::size_t i = 5; i < KY_STRING_VALUE_CHARS; ++i) ASSERT_EQ(out.stringValue[i], u'\0') << i;
}

TEST_F(ProfileDataTest, CopyIsDeepAndNotReadOnly) {
  // Set on the source so that the copy's zero is a decision of the copy constructor and not just
  // the initial value.
  p.info.readOnly = 1;
  plat::copyToFixed(p.info.profileName, u"Original");
  plat::copyToFixed(p.profileClass, u"Games");
  p.SetValue(kM, kG, kScalar, KY_DC, makeUInt32Value(7));
  p.SetArrayValue(kM, kG, kArray, KY_AC, 0, makeInt64Value(5));
  ProfileData copy(p);
  EXPECT_EQ(copy.info.readOnly, 0u);
  EXPECT_EQ(plat::fixedView(copy.info.profileName), u"Original");
  EXPECT_EQ(plat::fixedView(copy.profileClass), u"Games");
  _KYPropertyValue v{};
  copy.GetValue(kM, kG, kScalar, KY_DC, v);
  EXPECT_EQ(v.uint32Value, 7u);
  // Appending to the copy alone: the original stays at one element, which it could not if the two
  // shared their property objects.
  copy.SetArrayValue(kM, kG, kArray, KY_AC, 1, makeInt64Value(6));
  EXPECT_EQ(p.GetArraySize(kM, kG, kArray, KY_AC), 1u);
  EXPECT_EQ(copy.GetArraySize(kM, kG, kArray, KY_AC), 2u);
}

TEST_F(ProfileDataTest, NullEntriesAreReportedAsCorruption) {
  // Put at the front, so a search for the module meets the null entry before it reaches the real
  // one.
  p.modules.insert(p.modules.begin(), nullptr);
  _KYPropertyValue out{};
  EXPECT_EQ(thrown([&] { p.GetValue(kM, kG, kScalar, KY_AC, out); }), STATUS_INTERNAL_CORRUPTION);
  EXPECT_EQ(thrown([&] { ProfileData copy(p); }), STATUS_INTERNAL_CORRUPTION);
  // Clearing has to cope with the null entry too.
  p.ClearModules();
  EXPECT_TRUE(p.modules.empty());
}

TEST(FormatFailureTest, MessagesNameFunctionStatusAndBracedGuids) {
  // The status appears as its number, 7 here and 8 below, so this also pins the numeric values of
  // the two constants.
  EXPECT_EQ(plat::toUtf8(engine::FormatApplyFailure("SetPropertyValueFn", STATUS_INVALID_VALUE_TYPE, kM, kG, kScalar)),
            "Function SetPropertyValueFn failed with error 7 for module {00000001-0000-4000-8000-000000000001}, "
            "group {00000002-0000-4000-8000-000000000002}, property {00000003-0000-4000-8000-000000000003}");
  EXPECT_EQ(plat::toUtf8(engine::FormatDataException("ProfileData::SetValue", STATUS_ARRAY_VALUE_MISMATCH, kM, kG, kArray)),
            "Function ProfileData::SetValue caused exception 8 for module {00000001-0000-4000-8000-000000000001}, "
            "group {00000002-0000-4000-8000-000000000002}, property {00000004-0000-4000-8000-000000000004}");
}

}  // namespace
