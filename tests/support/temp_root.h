#pragma once
// A fresh system root for one test: made in a temporary folder, published as
// TAMREL_ROOT for this process and its children, removed afterwards.
#include <filesystem>
#include <string>

namespace tamrel::test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Folder of the deliverables (build/<preset>/bin).
std::filesystem::path binDir();
// Folder of the test programs (build/<preset>/tests).
std::filesystem::path testBinDir();
// The source tree.
std::filesystem::path sourceDir();

// The whole of `file`, byte for byte ("" when it cannot be read).
std::string readFile(const std::filesystem::path& file);
// Makes `file` hold exactly `text`, creating its folders.
void writeFile(const std::filesystem::path& file, const std::string& text);

}  // namespace tamrel::test
