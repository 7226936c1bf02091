/*
 * Runs the tool's registry commands in child processes and checks their exit code, standard output
 * and standard error. The registry library is used beside them in the test process on the same
 * temporary root, in both directions: values set by the tool are read by the library, and keys
 * written by the library are listed and deleted by the tool. Exit code 2 stands for a command line
 * that is refused, 1 for a well-formed request that fails. The refused commands are followed by a
 * check that no key was left behind.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/registry.h"
#include "tests/support/temp_root.h"

// Passed to posix_spawn so that the child inherits the test's environment.
extern char** environ;

namespace {

using namespace plat::reg;

// The code remains -1 if the child could not be started or did not exit normally.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads from the descriptor's present position until read returns 0 or an error, then closes it,
// so the caller must not use the descriptor afterwards.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

// Runs tamrel-platform with an argument vector; stderr goes to a file so
// that neither pipe can fill up while the other is read.
Result run(const std::vector<std::string>& args) {
  std::string program = (tamrel::test::binDir() / "tamrel-platform").string();
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers go into the strings held by all, so that vector must not change between here
  // and the spawn call.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {};
  // A writable array and not a pointer to a literal, because mkstemp puts the chosen name in place
  // of the X characters.
  char errName[] = "/tmp/tamrel-tool-err-XXXXXX";
  // The name is removed as soon as the file is open. The file itself lives until its last
  // descriptor is closed, so nothing is left in the directory even if the test stops early.
  int errFd = ::mkstemp(errName);
  ::unlink(errName);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child gets a duplicate of the same open file, and the two share one file position. Its
  // writes move the parent's position too, which is why the parent seeks back to 0 before reading
  // the errors.
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  Result r;
  if (rc != 0) {
    ::close(out[0]);
    ::close(errFd);
    return r;
  }
  // This ends when the child's copies of the write end are closed; the parent's copy was closed
  // above for that reason.
  r.out = drain(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::lseek(errFd, 0, SEEK_SET);
  // Read after the child has been reaped, so the error text is complete.
  r.err = drain(errFd);
  return r;
}

// Each test gets a new object and with it a new root, so keys from one test are not seen by the
// next.
class RegistryTool : public ::testing::Test {
 protected:
  tamrel::test::TempRoot root;
};

TEST_F(RegistryTool, SetValuesOfEveryTypeAreSeenByTheLibraryAndPrintedBack) {
  const std::string key = "HKLM\\SOFTWARE\\ORV\\TamrelUtility2";
  struct Case {
    std::vector<std::string> set;  // NAME TYPE DATA...
    std::string printed;
  };
  // The printed form can differ from the form given: 0xFFFFFFFF comes back as decimal 4294967295,
  // 7A as lower-case 7a, and a string list as one line per string. The type name is accepted in
  // either case, and an empty string is a value of its own, printed as an empty line.
  const Case cases[] = {
      {{"EnableNonOrvSystems", "DWORD", "1"}, "1\n"},
      {{"Hex", "dword", "0xFFFFFFFF"}, "4294967295\n"},
      {{"Big", "QWORD", "18446744073709551615"}, "18446744073709551615\n"},
      {{"Text", "SZ", "hello world"}, "hello world\n"},
      {{"Empty", "SZ", ""}, "\n"},
      {{"Path", "EXPAND_SZ", "%ProgramData%\\x"}, "%ProgramData%\\x\n"},
      {{"List", "MULTI_SZ", "one", "two words"}, "one\ntwo words\n"},
      {{"Bytes", "BINARY", "00ff7A"}, "00ff7a\n"},
      {{"Unicode", "SZ", "\xC3\xA9t\xC3\xA9"}, "\xC3\xA9t\xC3\xA9\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"registry", "set", key};
    args.insert(args.end(), c.set.begin(), c.set.end());
    Result set = run(args);
    ASSERT_EQ(set.code, 0) << c.set[0] << ": " << set.err;
    // Reads back through the long hive name and a lower-case path, so the two hive spellings must
    // mean the same hive and key names must match without regard to case.
    Result get = run({"registry", "get", "hkey_local_machine\\software\\orv\\tamrelutility2", c.set[0]});
    EXPECT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(get.out, c.printed) << c.set[0];
  }
  // The typed reads check what was stored, not just what the tool prints. The two UTF-8 bytes C3
  // A9, for example, must have become the one UTF-16 unit 00E9.
  const std::u16string k = u"SOFTWARE\\ORV\\TamrelUtility2";
  EXPECT_EQ(readDword(Hive::Machine, k, u"EnableNonOrvSystems"), 1u);
  EXPECT_EQ(readQword(Hive::Machine, k, u"Big"), ~0ull);
  EXPECT_EQ(readString(Hive::Machine, k, u"Unicode"), u"\u00e9t\u00e9");
  EXPECT_EQ(readMultiString(Hive::Machine, k, u"List"), (std::vector<std::u16string>{u"one", u"two words"}));
  EXPECT_EQ(readBinary(Hive::Machine, k, u"Bytes"), (std::vector<uint8_t>{0x00, 0xFF, 0x7A}));
}

TEST_F(RegistryTool, ListShowsSubkeysThenValuesAndDeleteRemoves) {
  ASSERT_EQ(writeDword(Hive::User, u"Software\\App", u"Count", 3), plat::kErrorSuccess);
  ASSERT_EQ(writeMultiString(Hive::User, u"Software\\App", u"Items", {u"a", u"b"}), plat::kErrorSuccess);
  ASSERT_EQ(createKey(Hive::User, u"Software\\App\\Sub"), plat::kErrorSuccess);
  Result list = run({"registry", "list", "HKCU\\Software\\App"});
  ASSERT_EQ(list.code, 0) << list.err;
  // Subkeys come before values. Columns are separated by tabs, and each string of a list takes a
  // column of its own.
  EXPECT_EQ(list.out, "key\tSub\nvalue\tCount\tDWORD\t3\nvalue\tItems\tMULTI_SZ\ta\tb\n");
  EXPECT_EQ(run({"registry", "list", "HKLM\\Software\\App"}).code, 1);  // the other hive

  // The value was written as Count, so names of values are matched without regard to case as well.
  EXPECT_EQ(run({"registry", "delete", "HKCU\\Software\\App", "count"}).code, 0);
  EXPECT_FALSE(readDword(Hive::User, u"Software\\App", u"Count"));
  // Deletes a key that still holds App and App\Sub, so the whole subtree has to go with it.
  EXPECT_EQ(run({"registry", "delete", "HKCU\\Software"}).code, 0);
  EXPECT_FALSE(keyExists(Hive::User, u"Software"));
  Result again = run({"registry", "delete", "HKCU\\Software"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("not found"), std::string::npos) << again.err;
}

TEST_F(RegistryTool, BadInputIsRefusedWithAMessageAndStoresNothing) {
  // Several cases sit one step past a limit: 4294967296 is 2^32 and 18446744073709551616 is 2^64.
  // Others are near misses that a loose parser would take: a leading space, trailing letters, an
  // odd number of hex digits, a second word for a single value, and an empty string within a list.
  const std::vector<std::vector<std::string>> bad = {
      {"registry"},
      {"registry", "frobnicate"},
      {"registry", "get", "HKXX\\Software", "v"},
      {"registry", "set", "HKLM\\S", "v", "DWORD", "-1"},
      {"registry", "set", "HKLM\\S", "v", "DWORD", "4294967296"},
      {"registry", "set", "HKLM\\S", "v", "DWORD", "12abc"},
      {"registry", "set", "HKLM\\S", "v", "DWORD", " 5"},
      {"registry", "set", "HKLM\\S", "v", "DWORD", "1", "2"},
      {"registry", "set", "HKLM\\S", "v", "QWORD", "18446744073709551616"},
      {"registry", "set", "HKLM\\S", "v", "BINARY", "abc"},
      {"registry", "set", "HKLM\\S", "v", "BINARY", "zz"},
      {"registry", "set", "HKLM\\S", "v", "MULTI_SZ", "a", ""},
      {"registry", "set", "HKLM\\S", "v", "FLOAT", "1"},
      {"registry", "set", "HKLM\\S", "v", "SZ"},
      {"registry", "list"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    Result r = run(args);
    EXPECT_EQ(r.code, 2) << joined;
    EXPECT_NE(r.err.find("tamrel-platform: "), std::string::npos) << joined << r.err;
  }
  // A well-formed command on a malformed key path fails (1), with a message.
  Result r = run({"registry", "set", "HKLM\\A\\\\B", "v", "DWORD", "1"});
  // The path has an empty name between two backslashes. The command line itself is well formed,
  // hence 1 and not 2.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("invalid"), std::string::npos) << r.err;
  // Neither parent key exists, so a refused set does not leave an empty key behind.
  EXPECT_FALSE(keyExists(Hive::Machine, u"S"));
  EXPECT_FALSE(keyExists(Hive::Machine, u"A"));
}

}  // namespace
