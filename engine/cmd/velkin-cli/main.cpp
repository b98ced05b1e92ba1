// velkin-cli: drives libvelkin from a shell, loading it by path the way the app does.
//
//   velkin-cli METHOD [JSON]   one call; prints the reply envelope; exit 1 when "ok" is false
//   velkin-cli                 reads "METHOD JSON" lines from standard input and answers
//                              each with its reply envelope on one line, in one process
//   velkin-cli up [OPTIONS]    connects and stays up until Ctrl-C (up.cpp)
//   velkin-cli login EMAIL     signs in with a mailed code (login.cpp)
//
// The library is $VELKIN_LIB, else libvelkin.so beside this program (or in the
// build tree's ../libvelkin or an installed ../lib).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "engine/cmd/velkin-cli/library.h"
#include "engine/cmd/velkin-cli/login.h"
#include "engine/cmd/velkin-cli/up.h"

namespace {

using velkin::cli::CallOnce;
using velkin::cli::Library;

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
      "       velkin-cli up [--link URL] [--mode proxy|tun] [--port N] [--no-system-proxy]\n"
      "                             (velkin-cli up --help says more)\n"
      "       velkin-cli login [--api ORIGIN] EMAIL\n"
      "                             (velkin-cli login --help says more)\n"
      "example:\n"
      "  printf 'init {\"dir\":\"/tmp/velkin\"}\\nsnapshot\\n' | velkin-cli\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Commands of their own, each with its own options.
  if (argc >= 2 && std::strcmp(argv[1], "up") == 0) return velkin::cli::Up(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "login") == 0) return velkin::cli::Login(argc - 2, argv + 2);

  if (argc > 3 || (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))) {
    usage();
    return argc > 3 ? 2 : 0;
  }
  Library lib;
  if (!velkin::cli::Load(lib)) return 2;

  if (argc >= 2) {
    std::string reply = CallOnce(lib, argv[1], argc == 3 ? argv[2] : "");
    std::cout << reply << '\n';
    return velkin::cli::ReplyOK(reply) ? 0 : 1;
  }

  // One call per line; blank lines and lines starting with '#' are skipped.
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    size_t sp = l.find_first_of(" \t");
    std::string method(l.substr(0, sp));
    std::string args(sp == std::string_view::npos ? std::string_view() : trim(l.substr(sp)));
    std::cout << CallOnce(lib, method, args) << '\n' << std::flush;
  }
  return 0;
}
