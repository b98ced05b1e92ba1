#include "engine/api/snapshot_text.h"

#include "engine/api/json_text.h"

#include <gtest/gtest.h>

namespace velkin::api {
namespace {

Snapshot fullSnapshot() {
  Snapshot s;
  s.Status.State = "connected";
  s.Status.Error = "auth_rejected";
  s.Status.ErrorText = "server refused this account";
  s.Status.ServerID = "hy2-0123456789";
  s.Status.ServerName = "Fast \xc2\xb7 Germany";
  s.Status.Location = "Germany";
  s.Status.Protocol = "hysteria2";
  s.Status.Fallback = true;
  s.Status.DelayMs = 42;
  s.Status.Since = 1767225600123;
  s.Status.SocksPort = 1080;
  s.Status.HTTPPort = 1081;
  s.Status.UpBps = 18446744073709551615ULL;
  s.Status.DownBps = 2;
  s.Status.UpTotal = 3;
  s.Status.DownTotal = 4;
  s.Status.Servers = {{"hy2-0123456789", "DE \"1\"\n", "Germany", "hysteria2", -1},
                      {"vl-1", "bad \xff utf8", "", "vless", 7}};
  s.Status.Testing = true;
  s.Account.Has = true;
  s.Account.Meta.Title = "T";
  s.Account.Meta.Mirrors = {"https://m.test"};
  s.Account.Placeholder = true;
  s.Account.Kind = "paused";
  s.Account.ResumesOn = "2027-01-01";
  s.Account.Messages = {"Paused", "Resumes 2027-01-01"};
  s.Account.Locations = {"Germany", ""};
  s.Account.Servers = s.Status.Servers;
  s.Account.LastSuccess = -5;
  s.Account.LastError = "timeout";
  s.Account.Refreshing = true;
  s.Settings = DefaultSettings("tun");
  s.Settings.UI = base::Json{{"connectOnLaunch", true}};
  s.Settings.ProxyServices = {"Wi-Fi"};
  s.HWID = "0123456789abcdef0123456789abcdef";
  s.Update.Check = UpdateCheck{"0.3.1", UpdateInfo{"0.4.0", "u", "s", 1, "g", "n"}, "0.2.0", true, false, 9};
  s.Update.State = {"ready", "0.4.0", 1, 1, ""};
  return s;
}

TEST(SnapshotText, SameTextAsTheJsonTree) {
  Snapshot empty;
  EXPECT_EQ(SnapshotText(empty), base::Dump(toJson(empty)));
  Snapshot full = fullSnapshot();
  EXPECT_EQ(SnapshotText(full), base::Dump(toJson(full)));
  Snapshot disconnected = full;
  disconnected.Status = core::Status{};
  disconnected.Status.State = "disconnected";
  disconnected.Account.Messages.clear();
  disconnected.Account.Kind.clear();
  disconnected.Update.Check.reset();
  EXPECT_EQ(SnapshotText(disconnected), base::Dump(toJson(disconnected)));
}

TEST(LinesText, SameTextAsTheJsonTree) {
  std::vector<logbuf::Line> lines;
  EXPECT_EQ(LinesText(lines), base::Dump(logbuf::toJson(lines)));
  lines = {{1767225600000, "info", "engine", "dial \"x\"\t\x01"},
           {-1, "error", "core", "bad \xc3 utf8"},
           {0, "", "", ""}};
  EXPECT_EQ(LinesText(lines), base::Dump(logbuf::toJson(lines)));
}

}  // namespace
}  // namespace velkin::api
