// velkin-cli: drives libvelkin from a shell, loading it by path the way the app does.
//
//   velkin-cli METHOD [JSON]   one call; prints the reply envelope; exit 1 when "ok" is false
//   velkin-cli                 reads "METHOD JSON" lines from standard input and answers
//                              each with its reply envelope on one line, in one process
//
// The library is $VELKIN_LIB, else libvelkin.so beside this program (or in the
// build tree's ../libvelkin or an installed ../lib).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cmd/libvelkin/velkin.h"

namespace {

std::string selfDir() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::vector<std::string> candidates() {
  if (const char* env = std::getenv("VELKIN_LIB"); env && *env) return {env};
  const std::string dir = selfDir();
  return {dir + "/libvelkin.so", dir + "/../libvelkin/libvelkin.so", dir + "/../lib/libvelkin.so"};
}

struct Library {
  VelkinCallFn call = nullptr;
  VelkinFreeFn release = nullptr;
};

bool load(Library& lib) {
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

// Calls the library and returns the reply text.
std::string callOnce(const Library& lib, const std::string& method, const std::string& args) {
  char* reply = lib.call(method.c_str(), args.c_str());
  std::string out = reply;
  lib.release(reply);
  return out;
}

bool replyOK(const std::string& reply) { return reply.rfind(R"({"ok":true)", 0) == 0; }

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

void usage() {
  std::fputs(
      "usage: velkin-cli METHOD [JSON]\n"
      "       velkin-cli            (then one \"METHOD JSON\" per line on standard input)\n"
      "example:\n"
      "  printf 'init {\"dir\":\"/tmp/velkin\"}\\nsnapshot\\n' | velkin-cli\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 || (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))) {
    usage();
    return argc > 3 ? 2 : 0;
  }
  Library lib;
  if (!load(lib)) return 2;

  if (argc >= 2) {
    std::string reply = callOnce(lib, argv[1], argc == 3 ? argv[2] : "");
    std::cout << reply << '\n';
    return replyOK(reply) ? 0 : 1;
  }

  // One call per line; blank lines and lines starting with '#' are skipped.
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    size_t sp = l.find_first_of(" \t");
    std::string method(l.substr(0, sp));
    std::string args(sp == std::string_view::npos ? std::string_view() : trim(l.substr(sp)));
    std::cout << callOnce(lib, method, args) << '\n' << std::flush;
  }
  return 0;
}
