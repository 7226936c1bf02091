/*
 * Checks the registry functions against a real store in a temporary root: first the exact bytes
 * and types, then the size protocol, name matching, subtree deletion, enumeration order, refused
 * arguments, a corrupt store and concurrent threads. Tests mostly write through the typed writers
 * and read back through queryValue or the typed readers, so both sides have to agree on the stored
 * form. The raw setValue is used where a test needs data the typed writers would not produce. The
 * fixture's root has to exist before the first registry call, because the store in use follows the
 * current root.
 */
#include "platform/core/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/core/errors.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "tests/support/temp_root.h"

namespace {

using namespace plat;
using namespace plat::reg;

// Three levels deep, so the first write to it also has to create the parent keys.
constexpr std::u16string_view kKey = u"SOFTWARE\\ORV\\TamrelUtility2";

// The stored form of a string: UTF-16 code units, low byte first, then a two-byte terminator
// unless that is turned off. u"abc" becomes 61 00 62 00 63 00 00 00. For a multi-string the caller
// passes the items with their own NULs, and the terminator added here is the one that ends the
// list.
std::vector<uint8_t> bytesOf(std::u16string_view s, bool terminated = true) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminated) out.insert(out.end(), {0, 0});
  return out;
}

// Reads a value in the two steps of the size protocol: a null buffer asks for the size, then a
// buffer of that size gets the data. Failures are recorded without stopping the test, so the
// caller still compares whatever came back.
std::vector<uint8_t> query(Hive hive, std::u16string_view key, std::u16string_view name, Type* type) {
  uint32_t size = 0;
  EXPECT_EQ(queryValue(hive, key, name, type, nullptr, &size), kErrorSuccess);
  std::vector<uint8_t> data(size);
  // For an empty value data() may be null, which makes this a second size query; that succeeds too
  // and leaves the size at 0.
  EXPECT_EQ(queryValue(hive, key, name, type, data.data(), &size), kErrorSuccess);
  data.resize(size);
  return data;
}

// The test framework builds a new fixture for each test, so each starts on a root of its own and
// sees no keys from another.
class RegistryTest : public ::testing::Test {
 protected:
  tamrel::test::TempRoot root;
};

// Each writer stores exactly the bytes the byte-size protocol hands back,
// with the type it was written as.
TEST_F(RegistryTest, WritersStoreExactBytesAndType) {
  // One writer call with the type and bytes it must leave. The call is wrapped in a function so
  // that it runs inside the loop, under its own trace.
  struct Case {
    const char* what;
    std::function<ErrorCode()> write;
    Type type;
    std::vector<uint8_t> bytes;
  };
  // Numbers are expected low byte first: 0x12345678 is stored as 78 56 34 12. The multi-string {a,
  // bc} takes a NUL after each item and one more at the end, 6 code units or 12 bytes; its literal
  // is given the length 5 because the inner NUL would otherwise cut it short. An empty list is
  // just the final terminator, the same two bytes as an empty string, so only the type separates
  // them.
  const std::vector<Case> cases = {
      {"dword", [] { return writeDword(Hive::Machine, kKey, u"D", 0x12345678u); }, Type::Dword, {0x78, 0x56, 0x34, 0x12}},
      {"qword", [] { return writeQword(Hive::Machine, kKey, u"Q", 0x0102030405060708ull); }, Type::Qword,
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"sz", [] { return writeString(Hive::Machine, kKey, u"S", u"abc"); }, Type::Sz, bytesOf(u"abc")},
      {"empty sz", [] { return writeString(Hive::Machine, kKey, u"E", u""); }, Type::Sz, {0, 0}},
      {"expand sz", [] { return writeString(Hive::Machine, kKey, u"X", u"%ROOT%\\a", Type::ExpandSz); },
       Type::ExpandSz, bytesOf(u"%ROOT%\\a")},
      {"non-BMP sz", [] { return writeString(Hive::Machine, kKey, u"U", u"\u00e9\U0001F600"); }, Type::Sz,
       bytesOf(u"\u00e9\U0001F600")},
      {"multi sz", [] { return writeMultiString(Hive::Machine, kKey, u"M", {u"a", u"bc"}); }, Type::MultiSz,
       bytesOf(std::u16string(u"a\0bc\0", 5))},
      {"empty multi sz", [] { return writeMultiString(Hive::Machine, kKey, u"M0", {}); }, Type::MultiSz, {0, 0}},
      {"binary", [] {
         const uint8_t b[] = {0, 1, 0xFF};
         return writeBinary(Hive::Machine, kKey, u"B", b);
       }, Type::Binary, {0, 1, 0xFF}},
      {"empty binary", [] { return writeBinary(Hive::Machine, kKey, u"B0", {}); }, Type::Binary, {}},
  };
  // All values are written before any is read, so a write that disturbs a neighbour in the same
  // key is noticed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.write(), kErrorSuccess);
  }
  // Paired with cases by index: a new case needs its value name at the same position here.
  const char16_t* names[] = {u"D", u"Q", u"S", u"E", u"X", u"U", u"M", u"M0", u"B", u"B0"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Type type = Type::None;
    EXPECT_EQ(query(Hive::Machine, kKey, names[i], &type), cases[i].bytes);
    EXPECT_EQ(type, cases[i].type);
  }
}

// A typed reader gives nothing for a value of another type, even where the bytes could be
// converted. Two readers are wider: readString takes both Sz and ExpandSz, and readBinary returns
// the raw bytes of a DWORD as well.
TEST_F(RegistryTest, TypedReadersAnswerOnlyTheirOwnType) {
  ASSERT_EQ(writeDword(Hive::Machine, kKey, u"D", 7), kErrorSuccess);
  // Bit 40 lies outside 32 bits, so a reader that cut the value down to a DWORD would return 0.
  ASSERT_EQ(writeQword(Hive::Machine, kKey, u"Q", 1ull << 40), kErrorSuccess);
  ASSERT_EQ(writeString(Hive::Machine, kKey, u"S", u"text"), kErrorSuccess);
  ASSERT_EQ(writeString(Hive::Machine, kKey, u"X", u"%A%", Type::ExpandSz), kErrorSuccess);
  ASSERT_EQ(writeMultiString(Hive::Machine, kKey, u"M", {u"one", u"two"}), kErrorSuccess);

  EXPECT_EQ(readDword(Hive::Machine, kKey, u"D"), 7u);
  EXPECT_EQ(readQword(Hive::Machine, kKey, u"Q"), 1ull << 40);
  EXPECT_EQ(readString(Hive::Machine, kKey, u"S"), u"text");
  EXPECT_EQ(readString(Hive::Machine, kKey, u"X"), u"%A%");  // not expanded
  EXPECT_EQ(readMultiString(Hive::Machine, kKey, u"M"), (std::vector<std::u16string>{u"one", u"two"}));

  EXPECT_FALSE(readDword(Hive::Machine, kKey, u"Q"));
  EXPECT_FALSE(readQword(Hive::Machine, kKey, u"D"));
  EXPECT_FALSE(readString(Hive::Machine, kKey, u"D"));
  EXPECT_FALSE(readString(Hive::Machine, kKey, u"M"));
  EXPECT_FALSE(readMultiString(Hive::Machine, kKey, u"S"));
  EXPECT_EQ(readBinary(Hive::Machine, kKey, u"D"), (std::vector<uint8_t>{7, 0, 0, 0}));

  // A DWORD-typed value of the wrong size is no DWORD.
  const uint8_t three[] = {1, 2, 3};
  // setValue stores the bytes as given and does not compare their number with the type, so the
  // length check falls to readDword.
  ASSERT_EQ(setValue(Hive::Machine, kKey, u"Short", Type::Dword, three), kErrorSuccess);
  EXPECT_FALSE(readDword(Hive::Machine, kKey, u"Short"));
}

// Strings stored raw need not end in a terminator or even on a whole code unit. The readers treat
// the end of the data as the end of the text.
TEST_F(RegistryTest, RawStringsWithoutOrWithExtraTerminatorsReadCleanly) {
  auto unterminated = bytesOf(u"abc", false);
  ASSERT_EQ(setValue(Hive::Machine, kKey, u"Raw", Type::Sz, unterminated), kErrorSuccess);
  EXPECT_EQ(readString(Hive::Machine, kKey, u"Raw"), u"abc");
  // Seven bytes: three whole code units and one byte left over, which the reader drops.
  auto odd = unterminated;
  odd.push_back('d');  // half a code unit
  ASSERT_EQ(setValue(Hive::Machine, kKey, u"Odd", Type::Sz, odd), kErrorSuccess);
  EXPECT_EQ(readString(Hive::Machine, kKey, u"Odd"), u"abc");
  // The NUL between the items is the only one, so the last item ends where the data ends.
  auto multi = bytesOf(std::u16string(u"a\0b", 3), false);  // no final terminators
  ASSERT_EQ(setValue(Hive::Machine, kKey, u"RawM", Type::MultiSz, multi), kErrorSuccess);
  EXPECT_EQ(readMultiString(Hive::Machine, kKey, u"RawM"), (std::vector<std::u16string>{u"a", u"b"}));
}

TEST_F(RegistryTest, SizeProtocolAnswersMoreDataWithTheExactSize) {
  ASSERT_EQ(writeString(Hive::Machine, kKey, u"Name", u"Balanced"), kErrorSuccess);
  // Eight characters and the terminator at two bytes each: 18 bytes. Sizes count bytes and include
  // the terminator.
  const uint32_t needed = (8 + 1) * 2;

  Type type = Type::None;
  uint32_t size = 0;
  EXPECT_EQ(queryValue(Hive::Machine, kKey, u"Name", &type, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(type, Type::Sz);

  // Larger than the value and filled with a pattern, so that a write beyond the 18 bytes can be
  // seen.
  std::vector<uint8_t> buf(64, 0xAA);
  // 17 bytes, one too few: the call fails, but size still comes back as 18, so the caller can
  // allocate and try again.
  size = needed - 1;
  EXPECT_EQ(queryValue(Hive::Machine, kKey, u"Name", &type, buf.data(), &size), kErrorMoreData);
  EXPECT_EQ(size, needed);
  // A real buffer of size 0 counts as too small and gives kErrorMoreData. Only a null buffer makes
  // the call a size query that succeeds.
  size = 0;
  EXPECT_EQ(queryValue(Hive::Machine, kKey, u"Name", nullptr, buf.data(), &size), kErrorMoreData);
  EXPECT_EQ(size, needed);

  size = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(queryValue(Hive::Machine, kKey, u"Name", &type, buf.data(), &size), kErrorSuccess);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + needed), bytesOf(u"Balanced"));
  EXPECT_EQ(buf[needed], 0xAA);  // nothing written past the data

  // An exact fit is enough; no spare byte is required.
  size = needed;
  EXPECT_EQ(queryValue(Hive::Machine, kKey, u"Name", nullptr, buf.data(), &size), kErrorSuccess);

  // Existence only, and a buffer without a size.
  EXPECT_EQ(queryValue(Hive::Machine, kKey, u"Name", nullptr, nullptr, nullptr), kErrorSuccess);
  // Without a size the call cannot know how much the buffer holds, so it refuses instead of
  // writing.
  EXPECT_EQ(queryValue(Hive::Machine, kKey, u"Name", nullptr, buf.data(), nullptr), kErrorInvalidParameter);
}

// queryValue answers kErrorFileNotFound for a missing key and for a missing value alike; keyExists
// is what separates the two. The failed query must not create the key as a side effect.
TEST_F(RegistryTest, MissingKeyAndMissingValueAreToldApart) {
  uint32_t size = 0;
  EXPECT_EQ(queryValue(Hive::Machine, kKey, u"Nothing", nullptr, nullptr, &size), kErrorFileNotFound);
  EXPECT_FALSE(keyExists(Hive::Machine, kKey));

  ASSERT_EQ(createKey(Hive::Machine, kKey), kErrorSuccess);
  EXPECT_TRUE(keyExists(Hive::Machine, kKey));
  EXPECT_TRUE(keyExists(Hive::Machine, u"SOFTWARE\\ORV"));  // parents made too
  EXPECT_EQ(queryValue(Hive::Machine, kKey, u"Nothing", nullptr, nullptr, &size), kErrorFileNotFound);
  EXPECT_EQ(createKey(Hive::Machine, kKey), kErrorSuccess);  // again: still fine

  // Deleting something absent is reported as an error, whether the value or its whole key is
  // missing.
  EXPECT_EQ(deleteValue(Hive::Machine, kKey, u"Nothing"), kErrorFileNotFound);
  EXPECT_EQ(deleteValue(Hive::Machine, u"No\\Such", u"Nothing"), kErrorFileNotFound);
  EXPECT_EQ(deleteKey(Hive::Machine, u"No\\Such"), kErrorFileNotFound);
  std::vector<std::u16string> names;
  // A missing key is an error for enumeration too, unlike an existing key without children, which
  // succeeds with an empty list.
  EXPECT_EQ(enumSubkeys(Hive::Machine, u"No\\Such", names), kErrorFileNotFound);
  EXPECT_EQ(enumValues(Hive::Machine, u"No\\Such", names), kErrorFileNotFound);
}

// Keys and value names match in any case, while enumeration returns the spelling used at creation.
TEST_F(RegistryTest, NamesCompareCaseInsensitivelyAndKeepTheirSpelling) {
  ASSERT_EQ(writeDword(Hive::Machine, u"SOFTWARE\\ORV\\TamrelUtility2", u"EnableNonOrvSystems", 1), kErrorSuccess);
  EXPECT_EQ(readDword(Hive::Machine, u"software\\orv\\TAMRELUTILITY2", u"enablenonorvsystems"), 1u);
  // One leading and one trailing backslash are ignored, so this names the same key.
  EXPECT_EQ(readDword(Hive::Machine, u"\\Software\\Orv\\TamrelUtility2\\", u"ENABLENONORVSYSTEMS"), 1u);

  // Beyond ASCII: Latin-1, Latin Extended-A, Greek, Cyrillic.
  ASSERT_EQ(writeDword(Hive::Machine, u"\u00d6l\\\u0141\u0394\u0416", u"\u00c9t\u00c9", 2), kErrorSuccess);
  EXPECT_EQ(readDword(Hive::Machine, u"\u00f6L\\\u0142\u03b4\u0436", u"\u00e9T\u00e9"), 2u);

  // A later write under another spelling updates the value, keeps its name.
  ASSERT_EQ(writeDword(Hive::Machine, u"software\\ORV\\tamrelutility2", u"ENABLENONORVSYSTEMS", 5), kErrorSuccess);
  std::vector<ValueEntry> values;
  ASSERT_EQ(enumValues(Hive::Machine, kKey, values), kErrorSuccess);
  // A second entry here would mean the new spelling had created a value beside the old one.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, u"EnableNonOrvSystems");
  EXPECT_EQ(values[0].data, (std::vector<uint8_t>{5, 0, 0, 0}));
  std::vector<std::u16string> subkeys;
  ASSERT_EQ(enumSubkeys(Hive::Machine, u"SOFTWARE", subkeys), kErrorSuccess);
  // The write through "software" must not have added a second key either.
  EXPECT_EQ(subkeys, (std::vector<std::u16string>{u"ORV"}));
}

// A short value replaces a longer one of another type. The exact four bytes show that no tail of
// the old text remains.
TEST_F(RegistryTest, RewriteReplacesTypeAndData) {
  ASSERT_EQ(writeString(Hive::Machine, kKey, u"V", u"long text value"), kErrorSuccess);
  ASSERT_EQ(writeDword(Hive::Machine, kKey, u"V", 3), kErrorSuccess);
  Type type = Type::None;
  EXPECT_EQ(query(Hive::Machine, kKey, u"V", &type), (std::vector<uint8_t>{3, 0, 0, 0}));
  EXPECT_EQ(type, Type::Dword);
  EXPECT_FALSE(readString(Hive::Machine, kKey, u"V"));
}

// The unnamed default value is an ordinary value whose name is empty: it is listed, sorts before
// all named ones and can be deleted on its own.
TEST_F(RegistryTest, DefaultValueIsTheEmptyName) {
  ASSERT_EQ(writeString(Hive::Machine, kKey, u"", u"default"), kErrorSuccess);
  ASSERT_EQ(writeString(Hive::Machine, kKey, u"Other", u"other"), kErrorSuccess);
  EXPECT_EQ(readString(Hive::Machine, kKey, u""), u"default");
  std::vector<std::u16string> names;
  ASSERT_EQ(enumValues(Hive::Machine, kKey, names), kErrorSuccess);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"", u"Other"}));
  ASSERT_EQ(deleteValue(Hive::Machine, kKey, u""), kErrorSuccess);
  EXPECT_FALSE(readString(Hive::Machine, kKey, u""));
  EXPECT_EQ(readString(Hive::Machine, kKey, u"Other"), u"other");
}

// Siblings whose names start with the deleted key's name, or sort right
// next to it, stay.
TEST_F(RegistryTest, DeleteKeyRemovesItsWholeSubtreeAndNothingElse) {
  ASSERT_EQ(writeDword(Hive::Machine, u"A\\B", u"v", 1), kErrorSuccess);
  ASSERT_EQ(writeDword(Hive::Machine, u"A\\B\\C\\D", u"v", 2), kErrorSuccess);
  ASSERT_EQ(writeDword(Hive::Machine, u"A\\B\\E", u"v", 3), kErrorSuccess);
  // Chosen around the backslash, code 5C: '[' is 5B, just before it, and ']' is 5D, just after. A
  // delete that matched the bare prefix A\B, or a range with a loose end, would take some of these
  // along.
  const char16_t* siblings[] = {u"A\\Bx", u"A\\B]", u"A\\B!", u"A\\B[", u"A\\AB"};
  for (auto s : siblings) ASSERT_EQ(writeDword(Hive::Machine, s, u"v", 9), kErrorSuccess);
  ASSERT_EQ(writeDword(Hive::Machine, u"A", u"v", 0), kErrorSuccess);
  // The same path in the other hive, to show that a delete stays within its own hive.
  ASSERT_EQ(writeDword(Hive::User, u"A\\B", u"v", 4), kErrorSuccess);

  // Spelled in lower case: deletion finds the key by the same case-insensitive match as reading.
  EXPECT_EQ(deleteKey(Hive::Machine, u"a\\b"), kErrorSuccess);
  EXPECT_FALSE(keyExists(Hive::Machine, u"A\\B"));
  EXPECT_FALSE(keyExists(Hive::Machine, u"A\\B\\C"));
  EXPECT_FALSE(keyExists(Hive::Machine, u"A\\B\\C\\D"));
  EXPECT_FALSE(readDword(Hive::Machine, u"A\\B\\E", u"v"));
  EXPECT_FALSE(readDword(Hive::Machine, u"A\\B", u"v"));
  for (auto s : siblings) EXPECT_EQ(readDword(Hive::Machine, s, u"v"), 9u) << plat::toUtf8(s);
  EXPECT_EQ(readDword(Hive::Machine, u"A", u"v"), 0u);
  EXPECT_EQ(readDword(Hive::User, u"A\\B", u"v"), 4u);

  // Recreated later, it starts empty.
  ASSERT_EQ(createKey(Hive::Machine, u"A\\B"), kErrorSuccess);
  // Subkeys or values that the delete had missed would come back to light under the recreated key.
  std::vector<std::u16string> names;
  ASSERT_EQ(enumSubkeys(Hive::Machine, u"A\\B", names), kErrorSuccess);
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(enumValues(Hive::Machine, u"A\\B", names), kErrorSuccess);
  EXPECT_TRUE(names.empty());
}

TEST_F(RegistryTest, EnumerationListsDirectChildrenSortedIgnoringCase) {
  // Alpha is never created directly, only as the parent of Deep. It must be listed, and Deep must
  // not, being one level further down.
  for (auto k : {u"Root\\beta", u"Root\\Alpha\\Deep", u"Root\\GAMMA", u"Root\\alphabet"})
    ASSERT_EQ(createKey(Hive::Machine, k), kErrorSuccess);
  for (auto v : {u"zeta", u"Eta", u"theta"}) ASSERT_EQ(writeDword(Hive::Machine, u"Root", v, 1), kErrorSuccess);

  std::vector<std::u16string> names;
  ASSERT_EQ(enumSubkeys(Hive::Machine, u"Root", names), kErrorSuccess);
  // A plain comparison by code would put GAMMA before alphabet. Ignoring case gives this order,
  // with Alpha ahead of the longer alphabet.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"alphabet", u"beta", u"GAMMA"}));
  // names still holds the four subkeys from before. Exactly three entries afterwards show that the
  // call replaces the list instead of adding to it.
  ASSERT_EQ(enumValues(Hive::Machine, u"root", names), kErrorSuccess);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Eta", u"theta", u"zeta"}));
  ASSERT_EQ(enumSubkeys(Hive::Machine, u"", names), kErrorSuccess);  // the hive itself
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Root"}));
  std::vector<ValueEntry> values;
  ASSERT_EQ(enumValues(Hive::Machine, u"Root\\beta", values), kErrorSuccess);
  EXPECT_TRUE(values.empty());
}

TEST_F(RegistryTest, MachineAndUserHivesAreSeparate) {
  ASSERT_EQ(writeDword(Hive::Machine, kKey, u"Where", 1), kErrorSuccess);
  ASSERT_EQ(writeDword(Hive::User, kKey, u"Where", 2), kErrorSuccess);
  EXPECT_EQ(readDword(Hive::Machine, kKey, u"Where"), 1u);
  EXPECT_EQ(readDword(Hive::User, kKey, u"Where"), 2u);
  // Removes the top of the path in the user hive only; the machine value below the same path has
  // to survive.
  ASSERT_EQ(deleteKey(Hive::User, u"SOFTWARE"), kErrorSuccess);
  EXPECT_FALSE(keyExists(Hive::User, kKey));
  EXPECT_EQ(readDword(Hive::Machine, kKey, u"Where"), 1u);
}

// Each call has one bad argument and must be refused before anything is stored, so the two
// enumerations at the end find only what was there at the start.
TEST_F(RegistryTest, BadArgumentsAreRefusedAndChangeNothing) {
  ASSERT_EQ(writeDword(Hive::Machine, kKey, u"Keep", 1), kErrorSuccess);
  // The length is given because the string constructor would otherwise stop at the NUL and leave a
  // harmless "a".
  const std::u16string withNul(u"a\0b", 3);
  // Half of a surrogate pair on its own is not valid UTF-16, so names containing one are refused.
  const std::u16string loneHigh(1, char16_t(0xD800));
  const std::u16string loneLow = u"x" + std::u16string(1, char16_t(0xDC00));
  // One code unit over the limit of 255 for a single key component; the last check of the test
  // takes exactly 255.
  const std::u16string longName(256, u'k');
  struct Case {
    const char* what;
    std::function<ErrorCode()> call;
  };
  const std::vector<Case> cases = {
      {"empty component", [] { return writeDword(Hive::Machine, u"A\\\\B", u"v", 1); }},
      {"nul in key", [&] { return createKey(Hive::Machine, u"A\\" + withNul); }},
      {"nul in value name", [&] { return writeDword(Hive::Machine, kKey, withNul, 1); }},
      {"lone high surrogate", [&] { return createKey(Hive::Machine, loneHigh); }},
      {"lone low surrogate", [&] { return writeDword(Hive::Machine, kKey, loneLow, 1); }},
      {"overlong component", [&] { return createKey(Hive::Machine, longName); }},
      {"delete the hive", [] { return deleteKey(Hive::Machine, u"\\"); }},
      {"string of dword type", [] { return writeString(Hive::Machine, kKey, u"S", u"x", Type::Dword); }},
      {"nul inside a string", [&] { return writeString(Hive::Machine, kKey, u"S", withNul); }},
      {"empty multi item", [] { return writeMultiString(Hive::Machine, kKey, u"M", {u"a", u""}); }},
      {"nul in multi item", [&] { return writeMultiString(Hive::Machine, kKey, u"M", {withNul}); }},
      {"query with bad key", [] { return queryValue(Hive::Machine, u"A\\\\B", u"v", nullptr, nullptr, nullptr); }},
  };
  // Continues after a failure, so one run reports each argument that was wrongly accepted.
  for (const auto& c : cases) EXPECT_EQ(c.call(), kErrorInvalidParameter) << c.what;
  std::vector<std::u16string> names;
  ASSERT_EQ(enumValues(Hive::Machine, kKey, names), kErrorSuccess);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Keep"}));
  // Two refused paths begin with A. A key of that name here would mean parents were created before
  // the rest of the path was checked.
  ASSERT_EQ(enumSubkeys(Hive::Machine, u"", names), kErrorSuccess);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"SOFTWARE"}));
  EXPECT_EQ(createKey(Hive::Machine, std::u16string(255, u'k')), kErrorSuccess);  // the longest allowed
}

// A store that is not a database answers errors, never crashes, and is left
// as it was for someone to look at.
TEST_F(RegistryTest, CorruptStoreGivesErrorsAndKeepsTheFile) {
  // Long enough to fill more than a header with something that is no database. The stream sits in
  // its own block so that the data is on disk before the first registry call opens the file.
  const std::string junk(8192, 'x');
  { std::ofstream(storePath(), std::ios::binary) << junk; }
  EXPECT_EQ(writeDword(Hive::Machine, kKey, u"V", 1), kErrorRegistryCorrupt);
  // The typed readers and keyExists have no way to report an error, so a corrupt store looks to
  // them like a missing value or key. Callers who need the difference must use queryValue.
  EXPECT_FALSE(readDword(Hive::Machine, kKey, u"V"));
  EXPECT_FALSE(keyExists(Hive::Machine, kKey));
  uint32_t size = 0;
  EXPECT_EQ(queryValue(Hive::Machine, kKey, u"V", nullptr, nullptr, &size), kErrorRegistryCorrupt);
  std::vector<std::u16string> names;
  EXPECT_EQ(enumSubkeys(Hive::Machine, u"", names), kErrorRegistryCorrupt);
  std::ifstream in(storePath(), std::ios::binary);
  // Compares the whole content: not even the refused write may have replaced or repaired the file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);

  // Another root is unaffected within the same process.
  tamrel::test::TempRoot other;
  // Now goes to the newer root. The failure of the first store must not be remembered for the
  // whole process.
  EXPECT_EQ(writeDword(Hive::Machine, kKey, u"V", 1), kErrorSuccess);
  EXPECT_EQ(readDword(Hive::Machine, kKey, u"V"), 1u);
}

// The store follows the current root: constructing second switches to an empty one, and destroying
// it brings the first back.
TEST_F(RegistryTest, EachRootHasItsOwnStore) {
  ASSERT_EQ(writeDword(Hive::Machine, kKey, u"V", 1), kErrorSuccess);
  {
    tamrel::test::TempRoot second;
    EXPECT_FALSE(readDword(Hive::Machine, kKey, u"V"));
    ASSERT_EQ(writeDword(Hive::Machine, kKey, u"V", 2), kErrorSuccess);
  }
  // Still 1: the write of 2 went to the second root's store only.
  EXPECT_EQ(readDword(Hive::Machine, kKey, u"V"), 1u);
}

TEST_F(RegistryTest, ThreadsWritingAtOnceLoseNothing) {
  constexpr int kThreads = 8, kEach = 60;
  std::vector<std::thread> threads;
  // One counter for each thread, so the threads share no slot and need no lock. They are read only
  // after all joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        // Unique across threads: thread 3 at step 7 writes "t3-7" with the value 3007. Since i
        // stays below 1000, no two threads produce the same number.
        std::u16string name = plat::toUtf16("t" + std::to_string(t) + "-" + std::to_string(i));
        // Reads back at once, while the other threads are writing, so a write reported as done
        // must already be visible.
        if (writeDword(Hive::Machine, u"Threads", name, static_cast<uint32_t>(t * 1000 + i)) != kErrorSuccess ||
            readDword(Hive::Machine, u"Threads", name) != static_cast<uint32_t>(t * 1000 + i))
          ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  std::vector<std::u16string> names;
  ASSERT_EQ(enumValues(Hive::Machine, u"Threads", names), kErrorSuccess);
  // 8 * 60 = 480 values. The count catches entries lost after their own thread had already read
  // them back.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
