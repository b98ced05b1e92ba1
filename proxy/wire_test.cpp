// The byte-level pieces of the inbounds: SOCKS5 addresses and HTTP proxy heads.
#include <gtest/gtest.h>

#include "proxy/http_proxy.h"
#include "proxy/socks5.h"

namespace velkin::proxy {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

TEST(Socks5, AddressesRoundTripAndBadOnesAreRefused) {
  for (const char* host : {"10.1.2.3", "2001:db8::7", "example.com"}) {
    Destination d = Destination::Make(host, 8443);
    std::vector<uint8_t> b;
    socks5::AppendAddress(b, d);
    for (size_t cut = 0; cut < b.size(); cut++) {
      auto part = socks5::ParseAddress(std::span<const uint8_t>(b.data(), cut));
      EXPECT_EQ(part.status, socks5::AddrParse::NeedMore) << host << " cut " << cut;
    }
    auto r = socks5::ParseAddress(b);
    ASSERT_EQ(r.status, socks5::AddrParse::Ok) << host;
    EXPECT_EQ(r.used, b.size());
    EXPECT_EQ(r.dest.String(), d.String());
  }
  struct { std::vector<uint8_t> in; } bad[] = {
      {bytes({9, 1, 2, 3, 4, 0, 80})},          // unknown ATYP
      {bytes({3, 0, 0, 80})},                   // empty name
      {bytes({3, 3, 'a', 0, 'b', 0, 80})},      // NUL in a name
      {bytes({3, 3, 'a', '/', 'b', 0, 80})},    // not a host name
  };
  for (const auto& c : bad) EXPECT_EQ(socks5::ParseAddress(c.in).status, socks5::AddrParse::Bad);
  // UDP: a fragment or a short header is refused; a whole one gives the payload offset.
  auto h = socks5::UdpHeader(Destination::Make("1.2.3.4", 53));
  EXPECT_EQ(socks5::ParseUdpHeader(h).used, h.size());
  h[2] = 1;
  EXPECT_EQ(socks5::ParseUdpHeader(h).status, socks5::AddrParse::Bad);
  EXPECT_EQ(socks5::ParseUdpHeader(bytes({0, 0, 0, 1, 1})).status, socks5::AddrParse::Bad);
}

TEST(HttpProxy, RequestHeadsAndTheirFraming) {
  auto r = http::ParseRequest("POST http://a.test:8080/p?q=1 HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n"
                              "Connection: keep-alive, Upgrade");
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_EQ(r->method, "POST");
  EXPECT_TRUE(r->hasToken("connection", "upgrade"));
  auto f = http::RequestFraming(*r);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->kind, http::Framing::Length);
  EXPECT_EQ(f->length, 5u);
  auto t = http::ParseAbsoluteUri(r->target);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->host, "a.test");
  EXPECT_EQ(t->port, 8080);
  EXPECT_EQ(t->path, "/p?q=1");

  struct Case {
    std::string head;
    bool parses;
    bool frames;
  } cases[] = {
      {"GET http://a/ HTTP/1.1", true, true},
      {"GET http://a/ HTTP/2.0", false, false},
      {"GET  http://a/ HTTP/1.1", false, false},
      {"GET http://a/ HTTP/1.1\r\n Folded: x", false, false},
      {"GET http://a/ HTTP/1.1\r\nNo colon", false, false},
      {"GET http://a/ HTTP/1.1\r\nBad Name: x", false, false},
      {"GET http://a/ HTTP/1.1\r\nX: a\x01b", false, false},
      {"GET http://a/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2", true, false},
      {"GET http://a/ HTTP/1.1\r\nContent-Length: -1", true, false},
      {"GET http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 2", true, false},
      {"GET http://a/ HTTP/1.1\r\nTransfer-Encoding: gzip", true, false},
      {"GET http://a/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked", true, true},
  };
  for (const auto& c : cases) {
    auto p = http::ParseRequest(c.head);
    EXPECT_EQ(p.ok(), c.parses) << c.head;
    if (p.ok()) {
      EXPECT_EQ(http::RequestFraming(*p).ok(), c.frames) << c.head;
    }
  }
  for (const char* uri : {"https://a/", "http://u:p@a/", "http://:80/", "http://a:0/", "ftp://a/", "/relative"})
    EXPECT_FALSE(http::ParseAbsoluteUri(uri).ok()) << uri;
}

TEST(HttpProxy, ResponseFramingAndCredentials) {
  struct Case {
    std::string head;
    std::string method;
    http::Framing::Kind want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3", "GET", http::Framing::Length},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3", "HEAD", http::Framing::None},
      {"HTTP/1.1 204 No Content", "GET", http::Framing::None},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9", "GET", http::Framing::None},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "GET", http::Framing::Chunked},
      {"HTTP/1.0 200 OK", "GET", http::Framing::UntilClose},
  };
  for (const auto& c : cases) {
    auto h = http::ParseResponse(c.head);
    ASSERT_TRUE(h.ok()) << c.head;
    auto f = http::ResponseFraming(*h, c.method);
    ASSERT_TRUE(f.ok()) << c.head;
    EXPECT_EQ(f->kind, c.want) << c.head;
  }
  EXPECT_FALSE(http::ParseResponse("HTTP/1.1 2x0 OK").ok());
  auto creds = http::BasicCredentials("Basic dTpwOnc=");  // u:p:w
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->first, "u");
  EXPECT_EQ(creds->second, "p:w");
  EXPECT_FALSE(http::BasicCredentials("Bearer dTpw"));
  EXPECT_FALSE(http::BasicCredentials("Basic !!!"));
  EXPECT_FALSE(http::BasicCredentials("Basic dXNlcg=="));  // no colon
}

}  // namespace
}  // namespace velkin::proxy
