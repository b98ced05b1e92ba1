/*
 * Makes uniquely named temporary folders and reads and writes small files. A TempDir removes its
 * folder in its destructor, while folders from WriteTemp are listed in one mutex-guarded record
 * and removed at normal process exit.
 */
#include "testing/testkit/tempdir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace velkin::testkit {
namespace {

std::string MakeDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder " + tmpl);
  return tmpl;
}

// The folders WriteTemp made; removed at exit.
struct ExitFolders {
  std::mutex mu;
  std::vector<std::string> dirs;
};

ExitFolders& Folders() {
  static ExitFolders* f = [] {
    // Never deleted, so the list is still valid when the exit handler runs, whatever the order of
    // static destruction.
    auto* p = new ExitFolders;
    std::atexit([] {
      std::lock_guard lock(Folders().mu);
      for (const auto& d : Folders().dirs) {
        // With an error code, a failed removal is ignored instead of throwing.
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    });
    return p;
  }();
  return *f;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) : path_(MakeDir(prefix)) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = file(name);
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string WriteTemp(const std::string& name, const std::string& text) {
  std::string dir = MakeDir("velkin-test");
  {
    auto& f = Folders();
    std::lock_guard lock(f.mu);
    f.dirs.push_back(dir);
  }
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velkin::testkit
