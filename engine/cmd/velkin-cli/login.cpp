/*
 * Signs a user in from the terminal with a mailed code. Login() parses the arguments, finds the
 * state folder, loads the library and calls init before any other method. signIn() then requests a
 * code, reads lines until verifyCode accepts one, and lets reportAccount() print what a snapshot
 * shows. Prompts and errors go to standard error, which leaves standard output to the final report
 * or the help text.
 */
#include "engine/cmd/velkin-cli/login.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/cmd/velkin-cli/client.h"
#include "engine/cmd/velkin-cli/library.h"

namespace velkin::cli {

namespace {

using base::Json;

constexpr const char* kUsage =
    "usage: velkin-cli login [--api ORIGIN] [--device-name NAME] EMAIL\n"
    "\n"
    "Asks the service to mail a sign-in code to EMAIL, reads the code from standard input (the\n"
    "terminal), and signs in: the account's subscription is downloaded and stored in the state\n"
    "folder that `velkin-cli up` and the desktop app use.\n"
    "\n"
    "  --api ORIGIN        the service's API (default: the built-in service)\n"
    "  --device-name NAME  how this device is listed in the account (default: the host name)\n";

// Tries of the code before giving up; the service ends a code after a few wrong ones.
constexpr int kCodeTries = 3;

// The service's refusals and the client's failures in plain words.
std::string plainWords(const std::string& code) {
  // A row lists the codes that share one text. A code in no row, such as "http_other" or
  // "internal", gets the general sentence after the loop.
  struct Words {
    std::vector<std::string> codes;
    const char* text;
  };
  static const std::vector<Words> table = {
      {{"invalid_code"}, "That code isn't right. Check the email and try again."},
      {{"code_expired"}, "That code has expired. Send a new one."},
      {{"too_many_attempts"}, "Too many tries. Send a new code."},
      {{"too_soon"}, "We just sent you a code. Wait a minute before asking for another."},
      {{"rate_limited"}, "Too many codes asked for. Wait 15 minutes, then try again."},
      {{"invalid_email"}, "Enter a valid email address."},
      {{"bad_link"}, "The service answered with a link this client cannot use."},
      {{"network", "offline", "dns", "timeout", "refused", "reset", "tls"},
       "We couldn't reach Velkin. Check your connection and try again."},
      {{"cert"}, "The connection to Velkin isn't secure on this network. Check your date and time."},
      {{"http_5xx"}, "Velkin's servers are busy. Try again shortly."},
      {{"html", "empty", "no_servers"}, "This link didn't return your servers. Get a new one from your account page."},
  };
  for (const auto& w : table) {
    for (const auto& c : w.codes) {
      if (c == code) return w.text;
    }
  }
  return "Something went wrong. Try again, or send diagnostics from Help.";
}

// Prints the plain sentence, then the raw code and message for diagnosis, such as "(too_soon:
// request refused)". Status 1 keeps a refusal apart from the 2 of usageError().
int refused(const Json& reply) {
  std::fprintf(stderr, "velkin-cli login: %s\n  (%s)\n", plainWords(ErrorCode(reply)).c_str(),
               ErrorText(reply).c_str());
  return 1;
}

int usageError(const std::string& why) {
  std::fprintf(stderr, "velkin-cli login: %s\n\n%s", why.c_str(), kUsage);
  return 2;
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  // Both positions are inclusive, hence the + 1: for " 42\n" b is 1 and the last kept position is
  // 2, which gives a length of 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string hostName() {
  // The zeroed buffer and the size less one keep the name NUL-terminated even if it fills the
  // space.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

struct Options {
  std::string email, api, deviceName;
};

// Parses the arguments; an exit status when the program should end at once.
std::optional<int> parse(int argc, char** argv, Options& o) {
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--api" || arg == "--device-name") {
      // The option takes the next argument whatever it looks like, and the ++i below skips it: in
      // "--api --help" the second word becomes the origin.
      if (i + 1 >= argc || std::string(argv[i + 1]).empty()) return usageError(arg + " needs a value");
      (arg == "--api" ? o.api : o.deviceName) = argv[++i];
    } else if (arg.rfind("-", 0) == 0 || !o.email.empty()) {
      return usageError("unknown argument " + arg);
    } else {
      o.email = arg;
    }
  }
  if (o.email.empty()) return usageError("an email address is needed");
  return std::nullopt;
}

// Reports what the account holds now.
void reportAccount(const Library& lib, const std::string& email) {
  Json snap = Call(lib, "snapshot", Json::object());
  // A failed snapshot is read as an empty object and reports 0 servers; the sign-in has already
  // succeeded by then.
  const Json acct = OK(snap) ? snap["result"]["account"] : Json::object();
  if (acct.value("placeholder", false)) {
    std::printf("Signed in as %s, but the account is %s: it has no servers to use now.\n", email.c_str(),
                acct.value("placeholderKind", std::string("not active")).c_str());
    return;
  }
  const size_t servers = acct.contains("servers") ? acct["servers"].size() : 0;
  const size_t locations = acct.contains("locations") ? acct["locations"].size() : 0;
  std::printf("Signed in as %s: %zu server%s added in %zu location%s.\n", email.c_str(), servers,
              servers == 1 ? "" : "s", locations, locations == 1 ? "" : "s");
}

// Asks for a code, then reads and verifies it, letting a wrong one be typed
// again. The exit status.
int signIn(const Library& lib, const Options& o) {
  if (Json r = Call(lib, "requestCode", Json{{"email", o.email}}); !OK(r)) return refused(r);
  std::fprintf(stderr, "A sign-in code was sent to %s.\n", o.email.c_str());
  const std::string deviceName = o.deviceName.empty() ? hostName() : o.deviceName;
  // The loop ends by break on success or by a return. With three wrong codes, tries is 1, 2 and 3,
  // and the third refusal is final.
  for (int tries = 1;; ++tries) {
    std::fprintf(stderr, "Code: ");
    std::fflush(stderr);
    std::string line;
    // End of input has to return here: treated as an empty line, it would ask again forever.
    if (!std::getline(std::cin, line)) {
      std::fprintf(stderr, "\nvelkin-cli login: no code given\n");
      return 1;
    }
    const std::string code = trimmed(line);
    if (code.empty()) {
      // Cancels the loop's ++tries, so an empty line at try 2 leads back to try 2.
      --tries;  // an empty line asks again
      continue;
    }
    Json r = Call(lib, "verifyCode",
                  Json{{"email", o.email}, {"code", code}, {"deviceName", deviceName}, {"deviceId", ""}});
    if (OK(r)) break;
    // Only a wrong code is worth typing again; an expired one or a network failure ends the
    // sign-in at once.
    if (ErrorCode(r) != "invalid_code" || tries >= kCodeTries) return refused(r);
    std::fprintf(stderr, "%s\n", plainWords("invalid_code").c_str());
  }
  reportAccount(lib, o.email);
  return 0;
}

}  // namespace

int Login(int argc, char** argv) {
  Options o;
  if (auto status = parse(argc, argv, o)) return *status;
  const std::string dir = StateDir();
  if (dir.empty()) return usageError("no state folder: set HOME or XDG_DATA_HOME");
  Library lib;
  if (!Load(lib)) return 2;

  Json init = InitArgs(dir);
  // Without --api the key is left out rather than sent empty.
  if (!o.api.empty()) init["apiBase"] = o.api;
  if (Json r = Call(lib, "init", init); !OK(r)) {
    std::fprintf(stderr, "velkin-cli login: cannot start the engine: %s\n", ErrorText(r).c_str());
    return 1;
  }
  // The status is kept while shutdown runs, so a failing shutdown does not change the result.
  const int status = signIn(lib, o);
  (void)Call(lib, "shutdown", Json::object());
  return status;
}

}  // namespace velkin::cli
