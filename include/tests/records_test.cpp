// What the layout asserts cannot show: GUID text form and the value helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ky_types.h"

namespace {

struct GuidText {
  const char* text;
  bool valid;
};

class GuidParse : public ::testing::TestWithParam<GuidText> {};

TEST_P(GuidParse, AcceptsOnlyTheBracedUpperCaseForm) {
  const GuidText& c = GetParam();
  auto narrow = parseGuid(std::string_view(c.text));
  // Widening unit by unit is enough because the table's texts are plain ASCII.
  std::u16string wideText(c.text, c.text + std::strlen(c.text));
  auto wide = parseGuid(std::u16string_view(wideText));
  EXPECT_EQ(narrow.has_value(), c.valid) << c.text;
  EXPECT_EQ(wide.has_value(), c.valid) << c.text;
  // Only accepted texts make the round trip; testing both optionals again avoids dereferencing an
  // empty one after a failed EXPECT.
  if (c.valid && narrow && wide) {
    EXPECT_EQ(*narrow, *wide);
    EXPECT_EQ(guidToString(*narrow), c.text);
    EXPECT_EQ(guidToU16String(*narrow), wideText);
  }
}

// The rows with a moved dash keep the full 38 characters, so a length check alone would let them
// pass. The blank and the plus sign stand where a lenient number parser such as strtoul might
// accept them.
INSTANTIATE_TEST_SUITE_P(
    Table, GuidParse,
    ::testing::Values(GuidText{"{24209651-2DC8-4020-B656-A7D9C06D99A9}", true},
                      GuidText{"{00000000-0000-0000-0000-000000000000}", true},
                      GuidText{"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}", true},
                      GuidText{"{24209651-2dc8-4020-b656-a7d9c06d99a9}", false},   // lower case
                      GuidText{"24209651-2DC8-4020-B656-A7D9C06D99A9", false},     // no braces
                      GuidText{"{24209651-2DC8-4020-B656-A7D9C06D99A9", false},    // no closing brace
                      GuidText{"(24209651-2DC8-4020-B656-A7D9C06D99A9)", false},   // wrong brackets
                      GuidText{"{242096512-DC8-4020-B656-A7D9C06D99A9}", false},   // dash moved
                      GuidText{"{24209651-2DC84-020-B656-A7D9C06D99A9}", false},   // dash moved
                      GuidText{"{24209651-2DC8-4020-B656A-7D9C06D99A9}", false},   // dash moved
                      GuidText{"{24209651-2DC8-4020-B656-A7D9C06D99A}", false},    // 37 chars
                      GuidText{"{24209651-2DC8-4020-B656-A7D9C06D99A9A}", false},  // 39 chars
                      GuidText{"{24209651-2DC8-4020-B656-A7D9C06D99AG}", false},   // non-hex
                      GuidText{"{2420965 -2DC8-4020-B656-A7D9C06D99A9}", false},   // blank
                      GuidText{"{+4209651-2DC8-4020-B656-A7D9C06D99A9}", false},
                      GuidText{"", false}));

TEST(GuidParse, RejectsWideCharactersThatNarrowToHexDigits) {
  // U+0132 cut to 8 bits would read as the digit 2.
  std::u16string s = u"{24209651-2DC8-4020-B656-A7D9C06D99A9}";
  // s[1] already holds the digit 2, so a parser that narrowed the unit first would see the
  // original valid text and accept it.
  s[1] = u'\u0132';  // low byte '2'
  EXPECT_FALSE(parseGuid(std::u16string_view(s)).has_value());
}

TEST(GuidFields, TextMapsToFieldsInReadingOrder) {
  GUID g = guidLiteral("{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(g.Data1, 0x01234567u);
  EXPECT_EQ(g.Data2, 0x89ABu);
  EXPECT_EQ(g.Data3, 0xCDEFu);
  const std::uint8_t tail[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // Data4 is compared as bytes in text order, while the first three fields are compared as
  // integers and so do not depend on byte order.
  EXPECT_EQ(std::memcmp(g.Data4, tail, 8), 0);
  EXPECT_EQ(parseGuid("{01234567-89AB-CDEF-0123-456789ABCDEF}"), g);
}

TEST(WellKnownGuids, MatchTheirTexts) {
  struct Row {
    GUID g;
    const char* text;
  };
  const Row rows[] = {
      {GUID_DEFAULT_GROUP, "{24209651-2DC8-4020-B656-A7D9C06D99A9}"},
      {GUID_TYPICAL_POWER_SAVINGS, "{381B4222-F694-41F0-9685-FF5BB260DF2E}"},
      {GUID_MIN_POWER_SAVINGS, "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}"},
      {GUID_MAX_POWER_SAVINGS, "{A1841308-3541-4FAB-BC81-F71556F20B4A}"},
      {GUID_POWER_SETTINGS_MODULE, "{97B99CA8-62F8-4D20-93C6-465E4BA8C557}"},
      {GUID_SERVICES_MODULE, "{A57FF1EF-085A-47E5-B7ED-F1D75EA732C9}"},
      {GUID_KY_ENGINE_RPC_INTERFACE, "{C5718DA0-46AC-46E8-B095-64DB95035806}"},
  };
  // The texts are spelled out a second time here, so a changed digit in a constant shows up as a
  // mismatch.
  for (const Row& r : rows) EXPECT_EQ(guidToString(r.g), r.text);
  EXPECT_TRUE(isNullGuid(GUID_NULL));
  EXPECT_TRUE(isBuiltInSchemeGuid(GUID_MAX_POWER_SAVINGS));
  EXPECT_FALSE(isBuiltInSchemeGuid(GUID_RECOVERY_PROFILE));
}

TEST(PropertyValue, MakersSetTagAndPayload) {
  EXPECT_EQ(makeUInt32Value(0xFFFFFFFFu).type, KY_UINT32);
  EXPECT_EQ(makeUInt32Value(0xFFFFFFFFu).uint32Value, 0xFFFFFFFFu);
  EXPECT_EQ(makeInt32Value(-5).type, KY_INT32);
  EXPECT_EQ(makeInt32Value(-5).int32Value, -5);
  // The braces copy the member into an aligned temporary. EXPECT_EQ takes its arguments by
  // reference, and the 64-bit members are only 4-aligned.
  EXPECT_EQ(std::uint64_t{makeUInt64Value(0x1122334455667788ull).uint64Value}, 0x1122334455667788ull);
  EXPECT_EQ(makeInt64Value(-1).type, KY_INT64);
  EXPECT_EQ(std::int64_t{makeInt64Value(-1).int64Value}, -1);
  // The 64-bit payload starts right after the tag (no 8-byte padding).
  _KYPropertyValue v = makeUInt64Value(0x0102030405060708ull);
  std::uint8_t bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  // On a little-endian machine the lowest byte, 0x08, comes first at offset 4 and the highest,
  // 0x01, last at 4 + 7 = 11. With 8-byte alignment the payload would start at offset 8.
  EXPECT_EQ(bytes[4], 0x08);
  EXPECT_EQ(bytes[11], 0x01);
  auto s = makeStringValue(u"Balanced");
  EXPECT_EQ(s.type, KY_STRING);
  EXPECT_EQ(valueString(s), u"Balanced");
}

TEST(PropertyValue, LongStringIsCutAndStaysTerminated) {
  // Of the 600 units 511 are copied; the last unit, index 511, keeps the zero from the maker's
  // memset.
  std::u16string text(600, u'x');
  auto v = makeStringValue(text);
  EXPECT_EQ(valueString(v).size(), KY_STRING_VALUE_CHARS - 1);
  EXPECT_EQ(v.stringValue[KY_STRING_VALUE_CHARS - 1], u'\0');
}

TEST(PropertyValue, UnterminatedStringIsReadOnlyToThePayloadEnd) {
  _KYPropertyValue v;
  v.type = KY_STRING;
  // All 512 units are filled, so no terminator stops the scan and only the capacity bound ends it.
  for (auto& c : v.stringValue) c = u'y';
  EXPECT_EQ(valueString(v).size(), KY_STRING_VALUE_CHARS);
  // Without the tag check, the integer 7 would be read as a one-unit text.
  EXPECT_TRUE(valueString(makeUInt32Value(7)).empty());
}

TEST(PropertyValue, EqualityLooksAtTagAndSelectedPayload) {
  EXPECT_EQ(makeUInt32Value(3), makeUInt32Value(3));
  EXPECT_NE(makeUInt32Value(3), makeUInt32Value(4));
  EXPECT_NE(makeUInt32Value(3), makeInt32Value(3));  // same bits, other tag
  // The low 32 bits of 1 << 40 are all zero, so a comparison through uint32Value alone would call
  // these equal.
  EXPECT_NE(makeUInt64Value(1ull << 40), makeUInt64Value(0));
  EXPECT_EQ(makeStringValue(u"abc"), makeStringValue(u"abc"));
  EXPECT_NE(makeStringValue(u"abc"), makeStringValue(u"abd"));

  // Stale bytes beyond the selected payload do not count.
  _KYPropertyValue a = makeUInt32Value(9), b = makeUInt32Value(9);
  // Unit 10 lies 20 bytes into the payload, well past the 4 bytes a 32-bit integer uses.
  b.stringValue[10] = u'z';
  EXPECT_EQ(a, b);
  _KYPropertyValue s1 = makeStringValue(u"ab"), s2 = makeStringValue(u"ab");
  // The terminator of "ab" is at index 2, so valueString never reaches index 5.
  s2.stringValue[5] = u'q';
  EXPECT_EQ(s1, s2);

  // Unknown tags compare the whole payload.
  _KYPropertyValue u1 = makeUInt32Value(1), u2 = makeUInt32Value(1);
  // 9 matches no case in valuesEqual, so control leaves the switch and reaches the memcmp over all
  // 1024 payload bytes. The first comparison holds because the makers zero everything they do not
  // set.
  u1.type = u2.type = static_cast<_KYValueType>(9);
  EXPECT_EQ(u1, u2);
  u2.stringValue[300] = u'!';
  EXPECT_NE(u1, u2);
}

TEST(Enumerations, ValidityChecks) {
  EXPECT_TRUE(isValidValueType(KY_STRING));
  // 5 is the first number after KY_STRING. 0xFFFFFFFF guards the unsigned comparison: as a signed
  // -1 it would pass the upper bound.
  EXPECT_FALSE(isValidValueType(5));
  EXPECT_FALSE(isValidValueType(0xFFFFFFFFu));
  EXPECT_TRUE(isValidPowerType(KY_AC));
  EXPECT_TRUE(isValidPowerType(KY_DC));
  EXPECT_FALSE(isValidPowerType(0));
  // 3 is KY_AC | KY_DC, but power types are single choices and not flags, so the combination is
  // refused.
  EXPECT_FALSE(isValidPowerType(3));
}

}  // namespace
