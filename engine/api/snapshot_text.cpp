#include "engine/api/snapshot_text.h"

#include <charconv>

namespace velkin::api {
namespace {

// Appends JSON members in order, with the separators in between.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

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
      Writer w(out_);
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
    Writer w(out_);
    w.open();
    fill(w);
    w.close();
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void writeStatus(Writer& w, const core::Status& s) {
  w.str("state", s.State);
  w.strIfNotEmpty("error", s.Error);
  w.strIfNotEmpty("errorText", s.ErrorText);
  w.strIfNotEmpty("serverId", s.ServerID);
  w.strIfNotEmpty("serverName", s.ServerName);
  w.strIfNotEmpty("location", s.Location);
  w.strIfNotEmpty("protocol", s.Protocol);
  w.boolean("fallback", s.Fallback);
  w.number("delayMs", s.DelayMs);
  w.numberIfNotZero("since", s.Since);
  w.numberIfNotZero("socksPort", s.SocksPort);
  w.numberIfNotZero("httpPort", s.HTTPPort);
  w.number("upBps", s.UpBps);
  w.number("downBps", s.DownBps);
  w.number("upTotal", s.UpTotal);
  w.number("downTotal", s.DownTotal);
  w.rows("servers", s.Servers);
  w.boolean("testing", s.Testing);
}

void writeAccount(Writer& w, const Account& a) {
  w.boolean("has", a.Has);
  w.json("meta", sub::toJson(a.Meta));
  w.boolean("placeholder", a.Placeholder);
  w.strIfNotEmpty("placeholderKind", a.Kind);
  w.strIfNotEmpty("resumesOn", a.ResumesOn);
  if (!a.Messages.empty()) w.strings("placeholderMessages", a.Messages);
  w.strings("locations", a.Locations);
  w.rows("servers", a.Servers);
  w.number("lastSuccess", a.LastSuccess);
  w.strIfNotEmpty("lastError", a.LastError);
  w.boolean("refreshing", a.Refreshing);
}

}  // namespace

std::string SnapshotText(const Snapshot& s) {
  std::string out;
  out.reserve(1024 + 96 * (s.Status.Servers.size() + s.Account.Servers.size()));
  Writer w(out);
  w.open();
  w.object("status", [&](Writer& sw) { writeStatus(sw, s.Status); });
  w.object("account", [&](Writer& aw) { writeAccount(aw, s.Account); });
  w.json("settings", toJson(s.Settings));
  w.str("hwid", s.HWID);
  w.json("update", toJson(s.Update));
  w.close();
  return out;
}

}  // namespace velkin::api
