#include "net/browsertls/h2_shape.h"

#include <map>
#include <regex>
#include <sstream>

namespace velkin::net::browsertls::testutil {

std::vector<std::string> H2PrefaceShape(const std::string& log) {
  static const std::regex frameLine(R"(^\[id=(\d+)\] \[ *[0-9.]+\] recv (\w+) frame <length=\d+, flags=(0x[0-9a-f]+), stream_id=(\d+)>)");
  static const std::regex fieldLine(R"(^\[id=(\d+)\] \[ *[0-9.]+\] recv \(stream_id=\d+\) (:[a-z]+):)");
  static const std::regex settingLine(R"(^\s+\[SETTINGS_\w+\((0x[0-9a-f]+)\):(\d+)\])");
  static const std::regex incrementLine(R"(^\s+\(window_size_increment=(\d+)\))");
  static const std::regex priorityLine(R"(^\s+\(padlen=\d+, (dep_stream_id=.*)\))");

  struct Conn {
    std::vector<std::string> shape;
    std::string pseudo;
    bool done = false;
  };
  std::map<std::string, Conn> conns;
  std::string first;  // the id of the first connection whose request arrived
  Conn* last = nullptr;  // the connection of the frame the indented lines belong to
  std::istringstream lines(log);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, frameLine)) {
      Conn& c = conns[m[1]];
      last = c.done ? nullptr : &c;
      if (!last) continue;
      std::string type = m[2], flags = m[3];
      if (type == "SETTINGS" && flags == "0x00") {
        c.shape.push_back("SETTINGS");
      } else if (type == "WINDOW_UPDATE") {
        c.shape.push_back("WINDOW_UPDATE stream=" + std::string(m[4]));
      } else if (type == "HEADERS") {
        c.shape.push_back("HEADERS flags=" + flags + c.pseudo);
        c.done = true;
        if (first.empty()) first = m[1];
      } else {
        last = nullptr;
      }
    } else if (std::regex_search(line, m, fieldLine)) {
      Conn& c = conns[m[1]];
      if (!c.done) c.pseudo += " " + std::string(m[2]);
      last = nullptr;
    } else if (last && !last->shape.empty()) {
      std::string& item = last->shape.back();
      if (std::regex_search(line, m, settingLine)) item += " " + std::string(m[1]) + ":" + std::string(m[2]);
      if (std::regex_search(line, m, incrementLine)) item += " " + std::string(m[1]);
      if (std::regex_search(line, m, priorityLine)) item += " (" + std::string(m[1]) + ")";
    }
  }
  if (first.empty()) return {};
  return conns[first].shape;
}

}  // namespace velkin::net::browsertls::testutil
