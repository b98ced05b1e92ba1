// GSettings against the real gsettings tool with the keyfile store in a
// temporary home, so the desktop settings of this machine are never touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "engine/netbind/route.h"
#include "engine/sysproxy/sysproxy.h"
#include "testing/testkit/tempdir.h"

namespace velkin::sysproxy {
namespace {

namespace fs = std::filesystem;
using base::Text;

// Raw strings hold the expected text as the tool would receive it: one backslash in the input
// becomes two, and a quote gains one in front.
TEST(GVariantText, QuotesAndEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"127.0.0.1", "'127.0.0.1'"},
      {"", "''"},
      {"it's", R"('it\'s')"},
      {R"(a\b)", R"('a\\b')"},
  };
  for (const auto& c : cases) EXPECT_EQ(gvariantString(c.in), c.want) << c.in;
  EXPECT_EQ(gvariantStrings({}), "@as []");
  EXPECT_EQ(gvariantStrings({"localhost", "10.0.0.0/8"}), "['localhost', '10.0.0.0/8']");
}

// Gives each test a temporary home with its own settings store, and a manager whose backup file
// lies in a second temporary directory. The helpers get and set run the tool directly, so
// expectations do not depend on the manager's own reading and writing.
class GSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kGSettingsPath)) GTEST_SKIP() << "no gsettings";
    // The keyfile store keeps everything under the temporary home.
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_.path() + "/config").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    // This check comes after the environment is set, so it already reads the temporary store.
    if (get("org.gnome.system.proxy", "mode").empty()) GTEST_SKIP() << "no org.gnome.system.proxy schema";
    m_.StateFile = state_.file("sysproxy-backup.json");
  }

  // Returns an empty string on any failure. That cannot be mistaken for a value, since the tool
  // prints even an empty string setting as two quotes.
  static std::string get(const std::string& schema, const std::string& key) {
    base::ProcessOptions o{.argv = {kGSettingsPath, "get", schema, key}};
    auto r = base::RunProcess(o);
    return r && r->success() ? std::string(netbind::Trim(r->out)) : "";
  }
  static void set(const std::string& schema, const std::string& key, const std::string& value) {
    base::ProcessOptions o{.argv = {kGSettingsPath, "set", schema, key, value}};
    auto r = base::RunProcess(o);
    // A failed ASSERT leaves only this helper; the test is marked as failed but goes on.
    ASSERT_TRUE(r && r->success()) << schema << " " << key;
  }

  // A user with a proxy of their own: an automatic configuration and a manual
  // HTTP proxy stored beside it.
  void userSettings() {
    set("org.gnome.system.proxy", "mode", "'auto'");
    set("org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp/proxy.pac'");
    set("org.gnome.system.proxy", "ignore-hosts", "['corp.lan']");
    set("org.gnome.system.proxy.http", "host", "'corp-proxy'");
    set("org.gnome.system.proxy.http", "port", "3128");
  }
  // Besides the values from userSettings this checks four that it never wrote: use-same-proxy,
  // enabled, the https host and the SOCKS port. They must be back at the schema's defaults.
  void expectUserSettings() {
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
    EXPECT_EQ(get("org.gnome.system.proxy", "autoconfig-url"), "'http://wpad.corp/proxy.pac'");
    EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['corp.lan']");
    EXPECT_EQ(get("org.gnome.system.proxy", "use-same-proxy"), "true");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'corp-proxy'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "3128");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "enabled"), "false");
    EXPECT_EQ(get("org.gnome.system.proxy.https", "host"), "''");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "0");
  }

  testkit::TempDir home_{"gsettings-home"};
  testkit::TempDir state_{"gsettings-state"};
  GSettings m_;
};

// Follows one full cycle: user settings, Set with both ports, Restore. The HTTP port must show up
// under http and https alike.
TEST_F(GSettingsTest, SetPointsTheDesktopAtTheProxyAndRestoreBringsTheUserBack) {
  userSettings();
  ASSERT_EQ(m_.Set({.Host = "127.0.0.1", .HTTPPort = 8080, .SocksPort = 1080}), nullptr);
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(get("org.gnome.system.proxy", "use-same-proxy"), "false");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "8080");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "enabled"), "true");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "host"), "'127.0.0.1'");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "8080");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "1080");
  // The default bypass list, without the entry only macOS understands.
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"),
            "['127.0.0.1', 'localhost', '*.local', '169.254.0.0/16', '10.0.0.0/8', '172.16.0.0/12', "
            "'192.168.0.0/16']");
  // The automatic configuration URL is not touched; the mode switches it off.
  EXPECT_EQ(get("org.gnome.system.proxy", "autoconfig-url"), "'http://wpad.corp/proxy.pac'");

  ASSERT_TRUE(m_.Pending());
  struct stat st;
  ASSERT_EQ(::stat(m_.StateFile.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(m_.Restore(), nullptr);
  EXPECT_FALSE(m_.Pending());
  expectUserSettings();
}

// Two calls to Set in a row must leave the first backup untouched. Had the second one saved again,
// Restore would bring back port 8080 instead of the user's 3128.
TEST_F(GSettingsTest, SecondSetKeepsTheFirstBackupAndANewManagerRestoresAfterACrash) {
  userSettings();
  ASSERT_EQ(m_.Set({.Host = "127.0.0.1", .HTTPPort = 8080, .SocksPort = 1080}), nullptr);
  ASSERT_EQ(m_.Set({.Host = "127.0.0.1", .HTTPPort = 9090, .SocksPort = 9089}), nullptr);
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "9090");
  // The process ends here without restoring; the next one finds the backup.
  auto next = NewManager(m_.StateFile, {});
  ASSERT_TRUE(next->Pending());
  ASSERT_EQ(next->Restore(), nullptr);
  EXPECT_FALSE(next->Pending());
  expectUserSettings();
}

// HTTPPort stays 0, so the http and https keys keep the user's values while the mode still changes
// to manual. The given bypass list replaces the default one instead of adding to it.
TEST_F(GSettingsTest, SocksOnlyLeavesTheWebProxiesAlone) {
  userSettings();
  ASSERT_EQ(m_.Set({.Host = "127.0.0.1", .SocksPort = 1080, .Bypass = {"example.lan"}}), nullptr);
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'corp-proxy'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "enabled"), "false");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "1080");
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['example.lan']");
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  ASSERT_EQ(m_.Restore(), nullptr);
  expectUserSettings();
}

// Where the desktop has no such setting, Set fails, and says so, instead of
// reporting a system proxy that nothing reads.
TEST_F(GSettingsTest, NoDesktopSettingFailsSet) {
  // An empty directory, used as the schema search path so that the tool finds no proxy schema.
  testkit::TempDir empty{"gsettings-noschemas"};
  struct Case {
    const char* name;
    std::string tool;
    std::vector<std::pair<const char*, std::string>> env;
    bool backupLeft;  // the settings were read before the store was found wanting
    const char* detail;
  } cases[] = {
      {"no tool", "/nonexistent/gsettings", {}, false, "gsettings get org.gnome.system.proxy.http host"},
      {"no schema", kGSettingsPath, {{"XDG_DATA_DIRS", empty.path()}, {"GSETTINGS_SCHEMA_DIR", empty.path()}},
       false, "schema"},
      {"a store that keeps nothing", kGSettingsPath, {{"GSETTINGS_BACKEND", "memory"}}, true, "did not keep"},
  };
  // The first two cases fail while the snapshot is read, before a backup is written. With the
  // memory store each tool process starts with fresh defaults: reading and writing succeed, the
  // backup is saved, and only the read-back notices that the host is still empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> saved;
    for (const auto& [k, v] : c.env) {
      const char* old = std::getenv(k);
      // A variable that was not set is remembered as empty and unset again at the end of the case;
      // GSETTINGS_BACKEND goes back to the fixture's keyfile.
      saved.emplace_back(k, old ? old : "");
      setenv(k, v.c_str(), 1);
    }
    GSettings m;
    m.StateFile = m_.StateFile;
    m.GSettingsPath = c.tool;
    Err err = m.Set({.Host = "127.0.0.1", .HTTPPort = 8080, .SocksPort = 1080});
    ASSERT_NE(err, nullptr);
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // message begins with the prefix.
    EXPECT_EQ(Text(err).rfind(kNoDesktopProxy, 0), 0u) << Text(err);
    EXPECT_NE(Text(err).find(c.detail), std::string::npos) << Text(err);
    EXPECT_EQ(m.Pending(), c.backupLeft);
    // Succeeds in every case: without a backup there is nothing to do, and the memory store
    // accepts the writes, which Restore does not read back. It also clears the shared backup file
    // for the next case.
    EXPECT_EQ(m.Restore(), nullptr);
    EXPECT_FALSE(m.Pending());
    for (const auto& [k, v] : saved) {
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
  }
  // Read from the keyfile store again: none of the failed calls changed the mode there.
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
}

// The tool path does not exist, so any attempt to run it would turn into an error.
TEST_F(GSettingsTest, RestoreWithoutBackupRunsNoTool) {
  m_.GSettingsPath = "/nonexistent/gsettings";
  EXPECT_EQ(m_.Restore(), nullptr);
}

TEST_F(GSettingsTest, BackupOnlyPutsBackTheSettingsItWrites) {
  // A handwritten backup with one setting from the manager's table and one foreign to it.
  state_.write("sysproxy-backup.json",
               R"([{"schema":"org.gnome.system.proxy","key":"mode","value":"'auto'"},)"
               R"({"schema":"org.gnome.desktop.background","key":"picture-uri","value":"'x'"}])");
  Err err = m_.Restore();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(Text(err).find("unexpected setting org.gnome.desktop.background picture-uri"), std::string::npos);
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");  // the known one is restored
  EXPECT_TRUE(m_.Pending());                                    // and the file kept
}

}  // namespace
}  // namespace velkin::sysproxy
