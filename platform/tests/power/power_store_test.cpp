// The power-scheme store: built-in schemes, the byte-size protocol,
// duplicate / rename / delete across processes, settings and their indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <thread>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/power/string_resources.h"
#include "platform/tests/power/power_test_util.h"
#include "tests/support/temp_root.h"

using namespace plat;
using namespace plat::power;

namespace {

class PowerStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(setSupplyMode(SupplyMode::Simulated), kErrorSuccess); }
  tamrel::test::TempRoot root;
};

// Turns a returned byte buffer into text and drops one closing terminator, so the result compares
// with a plain literal: 18 bytes become 9 units, then "Balanced" with 8. The copy by memcpy avoids
// reading the bytes through a char16_t pointer.
std::u16string asText(const std::vector<std::uint8_t>& bytes) {
  std::u16string s(bytes.size() / 2, u'\0');
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  if (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

// kDisplay and kSleep are subgroups; kDisplayOff belongs to the first and kHybrid to the second.
// Some tests pair them wrongly on purpose and expect the setting to be unknown.
const GUID kDisplay = *parseGuid(std::string_view("{7516B95F-F776-4464-8C53-06167F40CC99}"));
const GUID kDisplayOff = *parseGuid(std::string_view("{3C0BC021-C8A8-4E07-A973-6B14CBCB2B7E}"));
const GUID kSleep = *parseGuid(std::string_view("{238C9FA8-0AAD-41ED-83F4-97BE242C8F20}"));
const GUID kHybrid = *parseGuid(std::string_view("{94AC6D29-73CE-41A6-809F-6363BA21B47E}"));

TEST_F(PowerStore, FreshRootHasTheThreeBuiltInSchemesWithBalancedActive) {
  // The order is part of the contract: the enumeration test below asks for index 2 and expects
  // Power saver.
  auto schemes = listSchemes();
  ASSERT_EQ(schemes.size(), 3u);
  EXPECT_EQ(schemes[0], kSchemeBalanced);
  EXPECT_EQ(schemes[1], kSchemeHighPerformance);
  EXPECT_EQ(schemes[2], kSchemePowerSaver);
  EXPECT_EQ(schemeName(kSchemeBalanced), u"Balanced");
  EXPECT_EQ(schemeName(kSchemeHighPerformance), u"High performance");
  EXPECT_EQ(schemeName(kSchemePowerSaver), u"Power saver");
  // A scheme without a description gives no value here, and value_or turns that into a failure as
  // well.
  EXPECT_FALSE(schemeDescription(kSchemeBalanced).value_or(u"").empty());
  GUID active{};
  ASSERT_EQ(getActiveScheme(&active), kErrorSuccess);
  EXPECT_EQ(active, kSchemeBalanced);
}

// The size goes in as the buffer's capacity and comes out as the bytes needed, terminator
// included. Whichever of the sizes below goes in, 18 comes out; a buffer that is too small gives
// kErrorMoreData, while no buffer at all is a successful query.
TEST_F(PowerStore, TextReadsFollowTheByteSizeProtocol) {
  const std::uint32_t need = (8 + 1) * 2;  // "Balanced" and its terminator
  struct Case {
    const char* what;
    bool withBuffer;
    std::uint32_t size;
    ErrorCode rc;
    std::uint32_t sizeAfter;
  } cases[] = {
      {"size query", false, 0, kErrorSuccess, need},
      {"ten bytes, as the engine probes", true, 10, kErrorMoreData, need},
      {"one byte short", true, need - 1, kErrorMoreData, need},
      {"exact", true, need, kErrorSuccess, need},
      {"larger", true, 256, kErrorSuccess, need},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> buf(300, 0xAA);
    std::uint32_t size = c.size;
    EXPECT_EQ(readFriendlyName(&kSchemeBalanced, nullptr, nullptr, c.withBuffer ? buf.data() : nullptr, &size), c.rc);
    EXPECT_EQ(size, c.sizeAfter);
    if (c.rc == kErrorSuccess && c.withBuffer) {
      // Cuts the 300-byte buffer down to the 18 bytes reported, or the 0xAA filling would end up
      // in the text.
      buf.resize(size);
      EXPECT_EQ(asText(buf), u"Balanced");
    }
    if (c.rc == kErrorMoreData) {
      EXPECT_EQ(buf[0], 0xAA) << "a refused read leaves the buffer alone";
    }
  }
  std::uint32_t size = 0;
  // A null buffer asks for the size, but a null size leaves nowhere to answer and is an error.
  EXPECT_EQ(readFriendlyName(&kSchemeBalanced, nullptr, nullptr, nullptr, nullptr), kErrorInvalidParameter);
  GUID unknown = makeGuid(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  EXPECT_EQ(readFriendlyName(&unknown, nullptr, nullptr, nullptr, &size), kErrorFileNotFound);
}

TEST_F(PowerStore, EnumerationAnswersMoreDataForTheSizeAndNoMoreItemsAtTheEnd) {
  std::uint32_t size = 0;
  // Unlike a text read, a null buffer here answers kErrorMoreData and not success, so a caller
  // must take that code as the normal answer to its size query.
  EXPECT_EQ(enumerate(nullptr, nullptr, Access::Scheme, 0, nullptr, &size), kErrorMoreData);
  EXPECT_EQ(size, 16u);
  GUID g{};
  size = 8;
  EXPECT_EQ(enumerate(nullptr, nullptr, Access::Scheme, 0, reinterpret_cast<std::uint8_t*>(&g), &size), kErrorMoreData);
  EXPECT_EQ(size, 16u);
  size = 16;
  EXPECT_EQ(enumerate(nullptr, nullptr, Access::Scheme, 2, reinterpret_cast<std::uint8_t*>(&g), &size), kErrorSuccess);
  EXPECT_EQ(g, kSchemePowerSaver);
  // Three schemes have indexes 0 to 2. The end is reported even though the null buffer would
  // otherwise give kErrorMoreData, so a caller probing for the size also sees the end.
  EXPECT_EQ(enumerate(nullptr, nullptr, Access::Scheme, 3, nullptr, &size), kErrorNoMoreItems);
}

TEST_F(PowerStore, CatalogHoldsTheProcessorIdleThresholdsInEveryScheme) {
  bool foundSubgroup = false;
  for (std::uint32_t i = 0;; ++i) {
    GUID sub{};
    std::uint32_t size = 16;
    if (enumerate(&kSchemeBalanced, nullptr, Access::Subgroup, i, reinterpret_cast<std::uint8_t*>(&sub), &size))
      break;
    if (sub == kSubgroupProcessor) foundSubgroup = true;
  }
  ASSERT_TRUE(foundSubgroup);
  std::vector<GUID> settings;
  for (std::uint32_t i = 0;; ++i) {
    GUID s{};
    std::uint32_t size = 16;
    ErrorCode rc =
        enumerate(&kSchemeBalanced, &kSubgroupProcessor, Access::Setting, i, reinterpret_cast<std::uint8_t*>(&s), &size);
    // kErrorNoMoreItems is the one code that may end this loop; another code fails the test rather
    // than passing for a shorter list.
    if (rc == kErrorNoMoreItems) break;
    ASSERT_EQ(rc, kErrorSuccess);
    settings.push_back(s);
  }
  EXPECT_NE(std::find(settings.begin(), settings.end(), kSettingIdlePromote), settings.end());
  EXPECT_NE(std::find(settings.begin(), settings.end(), kSettingIdleDemote), settings.end());
  // The engine's start-up write: AC index 0 into every scheme.
  for (const GUID& scheme : listSchemes()) {
    EXPECT_EQ(writeACValueIndex(&scheme, &kSubgroupProcessor, &kSettingIdlePromote, 0), kErrorSuccess);
    // 99 is not the value expected, so a read that reports success without storing shows up.
    std::uint32_t v = 99;
    EXPECT_EQ(readACValueIndex(&scheme, &kSubgroupProcessor, &kSettingIdlePromote, &v), kErrorSuccess);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(readDCValueIndex(&scheme, &kSubgroupProcessor, &kSettingIdlePromote, &v), kErrorSuccess);
    // v still held 0 from the AC read, so a non-zero value shows both that the DC read stored
    // something and that the write left DC alone.
    EXPECT_NE(v, 0u) << "DC untouched";
  }
}

TEST_F(PowerStore, SettingTextsUnitsRangesAndPossibleValues) {
  std::vector<std::uint8_t> buf(256);
  std::uint32_t size = 256;
  ASSERT_EQ(readValueUnitsSpecifier(&kDisplay, &kDisplayOff, buf.data(), &size), kErrorSuccess);
  buf.resize(size);
  EXPECT_EQ(asText(buf), u"Seconds");
  std::uint32_t v = 7;
  EXPECT_EQ(readValueMin(&kDisplay, &kDisplayOff, &v), kErrorSuccess);
  EXPECT_EQ(v, 0u);
  // A setting that lists its values.
  std::uint32_t count = 0;
  ASSERT_EQ(possibleValueCount(&kSleep, &kHybrid, &count), kErrorSuccess);
  EXPECT_EQ(count, 2u);
  std::uint32_t type = 0;
  size = 4;
  std::uint32_t data = 77;
  // Index 1 is the second listed value. Type 4 is the registry's number for a DWORD, which is why
  // the buffer has 4 bytes.
  EXPECT_EQ(readPossibleValue(&kSleep, &kHybrid, &type, 1, reinterpret_cast<std::uint8_t*>(&data), &size),
            kErrorSuccess);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(data, 1u);
  buf.assign(256, 0);
  size = 256;
  EXPECT_EQ(readPossibleFriendlyName(&kSleep, &kHybrid, 1, buf.data(), &size), kErrorSuccess);
  buf.resize(size);
  EXPECT_EQ(asText(buf), u"On");
  size = 256;
  // The two values have indexes 0 and 1. Past the end this read gives kErrorFileNotFound, not the
  // kErrorNoMoreItems of enumerate().
  EXPECT_EQ(readPossibleFriendlyName(&kSleep, &kHybrid, 2, buf.data(), &size), kErrorFileNotFound);
  EXPECT_EQ(readValueMin(&kSleep, &kHybrid, &v), kErrorFileNotFound) << "listed values have no range";
  // A setting named under the wrong subgroup is unknown.
  EXPECT_EQ(readACValueIndex(&kSchemeBalanced, &kSleep, &kDisplayOff, &v), kErrorFileNotFound);
}

TEST_F(PowerStore, IndexWritesOutsideTheSettingsValuesAreRefusedAndChangeNothing) {
  std::uint32_t before = 0;
  ASSERT_EQ(readACValueIndex(&kSchemeBalanced, &kSleep, &kHybrid, &before), kErrorSuccess);
  // The setting lists two values, so 2 is one past the end. The setting on the next line has a
  // range instead, and 101 is outside it.
  EXPECT_EQ(writeACValueIndex(&kSchemeBalanced, &kSleep, &kHybrid, 2), kErrorInvalidParameter);
  EXPECT_EQ(writeDCValueIndex(&kSchemeBalanced, &kSubgroupProcessor, &kSettingIdleDemote, 101), kErrorInvalidParameter);
  std::uint32_t after = 0;
  ASSERT_EQ(readACValueIndex(&kSchemeBalanced, &kSleep, &kHybrid, &after), kErrorSuccess);
  EXPECT_EQ(after, before);
  // Defaults are kept apart from the values.
  ASSERT_EQ(writeACValueIndex(&kSchemeBalanced, &kSleep, &kHybrid, 0), kErrorSuccess);
  std::uint32_t def = 9;
  ASSERT_EQ(readACDefaultIndex(&kSchemeBalanced, &kSleep, &kHybrid, &def), kErrorSuccess);
  // `before` was read from a fresh store, where the value still equals the default. After the
  // value is set to 0, the default must still be that.
  EXPECT_EQ(def, before);
}

TEST_F(PowerStore, WritingTextsChecksTheBufferAndPersists) {
  std::u16string name = u"Quiet";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.c_str());
  // Five bytes would cut a 2-byte unit in half. The refusal must come before anything is stored,
  // as the unchanged name shows.
  EXPECT_EQ(writeFriendlyName(&kSchemePowerSaver, nullptr, nullptr, bytes, 5), kErrorInvalidParameter) << "odd size";
  EXPECT_EQ(schemeName(kSchemePowerSaver), u"Power saver");
  // The size counts the terminator; an unterminated buffer ends at its size.
  EXPECT_EQ(writeFriendlyName(&kSchemePowerSaver, nullptr, nullptr, bytes, 4 * 2), kErrorSuccess);
  // The 8 bytes given hold four units and no terminator, so the text ends at the given size even
  // though the source goes on with a "t".
  EXPECT_EQ(schemeName(kSchemePowerSaver), u"Quie");
}

TEST_F(PowerStore, CatalogRevisionChangesWhenAnyProcessWritesASubgroupOrSettingText) {
  std::uint64_t first = 0, now = 0;
  ASSERT_EQ(readCatalogRevision(&first), kErrorSuccess);
  EXPECT_EQ(readCatalogRevision(nullptr), kErrorInvalidParameter);
  ASSERT_EQ(readCatalogRevision(&now), kErrorSuccess);
  EXPECT_EQ(now, first) << "reads change nothing";

  ASSERT_EQ(powertest::run(powertest::worker(),
                           {"rename-setting", guidToString(kSleep), guidToString(kHybrid), "Mixed sleep"})
                .exitCode,
            0);
  ASSERT_EQ(readCatalogRevision(&now), kErrorSuccess);
  // Compared for inequality alone: the revision tells that something changed, not how much or in
  // which direction.
  EXPECT_NE(now, first);
  std::vector<std::uint8_t> buf(256);
  std::uint32_t size = static_cast<std::uint32_t>(buf.size());
  // With no scheme given, the subgroup and setting address the setting's own text; below, a null
  // setting addresses the subgroup's.
  ASSERT_EQ(readFriendlyName(nullptr, &kSleep, &kHybrid, buf.data(), &size), kErrorSuccess);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf.data())), u"Mixed sleep");

  const std::uint64_t afterSetting = now;
  const std::u16string text = u"Sleeping";
  ASSERT_EQ(writeDescription(nullptr, &kSleep, nullptr, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                             static_cast<std::uint32_t>((text.size() + 1) * 2)),
            kErrorSuccess);
  ASSERT_EQ(readCatalogRevision(&now), kErrorSuccess);
  EXPECT_NE(now, afterSetting);
  // A refused write changes nothing.
  const std::uint64_t afterSubgroup = now;
  // 3 bytes is an odd size and is refused; the revision must not move on a write that stored
  // nothing.
  EXPECT_EQ(writeDescription(nullptr, &kSleep, nullptr, reinterpret_cast<const std::uint8_t*>(text.c_str()), 3),
            kErrorInvalidParameter);
  ASSERT_EQ(readCatalogRevision(&now), kErrorSuccess);
  EXPECT_EQ(now, afterSubgroup);
}

TEST_F(PowerStore, SchemeTextsReadTogetherAnswerWhatTheSingleReadsAnswerAndFollowOtherProcesses) {
  std::u16string name, description;
  for (const GUID& g : listSchemes()) {
    ASSERT_EQ(readSchemeTexts(g, &name, &description), kErrorSuccess);
    // The single reads give an optional, so a scheme without a text would fail this comparison and
    // not pass as empty.
    EXPECT_EQ(name, schemeName(g));
    EXPECT_EQ(description, schemeDescription(g));
  }
  const GUID missing = makeGuid(0x12345678, 0x1234, 0x4234, 0x81, 0x23, 1, 2, 3, 4, 5, 6);
  EXPECT_EQ(readSchemeTexts(missing, &name, &description), kErrorFileNotFound);
  EXPECT_EQ(readSchemeTexts(kSchemeBalanced, nullptr, &description), kErrorInvalidParameter);
  EXPECT_EQ(readSchemeTexts(kSchemeBalanced, &name, nullptr), kErrorInvalidParameter);

  // Written by another process after this one read them: the next read answers the new texts.
  ASSERT_EQ(readSchemeTexts(kSchemeHighPerformance, &name, &description), kErrorSuccess);
  ASSERT_EQ(powertest::run(powertest::worker(), {"rename", guidToString(kSchemeHighPerformance), "Fast"}).exitCode,
            0);
  ASSERT_EQ(readSchemeTexts(kSchemeHighPerformance, &name, &description), kErrorSuccess);
  EXPECT_EQ(name, u"Fast");
  ASSERT_EQ(
      powertest::run(powertest::worker(), {"describe", guidToString(kSchemeHighPerformance), "Quick"}).exitCode, 0);
  ASSERT_EQ(readSchemeTexts(kSchemeHighPerformance, &name, &description), kErrorSuccess);
  EXPECT_EQ(name, u"Fast");
  EXPECT_EQ(description, u"Quick");

  // A scheme deleted elsewhere is not there at the next read.
  auto dup = powertest::run(powertest::worker(), {"duplicate", guidToString(kSchemeBalanced)});
  ASSERT_EQ(dup.exitCode, 0);
  // A GUID in braces is 38 characters: 32 digits, 4 hyphens and 2 braces. The cut drops whatever
  // the worker prints after it, such as the line end.
  const auto made = parseGuid(std::string_view(dup.out).substr(0, 38));
  ASSERT_TRUE(made);
  // Read once while it exists, so that the read after the deletion would show up an answer kept
  // from here.
  ASSERT_EQ(readSchemeTexts(*made, &name, &description), kErrorSuccess);
  ASSERT_EQ(powertest::run(powertest::worker(), {"delete", guidToString(*made)}).exitCode, 0);
  EXPECT_EQ(readSchemeTexts(*made, &name, &description), kErrorFileNotFound);
}

// What this process read stays good only until another process writes: a
// value read just before (twice, so the second came from what was kept) is
// read anew after the write, and a writer killed between publishing its
// change and committing it leaves the reads answering the store.
TEST_F(PowerStore, ValuesWrittenByAnotherProcessAreReadAtTheNextCall) {
  using Read = ErrorCode (*)(const GUID*, const GUID*, const GUID*, std::uint32_t*);
  struct Case {
    const char* which;
    Read read;
    std::uint32_t value;
  };
  // The four values differ, so a write that lands in the wrong one of the four places shows up.
  const Case cases[] = {{"ac", readACValueIndex, 111},
                        {"dc", readDCValueIndex, 222},
                        {"ac-default", readACDefaultIndex, 333},
                        {"dc-default", readDCDefaultIndex, 444}};
  auto value = [](Read read, const GUID& scheme) {
    std::uint32_t v = 0;
    EXPECT_EQ(read(&scheme, &kDisplay, &kDisplayOff, &v), kErrorSuccess);
    return v;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    // Kept to show below that a write to one scheme does not alter the answer for the other.
    const std::uint32_t balanced = value(c.read, kSchemeBalanced);
    ASSERT_NE(value(c.read, kSchemeHighPerformance), c.value);
    ASSERT_NE(value(c.read, kSchemeHighPerformance), c.value);
    ASSERT_EQ(powertest::run(powertest::worker(), {"set-index", guidToString(kSchemeHighPerformance),
                                                    guidToString(kDisplay), guidToString(kDisplayOff), c.which,
                                                    std::to_string(c.value)})
                  .exitCode,
              0);
    EXPECT_EQ(value(c.read, kSchemeHighPerformance), c.value);
    EXPECT_EQ(value(c.read, kSchemeBalanced), balanced);
  }

  // A scheme made and deleted elsewhere, in the list and in its values.
  auto listed = [](const GUID& g) {
    const auto all = listSchemes();
    return std::find(all.begin(), all.end(), g) != all.end();
  };
  ASSERT_EQ(listSchemes().size(), 3u);
  auto dup = powertest::run(powertest::worker(), {"duplicate", guidToString(kSchemeHighPerformance)});
  ASSERT_EQ(dup.exitCode, 0);
  const auto made = parseGuid(std::string_view(dup.out).substr(0, 38));
  ASSERT_TRUE(made);
  EXPECT_TRUE(listed(*made));
  // 444 was written to the source's DC default in the loop above, so a duplicate takes over
  // changed defaults too.
  EXPECT_EQ(value(readDCDefaultIndex, *made), 444u);
  ASSERT_EQ(powertest::run(powertest::worker(), {"delete", guidToString(*made)}).exitCode, 0);
  EXPECT_FALSE(listed(*made));
  EXPECT_EQ(listSchemes().size(), 3u);
  std::uint32_t v = 0;
  EXPECT_EQ(readACValueIndex(&*made, &kDisplay, &kDisplayOff, &v), kErrorFileNotFound);
  EXPECT_EQ(readACValueIndex(&*made, &kDisplay, &kDisplayOff, &v), kErrorFileNotFound);

  // A subgroup or setting that does not match answers as the store does.
  EXPECT_EQ(readACValueIndex(&kSchemeBalanced, &kSleep, &kDisplayOff, &v), kErrorFileNotFound);
  // kDisplay is a real GUID in the catalog, but it names a subgroup and not a setting.
  EXPECT_EQ(readACValueIndex(&kSchemeBalanced, &kDisplay, &kDisplay, &v), kErrorFileNotFound);

  ASSERT_EQ(powertest::run(powertest::worker(), {"die-in-write"}).exitCode, 0);
  EXPECT_EQ(value(readACValueIndex, kSchemeHighPerformance), 111u);
  // The next writer must get through after the one that died; the 111 above was the value from the
  // loop's first case.
  ASSERT_EQ(powertest::run(powertest::worker(), {"set-index", guidToString(kSchemeHighPerformance),
                                                  guidToString(kDisplay), guidToString(kDisplayOff), "ac", "555"})
                .exitCode,
            0);
  EXPECT_EQ(value(readACValueIndex, kSchemeHighPerformance), 555u);
  // A write of this process must replace what it has kept as well, not just those of others.
  ASSERT_EQ(writeACValueIndex(&kSchemeHighPerformance, &kDisplay, &kDisplayOff, 666), kErrorSuccess);
  EXPECT_EQ(value(readACValueIndex, kSchemeHighPerformance), 666u);
}

// A process that goes through many schemes (a start-up) has them read all at
// once: the answers are those of one read each, and another process's
// change is still read at the next call.
TEST_F(PowerStore, ManySchemesReadTogetherAnswerAsOneByOneAndFollowOtherProcesses) {
  std::vector<GUID> made;
  // Values 100 to 111 differ per copy, so an answer taken from the wrong scheme is caught.
  for (std::uint32_t i = 0; i < 12; ++i) {
    GUID g{};
    ASSERT_EQ(duplicateScheme(kSchemeBalanced, &g), kErrorSuccess);
    ASSERT_EQ(writeDCValueIndex(&g, &kDisplay, &kDisplayOff, 100 + i), kErrorSuccess);
    made.push_back(g);
  }
  for (std::uint32_t i = 0; i < made.size(); ++i) {
    std::uint32_t v = 0;
    ASSERT_EQ(readDCValueIndex(&made[i], &kDisplay, &kDisplayOff, &v), kErrorSuccess);
    EXPECT_EQ(v, 100 + i);
    std::u16string name, description;
    ASSERT_EQ(readSchemeTexts(made[i], &name, &description), kErrorSuccess);
    EXPECT_EQ(name, schemeName(kSchemeBalanced));
  }
  std::uint32_t v = 0;
  const GUID missing = makeGuid(0x12345678, 0x1234, 0x4234, 0x81, 0x23, 9, 9, 9, 9, 9, 9);
  EXPECT_EQ(readDCValueIndex(&missing, &kDisplay, &kDisplayOff, &v), kErrorFileNotFound);
  EXPECT_EQ(readDCValueIndex(&made[0], &kDisplay, &kSleep, &v), kErrorFileNotFound);

  ASSERT_EQ(powertest::run(powertest::worker(), {"set-index", guidToString(made.back()), guidToString(kDisplay),
                                                  guidToString(kDisplayOff), "dc", "999"})
                .exitCode,
            0);
  ASSERT_EQ(powertest::run(powertest::worker(), {"rename", guidToString(made[3]), "Renamed"}).exitCode, 0);
  ASSERT_EQ(powertest::run(powertest::worker(), {"delete", guidToString(made[4])}).exitCode, 0);
  ASSERT_EQ(readDCValueIndex(&made.back(), &kDisplay, &kDisplayOff, &v), kErrorSuccess);
  EXPECT_EQ(v, 999u);
  EXPECT_EQ(schemeName(made[3]), u"Renamed");
  EXPECT_EQ(readDCValueIndex(&made[4], &kDisplay, &kDisplayOff, &v), kErrorFileNotFound);
  // Stops short of the last copy, which now holds 999, and skips the deleted one. Copy 3 is
  // checked on purpose: the rename must leave its 103 alone.
  for (std::uint32_t i = 0; i + 1 < made.size(); ++i) {
    if (i == 4) continue;
    ASSERT_EQ(readDCValueIndex(&made[i], &kDisplay, &kDisplayOff, &v), kErrorSuccess);
    EXPECT_EQ(v, 100 + i);
  }
}

// Threads of this process read while other processes write one after
// another: every answer is a value that was in the store, and once the last
// writer has ended every thread reads its value.
TEST_F(PowerStore, ThreadsReadingWhileOtherProcessesWriteSeeOnlyStoredValues) {
  std::uint32_t first = 0;
  ASSERT_EQ(readACValueIndex(&kSchemeBalanced, &kDisplay, &kDisplayOff, &first), kErrorSuccess);
  constexpr std::uint32_t kWrites = 12;
  std::atomic<bool> done{false};
  // The threads count wrong answers here, and the main thread checks the counts after joining
  // them.
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!done) {
        std::uint32_t v = 0;
        // Allowed are the value from before and 500 to 511, the twelve values the writers store. A
        // reader cannot know which of them is current, so it checks membership; a failed read
        // counts as wrong too.
        if (readACValueIndex(&kSchemeBalanced, &kDisplay, &kDisplayOff, &v) != kErrorSuccess ||
            (v != first && (v < 500 || v >= 500 + kWrites)))
          ++odd;
      }
    });
  for (std::uint32_t i = 0; i < kWrites; ++i)
    ASSERT_EQ(powertest::run(powertest::worker(), {"set-index", guidToString(kSchemeBalanced), guidToString(kDisplay),
                                                    guidToString(kDisplayOff), "ac", std::to_string(500 + i)})
                  .exitCode,
              0);
  // These threads start after the last writer has exited, so the one right answer is 500 + 12 - 1
  // = 511. The four earlier readers have not been told to stop yet, so the new ones have to get it
  // right alongside them.
  std::atomic<int> stale{0};
  std::vector<std::thread> last;
  for (int t = 0; t < 4; ++t)
    last.emplace_back([&] {
      std::uint32_t v = 0;
      if (readACValueIndex(&kSchemeBalanced, &kDisplay, &kDisplayOff, &v) != kErrorSuccess || v != 500 + kWrites - 1)
        ++stale;
    });
  for (auto& t : last) t.join();
  // Set after the fresh threads have finished; the readers leave their loops on it and can then be
  // joined.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(stale.load(), 0);
}

TEST_F(PowerStore, DuplicateChoosesAGuidRefusesAnExistingOneAndCopiesValues) {
  ASSERT_EQ(writeACValueIndex(&kSchemeHighPerformance, &kDisplay, &kDisplayOff, 1234), kErrorSuccess);
  // A null GUID asks the call to choose one; the copy gets the source's name and its changed value
  // of 1234.
  GUID dest{};
  ASSERT_EQ(duplicateScheme(kSchemeHighPerformance, &dest), kErrorSuccess);
  EXPECT_FALSE(isNullGuid(dest));
  EXPECT_EQ(listSchemes().size(), 4u);
  EXPECT_EQ(schemeName(dest), u"High performance");
  std::uint32_t v = 0;
  ASSERT_EQ(readACValueIndex(&dest, &kDisplay, &kDisplayOff, &v), kErrorSuccess);
  EXPECT_EQ(v, 1234u);

  GUID chosen = makeGuid(0xE12BD28E, 0x68A8, 0x4F90, 0xB0, 0xA5, 0xF7, 0x6B, 0x2B, 0x52, 0x3C, 0xA3);
  // `again` goes in with a GUID set, so the call uses that one and leaves it as it is. The same
  // call a second time finds the scheme there.
  GUID again = chosen;
  EXPECT_EQ(duplicateScheme(kSchemeBalanced, &again), kErrorSuccess);
  EXPECT_EQ(again, chosen);
  EXPECT_EQ(duplicateScheme(kSchemeBalanced, &again), kErrorAlreadyExists);
  GUID missing = makeGuid(9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9);
  GUID out{};
  EXPECT_EQ(duplicateScheme(missing, &out), kErrorFileNotFound);
  // A failed call must not hand out a GUID that no scheme has.
  EXPECT_TRUE(isNullGuid(out));
  EXPECT_EQ(duplicateScheme(kSchemeBalanced, nullptr), kErrorInvalidParameter);
}

TEST_F(PowerStore, ReplaceMakesTheTargetACopyWithItsTextsAndValuesInOneStep) {
  ASSERT_EQ(writeACValueIndex(&kSchemeHighPerformance, &kDisplay, &kDisplayOff, 1234), kErrorSuccess);
  ASSERT_EQ(writeACValueIndex(&kSchemePowerSaver, &kDisplay, &kDisplayOff, 77), kErrorSuccess);
  const auto order = listSchemes();
  // An existing target keeps its place; the values start from the source.
  std::vector<std::size_t> refused{99};
  const GUID unknown = makeGuid(9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9);
  // Each entry is a subgroup, a setting, an AC and a DC value. Entry 0 is applied. Entry 1 names
  // an unknown setting and entry 2 has AC 5 where 0 and 1 are listed, so both are refused by
  // position while the call as a whole succeeds.
  ASSERT_EQ(replaceScheme(kSchemePowerSaver, kSchemeHighPerformance, u"Quiet", u"Quiet one",
                          {{kDisplay, kDisplayOff, 60, 30}, {kDisplay, unknown, 1, 1}, {kSleep, kHybrid, 5, 0}},
                          &refused),
            kErrorSuccess);
  // The 99 put in beforehand must be gone: the list is replaced, not added to.
  EXPECT_EQ(refused, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(listSchemes(), order);
  EXPECT_EQ(schemeName(kSchemePowerSaver), u"Quiet");
  EXPECT_EQ(schemeDescription(kSchemePowerSaver), u"Quiet one");
  std::uint32_t ac = 0, dc = 0;
  ASSERT_EQ(readACValueIndex(&kSchemePowerSaver, &kDisplay, &kDisplayOff, &ac), kErrorSuccess);
  ASSERT_EQ(readDCValueIndex(&kSchemePowerSaver, &kDisplay, &kDisplayOff, &dc), kErrorSuccess);
  // 60 takes the place of both the 1234 copied from the source and the 77 the target had before.
  EXPECT_EQ(ac, 60u);
  EXPECT_EQ(dc, 30u);
  std::uint32_t sleepAc = 0, sourceSleepAc = 1;
  ASSERT_EQ(readACValueIndex(&kSchemePowerSaver, &kSleep, &kHybrid, &sleepAc), kErrorSuccess);
  ASSERT_EQ(readACValueIndex(&kSchemeHighPerformance, &kSleep, &kHybrid, &sourceSleepAc), kErrorSuccess);
  // The refused entry falls back to the source's value, not to 5.
  EXPECT_EQ(sleepAc, sourceSleepAc);

  // A missing target is made; a missing source changes nothing.
  const GUID made = makeGuid(0xE12BD28E, 0x68A8, 0x4F90, 0xB0, 0xA5, 0xF7, 0x6B, 0x2B, 0x52, 0x3C, 0xA3);
  ASSERT_EQ(replaceScheme(made, kSchemeBalanced, u"Mine", u"", {}), kErrorSuccess);
  EXPECT_EQ(listSchemes().size(), 4u);
  EXPECT_EQ(schemeName(made), u"Mine");
  EXPECT_EQ(replaceScheme(kSchemePowerSaver, unknown, u"Gone", u"", {}), kErrorFileNotFound);
  EXPECT_EQ(schemeName(kSchemePowerSaver), u"Quiet");
  // The source may be the target itself: its values stay.
  ASSERT_EQ(replaceScheme(kSchemeHighPerformance, kSchemeHighPerformance, u"Fast", u"", {}), kErrorSuccess);
  ASSERT_EQ(readACValueIndex(&kSchemeHighPerformance, &kDisplay, &kDisplayOff, &ac), kErrorSuccess);
  // 1234 was written at the start of the test. It would be lost if the target's values were
  // cleared before the source's were read.
  EXPECT_EQ(ac, 1234u);
}

TEST_F(PowerStore, TheActiveSchemeCannotBeDeletedOthersCan) {
  EXPECT_EQ(deleteScheme(kSchemeBalanced), kErrorAccessDenied);
  EXPECT_EQ(deleteScheme(kSchemePowerSaver), kErrorSuccess);
  EXPECT_EQ(deleteScheme(kSchemePowerSaver), kErrorFileNotFound);
  std::uint32_t size = 10;
  std::uint8_t buf[10];
  // 10 bytes are too few for the name, but the missing scheme is what gets reported;
  // kErrorMoreData would suggest that a second try with more room could work.
  EXPECT_EQ(readFriendlyName(&kSchemePowerSaver, nullptr, nullptr, buf, &size), kErrorFileNotFound);
  EXPECT_EQ(setActiveScheme(kSchemePowerSaver), kErrorFileNotFound);
}

TEST_F(PowerStore, DuplicateRenameAndDeletePersistAcrossProcesses) {
  auto dup = powertest::run(powertest::worker(), {"duplicate", guidToString(kSchemeBalanced)});
  ASSERT_EQ(dup.exitCode, 0);
  auto made = parseGuid(std::string_view(dup.out).substr(0, 38));
  ASSERT_TRUE(made);
  EXPECT_EQ(listSchemes().size(), 4u);
  EXPECT_EQ(schemeName(*made), u"Balanced");

  // The worker takes UTF-8, where each accented letter is the two bytes C3 A9; the store answers
  // in UTF-16 with one unit per letter.
  ASSERT_EQ(powertest::run(powertest::worker(), {"rename", guidToString(*made), "Gaming \xC3\xA9t\xC3\xA9"}).exitCode, 0);
  EXPECT_EQ(schemeName(*made), u"Gaming \u00E9t\u00E9");

  // A change made here is seen by the next process.
  std::u16string n = u"Renamed here";
  ASSERT_EQ(writeFriendlyName(made ? &*made : nullptr, nullptr, nullptr,
                              reinterpret_cast<const std::uint8_t*>(n.c_str()), static_cast<std::uint32_t>((n.size() + 1) * 2)),
            kErrorSuccess);
  auto name = powertest::run(powertest::worker(), {"name", guidToString(*made)});
  EXPECT_EQ(name.out, "Renamed here\n");

  ASSERT_EQ(powertest::run(powertest::worker(), {"delete", guidToString(*made)}).exitCode, 0);
  EXPECT_EQ(listSchemes().size(), 3u);
  EXPECT_FALSE(schemeName(*made));
  EXPECT_EQ(powertest::run(powertest::worker(), {"delete", guidToString(*made)}).exitCode, 1);
}

TEST_F(PowerStore, SchemeActivatedByAnotherProcessIsActiveHere) {
  ASSERT_EQ(powertest::run(powertest::worker(), {"set-active", guidToString(kSchemeHighPerformance)}).exitCode, 0);
  GUID active{};
  ASSERT_EQ(getActiveScheme(&active), kErrorSuccess);
  EXPECT_EQ(active, kSchemeHighPerformance);
}

// Uses no fixture, because its SetUp would already call into the library before the children do.
// The six children are started before the first line is read, so that their first uses can
// overlap; schemes seeded twice would show in the count at the end.
TEST(PowerStoreSeeding, ConcurrentFirstUseByManyProcessesSeedsOnce) {
  tamrel::test::TempRoot root;
  std::vector<std::unique_ptr<powertest::Child>> kids;
  for (int i = 0; i < 6; ++i)
    kids.push_back(std::make_unique<powertest::Child>(powertest::worker(),
                                                      std::vector<std::string>{"name", guidToString(kSchemeBalanced)}));
  for (auto& k : kids) EXPECT_EQ(k->readLine(), "Balanced");
  EXPECT_EQ(listSchemes().size(), 3u);
}

}  // namespace

namespace {

TEST(PowerStoreSeeding, ABrokenCatalogSeedsNothingAndIsRetriedOnceMended) {
  tamrel::test::TempRoot root;
  auto dir = root.path() / "res";
  std::filesystem::create_directories(dir / "power");
  auto writeCatalog = [&](const std::string& text) { std::ofstream(dir / "power" / "catalog.txt") << text; };
  setenv("TAMREL_RESOURCES_DIR", dir.c_str(), 1);
  // Fields are split by tabs. A range line adds minimum, maximum and step to the setting line
  // before it, whose last two fields are its defaults.
  const std::string good =
      "scheme\t{381B4222-F694-41F0-9685-FF5BB260DF2E}\tBalanced\tAll round\n"
      "active\t{381B4222-F694-41F0-9685-FF5BB260DF2E}\n"
      "subgroup\t{54533251-82BE-4824-96C1-47B60B740D00}\tProcessor\tCPU\n"
      "setting\t{7B224883-B3CC-4D79-819F-8374152CBE7C}\tPromote\tUp\t%\t60\t40\n"
      "range\t0\t100\t1\n";
  const char* broken[] = {
      "scheme\t{381B4222-F694-41F0-9685-FF5BB260DF2E}\tBalanced\n",                  // too few fields
      "active\t{381B4222-F694-41F0-9685-FF5BB260DF2E}\n",                             // no scheme
      "scheme\t{381B4222-F694-41F0-9685-FF5BB260DF2E}\tB\tD\nactive\t{00000000-0000-0000-0000-000000000001}\n",
      "bogus\tline\n",
  };
  // No case leaves anything behind: the list is empty after each failure, and the next round reads
  // a new file in the same process and the same root.
  for (const char* b : broken) {
    SCOPED_TRACE(b);
    writeCatalog(b);
    GUID g{};
    EXPECT_EQ(getActiveScheme(&g), kErrorInvalidData);
    EXPECT_TRUE(listSchemes().empty());
  }
  // A default outside the range is refused too.
  writeCatalog(good.substr(0, good.find("\t60\t40")) + "\t160\t40\nrange\t0\t100\t1\n");
  // The catalog just written has 160 in place of 60 as the first default, above the maximum of
  // 100.
  GUID g{};
  EXPECT_EQ(getActiveScheme(&g), kErrorInvalidData);
  writeCatalog(good);
  // The earlier failures must not be remembered: the first good catalog is seeded without a
  // restart.
  ASSERT_EQ(getActiveScheme(&g), kErrorSuccess);
  EXPECT_EQ(g, kSchemeBalanced);
  EXPECT_EQ(listSchemes().size(), 1u);
  unsetenv("TAMREL_RESOURCES_DIR");
}

}  // namespace

namespace {

TEST(PowerStoreTexts, CatalogTextsComeInTheCallersLanguageUntilRenamed) {
  tamrel::test::TempRoot root;
  auto dir = root.path() / "res";
  std::filesystem::create_directories(dir / "power");
  std::filesystem::create_directories(dir / "strings" / "power");
  // A texts line gives the string numbers for the name and description of the entry before it. The
  // scheme Fast has none, so its text is fixed. "Balanced (built in)" differs from the table's
  // "Balanced", which shows where an answer came from.
  std::ofstream(dir / "power" / "catalog.txt")
      << "scheme\t{381B4222-F694-41F0-9685-FF5BB260DF2E}\tBalanced (built in)\tAll round\ntexts\t100\t101\n"
         "scheme\t{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}\tFast\tQuick\n"
         "active\t{381B4222-F694-41F0-9685-FF5BB260DF2E}\n"
         "subgroup\t{238C9FA8-0AAD-41ED-83F4-97BE242C8F20}\tSleep\tSleeping\ntexts\t102\t103\n"
         "setting\t{94AC6D29-73CE-41A6-809F-6363BA21B47E}\tHybrid\tBoth\t\t1\t1\n"
         "value\tOff\tNo\ntexts\t104\t105\nvalue\tOn\tYes\n";
  // The tables have gaps on purpose, to exercise the fallback: English has no 101 and German has
  // no 102.
  std::ofstream(dir / "strings" / "power" / "en-US.txt") << "100\tBalanced\n102\tSleep\n104\tOff\n";
  std::ofstream(dir / "strings" / "power" / "de.txt") << "100\tAusbalanciert\n101\tAusgewogen\n104\tAus\n";
  setenv("TAMREL_RESOURCES_DIR", dir.c_str(), 1);
  // Fixes the process language, so that the result does not depend on the machine the test runs
  // on.
  setenv("LANG", "C.UTF-8", 1);
  unsetenv("LANGUAGE");
  GUID sleep = *parseGuid(std::string_view("{238C9FA8-0AAD-41ED-83F4-97BE242C8F20}"));
  GUID hybrid = *parseGuid(std::string_view("{94AC6D29-73CE-41A6-809F-6363BA21B47E}"));

  EXPECT_EQ(schemeName(kSchemeBalanced), u"Balanced");
  EXPECT_EQ(schemeDescription(kSchemeBalanced), u"All round") << "no table text: the catalog's";
  EXPECT_EQ(schemeName(kSchemeHighPerformance), u"Fast");
  GUID copy{};
  // Copied under the default language. The German name expected of the copy later shows that the
  // link to the string number is copied, not the English text.
  ASSERT_EQ(duplicateScheme(kSchemeBalanced, &copy), kErrorSuccess);
  {
    plat::res::ScopedThreadLanguages de({u"de"});
    std::uint32_t size = 0;
    ASSERT_EQ(readFriendlyName(&kSchemeBalanced, nullptr, nullptr, nullptr, &size), kErrorSuccess);
    // The size must follow the thread's language as well: "Ausbalanciert" has 13 letters, so 28
    // bytes, where "Balanced" needs 18.
    EXPECT_EQ(size, (13u + 1) * 2);
    EXPECT_EQ(schemeName(kSchemeBalanced), u"Ausbalanciert");
    EXPECT_EQ(schemeDescription(kSchemeBalanced), u"Ausgewogen");
    std::u16string name, description;
    ASSERT_EQ(readSchemeTexts(kSchemeBalanced, &name, &description), kErrorSuccess);
    EXPECT_EQ(name, u"Ausbalanciert");
    EXPECT_EQ(description, u"Ausgewogen");
    EXPECT_EQ(schemeName(copy), u"Ausbalanciert") << "a copy keeps the built-in text";
    std::vector<std::uint8_t> buf(64);
    size = 64;
    ASSERT_EQ(readPossibleFriendlyName(&sleep, &hybrid, 0, buf.data(), &size), kErrorSuccess);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf.data())), u"Aus");
    size = 64;
    ASSERT_EQ(readFriendlyName(nullptr, &sleep, nullptr, buf.data(), &size), kErrorSuccess);
    // German has no string 102, so the text falls back; "Sleep" stands both in the English table
    // and in the catalog.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf.data())), u"Sleep");
  }
  std::u16string mine = u"Mine";
  // 10 bytes are the 4 letters and the terminator at 2 bytes each. Writing a name ends the copy's
  // link to the string table.
  ASSERT_EQ(writeFriendlyName(&copy, nullptr, nullptr, reinterpret_cast<const std::uint8_t*>(mine.c_str()), 10),
            kErrorSuccess);
  plat::res::ScopedThreadLanguages de({u"de"});
  EXPECT_EQ(schemeName(copy), u"Mine");
  // The rename touched the copy alone; the original still follows the language.
  EXPECT_EQ(schemeName(kSchemeBalanced), u"Ausbalanciert");
  unsetenv("TAMREL_RESOURCES_DIR");
}

}  // namespace
