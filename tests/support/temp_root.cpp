/*
 * Gives a test its own system root: constructing a TempRoot makes the folder and points
 * TAMREL_ROOT at it, destroying it puts the earlier setting back. The variable is shared by the
 * whole process, so nested roots must end in the reverse order of their making. The free functions
 * find build folders and move whole files.
 */
#include "tests/support/temp_root.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tamrel::test {

namespace {
std::filesystem::path envPath(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  if (fallback) return fallback;
  throw std::runtime_error(std::string("environment variable not set: ") + name);
}
}  // namespace

TempRoot::TempRoot() {
  std::string base = std::filesystem::temp_directory_path().string() + "/tamrel-test-XXXXXX";
  // mkdtemp() writes the chosen name over the X's, so it needs a writable, terminated buffer.
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  if (const char* prev = std::getenv("TAMREL_ROOT")) {
    // Copied, because the setenv() below may invalidate getenv()'s pointer.
    previous_ = prev;
    hadPrevious_ = true;
  }
  setenv("TAMREL_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (hadPrevious_)
    setenv("TAMREL_ROOT", previous_.c_str(), 1);
  else
    unsetenv("TAMREL_ROOT");
  if (!std::getenv("TAMREL_KEEP_TEST_ROOT")) {
    // The error_code overload reports failure without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

// The build's own folders, unless the environment points elsewhere.
std::filesystem::path binDir() { return envPath("TAMREL_BIN_DIR", TAMREL_TEST_DEFAULT_BIN_DIR); }
std::filesystem::path testBinDir() { return envPath("TAMREL_TEST_BIN_DIR", TAMREL_TEST_DEFAULT_TEST_BIN_DIR); }
std::filesystem::path sourceDir() { return envPath("TAMREL_SOURCE_DIR", TAMREL_TEST_DEFAULT_SOURCE_DIR); }

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace tamrel::test
