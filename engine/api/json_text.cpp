/*
 * Renders log lines as one JSON array, each line's JsonText appending to the same string.
 */
#include "engine/api/json_text.h"

namespace velkin::api {

std::string LinesText(const std::vector<logbuf::Line>& lines) {
  std::string out;
  // The 2 covers the brackets; this only sizes the buffer, which still grows if needed.
  size_t bytes = 2;
  for (const auto& l : lines) bytes += 48 + l.Msg.size() + l.Src.size();
  out.reserve(bytes);
  out += '[';
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ',';
    JsonText w(out);
    w.open();
    w.number("t", lines[i].Time);
    w.str("level", lines[i].Level);
    w.str("src", lines[i].Src);
    w.str("msg", lines[i].Msg);
    w.close();
  }
  out += ']';
  return out;
}

}  // namespace velkin::api
