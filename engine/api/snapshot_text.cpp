#include "engine/api/snapshot_text.h"

#include "engine/api/json_text.h"

namespace velkin::api {
namespace {

void writeStatus(JsonText& w, const core::Status& s) {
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

void writeAccount(JsonText& w, const Account& a) {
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
  JsonText w(out);
  w.open();
  w.object("status", [&](JsonText& sw) { writeStatus(sw, s.Status); });
  w.object("account", [&](JsonText& aw) { writeAccount(aw, s.Account); });
  w.json("settings", toJson(s.Settings));
  w.str("hwid", s.HWID);
  w.json("update", toJson(s.Update));
  w.close();
  return out;
}

}  // namespace velkin::api
