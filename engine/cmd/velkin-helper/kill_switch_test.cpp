/*
 * Checks when the kill switch is engaged and released around a tunnel, and which error the caller
 * gets. A Recorder supplies the switch functions and notes each call in order, while a FakeTunnel
 * stands for the engine, so nothing of the system changes. The tests compare the recorded calls
 * after each start and stop.
 */
#include "engine/cmd/velkin-helper/kill_switch.h"

#include <gtest/gtest.h>

#include "engine/core/fake_tunnel.h"
#include "engine/core/start_error.h"

namespace velkin::helper {
namespace {

// Records what the kill switch was told, in order.
struct Recorder {
  std::vector<std::string> calls;
  base::Err engageErr, releaseErr;
  // The functions capture this, so the Recorder must outlive the tunnel that holds them. The
  // errors are read at call time: a test can change engageErr or releaseErr after the tunnel was
  // built.
  Switch sw() {
    return Switch{
        .engage =
            [this](const std::string& physical) {
              calls.push_back("engage " + physical);
              return engageErr;
            },
        .release =
            [this] {
              calls.push_back("release");
              return releaseErr;
            },
        .physicalInterface = [] { return std::string("eth7"); },
    };
  }
};

core::Config config(const char* mode, bool killSwitch, const char* bind = "auto") {
  core::Config c;
  c.Net = xcfg::DefaultSettings(mode);
  c.Net.BindInterface = bind;
  c.KillSwitch = killSwitch;
  return c;
}

auto profile() { return std::make_shared<const sub::Profile>(); }

TEST(KillSwitch, EngagedForFullDeviceStartsAndReleasedByStop) {
  struct Case {
    core::Config cfg;
    std::vector<std::string> afterStart, afterStop;
  };
  // With "auto" the name comes from physicalInterface, hence "eth7"; a name given by the user,
  // such as "enp1s0", is passed on as it is.
  const Case cases[] = {
      {config("tun", true), {"engage eth7"}, {"engage eth7", "release"}},
      {config("tun", true, "enp1s0"), {"engage enp1s0"}, {"engage enp1s0", "release"}},
      {config("tun", false), {}, {}},
      {config("proxy", true), {}, {}},  // no effect in proxy modes
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto engine = std::make_shared<core::FakeTunnel>();
    KillSwitchTunnel t(engine, rec.sw());
    ASSERT_EQ(t.Start(profile(), c.cfg), nullptr);
    EXPECT_EQ(rec.calls, c.afterStart);
    EXPECT_TRUE(t.Running());
    // A second start while running changes nothing.
    EXPECT_NE(t.Start(profile(), c.cfg), nullptr);
    // The refused second start must neither engage again nor release the block of the running
    // tunnel.
    EXPECT_EQ(rec.calls, c.afterStart);
    ASSERT_EQ(t.Stop(), nullptr);
    EXPECT_EQ(rec.calls, c.afterStop);
    ASSERT_EQ(t.Stop(), nullptr);
    EXPECT_EQ(rec.calls, c.afterStop) << "released once";
  }
}

TEST(KillSwitch, FailedStartReleasesIt) {
  Recorder rec;
  auto engine = std::make_shared<core::FakeTunnel>();
  engine->failStart(core::NewStartError("config", base::New("bad")));
  KillSwitchTunnel t(engine, rec.sw());
  base::Err e = t.Start(profile(), config("tun", true));
  // The engine's own error comes back unchanged, without a "kill switch:" prefix.
  EXPECT_EQ(base::Text(e), "config: bad");
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"engage eth7", "release"}));
}

TEST(KillSwitch, FailingSwitch) {
  Recorder rec;
  rec.engageErr = base::New("rule 7610: operation not permitted");
  auto engine = std::make_shared<core::FakeTunnel>();
  KillSwitchTunnel t(engine, rec.sw());
  base::Err e = t.Start(profile(), config("tun", true));
  ASSERT_NE(base::As<core::StartError>(e), nullptr);
  EXPECT_EQ(base::Text(e), "start: kill switch: rule 7610: operation not permitted");
  EXPECT_TRUE(engine->starts().empty()) << "no tunnel without the asked-for protection";

  // The same tunnel is used again: the failed engage left nothing engaged and the engine
  // unstarted, so this start goes through.
  rec.engageErr = nullptr;
  rec.releaseErr = base::New("gone");
  ASSERT_EQ(t.Start(profile(), config("tun", true)), nullptr);
  // The engine has stopped without an error, so Stop reports the one of the release.
  EXPECT_EQ(base::Text(t.Stop()), "kill switch: gone");
  EXPECT_FALSE(engine->Running());

  // The bind interface is "auto" here, so the empty name from this function is what refuses the
  // start, before engage is called.
  Switch noInterface = rec.sw();
  noInterface.physicalInterface = [] { return std::string(); };
  KillSwitchTunnel bare(engine, noInterface);
  EXPECT_EQ(base::Text(bare.Start(profile(), config("tun", true))), "start: kill switch: no physical network interface");
}

}  // namespace
}  // namespace velkin::helper
