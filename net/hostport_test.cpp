#include "net/hostport.h"

#include <gtest/gtest.h>

namespace velkin::net {
namespace {

TEST(HostPort, SplitsByOneRuleAndTheNumericVariantChecksThePort) {
  struct Case {
    std::string in;
    bool splits;       // SplitHostPortText
    std::string host;  // when it splits
    std::string port;
    bool numeric;      // SplitHostPort (the port is 0..65535)
  } cases[] = {
      {"example.com:443", true, "example.com", "443", true},
      {"127.0.0.1:0", true, "127.0.0.1", "0", true},
      {"[::1]:53", true, "::1", "53", true},
      {"[::ffff:1.2.3.4]:80", true, "::ffff:1.2.3.4", "80", true},
      {":8080", true, "", "8080", true},
      {"host:", true, "host", "", false},
      {"host:65536", true, "host", "65536", false},
      {"host:8x", true, "host", "8x", false},
      {"host:-1", true, "host", "-1", false},
      {"host:+1", true, "host", "+1", false},
      {"host", false, "", "", false},
      {"", false, "", "", false},
      {"::1:80", false, "", "", false},  // IPv6 needs brackets
      {"[::1]", false, "", "", false},
      {"[::1]80", false, "", "", false},
      {"[::1]x:53", false, "", "", false},
      {"[::1]:53]", false, "", "", false},
      {"[[::1]:53", false, "", "", false},
      {"[::1:53", false, "", "", false},
      {"a]b:80", false, "", "", false},
      {"a[b:80", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto text = SplitHostPortText(c.in);
    ASSERT_EQ(text.has_value(), c.splits);
    if (c.splits) {
      EXPECT_EQ(*text, (HostPortText{c.host, c.port}));
    }
    auto num = SplitHostPort(c.in);
    ASSERT_EQ(num.ok(), c.numeric);
    if (!c.numeric) continue;
    EXPECT_EQ(num->host, c.host);
    EXPECT_EQ(std::to_string(num->port), c.port);
    // Joining gives back a text that splits into the same parts.
    auto back = SplitHostPort(JoinHostPort(num->host, num->port));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->host, c.host);
    EXPECT_EQ(back->port, num->port);
  }
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("a.test", 0), "a.test:0");
}

}  // namespace
}  // namespace velkin::net
