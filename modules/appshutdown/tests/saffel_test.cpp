// The applications-shutdown library loaded by the real engine core, with no
// shutdown program beside the engine: descriptors, values, the exception-list
// file and the window-closing fallback.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "modules/appshutdown/tests/saffel_fixture.h"
#include "platform/service/process.h"
#include "platform/core/registry.h"
#include "platform/power/session.h"
#include "tests/support/xvfb_server.h"

namespace {

using namespace saffeltest;
using kymodtest::textOf;
namespace win = plat::win;

constexpr GUID kOther = guidLiteral("{0E0ECB99-0000-4000-8000-000000000078}");

std::u16string engineText(const KYEngineCallbacks* t, std::uint32_t id, std::uint32_t chars) {
  std::u16string buffer(chars, u'\0');
  t->EngineGetLocalizedString(id, nullptr, buffer.data(), chars);
  return std::u16string(buffer.c_str());
}

TEST_F(SaffelTest, DescriptorsCarryTheFixedRecordsWithTheEnginesTexts) {
  _KYMModuleInfo m{};
  ASSERT_EQ(fn->GetModuleInfo(&kModule, &m), STATUS_OK);
  EXPECT_EQ(m.info.moduleClass, 3u);
  EXPECT_EQ(m.info.moduleSubClass, 2u);
  EXPECT_EQ(m.allProfilesAware, 0u);
  EXPECT_EQ(m.engineKeepsValues, 1u);
  EXPECT_EQ(std::u16string(plat::fixedView(m.info.moduleName)), engineText(t, 10040, 128));
  std::uint32_t n = 0;
  ASSERT_EQ(fn->GetPropertiesCount(&kModule, &kGroup, &n), STATUS_OK);
  EXPECT_EQ(n, 3u);
  _KYMPropertyInfo p{};
  EXPECT_EQ(fn->GetPropertyInfoByIndex(&kModule, &kGroup, 3, &p), STATUS_INVALID_ARG);
  const std::uint32_t nameIds[] = {10042, 10044, 10046};
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(fn->GetPropertyInfoByIndex(&kModule, &kGroup, i, &p), STATUS_OK);
    EXPECT_EQ(std::u16string(plat::fixedView(p.info.propertyName)), engineText(t, nameIds[i], 128));
    EXPECT_EQ(p.info.arrayProperty, i == 0 ? 1u : 0u);
    EXPECT_EQ(p.info.complexityLevel, 0u);
  }
  _KYPossibleValue pv{};
  for (const GUID& g : {kShutdownUser, kShutdownBackground}) {
    ASSERT_EQ(fn->GetPropertyPossibleValue(&kModule, &kGroup, &g, 0, &pv), STATUS_OK);
    EXPECT_EQ(pv.value.uint32Value, 1u);
    EXPECT_EQ(std::u16string(plat::fixedView(pv.friendlyDescription)), engineText(t, 10050, 1024));
    EXPECT_EQ(fn->GetPropertyPossibleValue(&kModule, &kGroup, &g, 2, &pv), STATUS_INVALID_ARG);
  }
  EXPECT_EQ(fn->GetPropertyPossibleValue(&kModule, &kGroup, &kExceptionList, 0, &pv), STATUS_INVALID_ARG);
  std::uint32_t config = 0;
  EXPECT_EQ(fn->GetModuleConfiguration(&kModule, 1, &config, 4), STATUS_UNSUPPORTED);
  EXPECT_EQ(fn->SetModuleConfiguration(&kModule, 1, &config, 4), STATUS_UNSUPPORTED);
  EXPECT_EQ(fn->InitializeContainer(nullptr), STATUS_INVALID_ARG);
}

TEST_F(SaffelTest, ValuesFollowTheAppliedProfile) {
  _KYPropertyValue v{};
  ASSERT_EQ(fn->GetPropertyValue(&kBalanced, &kModule, &kGroup, &kShutdownUser, KY_AC, &v), STATUS_OK);
  EXPECT_EQ(v.uint32Value, 0u) << "the apply handed over the default";
  EXPECT_EQ(fn->GetPropertyValue(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, &v), STATUS_INVALID_ARG);
  ASSERT_EQ(fn->GetPropertyDefaultValue(&kBalanced, &kModule, &kGroup, &kShutdownBackground, KY_AC, &v), STATUS_OK);
  EXPECT_EQ(v.uint32Value, 0u);

  // 2 is taken as off, not refused; the power type of the call is ignored for the flag.
  EXPECT_EQ(set(kBalanced, kShutdownBackground, 2), STATUS_OK);
  ASSERT_EQ(fn->GetPropertyValue(&kBalanced, &kModule, &kGroup, &kShutdownBackground, KY_AC, &v), STATUS_OK);
  EXPECT_EQ(v.uint32Value, 0u);
  const auto text = kymodtest::str(u"x");
  EXPECT_EQ(fn->SetPropertyValue(&kBalanced, &kModule, &kGroup, &kShutdownUser, KY_AC, &text), STATUS_INVALID_ARG);
  EXPECT_EQ(fn->SetPropertyValue(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, &text), STATUS_INVALID_ARG);
  EXPECT_EQ(fn->SetPropertyValue(&kBalanced, &kModule, &kGroup, &kOther, KY_AC, &text), STATUS_INVALID_ARG);

  ASSERT_EQ(addException(kBalanced, "a.bin"), STATUS_OK);
  ASSERT_EQ(addException(kBalanced, "b.bin"), STATUS_OK);
  std::uint32_t n = 0;
  ASSERT_EQ(fn->GetPropertyArraySize(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, &n), STATUS_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(fn->SetPropertyArrayValue(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, 3, &text),
            STATUS_INVALID_ARG);
  ASSERT_EQ(fn->DeletePropertyArrayValue(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, 0), STATUS_OK);
  ASSERT_EQ(fn->GetPropertyArrayValue(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, 0, &v), STATUS_OK);
  EXPECT_EQ(textOf(v), u"b.bin");
  EXPECT_EQ(fn->DeletePropertyArrayValue(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, 1), STATUS_INVALID_ARG);
}

class SaffelListFileTest : public SaffelTest {
 protected:
  void beforeStart() override {
    file = engine.root().path() / "ProcessList.txt";
    std::ofstream out(file, std::ios::binary);
    out << "alpha.bin\r\n\r\nbeta\n" << std::string(300, 'x') << "\nlast";
    out.close();
    ASSERT_EQ(plat::reg::writeString(plat::reg::Hive::Machine, u"SOFTWARE\\ORV\\TamrelUtility2",
                                     u"SaffelDefaultWhiteListPath", plat::toUtf16(file.string())),
              0u);
  }
  std::filesystem::path file;
};

TEST_F(SaffelListFileTest, TheConfiguredFileGivesTheDefaultListLineByLine) {
  const std::u16string expected[] = {u"alpha.bin", u"", u"beta", std::u16string(259, u'x'),
                                     std::u16string(41, u'x'), u"last"};
  std::uint32_t n = 0;
  ASSERT_EQ(fn->GetPropertyDefaultArraySize(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, &n), STATUS_OK);
  ASSERT_EQ(n, std::size(expected));
  for (std::uint32_t i = 0; i < n; ++i) {
    _KYPropertyValue v{};
    ASSERT_EQ(fn->GetPropertyDefaultArrayValue(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, i, &v),
              STATUS_OK);
    EXPECT_EQ(textOf(v), expected[i]) << i;
  }
  _KYPropertyValue v{};
  EXPECT_EQ(fn->GetPropertyDefaultArrayValue(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, n, &v),
            STATUS_INVALID_ARG);
  // Stopping the module empties the list; a missing file leaves it empty.
  ASSERT_EQ(fn->UninitializeModule(&kModule), STATUS_OK);
  ASSERT_EQ(fn->GetPropertyDefaultArraySize(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, &n), STATUS_OK);
  EXPECT_EQ(n, 0u);
  std::filesystem::remove(file);
  ASSERT_EQ(fn->InitializeModule(&kModule), STATUS_OK);
  ASSERT_EQ(fn->GetPropertyDefaultArraySize(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, &n), STATUS_OK);
  EXPECT_EQ(n, 0u);
}

// Without a configured file: ProcessList.txt in the engine's init-data
// folder, else in resources/ there, where the build lays out data files.
class SaffelInitFolderTest : public SaffelTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void beforeStart() override {
    const auto folder = engine.root().path() / "init";
    std::filesystem::create_directories(folder / "resources");
    std::ofstream(folder / GetParam()) << "from-" << std::filesystem::path(GetParam()).parent_path().string() << "\n";
    ASSERT_EQ(plat::reg::writeString(plat::reg::Hive::Machine, u"SOFTWARE\\ORV\\TamrelUtility2",
                                     u"DefaultInitDataPath", plat::toUtf16(folder.string() + "/")),
              0u);
  }
};

TEST_P(SaffelInitFolderTest, TheDefaultFileIsFoundInTheInitDataFolder) {
  std::uint32_t n = 0;
  ASSERT_EQ(fn->GetPropertyDefaultArraySize(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, &n), STATUS_OK);
  ASSERT_EQ(n, 1u);
  _KYPropertyValue v{};
  ASSERT_EQ(fn->GetPropertyDefaultArrayValue(&kBalanced, &kModule, &kGroup, &kExceptionList, KY_AC, 0, &v), STATUS_OK);
  EXPECT_EQ(plat::toUtf8(textOf(v)), "from-" + std::filesystem::path(GetParam()).parent_path().string());
}

INSTANTIATE_TEST_SUITE_P(Places, SaffelInitFolderTest,
                         ::testing::Values("ProcessList.txt", "resources/ProcessList.txt"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? std::string("InTheFolder") : std::string("InResources");
                         });

TEST_F(SaffelTest, WithoutTheShutdownProgramOnlyEligibleWindowsAreAskedToClose) {
  kymodtest::LogLines log;
  const std::string game = kymodtest::uniqueName("game");
  const std::string keep = kymodtest::uniqueName("keep");
  std::string keepUpper = keep;
  for (auto& ch : keepUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_EQ(addException(kBalanced, keepUpper), STATUS_OK);

  win::Window hidden;
  hidden.visible = false;
  win::Window child;
  child.parent = 1;
  win::Window plain;
  plain.sysMenu = false;
  win::Window taskbar;
  taskbar.sysMenu = false;
  taskbar.appWindow = true;
  win::Window dialog;
  dialog.className = u"orvtamrel2dlg";
  win::Window console;
  console.className = u"CONSOLEWINDOWCLASS";
  win::Window noInstance;
  noInstance.instance = 0;
  win::Window own;
  own.pid = ::getpid();
  struct Row {
    const char* what;
    std::uint64_t id;
    bool closed;
  };
  const Row rows[] = {
      {"application window", appWindow(game), true},
      {"task-bar window without system menu", appWindow(kymodtest::uniqueName("bar"), taskbar), true},
      {"invisible", appWindow(kymodtest::uniqueName("hid"), hidden), false},
      {"child", appWindow(kymodtest::uniqueName("kid"), child), false},
      {"neither system menu nor task bar", appWindow(kymodtest::uniqueName("pln"), plain), false},
      {"main dialog", appWindow(kymodtest::uniqueName("dlg"), dialog), false},
      {"console", appWindow(kymodtest::uniqueName("con"), console), false},
      {"no instance", appWindow(kymodtest::uniqueName("ins"), noInstance), false},
      {"engine's own", appWindow(kymodtest::uniqueName("own"), own), false},
      {"listed, other case", appWindow(keep), false},
  };
  ASSERT_EQ(set(kBalanced, kShutdownUser, 1), STATUS_OK);
  for (const Row& r : rows) EXPECT_EQ(win::closeMessagePending(r.id), r.closed) << r.what;
  EXPECT_TRUE(log.contains("31:2:CreateProcessAsUser failed with error 2!"));
  EXPECT_TRUE(log.contains("31:2:InvokeDorsel failed to invoke process!!!"));
  EXPECT_TRUE(log.contains("31:2:InvokeShutdownApplications completed"));

  // Background mode closes the invisible one.
  ASSERT_EQ(set(kBalanced, kShutdownBackground, 1), STATUS_OK);
  EXPECT_TRUE(win::closeMessagePending(rows[2].id));
  EXPECT_FALSE(win::closeMessagePending(rows[3].id));
}

// A package upgrade replaces the program file while it runs: the process
// keeps its name, so the exception list still spares it.
TEST_F(SaffelTest, AProgramWhoseFileWasReplacedKeepsItsName) {
  const std::string keep = kymodtest::uniqueName("upg");
  const std::string other = kymodtest::uniqueName("gone");
  ASSERT_EQ(addException(kBalanced, keep), STATUS_OK);
  const std::uint64_t kept = appWindow(keep);
  const std::uint64_t closed = appWindow(other);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? keep : other;
    std::filesystem::remove(engine.root().path() / "apps" / name);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(processes[i]->pid()) + "/exe").filename(),
              name + " (deleted)");
    EXPECT_EQ(plat::processImageName(processes[i]->pid()), name);
  }
  ASSERT_EQ(set(kBalanced, kShutdownUser, 1), STATUS_OK);
  EXPECT_FALSE(win::closeMessagePending(kept));
  EXPECT_TRUE(win::closeMessagePending(closed));
}

TEST_F(SaffelTest, WithoutAnActiveSessionTheFallbackCloses) {
  kymodtest::LogLines log;
  ASSERT_EQ(plat::session::disconnectSession(plat::session::activeConsoleSessionId()), 0u);
  const std::uint64_t window = appWindow(kymodtest::uniqueName("nos"));
  ASSERT_EQ(set(kBalanced, kShutdownUser, 1), STATUS_OK);
  EXPECT_TRUE(log.contains("31:2:No active console session detected!"));
  EXPECT_TRUE(log.contains("31:2:Unable to acquire a session user token!"));
  EXPECT_FALSE(log.contains("CreateProcessAsUser")) << "no program is started";
  EXPECT_TRUE(win::closeMessagePending(window));
}

TEST_F(SaffelTest, ABatteryOnlySettingShutsDownWhenThePowerSourceSwitches) {
  const std::uint64_t window = appWindow(kymodtest::uniqueName("dc"));
  ASSERT_EQ(set(kBalanced, kShutdownUser, 1, KY_DC), STATUS_OK);
  EXPECT_FALSE(win::closeMessagePending(window)) << "on mains power nothing closes";
  ASSERT_EQ(plat::power::setSimulatedPowerSource(plat::power::PowerSource::Dc), 0u);
  EXPECT_EQ(win::waitForCloseMessage(window, 20000), 0u);
}

// With an X server the fallback closes the server's windows: real X
// clients of the test's own, which tell whether a close request reached them.
class SaffelOnXTest : public SaffelTest {
 protected:
  void beforeStart() override { ASSERT_TRUE(x.running()) << "Xvfb did not start"; }
  void TearDown() override {
    for (const auto& c : clients) {
      ::kill(c.pid, SIGKILL);
      plat::waitProcess(c.pid, 10000);
    }
  }
  tamrel::test::XClient client(const std::string& name, const std::string& mode) {
    auto c = tamrel::test::startXClient(engine.root().path() / "xapps", name, "AppFrame", name, mode);
    EXPECT_NE(c.window, 0u) << name;
    clients.push_back(c);
    return c;
  }
  int exitCode(const tamrel::test::XClient& c) {
    int code = -1;
    EXPECT_EQ(plat::waitProcess(c.pid, 20000, &code), 0u);
    std::erase_if(clients, [&](const tamrel::test::XClient& o) { return o.pid == c.pid; });
    return code;
  }

  tamrel::test::XvfbServer x;
  std::vector<tamrel::test::XClient> clients;
};

TEST_F(SaffelOnXTest, TheFallbackClosesARealWindowAndSparesAnExemptOne) {
  const std::string keep = kymodtest::uniqueName("xkeep");
  ASSERT_EQ(addException(kBalanced, keep), STATUS_OK);
  const auto game = client(kymodtest::uniqueName("xgame"), "visible");
  const auto exempt = client(keep, "visible");
  const auto background = client(kymodtest::uniqueName("xbg"), "hidden");
  // As a window manager lists them.
  ASSERT_TRUE(tamrel::test::setClientList({game.window, exempt.window}));
  ASSERT_EQ(set(kBalanced, kShutdownUser, 1), STATUS_OK);
  EXPECT_EQ(exitCode(game), 0) << "the client did not receive the close request";
  // Probes arrive after anything the fallback sent: these got nothing.
  ASSERT_TRUE(tamrel::test::sendProbe(exempt.window));
  ASSERT_TRUE(tamrel::test::sendProbe(background.window));
  EXPECT_EQ(exitCode(exempt), 7) << "the exempt application was asked to close";
  EXPECT_EQ(exitCode(background), 7) << "a background window closed in user mode";
}

class SaffelWithSmartProfilesTest : public SaffelTest {
 protected:
  SaffelWithSmartProfilesTest() : SaffelTest({"Saffel.so", "Tralvo.so"}) {}
};

TEST_F(SaffelWithSmartProfilesTest, TheApplicationThatTriggeredTheProfileIsSpared) {
  const std::string trigger = kymodtest::uniqueName("trg");
  const std::uint64_t spared = appWindow(trigger);
  const std::uint64_t other = appWindow(kymodtest::uniqueName("oth"));
  const GUID tralvo = GUID_TRALVO_MODULE;
  const GUID triggerList = guidLiteral("{1A1F4871-F061-46D9-96CF-3BA320E447FE}");
  const GUID enable = guidLiteral("{889CDE7E-F6B1-4C81-AE2C-A63E9E50FE12}");
  ASSERT_EQ(set(kHigh, kShutdownUser, 1), STATUS_OK);
  const auto name = kymodtest::str(plat::toUtf16(trigger));
  ASSERT_EQ(t->EngineSetPropertyArrayValue(&kHigh, &tralvo, &kGroup, &triggerList, KY_AC, 0, &name), STATUS_OK);
  const auto on = kymodtest::u32(1);
  ASSERT_EQ(t->EngineSetPropertyValue(&kBalanced, &tralvo, &kGroup, &enable, KY_AC, &on), STATUS_OK);
  const std::uint32_t ms = 50;
  ASSERT_EQ(t->EngineSetModuleConfiguration(&tralvo, 1, &ms, 4), STATUS_OK);
  ASSERT_EQ(win::waitForCloseMessage(other, 20000), 0u);
  EXPECT_FALSE(win::closeMessagePending(spared));
}

}  // namespace
