// The value rules of a setting that need no engine: minutes shown and
// entered, number texts of every type, bounds read by the property's type.
#include <gtest/gtest.h>

#include <limits>

#include "platform/core/text.h"
#include "ui/core/profile.h"
#include "ui/core/setting.h"
#include "ui/core/shell_helpers.h"

namespace {

_KYPropertyInfo infoOf(_KYValueType type) {
  _KYPropertyInfo info{};
  info.propertyType = type;
  return info;
}

// The 32-bit types take the low 32 bits of the payload, so a negative number is passed as its bit
// pattern: -90 arrives as 0xFFFFFFA6. Tests read it back through int32Value, which relies on the
// payload members sharing their storage.
_KYPropertyValue valueOf(_KYValueType type, std::uint64_t bits) {
  _KYPropertyValue v{};
  v.type = type;
  if (type == KY_UINT32 || type == KY_INT32) v.uint32Value = static_cast<std::uint32_t>(bits);
  else v.uint64Value = bits;
  return v;
}

// Truncation is toward zero: 90 s is 1.5 minutes and shows 1, and -90 s shows -1, where rounding
// down would give -2. AC and DC hold different values, so a mix-up of the two would show.
TEST(SettingValues, MinutesAreShownTruncatedAndEnteredAsSeconds) {
  CSetting s(infoOf(KY_INT32), {}, {}, /*showsMinutes=*/true);
  s.SetLoadedValue(KY_AC, valueOf(KY_INT32, 90));
  s.SetLoadedValue(KY_DC, valueOf(KY_INT32, static_cast<std::uint32_t>(-90)));
  EXPECT_EQ(s.GetShownNumber(KY_AC), 1);
  EXPECT_EQ(s.GetShownText(KY_AC), u"1");
  EXPECT_EQ(s.GetShownNumber(KY_DC), -1);
  EXPECT_EQ(s.GetShownText(KY_DC), u"-1");

  ASSERT_TRUE(s.SetEditValueFromText(u"2", KY_AC));
  EXPECT_EQ(s.GetEditValue(KY_AC).int32Value, 120);
  EXPECT_EQ(s.GetValue(KY_AC).int32Value, 90);  // the value read stays until the next load
  ASSERT_TRUE(s.SetEditValueFromText(u"-3", KY_DC));
  EXPECT_EQ(s.GetEditValue(KY_DC).int32Value, -180);
}

// The type of the loaded value decides, not the type in the property info: this setting is
// declared KY_UINT64 and then gets values of three other types.
TEST(SettingValues, ShownTextFollowsTheValueType) {
  CSetting s(infoOf(KY_UINT64), {}, {});
  // Needs more than 32 bits; cut to the low half it would show 5.
  s.SetLoadedValue(KY_AC, valueOf(KY_UINT64, 4294967296ull * 3 + 5));
  EXPECT_EQ(s.GetShownText(KY_AC), u"12884901893");
  // Above the signed 32-bit maximum; read as signed it would show -294967296.
  s.SetLoadedValue(KY_AC, valueOf(KY_UINT32, 4000000000u));
  EXPECT_EQ(s.GetShownText(KY_AC), u"4000000000");
  // The lowest value has no positive counterpart in 64 signed bits, so formatting by negating
  // first would go wrong here.
  s.SetLoadedValue(KY_AC, valueOf(KY_INT64, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min())));
  EXPECT_EQ(s.GetShownText(KY_AC), u"-9223372036854775808");
  _KYPropertyValue text{};
  text.type = KY_STRING;
  plat::copyToFixed(text.stringValue, u"hello");
  s.SetLoadedValue(KY_DC, text);
  EXPECT_EQ(s.GetShownText(KY_DC), u"hello");
  EXPECT_EQ(s.GetShownNumber(KY_DC), 0);
}

// One row of the table below. With minutes set, text is in minutes and bits in seconds.
struct EditCase {
  _KYValueType type;
  bool minutes;
  const char16_t* text;
  bool accepted;
  std::uint64_t bits;  // the edit value's payload when accepted
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside
// EditCase. A failing case then prints its type and text instead of raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << "type " << c.type << " \"" << plat::toUtf8(c.text) << "\""; }

class EditTexts : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditTexts, ParseByTheEditValueType) {
  const EditCase& c = GetParam();
  CSetting s(infoOf(c.type), {}, {}, c.minutes);
  // Loading also sets the edit value. Starting from 77, which no row expects, shows that a refused
  // text leaves the edit value as it was.
  s.SetLoadedValue(KY_AC, valueOf(c.type, 77));
  EXPECT_EQ(s.SetEditValueFromText(c.text, KY_AC), c.accepted);
  const _KYPropertyValue& e = s.GetEditValue(KY_AC);
  EXPECT_EQ(e.type, c.type);
  const std::uint64_t bits = (c.type == KY_UINT32 || c.type == KY_INT32) ? e.uint32Value : e.uint64Value;
  EXPECT_EQ(bits, c.accepted ? c.bits : 77u);
}

// Editing is lenient about form and strict about range. Leading digits count, so "12abc" gives 12,
// and a text without digits gives 0. A number outside the type is refused: 40000000 minutes would
// be 2400000000 s, above the INT32 maximum of 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditTexts,
    ::testing::Values(EditCase{KY_INT32, false, u"42", true, 42}, EditCase{KY_INT32, false, u"12abc", true, 12},
                      EditCase{KY_INT32, false, u"abc", true, 0}, EditCase{KY_INT32, false, u"", true, 0},
                      EditCase{KY_INT32, false, u"-2147483648", true, 0x80000000u},
                      EditCase{KY_INT32, false, u"2147483648", false, 0},
                      EditCase{KY_INT32, true, u"40000000", false, 0},
                      // Unsigned values above the signed range keep their value.
                      EditCase{KY_UINT32, false, u"4000000000", true, 4000000000u},
                      EditCase{KY_UINT32, false, u"4294967296", false, 0},
                      EditCase{KY_UINT32, false, u"-1", false, 0},
                      EditCase{KY_UINT64, false, u"18446744073709551615", true, 18446744073709551615ull},
                      EditCase{KY_UINT64, false, u"18446744073709551616", false, 0},
                      EditCase{KY_UINT64, true, u"2", true, 120},
                      EditCase{KY_INT64, false, u"-5", true, static_cast<std::uint64_t>(-5)}),
    [](const ::testing::TestParamInfo<EditCase>& i) { return std::to_string(i.index); });

// An edit that is too long is cut and still accepted, unlike in ParsePropertyValue, which refuses
// 512 characters.
TEST(SettingValues, StringEditsKeepAtMost511Characters) {
  _KYPropertyValue text{};
  text.type = KY_STRING;
  CSetting s(infoOf(KY_STRING), {}, {});
  s.SetLoadedValue(KY_AC, text);
  ASSERT_TRUE(s.SetEditValueFromText(std::u16string(600, u'x'), KY_AC));
  EXPECT_EQ(plat::fixedView(s.GetEditValue(KY_AC).stringValue).size(), 511u);
}

TEST(SettingValues, BoundsAreReadAsThePropertyType) {
  _KYPropertyInfo info = infoOf(KY_UINT32);
  info.minValue = valueOf(KY_UINT32, 0);
  // Read as signed, this bound would come out as -1.
  info.maxValue = valueOf(KY_UINT32, 0xFFFFFFFFu);
  CSetting u32(info, {}, {});
  EXPECT_EQ(u32.GetMinValue(), 0);
  EXPECT_EQ(u32.GetMaxValue(), 4294967295ll);

  info = infoOf(KY_INT32);
  // The opposite case: read as unsigned, -10 would be 4294967286.
  info.minValue = valueOf(KY_INT32, static_cast<std::uint32_t>(-10));
  info.maxValue = valueOf(KY_INT32, 10);
  CSetting i32(info, {}, {});
  EXPECT_EQ(i32.GetMinValue(), -10);
  EXPECT_EQ(i32.GetMaxValue(), 10);

  info = infoOf(KY_UINT64);
  // The getter's result is compared as a signed 64-bit number, which cannot hold this bound. It
  // has to stop at the INT64 maximum and not wrap to -1.
  info.maxValue = valueOf(KY_UINT64, 0xFFFFFFFFFFFFFFFFull);
  CSetting u64(info, {}, {});
  EXPECT_EQ(u64.GetMaxValue(), std::numeric_limits<std::int64_t>::max());
}

TEST(SettingValues, ReadOnlyAndVolatileCountOnlyWhenOne) {
  _KYPropertyInfo info{};
  // A flag counts only when it equals 1, so 2 does not make the setting read-only.
  info.isReadOnly = 2;
  info.isVolatile = 1;
  CSetting s(info, {}, {});
  EXPECT_FALSE(s.IsReadOnly());
  EXPECT_TRUE(s.IsVolatile());
  EXPECT_FALSE(s.IsArray());
  // Without arrays the accessors answer 0 and null, even though nothing was loaded.
  EXPECT_EQ(s.GetArrayCount(KY_AC), 0);
  EXPECT_EQ(s.GetArrayElement(0, KY_DC), nullptr);
}

struct ParseCase {
  _KYValueType type;
  const char16_t* text;
  bool ok;
  std::uint64_t bits;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << "type " << c.type << " \"" << plat::toUtf8(c.text) << "\"";
}

class AppendTexts : public ::testing::TestWithParam<ParseCase> {};

// Stricter than the edit texts above: the whole text must be a number. "17x" and the empty text
// are refused here, while spaces around the number are accepted.
TEST_P(AppendTexts, AreWholeNumbersOfTheType) {
  const ParseCase& c = GetParam();
  _KYPropertyValue v{};
  EXPECT_EQ(ParsePropertyValue(c.text, c.type, v), c.ok) << plat::toUtf8(c.text);
  // For a refused text the test makes no claim about what v holds.
  if (!c.ok) return;
  EXPECT_EQ(v.type, c.type);
  const std::uint64_t bits = (c.type == KY_UINT32 || c.type == KY_INT32) ? v.uint32Value : v.uint64Value;
  EXPECT_EQ(bits, c.bits);
}

// The -17 row casts to 32 bits first because the test widens uint32Value without a sign: the
// expected payload is 0xFFFFFFEF, not a sign-extended 64-bit number. The last row is one below the
// INT64 minimum.
INSTANTIATE_TEST_SUITE_P(Cases, AppendTexts,
                         ::testing::Values(ParseCase{KY_UINT32, u"17", true, 17},
                                           ParseCase{KY_UINT32, u" 17 ", true, 17},
                                           ParseCase{KY_UINT32, u"17x", false, 0},
                                           ParseCase{KY_UINT32, u"", false, 0},
                                           ParseCase{KY_UINT32, u"-1", false, 0},
                                           ParseCase{KY_INT32, u"-17", true, static_cast<std::uint32_t>(-17)},
                                           ParseCase{KY_UINT64, u"5000000000", true, 5000000000ull},
                                           ParseCase{KY_INT64, u"-9223372036854775809", false, 0}),
                         [](const ::testing::TestParamInfo<ParseCase>& i) { return std::to_string(i.index); });

TEST(SettingValues, StringValuesForArraysAreBounded) {
  _KYPropertyValue v{};
  ASSERT_TRUE(ParsePropertyValue(std::u16string(511, u'a'), KY_STRING, v));
  EXPECT_EQ(plat::fixedView(v.stringValue).size(), 511u);
  EXPECT_FALSE(ParsePropertyValue(std::u16string(512, u'a'), KY_STRING, v));
}

// The profile id selects the replacement, not the name: both profiles start with the same name and
// only the recovery profile loses it.
TEST(ProfileTexts, TheRecoveryProfileShowsTheGuisOwnTexts) {
  _KYProfileInfo recovery{};
  recovery.profileId = GUID_RECOVERY_PROFILE;
  plat::copyToFixed(recovery.profileName, u"Engine name");
  ApplyRecoveryProfileTexts(recovery);
  EXPECT_EQ(plat::fixedView(recovery.profileName), ui::LoadUiString(167));
  EXPECT_EQ(plat::fixedView(recovery.profileDescription), ui::LoadUiString(168));
  // Guards the comparison above: it would also hold if the loaded string happened to equal the
  // engine's name.
  EXPECT_NE(plat::fixedView(recovery.profileName), u"Engine name");

  _KYProfileInfo other{};
  other.profileId = GUID_MIN_POWER_SAVINGS;
  plat::copyToFixed(other.profileName, u"Engine name");
  ApplyRecoveryProfileTexts(other);
  EXPECT_EQ(plat::fixedView(other.profileName), u"Engine name");
}

}  // namespace
