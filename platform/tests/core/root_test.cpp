/*
 * These tests check how the system root is chosen, what is created below it, and how a running
 * program finds its own files. The first test passes every input as an argument. The later root
 * tests change TAMREL_ROOT in the process environment, which the library reads again on the next
 * call. A TempRoot at the top of a test makes a new folder the current root, so it has to exist
 * before any call that resolves a path.
 */
#include "platform/core/root.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/core/known_folders.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

TEST(SystemRoot, ChoiceFollowsVariablesThenUser) {
  const fs::path cwd = fs::current_path();
  struct Case {
    unsigned uid;
    const char* tamrelRoot;
    const char* xdg;
    const char* home;
    fs::path expected;
  };
  // A non-empty TAMREL_ROOT wins for either user, and a relative one is joined to the working
  // directory. Otherwise uid 0 gets the fixed system folder even though XDG and home are set,
  // while uid 1000 takes an absolute XDG folder, then its home. Empty strings count as unset. The
  // trailing slash in the second case matters, because fs::path compares "/srv/root/" and
  // "/srv/root" as different.
  const Case cases[] = {
      {1000, "/srv/root", "/x", "/home/u", "/srv/root"},
      {0, "/srv/root/", nullptr, nullptr, "/srv/root/"},
      {1000, "rel/dir", nullptr, "/home/u", (cwd / "rel/dir").lexically_normal()},
      {0, nullptr, "/x", "/root", "/var/lib/tamrel"},
      {0, "", "/x", "/root", "/var/lib/tamrel"},
      {1000, nullptr, "/state", "/home/u", "/state/tamrel"},
      {1000, nullptr, "relative", "/home/u", "/home/u/.local/state/tamrel"},
      {1000, nullptr, "", "/home/u", "/home/u/.local/state/tamrel"},
      {1000, nullptr, nullptr, "/home/u", "/home/u/.local/state/tamrel"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plat::resolveSystemRoot(c.uid, c.tamrelRoot, c.xdg, c.home), c.expected)
        << (c.tamrelRoot ? c.tamrelRoot : "-") << " " << (c.xdg ? c.xdg : "-");
  // Without any home the folder is still per user.
  EXPECT_NE(plat::resolveSystemRoot(1000, nullptr, nullptr, nullptr),
            plat::resolveSystemRoot(1001, nullptr, nullptr, nullptr));
}

TEST(SystemRoot, IsReadOnEveryCallAndCreatedWithItsRunFolder) {
  tamrel::test::TempRoot root;
  fs::path a = root.path() / "a";
  setenv("TAMREL_ROOT", a.c_str(), 1);
  EXPECT_EQ(plat::systemRoot(), a);
  EXPECT_TRUE(fs::is_directory(a / "run"));
  EXPECT_EQ(plat::runDir(), a / "run");
  // Changing the variable again within one process exposes a cached root: it would still answer
  // with the first folder.
  fs::path b = root.path() / "b";
  setenv("TAMREL_ROOT", b.c_str(), 1);
  EXPECT_EQ(plat::systemRoot(), b);
  EXPECT_TRUE(fs::is_directory(b / "run"));
}

TEST(SystemRoot, TagIsShortStablePerRootAndFollowsTheCanonicalPath) {
  tamrel::test::TempRoot root;
  std::string tag = plat::rootTag();
  EXPECT_EQ(tag.size(), 16u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(plat::rootTag(), tag);

  // The same folder spelled differently, or through a link, has the same tag.
  fs::path link = root.path().string() + "-link";
  // The link sits beside the root, not inside it, so resolving it leads back to the same canonical
  // folder. Removing it later deletes only the link.
  fs::create_directory_symlink(root.path(), link);
  setenv("TAMREL_ROOT", (root.path().string() + "/./").c_str(), 1);
  EXPECT_EQ(plat::rootTag(), tag);
  setenv("TAMREL_ROOT", link.c_str(), 1);
  EXPECT_EQ(plat::rootTag(), tag);
  fs::remove(link);

  tamrel::test::TempRoot other;
  EXPECT_NE(plat::rootTag(), tag);
}

TEST(KnownFolders, LiveUnderTheRootAndAreCreated) {
  tamrel::test::TempRoot root;
  fs::path pd = plat::knownFolder(plat::KnownFolder::ProgramData);
  EXPECT_EQ(pd, root.path() / "ProgramData");
  EXPECT_TRUE(fs::is_directory(pd));
  std::string user = plat::currentUserName();
  ASSERT_FALSE(user.empty());
  // The name becomes a single path component below Users, so a slash in it would add a folder
  // level.
  EXPECT_EQ(user.find('/'), std::string::npos);
  fs::path local = plat::knownFolder(plat::KnownFolder::LocalAppData);
  EXPECT_EQ(local, root.path() / "Users" / user / "AppData" / "Local");
  EXPECT_TRUE(fs::is_directory(local));
}

TEST(KnownFolders, UncreatableFolderAnswersEmpty) {
  tamrel::test::TempRoot root;
  // A file where the folder should be.
  { std::FILE* f = std::fopen((root.path() / "ProgramData").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // A regular file blocks folder creation even for uid 0, which permission bits would not.
  EXPECT_TRUE(plat::knownFolder(plat::KnownFolder::ProgramData).empty());
}

int functionInThisProgram() { return 42; }

TEST(ModulePaths, ProgramAndLibrariesFindTheirOwnFiles) {
  fs::path self = plat::selfExePath();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(fs::canonical(self), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(plat::selfExeDir(), self.parent_path());
  EXPECT_EQ(fs::canonical(plat::selfExeDir()), fs::canonical(tamrel::test::testBinDir()));
  EXPECT_EQ(self.filename(), "platform_core_tests");

  EXPECT_EQ(plat::modulePathOf(reinterpret_cast<const void*>(&functionInThisProgram)), self);
  static int objectInThisProgram = 0;
  EXPECT_EQ(plat::modulePathOf(&objectInThisProgram), self);

  // This needs SQLite linked as a shared library; linked statically, the function would belong to
  // the test program itself.
  fs::path lib = plat::modulePathOf(reinterpret_cast<const void*>(&sqlite3_libversion));
  EXPECT_TRUE(lib.is_absolute()) << lib;
  EXPECT_NE(lib.filename().string().find("libsqlite3"), std::string::npos) << lib;
  EXPECT_TRUE(fs::exists(lib));

  EXPECT_TRUE(plat::modulePathOf(nullptr).empty());
  // Address 16 lies in no loaded module, so the lookup has to fail without reading through the
  // pointer.
  EXPECT_TRUE(plat::modulePathOf(reinterpret_cast<const void*>(std::uintptr_t{16})).empty());
}

}  // namespace
