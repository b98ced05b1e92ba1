// Temporary folders for tests.
#pragma once

#include <string>

namespace velkin::testkit {

// A fresh folder under the system's temporary folder (named after `prefix`),
// removed with all it holds when the object goes away. Throws when the folder
// cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velkin-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder (nothing is created).
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` inside the folder; returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Writes `text` to `name` in a folder of its own and returns the path; the folders
// go away when the test program exits. For files a whole test binary shares.
std::string WriteTemp(const std::string& name, const std::string& text);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace velkin::testkit
