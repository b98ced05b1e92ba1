// Writing JSON text directly, for the large replies ("snapshot", "logs") that run
// on the app's UI thread: building a JSON tree for hundreds of rows costs several
// times more than writing the text. The texts are byte for byte what Dump of the
// records' toJson gives; tests hold the two together.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/core/status.h"
#include "engine/logbuf/buffer.h"

namespace velkin::api {

// Appends JSON members in order, with the separators in between.
class JsonText {
 public:
  explicit JsonText(std::string& out) : out_(out) {}

  void open() {
    out_ += '{';
    first_ = true;
  }
  void close() { out_ += '}'; }

  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    base::AppendQuoted(out_, k);
    out_ += ':';
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    base::AppendQuoted(out_, v);
  }
  void strIfNotEmpty(std::string_view k, std::string_view v) {
    if (!v.empty()) str(k, v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  template <class T>
  void number(std::string_view k, T v) {
    key(k);
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, end);
  }
  template <class T>
  void numberIfNotZero(std::string_view k, T v) {
    if (v != 0) number(k, v);
  }
  void json(std::string_view k, const base::Json& v) {
    key(k);
    out_ += base::Dump(v);
  }
  void strings(std::string_view k, const std::vector<std::string>& v) {
    key(k);
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ',';
      base::AppendQuoted(out_, v[i]);
    }
    out_ += ']';
  }
  void rows(std::string_view k, const std::vector<core::ServerStatus>& rows) {
    key(k);
    out_ += '[';
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i) out_ += ',';
      JsonText w(out_);
      w.open();
      w.str("id", rows[i].ID);
      w.str("name", rows[i].Name);
      w.str("location", rows[i].Location);
      w.str("protocol", rows[i].Protocol);
      w.number("delayMs", rows[i].DelayMs);
      w.close();
    }
    out_ += ']';
  }
  // A nested object written by `fill`.
  template <class F>
  void object(std::string_view k, F&& fill) {
    key(k);
    JsonText w(out_);
    w.open();
    fill(w);
    w.close();
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The log lines as a JSON array.
std::string LinesText(const std::vector<logbuf::Line>& lines);

}  // namespace velkin::api
