/*
 * Checks the UTF-8 and UTF-16 conversions and the helpers for fixed-size char16_t arrays. Tables
 * of byte sequences go through toUtf16 and toUtf8, covering clean round trips first and then
 * damaged input. The array test reuses one buffer, so its second copy also shows what happens to
 * leftovers of the first.
 */
#include "platform/core/text.h"

#include <gtest/gtest.h>

namespace {

// Well-formed text converts both ways without loss.
TEST(Text, WellFormedTextRoundTrips) {
  struct Case {
    const char* what;
    std::string utf8;
    std::u16string utf16;
  };
  // The embedded nul case passes an explicit length of 3, since building from the bare literal
  // would stop at the nul.
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii", "Balanced 42\\x", u"Balanced 42\\x"},
      {"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00e9t\u00e9"},
      {"three-byte", "\xE2\x82\xAC \xE4\xB8\xAD", u"\u20ac \u4e2d"},
      {"last BMP", "\xEF\xBF\xBF", u"\uffff"},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"highest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::toUtf16(c.utf8), c.utf16) << c.what;
    EXPECT_EQ(plat::toUtf8(c.utf16), c.utf8) << c.what;
  }
  EXPECT_EQ(plat::toUtf16("\xF0\x9F\x98\x80").size(), 2u);
}

// Ill-formed input becomes U+FFFD and the text around it survives.
TEST(Text, IllFormedInputBecomesReplacementCharacters) {
  const std::u16string r = u"\ufffd";
  struct Case {
    const char* what;
    std::string utf8;
    std::u16string expected;
  };
  // Each rejected byte gives its own U+FFFD. C0 cannot start a sequence and AF is then a lone
  // continuation, so the overlong slash gives two; ED A0 80 gives three.
  const Case cases[] = {
      {"lone continuation", "a\x80z", u"a" + r + u"z"},
      {"invalid lead", "a\xFFz", u"a" + r + u"z"},
      {"overlong slash", "a\xC0\xAFz", u"a" + r + r + u"z"},
      {"encoded surrogate", "a\xED\xA0\x80z", u"a" + r + r + r + u"z"},
      {"beyond U+10FFFF", "a\xF4\x90\x80\x80z", u"a" + r + r + r + r + u"z"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::toUtf16(c.utf8), c.expected) << c.what;

  // Sequences cut short: replaced, and the next character is kept.
  for (std::string cut : {"\xE2\x82", "\xF0\x9F\x98", "\xC3"}) {
    // Only the presence of a replacement is checked here, not how many a cut sequence produces.
    std::u16string out = plat::toUtf16(cut + "A");
    EXPECT_NE(out.find(u'\ufffd'), std::u16string::npos);
    EXPECT_EQ(out.back(), u'A');
    out = plat::toUtf16("A" + cut);  // at the very end
    EXPECT_EQ(out.front(), u'A');
    EXPECT_NE(out.find(u'\ufffd'), std::u16string::npos);
  }

  const std::string rep = "\xEF\xBF\xBD";
  EXPECT_EQ(plat::toUtf8(u"a" + std::u16string(1, char16_t(0xD83D)) + u"z"), "a" + rep + "z");  // lone high
  EXPECT_EQ(plat::toUtf8(u"a" + std::u16string(1, char16_t(0xDE00)) + u"z"), "a" + rep + "z");  // lone low
  EXPECT_EQ(plat::toUtf8(std::u16string(1, char16_t(0xD83D))), rep);  // high at the end
}

TEST(Text, FixedArraysAreAlwaysTerminatedAndReadWithinTheirSize) {
  char16_t buf[4];
  // The filler makes any element that copyToFixed leaves untouched visible.
  std::fill(std::begin(buf), std::end(buf), u'#');
  plat::copyToFixed(buf, u"abcdef");
  EXPECT_EQ(plat::fixedView(buf), u"abc");
  EXPECT_EQ(buf[3], u'\0');
  plat::copyToFixed(buf, u"x");
  EXPECT_EQ(plat::fixedView(buf), u"x");
  EXPECT_EQ(buf[2], u'\0');  // the rest is zeroed
  const char16_t full[3] = {u'a', u'b', u'c'};  // no terminator
  EXPECT_EQ(plat::fixedView(full), u"abc");
  EXPECT_EQ(plat::boundedLength(nullptr, 5), 0u);
}

}  // namespace
