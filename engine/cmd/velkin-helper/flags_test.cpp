/*
 * Checks the helper's command line. One table runs ParseFlags over fixed defaults and compares
 * exit status, message and, for completed parses, the fields; another test looks for the exact
 * entries in the usage text. The last one, left out on macOS, builds an install tree in a
 * temporary folder and checks that DefaultFlags finds the geo files there.
 */
#include "engine/cmd/velkin-helper/flags.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/remote/paths.h"
#include "testing/testkit/tempdir.h"

namespace velkin::helper {
namespace {

TEST(Flags, Parsing) {
  Flags d;
  d.socket = "/run/default.sock";
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: parsed
    Flags want;
    const char* message;  // in the message, when it ends
  };
  // Applies the change to a copy of the defaults, so a row states just the fields its arguments
  // should alter.
  auto flags = [&](auto&& change) {
    Flags f = d;
    change(f);
    return f;
  };
  const Case cases[] = {
      {{}, -1, d, ""},
      {{"-socket", "/tmp/a.sock", "-owner", "501", "-geo=/g", "--state", "/s", "-allow-proxy"},
       -1,
       flags([](Flags& f) {
         f.socket = "/tmp/a.sock";
         f.owner = 501;
         f.geo = "/g";
         f.state = "/s";
         f.allowProxy = true;
       }),
       ""},
      {{"-owner=-1", "-allow-proxy=false"}, -1, d, ""},
      {{"-allow-proxy=true", "-socket=/x", "rest", "-owner", "7"}, -1,
       flags([](Flags& f) {
         // owner stays -1 in this row: "rest" is not a flag, so the "-owner 7" after it is not
         // read.
         f.allowProxy = true;
         f.socket = "/x";
       }),
       ""},
      {{"-socket", "/x", "--", "-owner", "7"}, -1, flags([](Flags& f) { f.socket = "/x"; }), ""},
      {{"-owner", "abc"}, 2, d, "invalid value \"abc\" for flag -owner"},
      {{"-owner", "99999999999"}, 2, d, "invalid value"},
      {{"-owner"}, 2, d, "flag needs an argument: -owner"},
      {{"-allow-proxy=maybe"}, 2, d, "invalid boolean value \"maybe\" for -allow-proxy"},
      {{"-sock", "/x"}, 2, d, "flag provided but not defined: -sock"},
      {{"-h"}, 0, d, "Usage of velkin-helper:"},
      {{"--help"}, 0, d, "-socket string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParseResult r = ParseFlags(c.args, d);
    EXPECT_EQ(r.exitStatus.value_or(-1), c.status);
    // Rows that parse have an empty text, which find matches at 0, so this check matters only for
    // rows that end early.
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    if (c.status == 2) {
      EXPECT_NE(r.message.find("Usage of velkin-helper:"), std::string::npos);
    }
    // For rows that end early, want is not compared.
    if (c.status != -1) continue;
    EXPECT_EQ(r.flags.socket, c.want.socket);
    EXPECT_EQ(r.flags.owner, c.want.owner);
    EXPECT_EQ(r.flags.geo, c.want.geo);
    EXPECT_EQ(r.flags.state, c.want.state);
    EXPECT_EQ(r.flags.allowProxy, c.want.allowProxy);
  }
}

TEST(Flags, UsageNamesEveryFlagWithItsHelp) {
  Flags d;
  // geo and state stay empty, so their expected entries have no default part, while owner shows
  // -1.
  d.socket = "/run/com.velkinvpn.helper.sock";
  const std::string u = Usage(d);
  for (const char* text : {"  -socket string\n    \tUnix socket path (default \"/run/com.velkinvpn.helper.sock\")\n",
                           "  -owner int\n    \tuid allowed to connect (socket owner) (default -1)\n",
                           "  -geo string\n    \tgeodata directory\n",
                           "  -state string\n    \tprivate state directory\n",
                           "  -allow-proxy\n    \ttests: allow local-proxy mode instead of forcing full-device\n"}) {
    EXPECT_NE(u.find(text), std::string::npos) << text << "\nin\n" << u;
  }
}

#ifndef __APPLE__
TEST(Flags, LinuxDefaultsFollowTheInstall) {
  testkit::TempDir prefix;
  // bin must exist, because the system can follow bin/../share only through a real folder.
  std::filesystem::create_directories(prefix.file("bin"));
  Flags bare = DefaultFlags(prefix.file("bin"));
  EXPECT_EQ(bare.socket, remote::kDefaultSocket);
  EXPECT_EQ(std::string(remote::kDefaultSocket), "/run/com.velkinvpn.helper.sock");
  EXPECT_EQ(bare.geo, "") << "no geo files installed";
  EXPECT_EQ(bare.state, "/var/lib/velkin");
  EXPECT_EQ(bare.owner, -1);
  EXPECT_FALSE(bare.allowProxy);
  std::filesystem::create_directories(prefix.file("share/velkin/geo"));
  // The same call now finds the folder, since DefaultFlags looks at the disk each time, and the
  // ".." is gone from the result.
  EXPECT_EQ(DefaultFlags(prefix.file("bin")).geo, prefix.file("share/velkin/geo"));
}
#endif

}  // namespace
}  // namespace velkin::helper
