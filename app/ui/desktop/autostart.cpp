/*
 * Start at login is kept as a file and nowhere else: `setEnabled` writes or removes the entry, and
 * `enabled` looks at the file again when asked. The platform decides at compile time which
 * `entryPath`, `enabled` and `entryText` are built, one set for a property list and one for a
 * desktop entry. `setEnabled` and the file writer serve both.
 */
#include "app/ui/desktop/autostart.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace velkin::app::autostart {

namespace {

// An unset variable and an empty one look alike to callers. The null check is needed because a
// `std::string` must not be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Used by the desktop entry branch alone, as `xmlEscape` is by the Apple one, hence the attribute
// on both. `out` stays untouched when the file cannot be opened.
[[maybe_unused]] bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  out = buf.str();
  return true;
}

// Written beside the target and renamed over it, so a reader never sees half a file.
bool writeFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  // An existing directory is no error. If creation fails, opening the temporary file below fails
  // too and ends the write.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << text;
    // Flushing brings a write error to light before the old entry is replaced, and the enclosing
    // block closes the stream before the rename.
    if (!out.flush()) return false;
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
  return !ec;
}

// Works in one pass over the input, so the ampersands it adds are not escaped again.
[[maybe_unused]] std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

#ifdef __APPLE__

std::string entryPath() { return env("HOME") + "/Library/LaunchAgents/com.velkinvpn.velkin.plist"; }

bool enabled(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The program is a single array element, so spaces in its path need no quoting, just the XML
// escaping.
std::string entryText(const std::string& program) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>Label</key><string>com.velkinvpn.velkin</string>\n"
         "  <key>ProgramArguments</key><array><string>" + xmlEscape(program) + "</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "</dict>\n</plist>\n";
}

#else

std::string entryPath() {
  std::string base = env("XDG_CONFIG_HOME");
  // A relative value is treated like an unset one. The empty test has to come first, since
  // `front()` needs a character.
  if (base.empty() || base.front() != '/') base = env("HOME") + "/.config";
  return base + "/autostart/velkin.desktop";
}

bool enabled(const std::string& path) {
  std::string text;
  if (!readFile(path, text)) return false;
  // A user (or a desktop's settings panel) may keep the file and switch it off.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The whole line must match, so a commented-out "#Hidden=true" does not switch the entry off.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

std::string entryText(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velkin\n"
         "Comment=Velkin VPN\n"
         "Exec=" + execArgument(program) + "\n"
         "Icon=velkin\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

#endif

bool setEnabled(const std::string& path, bool on, const std::string& program) {
  if (on) return writeFile(path, entryText(program));
  std::error_code ec;
  // Removing a file that is not there sets no error, so switching off twice still returns true.
  std::filesystem::remove(path, ec);
  return !ec;
}

std::string execArgument(const std::string& program) {
  // The desktop entry format: reserved characters need the argument in double
  // quotes, where ", `, $ and \ take a backslash; the key's value escapes
  // backslashes once more; a literal % is written %%.
  bool plain = !program.empty();
  // One character outside this set is enough to quote the whole path: "/opt/velkin" stays as it
  // is, while "/opt/my app" gets quotes. Bytes of non-ASCII letters count as outside too, and are
  // then copied unchanged.
  for (char c : program) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                c == '.' || c == '_' || c == '-' || c == '+';
    if (!safe) plain = false;
  }
  if (plain) return program;
  std::string out = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$') {
      out += '\\';
      out += c;
    } else if (c == '\\') {
      // Four backslashes come out for one: doubled for the quoted argument, then doubled again for
      // the key's value.
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n' || c == '\r') {
      out += ' ';  // a line break would end the key
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace velkin::app::autostart
