#include <gtest/gtest.h>

#include "engine/sub/internal.h"
#include "engine/sub/parse.h"

namespace velkin::sub {
namespace {

TEST(SplitURI, Parts) {
  auto u = splitURI("HY2://us%40er:p%3Ass@[2001:db8::1]:8443/some/path?sni=a.example&sni=b&x=1+2#My%20Name");
  ASSERT_TRUE(u.ok()) << base::Text(u.error());
  EXPECT_EQ(u->scheme, "hy2");
  EXPECT_EQ(u->user, "us@er:p:ss");
  EXPECT_EQ(u->host, "2001:db8::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/some/path");
  EXPECT_EQ(u->q("sni"), "a.example");  // the first of repeated keys
  EXPECT_EQ(u->q("x"), "1 2");
  EXPECT_EQ(u->q("SNI"), "");  // keys are case-sensitive
  EXPECT_EQ(u->fragment, "My Name");
}

TEST(SplitURI, EdgeCases) {
  struct Case {
    const char* link;
    bool ok;
    const char* user;
    const char* host;
    const char* port;
    const char* fragment;
  };
  const Case cases[] = {
      {"hy2://a@b@host:1", true, "a@b", "host", "1", ""},       // the last "@" separates
      {"hy2://[::1]", true, "", "::1", "", ""},                 // brackets, no port
      {"hy2://[::1]x:5", true, "", "::1", "", ""},              // text after "]" that is not ":"
      {"hy2://host:1:2", true, "", "host", "1:2", ""},          // the first ":" splits
      {"hy2://h#a+b%zz", true, "", "h", "", "a+b%zz"},          // undecodable fragment kept raw
      {"hy2://h#a+b%21", true, "", "h", "", "a+b!"},            // "+" stays in a fragment
      {"hy2://h?x=%zz", false, "", "", "", ""},                 // bad query escape
      {"hy2://h?a=1;b=2", false, "", "", "", ""},               // ";" in a pair
      {"hy2://%zz@h", false, "", "", "", ""},                   // bad user escape
      {"hy2://[::1", false, "", "", "", ""},                    // no "]"
      {"hy2://user@:443", false, "", "", "", ""},               // empty host
      {"hy2://", false, "", "", "", ""},
      {"://host", false, "", "", "", ""},                       // "://" at position 0
      {"host:443", false, "", "", "", ""},                      // no "://"
      {"hy2://h/p?q#f?x", true, "", "h", "", "f?x"},            // "#" is cut first
  };
  for (const Case& c : cases) {
    auto u = splitURI(c.link);
    ASSERT_EQ(u.ok(), c.ok) << c.link;
    if (!c.ok) {
      EXPECT_TRUE(base::Is(u.error(), ErrBadURI)) << c.link;
      continue;
    }
    EXPECT_EQ(u->user, c.user) << c.link;
    EXPECT_EQ(u->host, c.host) << c.link;
    EXPECT_EQ(u->port, c.port) << c.link;
    EXPECT_EQ(u->fragment, c.fragment) << c.link;
  }
}

TEST(ParseURI, Hysteria2AllFields) {
  auto s = ParseURI(
      "  hysteria2://user:pa%20ss@hy.example.com:443,20000-30000/?peer=peer.example&insecure=TRUE"
      "&pinSHA256=AB:CD&obfs=salamander&obfs-password=secret&upmbps=100Mbps&downmbps=%20200%20"
      "#Fast%20%C2%B7%20Germany%20(2)  ");
  ASSERT_TRUE(s.ok()) << base::Text(s.error());
  EXPECT_EQ(s->Protocol, "hysteria2");
  EXPECT_EQ(s->Host, "hy.example.com");
  EXPECT_EQ(s->Port, 443);
  EXPECT_EQ(s->HopPorts, "443,20000-30000");
  EXPECT_EQ(s->Auth, "user:pa ss");
  EXPECT_EQ(s->SNI, "peer.example");
  EXPECT_TRUE(s->Insecure);
  EXPECT_EQ(s->PinSHA256, "AB:CD");
  EXPECT_EQ(s->Obfs, "salamander");
  EXPECT_EQ(s->ObfsPassword, "secret");
  EXPECT_EQ(s->UpMbps, 100);
  EXPECT_EQ(s->DownMbps, 200);
  EXPECT_EQ(s->Name, "Fast \u00B7 Germany (2)");
  EXPECT_EQ(s->Location, "Germany");
  EXPECT_EQ(s->ID.substr(0, 4), "hy2-");
  EXPECT_EQ(s->UUID, "");
}

TEST(ParseURI, Hysteria2PortsAndFlags) {
  struct Case {
    const char* link;
    const char* err;  // nullptr: success
    int64_t port;
    const char* hop;
    const char* name;
    bool insecure;
    const char* sni;
  };
  const Case cases[] = {
      {"hy2://pw@host.example", nullptr, 443, "", "host.example:443", false, ""},
      {"hy2://pw@[2001:db8::7]", nullptr, 443, "", "[2001:db8::7]:443", false, ""},
      {"hy2://pw@[2001:db8::7]:9443", nullptr, 9443, "", "[2001:db8::7]:9443", false, ""},
      {"hy2://pw@h:443?mport=20000-30000", nullptr, 443, "443,20000-30000", "h:443", false, ""},
      {"hy2://pw@h:443,5000?mport=20000-30000", nullptr, 443, "443,5000", "h:443", false, ""},
      {"hy2://pw@h:20000-30000", nullptr, 20000, "20000-30000", "h:20000", false, ""},
      {"hy2://pw@h:20000 - 30000", "bad_portset", 0, "", "", false, ""},
      {"hy2://pw@h:443?mport=2-1", "bad_portset", 0, "", "", false, ""},
      {"hy2://pw@h:0", "bad_uri", 0, "", "", false, ""},
      {"hy2://pw@h:65536", "bad_uri", 0, "", "", false, ""},
      {"hy2://pw@h:abc", "bad_uri", 0, "", "", false, ""},
      {"hy2://pw@h:443?insecure=1", nullptr, 443, "", "h:443", true, ""},
      {"hy2://pw@h:443?insecure=True", nullptr, 443, "", "h:443", true, ""},
      {"hy2://pw@h:443?insecure=yes", nullptr, 443, "", "h:443", false, ""},
      {"hy2://pw@h:443?sni=s.example&peer=p.example", nullptr, 443, "", "h:443", false, "s.example"},
      {"hy2://pw@h:443?sni=&peer=p.example", nullptr, 443, "", "h:443", false, "p.example"},
  };
  for (const Case& c : cases) {
    auto s = ParseURI(c.link);
    if (c.err != nullptr) {
      ASSERT_FALSE(s.ok()) << c.link;
      EXPECT_EQ(base::Text(s.error()), c.err) << c.link;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.link << ": " << base::Text(s.error());
    EXPECT_EQ(s->Port, c.port) << c.link;
    EXPECT_EQ(s->HopPorts, c.hop) << c.link;
    EXPECT_EQ(s->Name, c.name) << c.link;
    EXPECT_EQ(s->Insecure, c.insecure) << c.link;
    EXPECT_EQ(s->SNI, c.sni) << c.link;
  }
}

TEST(ParseURI, VLESS) {
  auto s = ParseURI(
      "vless://0b6d1f2e-1111-4a4a-9c9c-123456789abc@VL.example.net:8443?flow=xtls-rprx-vision&security=reality"
      "&sni=www.example.org&fp=firefox&pbk=PUBKEY&sid=ab12&spx=%2Fpath&pqv=PQ&type=raw#DE%20%7C%20Frankfurt%20-%201");
  ASSERT_TRUE(s.ok()) << base::Text(s.error());
  EXPECT_EQ(s->Protocol, "vless");
  EXPECT_EQ(s->Host, "VL.example.net");
  EXPECT_EQ(s->Port, 8443);
  EXPECT_EQ(s->UUID, "0b6d1f2e-1111-4a4a-9c9c-123456789abc");
  EXPECT_EQ(s->Flow, "xtls-rprx-vision");
  EXPECT_EQ(s->Encryption, "none");
  EXPECT_EQ(s->Security, "reality");
  EXPECT_EQ(s->SNI, "www.example.org");
  EXPECT_EQ(s->Fingerprint, "firefox");
  EXPECT_EQ(s->PublicKey, "PUBKEY");
  EXPECT_EQ(s->ShortID, "ab12");
  EXPECT_EQ(s->SpiderX, "/path");
  EXPECT_EQ(s->PQV, "PQ");
  EXPECT_EQ(s->Network, "raw");
  EXPECT_EQ(s->Location, "Frankfurt - 1");
  // The ID takes the host in lower case.
  EXPECT_EQ(s->ID, "vl-b69e7a31a3");

  struct Bad {
    const char* link;
    const char* err;
  };
  const Bad bad[] = {
      {"vless://@h:443", "bad_uri"},                                   // no UUID
      {"vless://id@h", "bad_uri"},                                     // no default port
      {"vless://id@h:443?security=reality", "bad_uri"},                // REALITY without a key
      {"vless://id@h:443?type=ws", "unsupported scheme"},
      {"vless://id@h:443?type=TCP", "unsupported scheme"},             // exact spelling only
      {"vless://id@h:443?type=grpc&security=reality", "unsupported scheme"},  // transport checked first
      {"ss://YWVzLTI1Ni1nY206cGFzcw@h:8388#x", "unsupported scheme"},
      {"trojan://pw@h:443", "unsupported scheme"},
  };
  for (const Bad& b : bad) {
    auto r = ParseURI(b.link);
    ASSERT_FALSE(r.ok()) << b.link;
    EXPECT_EQ(base::Text(r.error()), b.err) << b.link;
  }
  auto plain = ParseURI("vless://id@h:443");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Network, "tcp");
  EXPECT_EQ(plain->Encryption, "none");
  EXPECT_EQ(plain->Security, "");
}

TEST(ParsePortSet, Table) {
  struct Case {
    const char* text;
    bool ok;
    int64_t first;
    int64_t count;
  };
  const Case cases[] = {
      {"443", true, 443, 1},
      {"443,20000-30000", true, 443, 10002},
      {" 1000-1001 , 5 ", true, 1000, 3},  // items are trimmed
      {"10-20,15-25", true, 10, 22},       // overlaps count twice
      {"1-65535", true, 1, 65535},
      {"", false, 0, 0},
      {"443,", false, 0, 0},
      {"0", false, 0, 0},
      {"65536", false, 0, 0},
      {"30-20", false, 0, 0},
      {"20000 - 30000", false, 0, 0},
      {"1-2-3", false, 0, 0},
      {"a-b", false, 0, 0},
      {"-5", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = ParsePortSet(c.text);
    ASSERT_EQ(r.ok(), c.ok) << '"' << c.text << '"';
    if (!c.ok) {
      EXPECT_TRUE(base::Is(r.error(), ErrBadPortSet));
      continue;
    }
    EXPECT_EQ(r->First, c.first) << c.text;
    EXPECT_EQ(r->Count, c.count) << c.text;
  }
}

TEST(AtoiMbps, Table) {
  const std::pair<const char*, int64_t> cases[] = {
      {"100", 100}, {"100mbps", 100}, {"100 Mbps", 100}, {" 50 MBPS", 50}, {"50 mbps ", 0}, {"1gbps", 0},
      {"-5", 0},    {"", 0},          {"12.5", 0},       {"mbps", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(atoiMbps(text), want) << text;
}

}  // namespace
}  // namespace velkin::sub
