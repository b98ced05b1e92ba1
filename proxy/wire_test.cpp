// The byte-level pieces of the inbounds: SOCKS5 addresses and HTTP proxy heads.
#include <gtest/gtest.h>

#include "proxy/http_proxy.h"
#include "proxy/socks5_address.h"

namespace velkin::proxy {
namespace {

// A destination goes to SOCKS5 bytes and back, once for each address kind: IPv4, IPv6 and domain.
// Comparing the String() forms covers host and port together.
TEST(Socks5, DestinationsRoundTripAndNamesThatAreNoHostsAreRefused) {
  for (const char* host : {"10.1.2.3", "2001:db8::7", "example.com"}) {
    Destination d = Destination::Make(host, 8443);
    std::string wire;
    socks5::AppendAddress(wire, SocksAddressOf(d));
    auto r = socks5::ParseAddress(socks5::AsBytes(wire));
    // ASSERT, because `r.addr` is used next and means nothing unless the parse succeeded.
    ASSERT_EQ(r.status, socks5::Parse::Ok) << host;
    auto back = DestinationOf(r.addr);
    ASSERT_TRUE(back) << host;
    EXPECT_EQ(back->String(), d.String());
  }
  // An IPv4-mapped IPv6 address is the IPv4 destination.
  const std::string mapped("\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\0\0\x01", 16);
  // The address is passed as 16 raw bytes: ten zeros, ff ff, then 7f 00 00 01, which is 127.0.0.1.
  // The explicit length above keeps the zero bytes, which would otherwise end the string at once.
  auto m = DestinationOf({socks5::kAtypV6, mapped, 80});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->String(), "127.0.0.1:80");
  // The explicit length 3 keeps the NUL inside the second name; without it the name would be just
  // "a".
  for (std::string_view name : {std::string_view(""), std::string_view("a\0b", 3), std::string_view("a/b"),
                                std::string_view("a b")}) {
    EXPECT_FALSE(DestinationOf({socks5::kAtypDomain, name, 80})) << name;
  }
}

// Parsing and framing are tested as separate steps: a head may be well formed and still give no
// usable body length.
TEST(HttpProxy, RequestHeadsAndTheirFraming) {
  // The head is passed without the blank line that ends it on the wire.
  auto r = http::ParseRequest("POST http://a.test:8080/p?q=1 HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n"
                              "Connection: keep-alive, Upgrade");
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_EQ(r->method, "POST");
  // The head says "Connection" and "Upgrade", so the lookup must ignore letter case and search the
  // whole comma-separated list.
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

  // `frames` counts only when `parses` is true. Conflicting lengths, a negative length, chunked
  // together with a length, and a transfer coding that does not end in chunked all parse but must
  // not frame, since the end of the body would be unclear.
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
  // In order: a scheme other than http, user info, an empty host, port 0, another foreign scheme,
  // and a target with no scheme or host.
  for (const char* uri : {"https://a/", "http://u:p@a/", "http://:80/", "http://a:0/", "ftp://a/", "/relative"})
    EXPECT_FALSE(http::ParseAbsoluteUri(uri).ok()) << uri;
}

TEST(HttpProxy, ResponseFramingAndCredentials) {
  // The request method is part of each case because the same head frames differently:
  // Content-Length: 3 means a 3-byte body after GET and none after HEAD. Status 304 has no body
  // either, whatever length it states.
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
  // The status code must be all digits.
  EXPECT_FALSE(http::ParseResponse("HTTP/1.1 2x0 OK").ok());
  auto creds = http::BasicCredentials("Basic dTpwOnc=");  // u:p:w
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->first, "u");
  // The split is at the first colon, so a password may contain colons itself.
  EXPECT_EQ(creds->second, "p:w");
  // Another scheme and undecodable Base64 both give no credentials.
  EXPECT_FALSE(http::BasicCredentials("Bearer dTpw"));
  EXPECT_FALSE(http::BasicCredentials("Basic !!!"));
  EXPECT_FALSE(http::BasicCredentials("Basic dXNlcg=="));  // no colon
}

}  // namespace
}  // namespace velkin::proxy
