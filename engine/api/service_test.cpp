#include "engine/api/service.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "engine/api/test_util.h"
#include "testing/testkit/tempdir.h"

namespace velkin::api {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<Service> newService(const std::string& dir, const std::string& mode = "") {
  Options o;
  o.Dir = dir;
  o.DefaultMode = mode;
  auto s = Service::New(o);
  EXPECT_TRUE(s.ok()) << base::Text(s.error());
  return s.ok() ? *s : nullptr;
}

TEST(Service, EmptyDirIsRefused) {
  auto s = Service::New(Options{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(base::Text(s.error()), "state dir required");
}

TEST(Service, CreatesMissingStateDirPrivately) {
  testkit::TempDir tmp;
  const std::string dir = tmp.file("a/b/state");
  auto s = newService(dir);
  ASSERT_NE(s, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(s->Opts().Platform, "unknown");
}

TEST(Service, FreshStateDirectory) {
  for (const char* mode : {"proxy", "tun"}) {
    testkit::TempDir tmp;
    auto s = newService(tmp.path(), mode);
    ASSERT_NE(s, nullptr);
    Snapshot snap = s->Snapshot();
    EXPECT_EQ(snap.Settings, DefaultSettings(mode));
    EXPECT_EQ(snap.Settings.SystemProxy, std::string(mode) == "proxy");
    EXPECT_FALSE(snap.Account.Has);
    EXPECT_TRUE(snap.Account.Locations.empty());
    EXPECT_TRUE(snap.Account.Servers.empty());
    EXPECT_EQ(snap.Status.State, "disconnected");
    ASSERT_EQ(snap.HWID.size(), 32u);
    EXPECT_EQ(snap.HWID.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file("hwid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    s->Close();
    auto again = newService(tmp.path(), mode);
    EXPECT_EQ(again->Snapshot().HWID, snap.HWID);  // the same after a restart
  }
}

TEST(Service, HWIDFileLength) {
  struct Case {
    std::string content;
    bool kept;
  };
  const Case cases[] = {{std::string(10, 'x'), false},
                        {std::string(15, 'y'), false},
                        {std::string(16, 'z'), true},
                        {std::string(40, 'q'), true},
                        {"", false}};
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    ASSERT_EQ(base::WriteFileAtomic(tmp.file("hwid"), c.content), nullptr);
    auto s = newService(tmp.path());
    std::string hwid = s->Snapshot().HWID;
    if (c.kept) {
      EXPECT_EQ(hwid, c.content);
    } else {
      EXPECT_EQ(hwid.size(), 32u);
      EXPECT_EQ(*base::ReadFile(tmp.file("hwid")), hwid);  // written without a line end
    }
  }
}

TEST(Service, SettingsFileReadOverTheDefaults) {
  testkit::TempDir tmp;
  ASSERT_EQ(base::WriteFileAtomic(tmp.file("settings.json"), R"({"pref":"udp"})"), nullptr);
  auto s = newService(tmp.path(), "tun");
  Settings want = DefaultSettings("tun");
  want.Pref = "udp";
  EXPECT_EQ(s->Snapshot().Settings, want);
}

TEST(Service, DamagedOrWronglyTypedStateFilesGiveDefaults) {
  struct Case {
    const char* settings;
    const char* account;
  };
  const Case cases[] = {
      {"{\"pref\":", "{\"url\":"},                          // cut short
      {"[1,2,3]", "\"text\""},                               // not objects
      {"", ""},                                              // empty
      {"\xff\xfe garbage", "null"},                          // not JSON
      {R"({"net":"proxy","pref":7})", R"({"url":12,"failures":"x"})"},  // wrong types
  };
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    ASSERT_EQ(base::WriteFileAtomic(tmp.file("settings.json"), c.settings), nullptr);
    ASSERT_EQ(base::WriteFileAtomic(tmp.file("account.json"), c.account), nullptr);
    auto s = newService(tmp.path());
    ASSERT_NE(s, nullptr) << c.settings;
    Snapshot snap = s->Snapshot();
    EXPECT_EQ(snap.Settings, DefaultSettings("")) << c.settings;
    EXPECT_FALSE(snap.Account.Has) << c.account;
    EXPECT_EQ(snap.Account.LastSuccess, 0);
  }
}

TEST(Service, WronglyTypedMemberKeepsTheOtherMembers) {
  testkit::TempDir tmp;
  ASSERT_EQ(base::WriteFileAtomic(tmp.file("settings.json"),
                                  R"({"strategy":"stable","upMbps":"fast","net":{"localPort":"x","ipv6":true}})"),
            nullptr);
  auto s = newService(tmp.path());
  Settings got = s->Snapshot().Settings;
  EXPECT_EQ(got.Strategy, "stable");
  EXPECT_EQ(got.UpMbps, 0);
  EXPECT_TRUE(got.Net.IPv6);
  EXPECT_EQ(got.Net.LocalPort, 0);
  EXPECT_EQ(got.Net.RemoteDNS, xcfg::kDefaultRemoteDNS);
}

TEST(Service, AccountLinkBecomesTheLogSecret) {
  testkit::TempDir tmp;
  account a;
  a.URL = "https://velkin.app/s/abc";
  a.LastSuccess = 1767225600000;
  a.LastError = "timeout";
  ASSERT_EQ(base::writeJSON(tmp.file("account.json"), a), nullptr);
  auto s = newService(tmp.path());
  Snapshot snap = s->Snapshot();
  EXPECT_TRUE(snap.Account.Has);
  EXPECT_EQ(snap.Account.LastSuccess, a.LastSuccess);
  EXPECT_EQ(snap.Account.LastError, "timeout");
  s->Log()->Add("info", "engine", "fetching https://velkin.app/s/abc now");
  EXPECT_EQ(s->Log()->Lines(1)[0].Msg, "fetching [redacted] now");
}

TEST(Service, StoredBodyIsParsedIntoTheProfile) {
  testkit::TempDir tmp;
  account a;
  a.URL = "https://velkin.app/s/0123456789abcdef";
  a.Header = {{"profile-title", "Velkin"}};
  a.Body = "hy2://pw1@de1.example.test:443#Fast - DE\n"
           "vless://b831381d-6324-4d53-ad4f-8cda48b30811@nl.example.test:8443?security=reality&pbk=k#Std - NL\n"
           "hy2://pw2@de2.example.test:443#Slow - DE\n";
  ASSERT_EQ(base::writeJSON(tmp.file("account.json"), a), nullptr);
  auto s = newService(tmp.path());
  Snapshot snap = s->Snapshot();
  EXPECT_EQ(snap.Account.Locations, (std::vector<std::string>{"DE", "NL"}));
  ASSERT_EQ(snap.Account.Servers.size(), 3u);
  EXPECT_EQ(snap.Account.Servers[1].Protocol, "vless");
  EXPECT_EQ(snap.Account.Servers[1].ID.rfind("vl-", 0), 0u);
  EXPECT_EQ(snap.Account.Meta.Title, "Velkin");

  // A body that does not parse leaves no profile; the account is still signed in.
  a.Body = "<!DOCTYPE html><html></html>";
  ASSERT_EQ(base::writeJSON(tmp.file("account.json"), a), nullptr);
  auto again = newService(tmp.path());
  snap = again->Snapshot();
  EXPECT_TRUE(snap.Account.Has);
  EXPECT_TRUE(snap.Account.Servers.empty());
  EXPECT_TRUE(snap.Account.Locations.empty());
}

TEST(Service, SnapshotOfAStoredProfile) {
  testkit::TempDir tmp;
  auto s = newService(tmp.path());
  auto p = std::make_shared<sub::Profile>();
  auto server = [](const char* id, const char* loc) {
    sub::Server srv;
    srv.ID = id;
    srv.Name = std::string(loc) + " " + id;
    srv.Location = loc;
    srv.Protocol = "vless";
    return srv;
  };
  p->Servers = {server("vl-1", "DE"), server("vl-2", "NL"), server("vl-3", "DE"), server("vl-4", "")};
  p->Placeholder = true;
  p->PlaceholderKind = "paused";
  p->ResumesOn = "2027-02-01";
  p->PlaceholderMessages = {"Paused"};
  p->Meta.Title = "Velkin";
  p->Meta.Total = 100;
  ServiceTestPeer::setProfile(*s, p);

  Snapshot snap = s->Snapshot();
  EXPECT_EQ(snap.Account.Locations, (std::vector<std::string>{"DE", "NL", ""}));
  ASSERT_EQ(snap.Account.Servers.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(snap.Account.Servers[i].ID, p->Servers[i].ID);
    EXPECT_EQ(snap.Account.Servers[i].Name, p->Servers[i].Name);
    EXPECT_EQ(snap.Account.Servers[i].Location, p->Servers[i].Location);
    EXPECT_EQ(snap.Account.Servers[i].Protocol, "vless");
    EXPECT_EQ(snap.Account.Servers[i].DelayMs, 0);
  }
  EXPECT_EQ(snap.Account.Meta, p->Meta);
  EXPECT_TRUE(snap.Account.Placeholder);
  EXPECT_EQ(snap.Account.Kind, "paused");
  EXPECT_EQ(snap.Account.ResumesOn, "2027-02-01");
  EXPECT_EQ(snap.Account.Messages, std::vector<std::string>{"Paused"});
}

TEST(Service, SaveWritesBothFilesPrivately) {
  testkit::TempDir tmp;
  auto s = newService(tmp.path());
  Settings changed = DefaultSettings("");
  changed.PinnedLocation = "Germany";
  ServiceTestPeer::setSettings(*s, changed);
  account a;
  a.URL = "https://velkin.app/s/0123456789abcdef";
  a.Body = "hy2://x";
  ServiceTestPeer::setAccount(*s, a);
  ServiceTestPeer::save(*s);
  for (const char* f : {"settings.json", "account.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(tmp.file(std::string(f) + ".tmp")));
  }
  auto again = newService(tmp.path());
  EXPECT_EQ(again->Snapshot().Settings, changed);
  EXPECT_TRUE(again->Snapshot().Account.Has);
  EXPECT_TRUE(s->Log()->Lines(0).empty());
}

TEST(Service, UnwritableStateDirIsLoggedAndTheServiceGoesOn) {
  testkit::TempDir tmp;
  // Directories in place of the temporary names make every write fail, also for root.
  for (const char* f : {"settings.json.tmp", "account.json.tmp", "hwid.tmp"}) fs::create_directory(tmp.file(f));
  auto s = newService(tmp.path());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Snapshot().HWID.size(), 32u);  // kept in memory although "hwid" could not be written
  EXPECT_FALSE(fs::exists(tmp.file("hwid")));
  ServiceTestPeer::save(*s);
  auto lines = s->Log()->Lines(0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Level, "error");
  EXPECT_EQ(lines[0].Src, "engine");
  EXPECT_EQ(lines[0].Msg.rfind("save settings: ", 0), 0u) << lines[0].Msg;
  EXPECT_EQ(lines[1].Msg.rfind("save account: ", 0), 0u) << lines[1].Msg;
  EXPECT_EQ(s->Snapshot().Settings, DefaultSettings(""));
}

}  // namespace
}  // namespace velkin::api
