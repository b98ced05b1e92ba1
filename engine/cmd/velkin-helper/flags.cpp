/*
 * Builds the daemon's Flags from platform defaults and the command line, and writes the usage
 * text. DefaultFlags supplies starting values, ParseFlags overwrites them argument by argument,
 * and a parse that ends early carries a message with the usage text. Nothing is printed here; the
 * caller acts on exitStatus and message.
 */
#include "engine/cmd/velkin-helper/flags.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "engine/remote/paths.h"

namespace velkin::helper {

namespace {

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

Flags DefaultFlags(const std::string& programDir) {
  Flags f;
  f.socket = remote::kDefaultSocket;
#ifndef __APPLE__
  std::error_code ec;
  const auto geo = std::filesystem::path(programDir) / ".." / "share" / "velkin" / "geo";
  // An empty programDir would make the path relative to the working directory, so it is not used.
  // From /usr/bin the result is /usr/share/velkin/geo. The error_code forms do not throw on file
  // system errors.
  if (!programDir.empty() && std::filesystem::is_directory(geo, ec))
    f.geo = std::filesystem::weakly_canonical(geo, ec).string();
  f.state = "/var/lib/velkin";
#else
  (void)programDir;
#endif
  return f;
}

std::string Usage(const Flags& d) {
  auto entry = [](const std::string& head, const std::string& help, const std::string& def) {
    return "  -" + head + "\n    \t" + help + (def.empty() ? "" : " (default " + def + ")") + "\n";
  };
  return "Usage of velkin-helper:\n" +
         entry("allow-proxy", "tests: allow local-proxy mode instead of forcing full-device", "") +
         entry("geo string", "geodata directory", d.geo.empty() ? "" : inQuotes(d.geo)) +
         entry("owner int", "uid allowed to connect (socket owner)", std::to_string(d.owner)) +
         entry("socket string", "Unix socket path", inQuotes(d.socket)) +
         entry("state string", "private state directory", d.state.empty() ? "" : inQuotes(d.state));
}

ParseResult ParseFlags(const std::vector<std::string>& args, const Flags& defaults) {
  ParseResult r;
  r.flags = defaults;
  auto fail = [&](const std::string& why) {
    r.exitStatus = 2;
    // Shows the defaults passed in, not values already changed by earlier arguments.
    r.message = why + "\n" + Usage(defaults);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    // A lone "-" ends the flags too. What follows is left unread, without an error.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is not a flag ends them
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Only the first = splits: "-socket=a=b" gives "a=b". "-geo=" gives an empty value that is
    // present, so the next argument is not taken.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      r.exitStatus = 0;
      r.message = Usage(defaults);
      return r;
    }
    if (name == "allow-proxy") {
      // A boolean does not take the next argument as its value; false needs the = form.
      if (!value || *value == "true" || *value == "1") {
        r.flags.allowProxy = true;
      } else if (*value == "false" || *value == "0") {
        r.flags.allowProxy = false;
      } else {
        return fail("invalid boolean value " + inQuotes(*value) + " for -allow-proxy");
      }
      continue;
    }
    std::string* text = name == "socket" ? &r.flags.socket
                        : name == "geo"  ? &r.flags.geo
                        : name == "state" ? &r.flags.state
                                          : nullptr;
    if (!text && name != "owner") return fail("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (text) {
      *text = *value;
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const long owner = std::strtol(value->c_str(), &end, 10);
    // strtol turns an empty text into 0, which is root's uid, so that is refused separately.
    // 99999999999 fails the INT_MAX check, or sets errno where long has 32 bits.
    if (value->empty() || *end != '\0' || errno != 0 || owner < INT_MIN || owner > INT_MAX)
      return fail("invalid value " + inQuotes(*value) + " for flag -owner");
    r.flags.owner = static_cast<int>(owner);
  }
  return r;
}

}  // namespace velkin::helper
