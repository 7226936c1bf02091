// The profiles tool run as a program on a fresh system root: the profile
// lists and default files of a copy of the tool, the engine's profile files
// and power schemes prepared by the test, and the engine as a real service.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "include/ky_guid.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/service/process.h"
#include "platform/service/service_control.h"
#include "tests/support/engine_process.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;
namespace svc = plat::svc;
namespace power = plat::power;

constexpr char16_t kKey[] = u"SOFTWARE\\ORV\\TamrelUtility2";
constexpr char16_t kEngineService[] = u"ORV TamrelUtility Service";
constexpr int kWaitMs = 30000;
// A process passes on only the low eight bits of its exit code, so -1 arrives as 255.
constexpr int kExitFailed = 255;  // the program's -1

constexpr char kCustomA[] = "{6E8C4E1A-3B0D-4C5E-9A61-2F7D0B5C9A11}";
constexpr char kCustomB[] = "{B2F4A7C3-5D19-4E82-8C3B-71A0E6D4F259}";
constexpr char kBalanced[] = "{381B4222-F694-41F0-9685-FF5BB260DF2E}";
constexpr char kHigh[] = "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}";
constexpr char kSaver[] = "{A1841308-3541-4FAB-BC81-F71556F20B4A}";
constexpr char kSubgroup[] = "{54533251-82BE-4824-96C1-47B60B740D00}";
constexpr char kPromote[] = "{7B224883-B3CC-4D79-819F-8374152CBE7C}";

// The optional is dereferenced unchecked, so the text must be a well-formed GUID; the callers here
// pass the constants above.
GUID g(const char* text) { return *parseGuid(std::string_view(text)); }

using tamrel::test::readFile;
using tamrel::test::writeFile;

// One entry of a profile list, five lines and a blank one. For kCustomA, "Neu A" and kHigh it
// gives the GUID, "Neu A", "Neu A description", "Neu A class", the GUID of kHigh and the empty
// line.
std::string record(const char* guid, const std::string& name, const char* personality) {
  return std::string(guid) + "\n" + name + "\n" + name + " description\n" + name + " class\n" + personality + "\n\n";
}

// A profile file with a single property. The AC value comes first in the parameters but second in
// the text: "91", "81" gives DCValue 81 and ACValue 91.
std::string profileXml(const std::string& name, const std::string& ac, const std::string& dc) {
  return std::string("<?xml version=\"1.0\"?>\n<profile readOnly=\"0\" PMVisible=\"1\">\n\t<profileName>") + name +
         "</profileName>\n\t<profileDescription>d</profileDescription>\n\t<profileClass>c</profileClass>\n"
         "\t<module><moduleId>{97B99CA8-62F8-4D20-93C6-465E4BA8C557}</moduleId><group><groupId>" +
         kSubgroup + "</groupId><property><propertyId>" + kPromote + "</propertyId><DCValue>" + dc +
         "</DCValue><ACValue>" + ac + "</ACValue></property></group></module>\n</profile>\n";
}

// Prepares three places the tool works on: its own lists and default files under data_, the
// installed profile files under profiles_, and the power schemes in the store. Tests run the tool
// through run() and then compare these places, its output and its log.
class ProfilesToolE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(reg::writeDword(reg::Hive::Machine, kKey, u"EnableNonOrvSystems", 1), 0u);
    ASSERT_EQ(reg::writeDword(reg::Hive::Machine, kKey, u"LogLevel", 0), 0u);
    // A copy of the tool beside a resources folder of the test's own.
    app_ = root_.path() / "app";
    fs::create_directories(app_ / "resources" / "strings");
    fs::copy_file(tamrel::test::binDir() / "Profiles", app_ / "Profiles");
    fs::copy(tamrel::test::sourceDir() / "resources" / "strings" / "Profiles",
             app_ / "resources" / "strings" / "Profiles", fs::copy_options::recursive);
    data_ = app_ / "resources" / "profiles";
    // Three profiles are listed, but only the two custom ones get a default file below. kBalanced
    // is thus the case of a built-in profile with nothing to restore from.
    writeFile(data_ / "de-DE" / "ProfileList.txt", record(kCustomA, "Neu A", kHigh) +
                                                        record(kCustomB, "Neu B", kSaver) +
                                                        record(kBalanced, "Ausbalanciert", kBalanced));
    // Every source has its own numbers and names: 91/81 and 31/21 in the default files, 5/5 in the
    // installed ones, "Neu" in the list, "Default" and "Old" in the files. A check can therefore
    // tell where a result came from.
    writeFile(data_ / "Profiles" / (std::string(kCustomA) + ".xml"), profileXml("Default A", "91", "81"));
    writeFile(data_ / "Profiles" / (std::string(kCustomB) + ".xml"), profileXml("Default B", "31", "21"));
    profiles_ = plat::knownFolder(plat::KnownFolder::ProgramData) / "ORV" / "TamrelUtility2" / "Profiles";
    // The installed profiles: changed by the user since.
    for (const char* id : {kCustomA, kCustomB, kBalanced})
      writeFile(profiles_ / (std::string(id) + ".xml"), profileXml(std::string("Old ") + id, "5", "5"));
    // kBalanced is left out because its scheme already exists. The copies start with the values of
    // kHigh, which is what later tests compare against to see that nothing was restored.
    for (const char* id : {kCustomA, kCustomB}) {
      GUID d = g(id);
      ASSERT_EQ(power::duplicateScheme(g(kHigh), &d), 0u);
    }
  }

  void TearDown() override {
    // Only some tests install the service; for the others the open call fails and there is nothing
    // to stop.
    if (svc::openService(kEngineService) == 0) {
      svc::controlService(kEngineService, svc::kControlStop);
      svc::waitForServiceState(kEngineService, svc::kStateStopped, kWaitMs);
    }
  }

  // Runs the tool to its end (standard input is not a terminal); its exit
  // code, or -1000 on time-out.
  int run(const std::vector<std::string>& args) {
    // The member moves to a new file with each run, so output() reads the latest run only.
    output_ = root_.path() / ("run" + std::to_string(++runs_) + ".out");
    plat::SpawnOptions o;
    o.outputFile = output_;
    // English boxes, whatever the machine's language.
    o.environment = {"LANG=C.UTF-8", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES="};
    pid_t pid = 0;
    EXPECT_EQ(plat::spawnProcess(app_ / "Profiles", args, o, &pid), 0u);
    // -1000 lies outside the 0 to 255 an exit code can take, so a time-out is not mistaken for a
    // result. The limit is twice kWaitMs, 60 seconds.
    int code = -1000;
    if (plat::waitProcess(pid, kWaitMs * 2, &code) != 0) return -1000;
    return code;
  }
  std::string output() const { return readFile(output_); }
  std::string toolLog() const {
    return readFile(plat::knownFolder(plat::KnownFolder::ProgramData) / "ORV" / "TamrelUtility2" /
                    "ProfileToolLog.txt");
  }

  fs::path file(const char* id) const { return profiles_ / (std::string(id) + ".xml"); }
  // A scheme without a readable name counts as absent.
  static bool schemeExists(const char* id) { return power::schemeName(g(id)).has_value(); }
  static std::uint32_t acPromote(const char* scheme) {
    // Starts at 0xDEAD, 57005, so a read that fills nothing in stands out from the small values
    // used here.
    std::uint32_t v = 0xDEAD;
    GUID s = g(scheme), sg = g(kSubgroup), st = g(kPromote);
    power::readACValueIndex(&s, &sg, &st, &v);
    return v;
  }

  // The engine installed as the service and started; running unless asked
  // not to wait for it.
  void startEngineService(bool waitRunning = true) {
    svc::ServiceConfig c;
    c.name = kEngineService;
    c.program = tamrel::test::binDir() / "TamrelUtility2Service";
    c.arguments = {u"/launchService"};
    ASSERT_EQ(svc::installService(c), 0u);
    ASSERT_EQ(svc::startService(kEngineService, {u"-start"}), 0u);
    // Returns once the start has been requested, which lets a test meet the engine while it may
    // still be starting.
    if (!waitRunning) return;
    ASSERT_EQ(svc::waitForServiceState(kEngineService, svc::kStateRunning, kWaitMs), 0u)
        << readFile(svc::serviceLogPath(kEngineService));
  }

  tamrel::test::TempRoot root_;
  fs::path app_, data_, profiles_, output_;
  int runs_ = 0;
};

// The help switch stands between an operation and a valid language, and must win over both: exit
// code 0, with the file and the scheme as they were.
TEST_F(ProfilesToolE2E, HelpIsShownAndNothingChanges) {
  std::string before = readFile(file(kCustomA));
  EXPECT_EQ(run({"-remove", "/?", "de-DE"}), 0);
  EXPECT_NE(output().find("Usage: Profiles [-restore] [-rename] [-remove] [language]"), std::string::npos)
      << output();
  EXPECT_EQ(readFile(file(kCustomA)), before);
  EXPECT_TRUE(schemeExists(kCustomA));
  EXPECT_NE(toolLog().find("Command line arguments: "), std::string::npos);
}

// A language without a list and one written as a relative path must end alike, with the same
// warning and before anything is removed.
TEST_F(ProfilesToolE2E, MissingListAndBadLanguageEndWithAWarning) {
  for (const char* lang : {"fr-FR", "../de-DE"}) {
    EXPECT_EQ(run({"-remove", lang}), kExitFailed) << lang;
    EXPECT_NE(output().find("No profile list was found for the language."), std::string::npos) << output();
    EXPECT_TRUE(fs::exists(file(kCustomA)));
    EXPECT_TRUE(schemeExists(kCustomA));
  }
}

TEST_F(ProfilesToolE2E, MissingTextEndsWithGeneralFailure) {
  // The tool's own table without the no-list warning.
  fs::path table = app_ / "resources" / "strings" / "Profiles" / "en-US.txt";
  std::string kept;
  std::istringstream in(readFile(table));
  // Copies the table line by line without the entry whose number is 112; the tab in the prefix
  // keeps an entry such as 1120 from matching.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("112\t", 0) != 0) kept += line + "\n";
  // The whole folder goes, so that no other language's table can supply the missing text; just the
  // shortened English one is written back.
  fs::remove_all(table.parent_path());
  writeFile(table, kept);
  // The low byte of 0x80004005 is 5, and that is all the parent process sees.
  EXPECT_EQ(run({"-remove", "fr-FR"}), 0x80004005 & 0xFF);
  EXPECT_NE(output().find("The text with identifier 112 is missing from the language resource file."),
            std::string::npos)
      << output();
  EXPECT_TRUE(fs::exists(file(kCustomA)));
}

TEST_F(ProfilesToolE2E, RemoveInCapitalsWithAnExtraWord) {
  // The active scheme is one of those to be removed, so the tool has to make another one active;
  // the test expects kBalanced.
  ASSERT_EQ(power::setActiveScheme(g(kCustomB)), 0u);
  EXPECT_EQ(run({"-REMOVE", "de-DE", "more"}), 0) << output();
  EXPECT_FALSE(fs::exists(file(kCustomA)));
  EXPECT_FALSE(fs::exists(file(kCustomB)));
  // The built-in profile loses its file like the others, but its scheme must stay.
  EXPECT_FALSE(fs::exists(file(kBalanced)));
  EXPECT_FALSE(schemeExists(kCustomA));
  EXPECT_FALSE(schemeExists(kCustomB));
  EXPECT_TRUE(schemeExists(kBalanced));
  GUID active{};
  ASSERT_EQ(power::getActiveScheme(&active), 0u);
  EXPECT_EQ(active, g(kBalanced));
  EXPECT_EQ(output().find("Answer"), std::string::npos);  // no question
}

// Runs both operations in turn on the same data: a rename changes names and leaves values alone,
// then a restore brings in the values of the default files.
TEST_F(ProfilesToolE2E, RenameAndRestore) {
  EXPECT_EQ(run({"-rename", "de-DE"}), 0) << output();
  EXPECT_NE(readFile(file(kCustomA)).find("<profileName>Neu A</profileName>"), std::string::npos);
  EXPECT_EQ(power::schemeName(g(kCustomA)), u"Neu A");
  // The scheme was duplicated from kHigh, so equal values mean the rename did not touch the
  // setting.
  EXPECT_EQ(acPromote(kCustomA), acPromote(kHigh));
  EXPECT_NE(readFile(file(kBalanced)).find("Old "), std::string::npos);  // built-in: untouched

  EXPECT_EQ(run({"-restore", "de-DE"}), 0) << output();
  EXPECT_NE(readFile(file(kCustomA)).find("<ACValue>91</ACValue>"), std::string::npos);
  EXPECT_EQ(acPromote(kCustomA), 91u);
  EXPECT_EQ(acPromote(kCustomB), 31u);
  EXPECT_EQ(power::schemeName(g(kCustomB)), u"Neu B");
  // No default file exists for kBalanced, so the restore leaves it without a profile file, while
  // its scheme remains.
  EXPECT_FALSE(fs::exists(file(kBalanced)));
  EXPECT_TRUE(schemeExists(kBalanced));
}

// Killed at many points of a restore: every listed profile keeps its file
// and its scheme, with the old or the restored values, and no other scheme
// appears. The kill times are spread over one whole run; the check holds at
// any point, so the spread only chooses which steps are hit.
TEST_F(ProfilesToolE2E, RestoreKilledAtAnyPointLeavesEveryProfileWhole) {
  // The full list, order included, is the yardstick after each kill: a missing scheme and a
  // leftover temporary one both make it differ.
  const std::vector<GUID> schemesBefore = power::listSchemes();
  const auto oldName = power::schemeName(g(kHigh));
  const std::uint32_t oldAc = acPromote(kHigh);
  // Puts files and schemes back to the old state, so each round starts alike whatever the kill
  // before it left behind. The custom schemes again take the name and values of kHigh.
  const auto reset = [&] {
    for (const char* id : {kCustomA, kCustomB, kBalanced})
      writeFile(file(id), profileXml(std::string("Old ") + id, "5", "5"));
    for (const char* id : {kCustomA, kCustomB})
      ASSERT_EQ(power::replaceScheme(g(id), g(kHigh), *oldName, u"", {}), 0u);
  };
  // Starts the tool without waiting, unlike run(), because the caller needs the process id while
  // the tool is still working.
  const auto startRestore = [&] {
    plat::SpawnOptions o;
    o.outputFile = root_.path() / "killed.out";
    o.environment = {"LANG=C.UTF-8", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES="};
    pid_t pid = 0;
    EXPECT_EQ(plat::spawnProcess(app_ / "Profiles", {"-restore", "de-DE"}, o, &pid), 0u);
    return pid;
  };
  // Whole runs give the span to spread the kills over: the shorter of two,
  // as the first may pay for cold caches.
  auto span = std::chrono::microseconds::max();
  for (int i = 0; i < 2; ++i) {
    reset();
    // Taken after the reset, so the measured span covers the tool's run alone.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"-restore", "de-DE"}), 0) << output();
    span = std::min(span, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0));
  }
  constexpr int kKills = 80;
  int killedBeforeTheEnd = 0;
  // One round of 80 kills. The counter lives outside, so a second round adds to the first.
  const auto killRound = [&](std::chrono::microseconds spread) {
    for (int i = 0; i < kKills; ++i) {
      SCOPED_TRACE("kill " + std::to_string(i));
      reset();
      const pid_t pid = startRestore();
      // The delay grows evenly from zero: with a spread of 800 ms, kill 0 comes at once, kill 1
      // after 10 ms and kill 79 after 790 ms.
      std::this_thread::sleep_for(spread * i / kKills);
      ::kill(pid, SIGKILL);
      int code = 0;
      // The child must be gone before its files and schemes are examined. Until this wait its
      // process id stays reserved, so a kill that comes after the tool's end cannot hit another
      // process.
      ASSERT_EQ(plat::waitProcess(pid, kWaitMs, &code), 0u);
      // Zero means the tool finished before the signal; only the other runs count as interrupted.
      if (code != 0) ++killedBeforeTheEnd;
      EXPECT_EQ(power::listSchemes(), schemesBefore) << "a scheme went missing or a stray copy appeared";
      for (const char* id : {kCustomA, kCustomB}) {
        const std::string text = readFile(file(id));
        // The file must hold a complete old or new name; an empty or cut-off file matches neither.
        // File and scheme are judged separately, as a kill may fall between the two.
        const bool oldFile = text.find(std::string("<profileName>Old ") + id) != std::string::npos;
        const bool newFile = text.find("<profileName>Neu ") != std::string::npos;
        EXPECT_TRUE(oldFile || newFile) << id << ": " << text;
        const auto name = power::schemeName(g(id));
        ASSERT_TRUE(name.has_value()) << id;
        const std::uint32_t ac = acPromote(id);
        // Name and value must belong together: a scheme called "Neu A" that still has the old
        // value is neither old nor new and fails.
        const bool oldScheme = *name == *oldName && ac == oldAc;
        // The comparison of id is one of pointers, which works because the loop runs over the
        // constants themselves. It selects 91 for the first profile and 31 for the second.
        const bool newScheme = plat::toUtf8(*name).rfind("Neu ", 0) == 0 && ac == (id == kCustomA ? 91u : 31u);
        EXPECT_TRUE(oldScheme || newScheme) << id << ": " << plat::toUtf8(*name) << " " << ac;
      }
    }
  };
  killRound(span);
  // Runs faster than the measured ones (a machine that got less busy) leave
  // most kills after the end: spread a second round over a shorter span.
  if (killedBeforeTheEnd <= kKills / 4) killRound(span / 4);
  // Most kills met a running tool; the last ones may come after its end.
  EXPECT_GT(killedBeforeTheEnd, kKills / 4);
  // A run to the end afterwards restores everything.
  reset();
  // Shows that nothing left by the killed runs hinders a later one.
  EXPECT_EQ(run({"-restore", "de-DE"}), 0) << output();
  EXPECT_EQ(acPromote(kCustomA), 91u);
  EXPECT_EQ(power::schemeName(g(kCustomB)), u"Neu B");
  EXPECT_EQ(power::listSchemes(), schemesBefore);
}

// Two operations at once make the tool ask which is meant. With no terminal to answer from, it
// takes the answer as Cancel, ends with 0 and changes neither file nor scheme.
TEST_F(ProfilesToolE2E, QuestionWithoutATerminalIsCancelled) {
  std::string before = readFile(file(kCustomA));
  EXPECT_EQ(run({"-restore", "-rename", "de-DE"}), 0);
  EXPECT_NE(output().find("Default profiles for German (Germany) were found."), std::string::npos) << output();
  EXPECT_NE(output().find("Answer: Cancel"), std::string::npos);
  EXPECT_EQ(readFile(file(kCustomA)), before);
  EXPECT_EQ(acPromote(kCustomA), acPromote(kHigh));
}

TEST_F(ProfilesToolE2E, BrokenRecordShowsItsErrorAfterTheRecordsBeforeIt) {
  // The second record stops after its name, so reading its description fails. The first record is
  // complete and is expected to be carried out before the error ends the run.
  writeFile(data_ / "de-DE" / "ProfileList.txt", record(kCustomA, "Neu A", kHigh) + kCustomB + "\nNeu B\n");
  EXPECT_EQ(run({"-rename", "de-DE"}), kExitFailed);
  EXPECT_NE(output().find("Failed to read localized description!"), std::string::npos) << output();
  EXPECT_NE(readFile(file(kCustomA)).find("Neu A"), std::string::npos);
  EXPECT_EQ(readFile(file(kCustomB)).find("Neu B"), std::string::npos);
}

TEST_F(ProfilesToolE2E, RunningEngineIsStoppedBeforeTheWorkAndStartedAfter) {
  if (!fs::exists(tamrel::test::binDir() / "TamrelUtility2Service")) GTEST_SKIP() << "the engine is not built";
  startEngineService();
  EXPECT_EQ(run({"-remove", "de-DE"}), 0) << output();
  std::string log = toolLog();
  // The positions of three log texts stand for the order of events: stop, then the first work on a
  // profile, then the new start. Each must be found before the positions are compared.
  std::size_t stopped = log.find("Engine service stopped");
  std::size_t work = log.find(std::string("Profile ") + kCustomA);
  std::size_t started = log.find("Engine service start requested");
  ASSERT_NE(stopped, std::string::npos) << log;
  ASSERT_NE(work, std::string::npos) << log;
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_LT(stopped, work);
  EXPECT_LT(work, started);
  // The log speaks only of a requested start, so the running state is waited for separately.
  EXPECT_EQ(svc::waitForServiceState(kEngineService, svc::kStateRunning, kWaitMs), 0u);
  EXPECT_FALSE(schemeExists(kCustomA));
  EXPECT_FALSE(schemeExists(kCustomB));
  EXPECT_FALSE(fs::exists(file(kCustomA)));
}

// Whether the tool finds it starting or running, it waits for it to stop.
TEST_F(ProfilesToolE2E, JustStartedEngineIsStoppedBeforeTheWork) {
  if (!fs::exists(tamrel::test::binDir() / "TamrelUtility2Service")) GTEST_SKIP() << "the engine is not built";
  // Does not wait for the running state, so the tool may find the service still starting.
  startEngineService(/*waitRunning=*/false);
  EXPECT_EQ(run({"-restore", "de-DE"}), 0) << output();
  std::string log = toolLog();
  EXPECT_NE(log.find("Engine service stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("Engine service start requested"), std::string::npos) << log;
  EXPECT_EQ(output().find("could not be"), std::string::npos) << output();
  EXPECT_EQ(svc::waitForServiceState(kEngineService, svc::kStateRunning, kWaitMs), 0u);
  EXPECT_EQ(acPromote(kCustomA), 91u);
}

// An engine in the foreground (as scripts/run starts it) is no service the
// tool can stop: it refuses and changes nothing, then works once it is gone.
TEST_F(ProfilesToolE2E, ForegroundEngineIsDetectedAndNothingChanges) {
  if (!fs::exists(tamrel::test::binDir() / "TamrelUtility2Service")) GTEST_SKIP() << "the engine is not built";
  {
    // The inner scope bounds the engine's life: it is stopped before the last restore, which must
    // then succeed on the same data.
    tamrel::test::EngineProcess engine(root_.path(), tamrel::test::binDir() / "TamrelUtility2Service", {});
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitReady());
    // As the engine keeps them.
    const std::string before = readFile(file(kCustomA));
    const std::uint32_t acBefore = acPromote(kCustomA);
    // Both operations must be refused with the same message, and the files, values and schemes are
    // compared after each.
    for (const char* operation : {"-restore", "-remove"}) {
      SCOPED_TRACE(operation);
      EXPECT_EQ(run({operation, "de-DE"}), kExitFailed) << output();
      EXPECT_NE(output().find("An engine runs outside the engine service (started with /local)"), std::string::npos)
          << output();
      EXPECT_EQ(readFile(file(kCustomA)), before);
      EXPECT_EQ(acPromote(kCustomA), acBefore);
      EXPECT_TRUE(schemeExists(kCustomB));
    }
    engine.stop();
  }
  EXPECT_EQ(run({"-restore", "de-DE"}), 0) << output();
  EXPECT_EQ(acPromote(kCustomA), 91u);
}

TEST_F(ProfilesToolE2E, StoppedEngineIsLeftStopped) {
  if (!fs::exists(tamrel::test::binDir() / "TamrelUtility2Service")) GTEST_SKIP() << "the engine is not built";
  svc::ServiceConfig c;
  c.name = kEngineService;
  c.program = tamrel::test::binDir() / "TamrelUtility2Service";
  c.arguments = {u"/launchService"};
  // Installed but never started: the tool must do its work without stopping or starting the
  // service.
  ASSERT_EQ(svc::installService(c), 0u);
  EXPECT_EQ(run({"-rename", "de-DE"}), 0) << output();
  // The text is also the beginning of "Engine service stopped", so one search rules out both
  // wordings; the next line does the same for "start requested".
  EXPECT_EQ(toolLog().find("Engine service stop"), std::string::npos);
  EXPECT_EQ(toolLog().find("Engine service start"), std::string::npos);
  svc::StatusInfo st;
  ASSERT_EQ(svc::queryServiceStatus(kEngineService, &st), 0u);
  EXPECT_EQ(st.currentState, svc::kStateStopped);
  EXPECT_NE(readFile(file(kCustomA)).find("Neu A"), std::string::npos);
}

}  // namespace
