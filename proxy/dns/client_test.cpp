#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "proxy/dns/client.h"
#include "testing/testkit/coro.h"
#include "testing/testkit/sockets.h"

namespace velkin::proxy::dns {
namespace {

std::string V4(const char* text) { auto a = IpAddr::Parse(text); return std::string(reinterpret_cast<const char*>(a->bytes.data()), 4); }

// A server that answers every A question with fixed addresses, counting the questions.
struct Scripted : Upstream {
  std::vector<std::string> addrs;
  uint8_t rcode = NoError;
  bool fail = false;
  std::atomic<int> asked{0};
  std::chrono::milliseconds delay{0};
  Task<Result<Message>> exchange(Message q) override {
    ++asked;
    if (delay.count()) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (fail) co_return base::New("unreachable");
    std::vector<Record> rs;
    if (q.questions[0].type == A)
      for (const auto& a : addrs) rs.push_back(AddressRecord(q.questions[0].name, V4(a.c_str()), 120));
    co_return Answer(q, rs, rcode);
  }
};

using testkit::RunOn;

std::vector<std::string> Texts(const Result<std::vector<IpAddr>>& r) {
  std::vector<std::string> out;
  if (r.ok())
    for (const auto& ip : *r) out.push_back(ip.String());
  return out;
}

struct Fixture {
  std::map<std::string, std::shared_ptr<Scripted>> ups;
  std::shared_ptr<Client> client;
  Fixture(const char* json, std::shared_ptr<FakePool> fake = nullptr) {
    auto s = ParseSettings(base::ParseJson(json).value());
    EXPECT_TRUE(s.ok()) << base::Text(s.error());
    auto c = Client::Create(*s, nullptr, fake, [&](const ServerSettings& cfg) -> Result<std::shared_ptr<Upstream>> {
      auto u = std::make_shared<Scripted>();
      ups[cfg.host] = u;
      return std::shared_ptr<Upstream>(u);
    });
    EXPECT_TRUE(c.ok()) << base::Text(c.error());
    client = *c;
  }
};

TEST(DnsClient, DomainServersExpectedIpsAndSkipFallback) {
  Fixture f(R"({"queryStrategy":"UseIPv4","servers":[
      {"address":"10.0.0.1","domains":["domain:cn.test"],"expectedIPs":["1.0.0.0/8"],"skipFallback":true},
      "10.0.0.2", "10.0.0.3"]})");
  f.ups["10.0.0.1"]->addrs = {"1.1.1.1", "9.9.9.9"};
  f.ups["10.0.0.2"]->addrs = {"2.2.2.2"};
  f.ups["10.0.0.3"]->addrs = {"3.3.3.3"};
  asio::io_context io;
  // Its own domain: the domain server answers, and only the expected address counts.
  EXPECT_EQ(Texts(RunOn(io, f.client->resolve("www.cn.test", 0))), std::vector<std::string>{"1.1.1.1"});
  // Others skip the skipFallback server and go to the first of the rest.
  EXPECT_EQ(Texts(RunOn(io, f.client->resolve("other.test", 0))), std::vector<std::string>{"2.2.2.2"});
  EXPECT_EQ(f.ups["10.0.0.1"]->asked, 1);
  // An answer outside expectedIPs does not count: the next servers answer.
  f.ups["10.0.0.1"]->addrs = {"8.8.8.8"};
  EXPECT_EQ(Texts(RunOn(io, f.client->resolve("b.cn.test", 0))), std::vector<std::string>{"2.2.2.2"});
  // A failing server is passed over.
  f.ups["10.0.0.2"]->fail = true;
  EXPECT_EQ(Texts(RunOn(io, f.client->resolve("c.test", 0))), std::vector<std::string>{"3.3.3.3"});
  // UseIPv4 asks A only: no AAAA question reached any server.
  int before = f.ups["10.0.0.3"]->asked;
  EXPECT_EQ(Texts(RunOn(io, f.client->resolve("d.test", 0))), std::vector<std::string>{"3.3.3.3"});
  EXPECT_EQ(f.ups["10.0.0.3"]->asked, before + 1);
  // All failing: an error naming the name.
  f.ups["10.0.0.3"]->fail = true;
  auto r = RunOn(io, f.client->resolve("e.test", 0));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(base::Text(r.error()).find("e.test"), std::string::npos);
}

TEST(DnsClient, CacheAndSharedLookups) {
  Fixture f(R"({"queryStrategy":"UseIPv4","servers":["10.0.0.2"]})");
  auto up = f.ups["10.0.0.2"];
  up->addrs = {"2.2.2.2"};
  up->delay = std::chrono::milliseconds(50);
  asio::io_context io;
  // Twenty concurrent lookups of one name: one question to the server.
  std::atomic<int> done{0};
  auto one = [&]() -> Task<void> {
    auto r = co_await f.client->resolve("same.test", 4);
    if (r.ok() && r->size() == 1 && (*r)[0].String() == "2.2.2.2") ++done;
  };
  for (int i = 0; i < 20; ++i) asio::co_spawn(io, one(), asio::detached);
  io.run();
  EXPECT_EQ(done, 20);
  EXPECT_EQ(up->asked, 1);
  // Then from the cache.
  EXPECT_EQ(Texts(RunOn(io, f.client->resolve("SAME.test.", 4))), std::vector<std::string>{"2.2.2.2"});
  EXPECT_EQ(up->asked, 1);

  // Whole messages, as the "dns" outbound passes them.
  auto q = Encode(Query(77, "same.test", A));
  auto a = RunOn(io, f.client->answer(*q));
  ASSERT_TRUE(a.ok());
  auto m = Parse({reinterpret_cast<const uint8_t*>(a->data()), a->size()});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->id, 77);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_LE(m->answers[0].ttl, 120u);
  auto aaaa = RunOn(io, f.client->answer(*Encode(Query(78, "same.test", AAAA))));
  auto m6 = Parse({reinterpret_cast<const uint8_t*>(aaaa->data()), aaaa->size()});
  ASSERT_TRUE(m6.ok());
  EXPECT_EQ(m6->rcode, NoError);
  EXPECT_TRUE(m6->answers.empty());  // UseIPv4: no AAAA asked
  EXPECT_EQ(up->asked, 1);
  EXPECT_FALSE(RunOn(io, f.client->answer("\x01\x02")).ok());
}

TEST(DnsClient, FakeDnsAnswersAppsFromThePool) {
  auto pool = FakePool::Create("198.18.0.0/15", 100);
  ASSERT_TRUE(pool.ok());
  Fixture f(R"({"servers":[{"address":"10.0.0.1","domains":["full:real.test"],"skipFallback":true},"fakedns","10.0.0.2"]})", *pool);
  f.ups["10.0.0.1"]->addrs = {"5.5.5.5"};
  f.ups["10.0.0.2"]->addrs = {"6.6.6.6"};
  asio::io_context io;
  // A query of an app (through the "dns" outbound) gets a pool address.
  auto a = RunOn(io, f.client->answer(*Encode(Query(5, "video.test", A))));
  ASSERT_TRUE(a.ok());
  auto m = Parse({reinterpret_cast<const uint8_t*>(a->data()), a->size()});
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->answers.size(), 1u);
  IpAddr ip;
  std::copy(m->answers[0].data.begin(), m->answers[0].data.end(), ip.bytes.begin());
  EXPECT_EQ(ip.String(), "198.18.0.1");
  EXPECT_EQ((*pool)->domainOf(ip), "video.test");
  // The core's own resolving needs real addresses: it passes the fake server over.
  EXPECT_EQ(Texts(RunOn(io, f.client->resolve("video.test", 4))), std::vector<std::string>{"6.6.6.6"});
  EXPECT_EQ(Texts(RunOn(io, f.client->resolve("real.test", 4))), std::vector<std::string>{"5.5.5.5"});
  EXPECT_EQ(f.client->cache().size(), 2u);  // the real answers only
}

// The UDP transport against a small responder on loopback.
TEST(DnsClient, UdpUpstreamAgainstLocalResponder) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a = testkit::Loopback(0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      auto q = Parse({buf, size_t(n)});
      if (!q.ok()) continue;
      // First a stray datagram with a wrong id, then the answer.
      Message wrong = Answer(*q, {AddressRecord(q->questions[0].name, V4("6.6.6.6"), 60)});
      wrong.id ^= 1;
      auto w = Encode(wrong);
      ::sendto(fd, w->data(), w->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      auto ok = Encode(Answer(*q, {AddressRecord(q->questions[0].name, V4("7.7.7.7"), 60)}));
      ::sendto(fd, ok->data(), ok->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  auto up = UdpUpstream(*IpAddr::Parse("127.0.0.1"), testkit::PortOf(fd));
  asio::io_context io;
  auto r = RunOn(io, up->exchange(Query(99, "local.test", A)));
  stop = true;
  responder.join();
  ::close(fd);
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(r->answers[0].data, V4("7.7.7.7"));
}

}  // namespace
}  // namespace velkin::proxy::dns
