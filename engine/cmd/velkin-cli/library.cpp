/*
 * Finds libvelkin, opens it and passes text calls to it. Load() tries the paths of candidates() in
 * order and fills a Library with the two functions, which CallOnce() needs. Reasons for failure
 * are gathered per path and printed together only when no candidate works.
 */
#include "engine/cmd/velkin-cli/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velkin::cli {

std::string SelfDir() {
  std::vector<char> buf(4096);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  // /usr/bin/velkin-cli gives /usr/bin.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

namespace {

std::vector<std::string> candidates() {
  // An empty variable counts as unset; a set one replaces the whole search.
  if (const char* env = std::getenv("VELKIN_LIB"); env && *env) return {env};
  const std::string dir = SelfDir();
  return {dir + "/libvelkin.so", dir + "/../libvelkin/libvelkin.so", dir + "/../lib/libvelkin.so"};
}

}  // namespace

bool Load(Library& lib) {
  std::string errors;
  for (const auto& path : candidates()) {
    if (::access(path.c_str(), F_OK) != 0) {
      errors += "\n  " + path + ": not found";
      continue;
    }
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      errors += "\n  " + path + ": " + ::dlerror();
      continue;
    }
    lib.call = reinterpret_cast<VelkinCallFn>(::dlsym(h, "VelkinCall"));
    lib.release = reinterpret_cast<VelkinFreeFn>(::dlsym(h, "VelkinFree"));
    if (lib.call && lib.release) return true;
    errors += "\n  " + path + ": VelkinCall or VelkinFree missing";
  }
  std::fprintf(stderr, "velkin-cli: cannot load libvelkin (set VELKIN_LIB):%s\n", errors.c_str());
  return false;
}

std::string CallOnce(const Library& lib, const std::string& method, const std::string& args) {
  char* reply = lib.call(method.c_str(), args.c_str());
  // Copied first, because release ends the life of the reply.
  std::string out = reply;
  lib.release(reply);
  return out;
}

// Compares the exact leading text, so "ok" has to come first and without spaces.
bool ReplyOK(const std::string& reply) { return reply.rfind(R"({"ok":true)", 0) == 0; }

}  // namespace velkin::cli
