/*
 * Tests the parts of the DNS code that need no network: the pool of fake addresses, the answer
 * cache and the configuration parsers. The pool tests depend on the order of calls, since each
 * lookup can change which name is evicted next. The cache takes the time as an argument, so expiry
 * is tested by moving a time point instead of sleeping.
 */
#include <gtest/gtest.h>

#include "proxy/dns/cache.h"
#include "proxy/dns/fake_pool.h"
#include "proxy/dns/settings.h"

namespace velkin::proxy::dns {
namespace {

TEST(FakePool, AllocatesRemembersAndRecyclesLeastRecentlyUsed) {
  auto pool = FakePool::Create("198.18.0.0/15", 3);
  ASSERT_TRUE(pool.ok());
  FakePool& p = **pool;
  // Three names fill the pool of three. The two lookups below then refresh a and b, leaving c as
  // the one to be recycled.
  IpAddr a = p.addressOf("a.com"), b = p.addressOf("b.com"), c = p.addressOf("c.com");
  EXPECT_EQ(a.String(), "198.18.0.1");  // the network address is not handed out
  EXPECT_EQ(b.String(), "198.18.0.2");
  EXPECT_EQ(p.addressOf("a.com"), a);  // stable while remembered
  EXPECT_EQ(p.domainOf(b), "b.com");   // b is now the most recent; c the least
  IpAddr d = p.addressOf("d.com");
  EXPECT_EQ(d, c);                     // c's address went to d
  EXPECT_EQ(p.domainOf(c), "d.com");
  EXPECT_EQ(p.domainOf(a), "a.com");
  EXPECT_FALSE(p.domainOf(*IpAddr::Parse("198.18.0.9")).has_value());  // in range, never handed out
  EXPECT_FALSE(p.contains(*IpAddr::Parse("198.18.0.4")));              // beyond the pool size
  EXPECT_FALSE(p.contains(*IpAddr::Parse("10.0.0.1")));
  // An IPv4-mapped IPv6 address must count as the IPv4 address it holds.
  EXPECT_TRUE(p.contains(*IpAddr::Parse("::ffff:198.18.0.1")));

  auto big = FakePool::Create("198.18.0.0/15", 65535);
  ASSERT_TRUE(big.ok());
  IpAddr last;
  for (int i = 0; i < 300; ++i) last = (*big)->addressOf("h" + std::to_string(i));
  // Offset 300 from the network address is 1 * 256 + 44, hence the ending 1.44.
  EXPECT_EQ(last.String(), "198.18.1.44");  // index 299 + 1 crosses a byte
  EXPECT_EQ((*big)->domainOf(last), "h299");

  auto v6 = FakePool::Create("fc00::/18", 1000);
  ASSERT_TRUE(v6.ok());
  // Unlike in the IPv4 pool, the first name gets the very first address of the IPv6 range.
  EXPECT_EQ((*v6)->addressOf("x").String(), "fc00::");

  // A /30 spans .0 to .3, so three names after the network address would reach the last address of
  // the block, and Create must refuse that. The others lack a prefix length, exceed 32 bits, have
  // no valid address, or ask for an empty pool.
  struct Bad {
    const char* cidr;
    uint32_t size;
  } bad[] = {{"198.18.0.0/30", 3}, {"198.18.0.0", 10}, {"1.2.3.0/33", 1}, {"x/8", 1}, {"10.0.0.0/8", 0}};
  for (const Bad& b2 : bad) EXPECT_FALSE(FakePool::Create(b2.cidr, b2.size).ok()) << b2.cidr;
}

TEST(DnsCache, HonoursTtl) {
  Cache cache(2);
  auto t0 = Cache::Clock::now();
  Question q{"a.com", 1, 1};
  Record r1, r2;
  r1.ttl = 10, r1.data = "\x01\x02\x03\x04";
  r2.ttl = 300, r2.data = "\x05\x06\x07\x08";
  cache.put(q, 0, {r1, r2}, t0);
  // The remaining lifetime is reported, not the original one: after 4 seconds 10 becomes 6 and 300
  // becomes 296.
  auto hit = cache.get(q, t0 + std::chrono::seconds(4));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->records[0].ttl, 6u);
  EXPECT_EQ(hit->records[1].ttl, 296u);
  EXPECT_FALSE(cache.get(q, t0 + std::chrono::seconds(10)).has_value());  // the smallest TTL decides
  // The type is part of the key, so a stored A answer does not serve an AAAA question.
  EXPECT_FALSE(cache.get(Question{"a.com", 28, 1}, t0).has_value());

  // No records: kept for the negative TTL. TTL 0: not kept.
  cache.put(Question{"none.com", 1, 1}, 3, {}, t0);
  // The negative lifetime is 30 seconds with an exclusive end: a hit at 29, a miss at 30.
  EXPECT_TRUE(cache.get(Question{"none.com", 1, 1}, t0 + std::chrono::seconds(29)).has_value());
  EXPECT_FALSE(cache.get(Question{"none.com", 1, 1}, t0 + std::chrono::seconds(30)).has_value());
  Record zero;
  zero.ttl = 0;
  cache.put(Question{"z.com", 1, 1}, 0, {zero}, t0);
  EXPECT_FALSE(cache.get(Question{"z.com", 1, 1}, t0).has_value());

  // Bounded: a third entry pushes out the one closest to expiring.
  Cache small(2);
  Record l;
  l.ttl = 100;
  // r1 still has a TTL of 10, so x expires at t0 + 10 while y and w last until t0 + 100. That
  // makes x the entry to drop.
  small.put(Question{"x", 1, 1}, 0, {r1}, t0);
  small.put(Question{"y", 1, 1}, 0, {l}, t0);
  small.put(Question{"w", 1, 1}, 0, {l}, t0);
  EXPECT_EQ(small.size(), 2u);
  EXPECT_FALSE(small.get(Question{"x", 1, 1}, t0).has_value());
  EXPECT_TRUE(small.get(Question{"y", 1, 1}, t0).has_value());
}

TEST(DnsSettings, Servers) {
  // The six entries cover the object form, the fake server, a URL without a port, an explicit
  // port, the udp scheme and a bracketed IPv6 address.
  auto s = ParseSettings(base::ParseJson(R"({"tag":"dns-internal","queryStrategy":"UseIPv4","servers":[
      {"address":"223.5.5.5","domains":["geosite:cn"],"expectedIPs":["geoip:cn"],"skipFallback":true},
      "fakedns", "https://1.1.1.1/dns-query", "8.8.8.8:5353", "udp://9.9.9.9", "[::1]:53"]})").value());
  ASSERT_TRUE(s.ok()) << base::Text(s.error());
  ASSERT_EQ(s->servers.size(), 6u);
  EXPECT_EQ(s->tag, "dns-internal");
  EXPECT_EQ(s->queryStrategy, "UseIPv4");
  const auto& v = s->servers;
  EXPECT_EQ(v[0].kind, ServerSettings::Udp);
  EXPECT_EQ(v[0].host, "223.5.5.5");
  EXPECT_EQ(v[0].port, 53);
  EXPECT_TRUE(v[0].skipFallback);
  EXPECT_EQ(v[0].expectedIPs, std::vector<std::string>{"geoip:cn"});
  EXPECT_EQ(v[1].kind, ServerSettings::Fake);
  EXPECT_EQ(v[2].kind, ServerSettings::Https);
  EXPECT_EQ(v[2].host, "1.1.1.1");
  EXPECT_EQ(v[2].port, 443);
  EXPECT_EQ(v[3].port, 5353);
  EXPECT_EQ(v[4].host, "9.9.9.9");
  EXPECT_EQ(v[5].host, "::1");

  struct Bad {
    const char* json;
    const char* want;
  } bad[] = {
      {R"({"servers":[{"domains":["a"]}]})", "dns.servers[0].address: missing"},
      {R"({"servers":["tls://1.1.1.1"]})", "dns.servers[0]: unsupported server"},
      {R"({"servers":[{"address":"1.1.1.1","skipFallback":"yes"}]})", "skipFallback: want boolean"},
      {R"({"servers":[{"address":"1.1.1.1","clientIp":"1.2.3.4"}]})", "clientIp: unsupported key"},
      {R"({"servers":["1.1.1.1:0"]})", "bad port"},
      {R"({"queryStrategy":"Fast"})", "unsupported \"Fast\""},
      {R"({"hosts":{}})", "dns.hosts: unsupported key"},
  };
  for (const Bad& b : bad) {
    auto r = ParseSettings(base::ParseJson(b.json).value());
    ASSERT_FALSE(r.ok()) << b.json;
    EXPECT_NE(base::Text(r.error()).find(b.want), std::string::npos) << base::Text(r.error());
  }

  auto f = ParseFakeSettings(base::ParseJson(R"([{"ipPool":"198.18.0.0/15","poolSize":65535}])").value());
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)[0].poolSize, 65535u);
  // A negative size must be refused before conversion; as a uint32_t, -1 would turn into
  // 4294967295.
  EXPECT_FALSE(ParseFakeSettings(base::ParseJson(R"([{"ipPool":"198.18.0.0/15","poolSize":-1}])").value()).ok());
  EXPECT_FALSE(ParseFakeSettings(base::ParseJson(R"([{"poolSize":5}])").value()).ok());
}

}  // namespace
}  // namespace velkin::proxy::dns
