// `velkin-cli up` up to the point where a tunnel would start: its arguments, its
// state folder and what it stores. The tunnel itself is driven in the end-to-end
// tests.
#include "engine/cmd/velkin-cli/cli_run.h"
#include "testing/subserver/subserver.h"

namespace velkin::cli {
namespace {

class Up : public CliTest {
 protected:
  // `up` with a state folder of its own under XDG_DATA_HOME.
  CliRun up(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"up"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, "", VELKIN_LIB_PATH, {"XDG_DATA_HOME=" + dir_ + "/xdg", "HOME=" + dir_ + "/home"});
  }
  Json storedSettings() const {
    auto j = base::ParseJson(base::ReadFile(dir_ + "/xdg/velkin/settings.json").value_or(""));
    return j.ok() ? *j : Json();
  }
};

TEST_F(Up, BadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"--mode", "vpn"}, {"--mode"},        {"--port", "0"},     {"--port", "65535"}, {"--port", "80x"},
      {"--port"},        {"--link"},        {"--link", ""},      {"--probe-url"},     {"--geo-dir", ""},
      {"--helper"},      {"--helper", ""},
      {"--verbose"},     {"connect"},
  };
  for (const auto& args : cases) {
    CliRun r = up(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("usage: velkin-cli up"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ + "/xdg/velkin")) << "nothing is created for bad arguments";
  }
}

TEST_F(Up, HelpNamesTheStateFolder) {
  CliRun r = up({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("$XDG_DATA_HOME/velkin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("~/.local/share/velkin"), std::string::npos) << r.out;
  CliRun top = run({"--help"}, "", VELKIN_LIB_PATH);
  EXPECT_NE(top.err.find("velkin-cli up"), std::string::npos) << top.err;
}

TEST_F(Up, StateFolderFollowsXdg) {
  struct Case {
    std::vector<std::string> env;
    std::string folder;
  };
  const Case cases[] = {
      {{"XDG_DATA_HOME=" + dir_ + "/xdg", "HOME=" + dir_ + "/home"}, dir_ + "/xdg/velkin"},
      {{"XDG_DATA_HOME", "HOME=" + dir_ + "/home"}, dir_ + "/home/.local/share/velkin"},
      {{"XDG_DATA_HOME=relative/data", "HOME=" + dir_ + "/home2"}, dir_ + "/home2/.local/share/velkin"},
  };
  for (const auto& c : cases) {
    CliRun r = run({"up"}, "", VELKIN_LIB_PATH, c.env);
    // Without a stored link there is nothing to connect with.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("connect failed: no_account: no account"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("state folder: " + c.folder + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(c.folder + "/hwid")) << c.folder;
  }
  CliRun r = run({"up"}, "", VELKIN_LIB_PATH, {"XDG_DATA_HOME", "HOME"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no state folder"), std::string::npos) << r.err;
}

TEST_F(Up, OptionsAreStoredInTheSettings) {
  CliRun r = up({"--port", "8000", "--no-system-proxy", "--mode", "proxy"});
  EXPECT_EQ(r.status, 1) << r.err;
  Json s = storedSettings();
  EXPECT_EQ(s["net"]["localPort"], 8000) << s;
  EXPECT_EQ(s["net"]["mode"], "proxy");
  EXPECT_EQ(s["systemProxy"], false);
  EXPECT_EQ(s["allowOtherSubs"], false) << "only a link of the command line allows other providers";

  // A link that cannot be downloaded: reported, nothing stored, no connect.
  r = up({"--link", "http://127.0.0.1:1/sub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("adding the link failed: refused: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("connecting"), std::string::npos) << r.out;
  EXPECT_EQ(storedSettings()["allowOtherSubs"], true);
  EXPECT_EQ(storedSettings()["net"]["localPort"], 8000) << "kept from the last run";
  auto acct = base::ParseJson(base::ReadFile(dir_ + "/xdg/velkin/account.json").value_or("{}"));
  ASSERT_TRUE(acct.ok());
  EXPECT_EQ((*acct)["url"], "");
}

// Until the helper daemon runs on this machine, full-device mode fails with the
// library's own error, after the link was added.
TEST_F(Up, FullDeviceModeNeedsTheHelper) {
  auto subs = testing::SubServer::Start();
  ASSERT_TRUE(subs.ok());
  testing::SubServer::Reply body;
  body.body = "hy2://pw@de1.example.test:443?insecure=1#DE 1 · Germany\n";
  (*subs)->route("/sub", body);
  const std::string link = "http://127.0.0.1:" + std::to_string((*subs)->port()) + "/sub";
  CliRun r = up({"--mode", "tun", "--link", link});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("connect failed: helper_unavailable: the Velkin helper is not installed or not running"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(storedSettings()["net"]["mode"], "tun");
  EXPECT_EQ((*subs)->hits("/sub"), 1u);
}

}  // namespace
}  // namespace velkin::cli
