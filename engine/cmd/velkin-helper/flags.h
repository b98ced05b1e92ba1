// The daemon's command line: each flag with one leading dash (or two), its
// value after a blank or an equals sign; a bool flag alone means true.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velkin::helper {

struct Flags {
  std::string socket;      // "Unix socket path"
  int owner = -1;          // "uid allowed to connect (socket owner)"
  std::string geo;         // "geodata directory"
  std::string state;       // "private state directory"
  bool allowProxy = false;  // "tests: allow local-proxy mode instead of forcing full-device"
};

// The defaults of this platform. On Linux the geo files are those installed
// beside the program (<prefix>/share/velkin/geo, when there) and the state
// folder is /var/lib/velkin; on macOS the installed job names both.
Flags DefaultFlags(const std::string& programDir);

// The usage text, one entry per flag.
std::string Usage(const Flags& defaults);

struct ParseResult {
  Flags flags;
  std::optional<int> exitStatus;  // set when the program ends at once (help: 0, a bad flag: 2)
  std::string message;            // what to print on standard error then
};

// Parses the arguments after the program name over `defaults`.
ParseResult ParseFlags(const std::vector<std::string>& args, const Flags& defaults);

}  // namespace velkin::helper
