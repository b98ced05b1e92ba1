/*
 * Checks probeOutcome alone, then probe and dialVia against a local web site reached through a
 * proxy instance. The fixture starts the site and the instance for each test, and run blocks until
 * the probe's coroutine has finished. The site's request count per path shows whether a probe
 * arrived once or not at all.
 */
#include "engine/core/probe.h"

#include <gtest/gtest.h>

#include "net/errors.h"
#include "net/run.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/web_site.h"

namespace velkin::core {
namespace {

using namespace std::chrono_literals;
using base::Text;

// Success means exactly 200 or 204: 206 fails although it is a 2xx status, and 301 counts as an
// answer that failed, not as a step to another page.
TEST(ProbeOutcome, StatusAndDelay) {
  struct Case {
    int status;
    std::chrono::nanoseconds elapsed;
    std::chrono::nanoseconds delay;  // 0: an error
    const char* error;
  } cases[] = {
      {204, 300us, 1ms, ""},  // raised to 1 ms
      {200, 5ms, 5ms, ""},
      {204, 1500us, 1500us, ""},
      {301, 1ms, 0ns, "probe status 301"},
      {500, 1ms, 0ns, "probe status 500"},
      {404, 1ms, 0ns, "probe status 404"},
      {206, 1ms, 0ns, "probe status 206"},
  };
  for (const auto& c : cases) {
    auto r = probeOutcome(c.status, c.elapsed);
    // Zero can mark the error rows because a successful outcome is at least 1 ms.
    if (c.delay.count()) {
      ASSERT_TRUE(r) << c.status << ": " << Text(r.error());
      EXPECT_EQ(*r, c.delay) << c.status;
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(Text(r.error()), c.error);
    }
  }
}

// A core with one direct outbound, which the probes go through as they would
// through a server's.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = testkit::WebSite::Start();
    ASSERT_NE(site_, nullptr);
    auto inst = proxy::Instance::Create(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
    ASSERT_TRUE(inst) << Text(inst.error());
    inst_ = std::move(*inst);
    ASSERT_EQ(inst_->start(), nullptr);
  }

  base::Result<std::chrono::nanoseconds> run(const std::string& tag, const std::string& url,
                                             std::chrono::milliseconds deadline = kProbeDeadline) {
    return net::RunSync(net::Background(), probe(net::Background(), *inst_, tag, url, deadline));
  }

  std::unique_ptr<testkit::WebSite> site_;
  // Declared after the site, so it is destroyed first and the site outlives the instance connected
  // to it.
  std::unique_ptr<proxy::Instance> inst_;
};

TEST_F(ProbeTest, AnswersThroughTheOutbound) {
  struct Case {
    std::string path;
    const char* error;  // "" = success
  } cases[] = {
      {"/generate_204", ""},
      {"/status/200", ""},
      {"/status/301", "probe status 301"},
      {"/status/500", "probe status 500"},
  };
  for (const auto& c : cases) {
    auto r = run("direct", site_->url(c.path));
    if (*c.error == 0) {
      ASSERT_TRUE(r) << c.path << ": " << Text(r.error());
      EXPECT_GE(*r, 1ms);
      // The upper bound equals kProbeDeadline, which run uses when a test gives no deadline.
      EXPECT_LT(*r, 5s);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(Text(r.error()), c.error);
    }
    // Holds for the failing rows too: an error status is reported after one request, without a
    // retry.
    EXPECT_EQ(site_->requests(c.path), 1) << c.path;
  }
}

TEST_F(ProbeTest, BadTargetsFail) {
  EXPECT_FALSE(run("direct", "not a url"));
  EXPECT_FALSE(run("direct", "ftp://127.0.0.1/x"));
  // The URL is good here and only the tag is unknown, so the failure comes from the outbound
  // lookup and the site must see no request.
  auto r = run("hy2-0000000000", site_->url("/generate_204"));
  ASSERT_FALSE(r);
  EXPECT_NE(Text(r.error()).find("no outbound"), std::string::npos) << Text(r.error());
  EXPECT_EQ(site_->requests("/generate_204"), 0);
}

TEST_F(ProbeTest, AHangingProbeEndsAtItsDeadlineAndClosesItsConnection) {
  auto r = run("direct", site_->url("/hang"), 300ms);
  ASSERT_FALSE(r);
  // probe cancels its context after the request has ended, so the error must still be the
  // deadline's and not that of the cancel.
  EXPECT_TRUE(base::Is(r.error(), net::DeadlineExceeded())) << Text(r.error());
  EXPECT_EQ(site_->requests("/hang"), 1);
  // The probe's connection went with it: the site sees its end.
  EXPECT_EQ(testkit::EventuallyEq([&] { return site_->hanging(); }, 0), 0);
}

// The bad addresses have no port, a port that isn't a number, a port above 65535, and nothing at
// all.
TEST_F(ProbeTest, DialViaNeedsHostAndNumericPort) {
  for (const char* address : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", ""}) {
    auto r = net::RunSync(net::Background(), dialVia(net::Background(), *inst_, "direct", address));
    EXPECT_FALSE(r) << address;
  }
  // The same outbound with a good address connects, so the failures above are due to the
  // addresses.
  auto ok = net::RunSync(net::Background(),
                         dialVia(net::Background(), *inst_, "direct", "127.0.0.1:" + std::to_string(site_->port())));
  ASSERT_TRUE(ok) << Text(ok.error());
  (*ok)->Close();
}

}  // namespace
}  // namespace velkin::core
