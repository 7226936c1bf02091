// Texts the library puts in place of the engine's, from the power store and
// from ServiceList.txt with the service table.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "client/client_log.h"
#include "client/texts.h"
#include "client/tests/client_test_support.h"
#include "common/logging.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/service/service_control.h"
#include "tests/support/power_store.h"

namespace client::test {
namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;

using namespace tamrel::test::power_ids;
// No subgroup or setting in the store answers to this GUID: a lookup with it fails, and the fields
// keep what the engine sent.
constexpr GUID kUnknown = guidLiteral("{DEADBEEF-0000-4000-8000-000000000001}");
constexpr GUID kServiceA = guidLiteral("{5E000001-0000-4000-8000-000000000001}");
constexpr GUID kServiceB = guidLiteral("{5E000002-0000-4000-8000-000000000002}");
constexpr GUID kServiceOff = guidLiteral("{5E000003-0000-4000-8000-000000000003}");

// Copies the field into an owned string, so the result stays valid after a test reuses the same
// record for its next call.
template <std::size_t N>
std::u16string text(const char16_t (&field)[N]) {
  return std::u16string(plat::fixedView(field));
}

// Reads the expected text straight from the store in one call, apart from the client's own
// size-probing reader. The null arguments choose the level: scheme alone, subgroup alone, or
// subgroup with setting.
std::u16string powerText(bool description, const GUID* scheme, const GUID* subgroup, const GUID* setting) {
  // The zero fill ends the string built below even if the store writes no terminator, as long as
  // the text is shorter than the buffer.
  std::uint8_t buf[4096] = {};
  std::uint32_t size = sizeof buf;
  const auto rc = description ? plat::power::readDescription(scheme, subgroup, setting, buf, &size)
                              : plat::power::readFriendlyName(scheme, subgroup, setting, buf, &size);
  // This records a failure but does not stop the helper, so the caller still gets a string to
  // compare.
  EXPECT_EQ(rc, 0u);
  return std::u16string(reinterpret_cast<const char16_t*>(buf));
}

// The engine's answers carry these texts, so a replacement shows.
class TextsTest : public ConnectedClient {
 protected:
  // The responder captures the fixture and reads the three id members when a request arrives, not
  // when it is installed. A test therefore sets the id before the client call, and can change it
  // between calls.
  void SetUp() override {
    ConnectedClient::SetUp();
    engine.setResponder([this](std::uint32_t op, plat::rpc::Reader&, plat::rpc::Writer& w) {
      switch (static_cast<KYRpcOperation>(op)) {
        case KYRpcOperation::rpcfnGetGroupInfo:
        case KYRpcOperation::rpcfnGetGroupInfoByIndex: {
          ky_wire::Out<KYRpcOperation::rpcfnGetGroupInfo> out;
          plat::copyToFixed(out.record.groupName, u"engine group");
          plat::copyToFixed(out.record.groupDescription, u"engine group text");
          // The client looks texts up by the id inside the reply, so this id decides which text
          // replaces the engine's. The index or GUID in the request has no influence on what this
          // responder sends.
          out.record.groupId = groupId;
          out.write(w);
          break;
        }
        case KYRpcOperation::rpcfnGetPropertyInfo:
        case KYRpcOperation::rpcfnGetPropertyInfoByIndex: {
          ky_wire::Out<KYRpcOperation::rpcfnGetPropertyInfo> out;
          plat::copyToFixed(out.record.propertyName, u"engine property");
          plat::copyToFixed(out.record.propertyDescription, u"engine property text");
          plat::copyToFixed(out.record.unitsString, u"engine units");
          out.record.propertyId = propertyId;
          out.record.minValue = makeUInt32Value(0);
          out.record.maxValue = makeUInt32Value(0);
          out.record.stepValue = makeUInt32Value(0);
          out.write(w);
          break;
        }
        case KYRpcOperation::rpcfnGetPropertyPossibleValue: {
          ky_wire::Out<KYRpcOperation::rpcfnGetPropertyPossibleValue> out;
          // A string, so that a value turned into a number differs in type as well as in content.
          out.record.value = makeStringValue(u"engine value");
          plat::copyToFixed(out.record.friendlyName, u"engine value name");
          out.write(w);
          break;
        }
        case KYRpcOperation::rpcfnGetProfileInfo:
        case KYRpcOperation::rpcfnGetProfileInfoByIndex: {
          ky_wire::Out<KYRpcOperation::rpcfnGetProfileInfo> out;
          out.record.profileId = profileId;
          plat::copyToFixed(out.record.profileName, u"engine profile");
          plat::copyToFixed(out.record.profileDescription, u"engine profile text");
          out.write(w);
          break;
        }
        // Operations without texts under test still need a well-formed answer.
        default:
          writeDefaultReply(op, w);
      }
      return 0u;
    });
  }

  GUID groupId{};
  GUID propertyId{};
  GUID profileId{};
};

// Expected texts come from the store at run time, so the test does not depend on their wording.
TEST_F(TextsTest, BuiltInSchemesTakeTheStoresTexts) {
  profileId = GUID_TYPICAL_POWER_SAVINGS;
  _KYProfileInfo info{};
  ASSERT_EQ(KYGetProfileInfo(&profileId, &info), STATUS_OK);
  EXPECT_EQ(text(info.profileName), powerText(false, &GUID_TYPICAL_POWER_SAVINGS, nullptr, nullptr));
  EXPECT_EQ(text(info.profileDescription), powerText(true, &GUID_TYPICAL_POWER_SAVINGS, nullptr, nullptr));
  // Guards the comparison above: if the store's name happened to equal the engine's, the test
  // would pass without any replacement.
  EXPECT_NE(text(info.profileName), u"engine profile");

  profileId = kProfile;  // not built in: the engine's texts
  ASSERT_EQ(KYGetProfileInfoByIndex(0, &info), STATUS_OK);
  EXPECT_EQ(text(info.profileName), u"engine profile");
}

TEST_F(TextsTest, ALongSchemeNameIsCutTo127Characters) {
  // Both texts are longer than their fields, so each must lose its tail: 200 characters become 127
  // and 1500 become 1023, leaving one place for the terminator.
  const std::u16string longName(200, u'N');
  const std::u16string longText(1500, u'D');
  // The store takes sizes in bytes with the terminator counted, so 200 characters are written as
  // (200 + 1) * 2 = 402 bytes.
  ASSERT_EQ(plat::power::writeFriendlyName(&GUID_MAX_POWER_SAVINGS, nullptr, nullptr,
                                           reinterpret_cast<const std::uint8_t*>(longName.c_str()),
                                           static_cast<std::uint32_t>((longName.size() + 1) * 2)),
            0u);
  ASSERT_EQ(plat::power::writeDescription(&GUID_MAX_POWER_SAVINGS, nullptr, nullptr,
                                          reinterpret_cast<const std::uint8_t*>(longText.c_str()),
                                          static_cast<std::uint32_t>((longText.size() + 1) * 2)),
            0u);
  profileId = GUID_MAX_POWER_SAVINGS;
  _KYProfileInfo info{};
  // Index 2 only selects the by-index call; the reply carries profileId whatever the index is.
  ASSERT_EQ(KYGetProfileInfoByIndex(2, &info), STATUS_OK);
  EXPECT_EQ(text(info.profileName), longName.substr(0, 127));
  EXPECT_EQ(text(info.profileDescription), longText.substr(0, 1023));
}

TEST_F(TextsTest, ASchemeTheStoreDoesNotKnowKeepsTheEnginesTextsAndSucceeds) {
  // Another scheme is made active before the delete, so the scheme being removed is not the one in
  // use. Scheme texts are read by the profile's own id and do not depend on which scheme is
  // active.
  ASSERT_EQ(plat::power::setActiveScheme(GUID_MIN_POWER_SAVINGS), 0u);
  ASSERT_EQ(plat::power::deleteScheme(GUID_TYPICAL_POWER_SAVINGS), 0u);
  profileId = GUID_TYPICAL_POWER_SAVINGS;
  _KYProfileInfo info{};
  // A failed store read is not an error for the caller: replaceSchemeTexts() changes the status
  // only when memory runs out.
  ASSERT_EQ(KYGetProfileInfo(&profileId, &info), STATUS_OK);
  EXPECT_EQ(text(info.profileName), u"engine profile");
  EXPECT_EQ(text(info.profileDescription), u"engine profile text");
}

// The expected texts are read with a null scheme while the client passes the active one, so the
// test relies on the store giving the same subgroup text for both.
TEST_F(TextsTest, PowerSettingsGroupsTakeTheSubgroupsTexts) {
  groupId = kDisplay;
  _KYGroupInfo info{};
  ASSERT_EQ(KYGetGroupInfo(&GUID_POWER_SETTINGS_MODULE, &kDisplay, &info), STATUS_OK);
  EXPECT_EQ(text(info.groupName), powerText(false, nullptr, &kDisplay, nullptr));
  EXPECT_EQ(text(info.groupDescription), powerText(true, nullptr, &kDisplay, nullptr));

  // Another module's groups keep the engine's texts.
  ASSERT_EQ(KYGetGroupInfoByIndex(&kModule, 0, &info), STATUS_OK);
  EXPECT_EQ(text(info.groupName), u"engine group");

  // The module is right but the subgroup is unknown, so both reads fail and the record is left
  // alone. Group failures are not logged, unlike those of properties.
  groupId = kUnknown;
  ASSERT_EQ(KYGetGroupInfoByIndex(&GUID_POWER_SETTINGS_MODULE, 0, &info), STATUS_OK);
  EXPECT_EQ(text(info.groupName), u"engine group");
}

TEST_F(TextsTest, PowerSettingsPropertiesTakeTheSettingsTexts) {
  propertyId = kBrightness;
  _KYPropertyInfo info{};
  ASSERT_EQ(KYGetPropertyInfo(&GUID_POWER_SETTINGS_MODULE, &kDisplay, &kBrightness, &info), STATUS_OK);
  EXPECT_EQ(text(info.propertyName), powerText(false, nullptr, &kDisplay, &kBrightness));
  EXPECT_EQ(text(info.propertyDescription), powerText(true, nullptr, &kDisplay, &kBrightness));
  // The units have their own reader in the store, which powerText() does not cover, so the
  // expected text is written out here.
  EXPECT_EQ(text(info.unitsString), u"%");
  // Repeats the check through the by-index call, which has to replace texts in the same way.
  ASSERT_EQ(KYGetPropertyInfoByIndex(&GUID_POWER_SETTINGS_MODULE, &kDisplay, 1, &info), STATUS_OK);
  EXPECT_EQ(text(info.unitsString), u"%");
}

// Name, description and units are read separately, so one unknown setting must leave three
// messages in the log.
TEST_F(TextsTest, AnUnknownSettingKeepsTheEnginesTextsAndIsLogged) {
  propertyId = kUnknown;
  _KYPropertyInfo info{};
  ASSERT_EQ(KYGetPropertyInfo(&GUID_POWER_SETTINGS_MODULE, &kDisplay, &kUnknown, &info), STATUS_OK);
  EXPECT_EQ(text(info.propertyName), u"engine property");
  EXPECT_EQ(text(info.propertyDescription), u"engine property text");
  EXPECT_EQ(text(info.unitsString), u"engine units");

  // The log is read back as raw bytes. The two leading bytes are skipped and the rest is taken as
  // UTF-16, two bytes to a character.
  std::ifstream in(clientLogPath(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Without this check, a file shorter than two bytes would make the subtraction below wrap to a
  // huge length.
  ASSERT_GE(bytes.size(), 2u);
  const std::u16string log(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
  // Each message is the call's name, the code, a line break, and the label with the field's
  // content. The engine's text at the end shows that the field was logged unchanged. Searching for
  // substrings allows other entries around them.
  for (const char16_t* expected :
       {u"<PROXY_LOCALIZATION>", u"Proxy Localization: PowerReadFriendlyName() returned error code 2\n\t\t info->propertyName: engine property",
        u"Proxy Localization: PowerReadDescription() returned error code 2\n\t\t info->propertyDescription: engine property text",
        u"Proxy Localization: PowerReadValueUnitsSpecifier() returned error code 2\n\t\t info->unitsString: engine units"}) {
    EXPECT_NE(log.find(expected), std::u16string::npos) << plat::toUtf8(expected);
  }
}

// The store's entry 2 is numeric, so the engine's string gives way to the index itself, as a
// 32-bit value of 2.
TEST_F(TextsTest, ListedPowerValuesBecomeTheirIndexWithTheirTexts) {
  _KYPossibleValue value{};
  ASSERT_EQ(KYGetPropertyPossibleValue(&GUID_POWER_SETTINGS_MODULE, &kButtons, &kLidAction, 2, &value), STATUS_OK);
  EXPECT_EQ(value.value.type, KY_UINT32);
  EXPECT_EQ(value.value.uint32Value, 2u);
  std::uint8_t buf[512] = {};
  std::uint32_t size = sizeof buf;
  // Uses the same subgroup, setting and index as the client call, so both must arrive at the same
  // text.
  ASSERT_EQ(plat::power::readPossibleFriendlyName(&kButtons, &kLidAction, 2, buf, &size), 0u);
  EXPECT_EQ(text(value.friendlyName), std::u16string(reinterpret_cast<const char16_t*>(buf)));

  // Outside the power-settings module the engine's value stays.
  ASSERT_EQ(KYGetPropertyPossibleValue(&kModule, &kButtons, &kLidAction, 2, &value), STATUS_OK);
  EXPECT_EQ(valueString(value.value), u"engine value");
}

// ---- Services ----------------------------------------------------------------

void installService(const std::u16string& name, const std::u16string& display, const std::u16string& description,
                    plat::svc::StartType start = plat::svc::StartType::Demand) {
  plat::svc::ServiceConfig c;
  c.name = name;
  c.displayName = display;
  c.description = description;
  c.program = "/bin/true";
  c.startType = start;
  // A fatal assertion leaves only this helper; the calling test goes on even if the installation
  // failed.
  ASSERT_EQ(plat::svc::installService(c), 0u);
}

// Binary mode keeps the line endings exactly as the test gives them. The temporary stream closes
// at the end of its statement, so the content is on disk before the path is returned.
fs::path writeList(const fs::path& dir, const std::string& content) {
  const fs::path file = dir / "ServiceList.txt";
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

class ServiceTextsTest : public TextsTest {
 protected:
  // Three cases for the table: a plain service, one whose description exceeds the field, and a
  // disabled one that must be left out.
  void SetUp() override {
    TextsTest::SetUp();
    installService(u"alpha", u"Alpha Service", u"Does alpha things.");
    installService(u"beta", u"Beta Service", std::u16string(1500, u'b'));
    installService(u"off", u"Disabled Service", u"Never runs.", plat::svc::StartType::Disabled);
  }
  // Call this before anything reaches serviceTexts(). That table is loaded once per process, so
  // tests expecting different tables each need a process of their own.
  void useList(const std::string& content) {
    const fs::path file = writeList(root.path(), content);
    ASSERT_EQ(reg::writeString(reg::Hive::Machine, kEngineRegistryKey, u"DefaultServiceListPath",
                               plat::toUtf16(file.string())),
              0u);
  }
};

TEST_F(ServiceTextsTest, PropertiesByIndexTakeTheServicesTexts) {
  // Only alpha and beta survive. Words after the name and the carriage return are ignored, the
  // blank line is skipped, a tab separates as well as a space, the disabled service is dropped,
  // and the last GUID has no name.
  useList("{5E000001-0000-4000-8000-000000000001} alpha extra words\r\n"
          "\n"
          "{5E000002-0000-4000-8000-000000000002}\tbeta\n"
          "{5E000003-0000-4000-8000-000000000003} off\n"
          "{5E000004-0000-4000-8000-000000000004}\n");
  _KYPropertyInfo info{};
  propertyId = kServiceA;
  ASSERT_EQ(KYGetPropertyInfoByIndex(&GUID_SERVICES_MODULE, &kGroup, 0, &info), STATUS_OK);
  EXPECT_EQ(text(info.propertyName), u"Alpha Service");
  EXPECT_EQ(text(info.propertyDescription), u"Does alpha things.");

  // The same property by its GUID keeps the engine's texts.
  ASSERT_EQ(KYGetPropertyInfo(&GUID_SERVICES_MODULE, &kGroup, &kServiceA, &info), STATUS_OK);
  EXPECT_EQ(text(info.propertyName), u"engine property");

  propertyId = kServiceB;
  ASSERT_EQ(KYGetPropertyInfoByIndex(&GUID_SERVICES_MODULE, &kGroup, 1, &info), STATUS_OK);
  EXPECT_EQ(text(info.propertyName), u"Beta Service");
  // The 1500 characters were already cut to 1023 when the table was built.
  EXPECT_EQ(text(info.propertyDescription), std::u16string(1023, u'b'));

  propertyId = kServiceOff;  // disabled
  ASSERT_EQ(KYGetPropertyInfoByIndex(&GUID_SERVICES_MODULE, &kGroup, 2, &info), STATUS_OK);
  EXPECT_EQ(text(info.propertyName), u"engine property");
}

TEST_F(ServiceTextsTest, AMalformedListKeepsEveryEngineText) {
  // The second GUID lacks its braces. That one line discards the whole list, including the valid
  // alpha line before it.
  useList("{5E000001-0000-4000-8000-000000000001} alpha\n"
          "5E000002-0000-4000-8000-000000000002 beta\n");
  propertyId = kServiceA;
  _KYPropertyInfo info{};
  ASSERT_EQ(KYGetPropertyInfoByIndex(&GUID_SERVICES_MODULE, &kGroup, 0, &info), STATUS_OK);
  EXPECT_EQ(text(info.propertyName), u"engine property");
  EXPECT_TRUE(serviceTexts().empty());
}

TEST_F(ServiceTextsTest, TheListIsFoundThroughTheDataFolder) {
  const fs::path dir = root.path() / "init";
  fs::create_directories(dir);
  writeList(dir, "{5E000001-0000-4000-8000-000000000001} alpha\n");
  // DefaultServiceListPath is left unset, because it would take precedence over the folder. The
  // trailing slash must not change the resulting path.
  ASSERT_EQ(reg::writeString(reg::Hive::Machine, kEngineRegistryKey, u"DefaultInitDataPath",
                             plat::toUtf16(dir.string() + "/")),
            0u);
  EXPECT_EQ(serviceListPath(), dir / "ServiceList.txt");
  // Loads directly, bypassing the table shared by the process.
  const auto table = loadServiceTexts(serviceListPath());
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].propertyId, kServiceA);
}

// Holds only while neither registry value is set, which is how the fixture starts.
TEST_F(ServiceTextsTest, WithoutRegistryValuesTheListIsBesideTheProgram) {
  EXPECT_EQ(serviceListPath(), plat::selfExeDir() / "ServiceList.txt");
}

TEST_F(ServiceTextsTest, TheTableIsLoadedOnceForAllThreads) {
  useList("{5E000001-0000-4000-8000-000000000001} alpha\n{5E000002-0000-4000-8000-000000000002} beta\n");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and needs no lock.
  std::vector<const std::vector<ServiceText>*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &serviceTexts(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) {
    // Equal addresses show that the threads share one table, not equal copies.
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(s->size(), 2u);
  }
  // Later changes to the list are not seen: it is never read again.
  useList("");
  // An empty list would load as zero entries, so a size of 2 proves that the first table is still
  // in use.
  EXPECT_EQ(serviceTexts().size(), 2u);
}

TEST_F(ServiceTextsTest, TheShippedListNamesEveryServiceOnce) {
  const fs::path shipped = tamrel::test::sourceDir() / "resources" / "ServiceList.txt";
  std::ifstream in(shipped);
  ASSERT_TRUE(in) << shipped;
  std::string line;
  std::set<GUID> ids;
  std::size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    std::istringstream words(line);
    std::string id, name;
    // A blank line or a GUID without a name fails here. The loader would skip such lines silently,
    // and the final count would no longer match.
    ASSERT_TRUE(words >> id >> name) << line;
    const auto guid = parseGuid(id);
    ASSERT_TRUE(guid.has_value()) << line;
    EXPECT_TRUE(ids.insert(*guid).second) << "repeated " << id;
    // The loader drops services that are not installed, so each listed name is installed before
    // the file is loaded.
    installService(plat::toUtf16(name), u"Shown " + plat::toUtf16(name), u"About " + plat::toUtf16(name));
  }
  // Keeps an empty file from passing, since the comparison below would then be 0 with 0.
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(loadServiceTexts(shipped).size(), lines);
}

}  // namespace
}  // namespace client::test
