#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "engine/sub/internal.h"
#include "engine/sub/parse.h"

namespace velkin::sub {
namespace {

// One hysteria2 entry with the given extra members; the server read from it.
Server hy2With(const std::string& members) {
  const std::string doc = "proxies:\n  - {type: hysteria2, server: h.example, port: 443, " + members + "}\n";
  auto r = parseClashYAML(doc);
  EXPECT_TRUE(r.ok()) << members;
  if (!r.ok() || r->servers.size() != 1) {
    ADD_FAILURE() << "no single server for " << members;
    return {};
  }
  return r->servers[0];
}

TEST(ClashYAML, ValueRules) {
  struct Case {
    const char* members;
    int64_t up;
    bool insecure;
    const char* auth;
  };
  const Case cases[] = {
      {"up: 100, skip-cert-verify: true, password: 12", 100, true, "12"},          // a number as text
      {"up: '100', skip-cert-verify: 'true', password: '007'", 100, true, "007"},  // strings as they are
      {"up: 2.9, skip-cert-verify: '1', password: true", 2, true, "true"},        // floats truncate
      {"up: '50 Mbps', skip-cert-verify: 1, password: 1.5", 50, false, "1.5"},     // an integer 1 is not a flag
      {"up: ' 1 0 mbps', skip-cert-verify: yes, password: 0x1F", 10, false, "31"},
      {"up: 1gbps, skip-cert-verify: TRUE, password: ~", 0, true, ""},
      {"up: -5, skip-cert-verify: false, password: [a, b]", 0, false, "[a, b]"},
      {"up: [1], password: {k: v}", 0, false, "{k: v}"},
  };
  for (const Case& c : cases) {
    const Server s = hy2With(c.members);
    EXPECT_EQ(s.UpMbps, c.up) << c.members;
    EXPECT_EQ(s.Insecure, c.insecure) << c.members;
    EXPECT_EQ(s.Auth, c.auth) << c.members;
  }
}

TEST(ClashYAML, PortsAndNames) {
  struct Case {
    const char* entry;
    bool kept;
    int64_t port;
    const char* hop;
    const char* name;
  };
  const Case cases[] = {
      {"{type: hy2, server: h, port: 443, ports: 1000-2000/3000}", true, 443, "443,1000-2000,3000", "h:443"},
      {"{type: hy2, server: h, port: 443, ports: 5000}", true, 443, "443,5000", "h:443"},
      {"{type: hy2, server: h, port: 443, ports: '1000 - 2000'}", true, 443, "", "h:443"},
      {"{type: hy2, server: h, port: '443'}", true, 443, "", "h:443"},
      {"{type: hy2, server: h, port: 443.7}", true, 443, "", "h:443"},
      {"{type: hy2, server: h, port: 65536}", false, 0, "", ""},
      {"{type: hy2, server: h, port: '44x'}", false, 0, "", ""},
      {"{type: hy2, server: h, port: 99999999999999999999}", false, 0, "", ""},
      {"{type: hy2, server: '', port: 443}", false, 0, "", ""},
      {"{type: HY2, server: '::1', port: 8443}", true, 8443, "", "::1:8443"},  // no brackets in YAML names
      {"{type: hy2, server: h, port: 1, name: 'JP - Osaka (3)'}", true, 1, "", "JP - Osaka (3)"},
  };
  for (const Case& c : cases) {
    auto r = parseClashYAML(std::string("proxies:\n  - ") + c.entry + "\n");
    ASSERT_TRUE(r.ok()) << c.entry;
    ASSERT_EQ(r->servers.size(), c.kept ? 1u : 0u) << c.entry;
    EXPECT_TRUE(r->unsupported.empty()) << c.entry;
    if (!c.kept) continue;
    const Server& s = r->servers[0];
    EXPECT_EQ(s.Port, c.port) << c.entry;
    EXPECT_EQ(s.HopPorts, c.hop) << c.entry;
    EXPECT_EQ(s.Name, c.name) << c.entry;
    EXPECT_EQ(s.ID, serverID(s)) << c.entry;
  }
}

TEST(ClashYAML, TypesAndSecurity) {
  auto r = parseClashYAML(
      "proxies:\n"
      "  - {type: vless, server: a, port: 1, uuid: u, network: raw}\n"  // "raw" is for links only
      "  - {type: vless, server: b, port: 2, uuid: u, network: grpc}\n"
      "  - {type: vless, server: c, port: 3, uuid: u, tls: '1', reality-opts: nope}\n"
      "  - {type: vless, server: d, port: 4, uuid: u, tls: false}\n"
      "  - {type: vless, server: e, port: 5, uuid: u, tls: true, reality-opts: {public-key: K}}\n"
      "  - {type: Trojan, server: f, port: 6}\n"
      "  - {server: g, port: 7}\n"
      "  - ~\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->unsupported, (std::vector<std::string>{"vless-raw", "vless-grpc", "trojan", "", ""}));
  ASSERT_EQ(r->servers.size(), 3u);
  EXPECT_EQ(r->servers[0].Security, "tls");
  EXPECT_EQ(r->servers[1].Security, "none");
  EXPECT_EQ(r->servers[2].Security, "reality");
  EXPECT_EQ(r->servers[2].PublicKey, "K");
  EXPECT_EQ(r->servers[2].ShortID, "");
  for (const Server& s : r->servers) {
    EXPECT_EQ(s.Encryption, "none");
    EXPECT_EQ(s.Network, "tcp");
  }
}

TEST(ClashYAML, MergeKeysAndAliases) {
  auto r = parseClashYAML(
      "common: &common {type: hysteria2, port: 443, password: shared, sni: cdn.example}\n"
      "extra: &extra {up: 10}\n"
      "proxies:\n"
      "  - <<: *common\n"
      "    name: A\n"
      "    server: a.example\n"
      "  - {<<: [*common, *extra], name: B, server: b.example, port: 8443, sni: own.example}\n"
      "  - {'<<': *common, name: C, server: c.example}\n");  // a quoted "<<" is an ordinary key
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->servers.size(), 2u);
  EXPECT_EQ(r->unsupported, std::vector<std::string>{""});
  const Server& a = r->servers[0];
  EXPECT_EQ(a.Port, 443);
  EXPECT_EQ(a.Auth, "shared");
  EXPECT_EQ(a.SNI, "cdn.example");
  const Server& b = r->servers[1];
  EXPECT_EQ(b.Port, 8443);          // the entry's own keys win
  EXPECT_EQ(b.SNI, "own.example");
  EXPECT_EQ(b.Auth, "shared");
  EXPECT_EQ(b.UpMbps, 10);
}

TEST(ClashYAML, DocumentShapes) {
  struct Case {
    const char* doc;
    bool ok;
    size_t servers;
  };
  const Case cases[] = {
      {"proxies:\n", true, 0},
      {"proxies: []\n", true, 0},
      {"other: 1\n", true, 0},
      {"proxies: {a: 1}\n", false, 0},
      {"- proxies\n", false, 0},
      {"proxies:\n  - {type: hy2, server: h, port: 1\n", false, 0},
      {"proxies: &p\n  - {type: hy2, server: h, port: 1}\nagain: *p\n", true, 1},
      {"proxies:\n  - {type: hy2, server: h, port: 1}\n---\nproxies: []\n", true, 1},  // first document
  };
  for (const Case& c : cases) {
    auto r = parseClashYAML(c.doc);
    ASSERT_EQ(r.ok(), c.ok) << c.doc;
    if (!c.ok) {
      EXPECT_TRUE(base::Is(r.error(), ErrNoServers));
      continue;
    }
    EXPECT_EQ(r->servers.size(), c.servers) << c.doc;
  }
}

TEST(ClashYAML, DeepNestingAndAliasesStayBounded) {
  // Nesting beyond the reader's depth limit fails cleanly instead of
  // exhausting the stack.
  const std::string deep = "proxies:\n  - {type: hy2, server: h, port: 1, name: " + std::string(5000, '[') + "}\n";
  EXPECT_TRUE(base::Is(parseClashYAML(deep).error(), ErrNoServers));
  // Brackets that never close, and one endless flow list, are refused before
  // the reader buffers them.
  EXPECT_TRUE(base::Is(parseClashYAML("proxies:\n  - " + std::string(2'000'000, '[')).error(), ErrNoServers));
  std::string endless = "proxies: [";
  for (int i = 0; i < 300'000; ++i) endless += "a,";
  EXPECT_TRUE(base::Is(parseClashYAML(endless + "]\n").error(), ErrNoServers));

  // A whole proxy list in flow style, with quotes, comments and brackets in
  // plain scalars, is far below that limit.
  std::string flow = "# [[[[ not counted\nname: a, [b [c\nproxies: [\n";
  for (int i = 0; i < 3000; ++i) {
    flow += "  {name: '[x' , type: hy2, server: \"h" + std::to_string(i) + ".example\", port: 443, password: p},\n";
  }
  flow += "]\n";
  auto listed = parseClashYAML(flow);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->servers.size(), 3000u);

  // A value built from aliases grows exponentially when expanded; its text is
  // cut off instead.
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 20; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 8; ++k) doc += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    doc += "]\n";
  }
  doc += "proxies:\n  - {type: hy2, server: h, port: 1, name: *a19}\n";
  auto r = parseClashYAML(doc);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->servers.size(), 1u);
  EXPECT_LT(r->servers[0].Name.size(), 8192u);
}

// Aliases let a short text stand for a large tree, and merge keys follow them:
// the work of reading the entries is bounded, and a document that needs more
// than any real subscription is refused as one that does not parse.
TEST(ClashYAML, MergesAndAliasesThatMultiplyTheWorkAreRefused) {
  // Each level merges the one below sixteen times: 16^7 reads of the entry at
  // the top (over 30 s unbounded), from 761 bytes.
  std::string merges = "m0: &m0 {type: hy2, server: h.example, port: 443, password: p}\n";
  for (int i = 1; i <= 7; ++i) {
    merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [";
    for (int k = 0; k < 16; ++k) merges += std::string(k ? ", " : "") + "*m" + std::to_string(i - 1);
    merges += "]}\n";
  }
  merges += "proxies:\n  - <<: *m7\n    name: A\n";
  // No merge key at all: many entries that are one large aliased mapping.
  std::string wide = "big: &big {type: hy2, server: h.example, port: 443";
  for (int i = 0; i < 20'000; ++i) wide += ", k" + std::to_string(i) + ": v";
  wide += "}\nproxies:\n";
  for (int i = 0; i < 2'000; ++i) wide += "  - *big\n";
  for (const std::string& doc : {merges, wide}) {
    auto r = parseClashYAML(doc);
    ASSERT_FALSE(r.ok()) << doc.size() << " bytes: " << r->servers.size() << " servers";
    EXPECT_TRUE(base::Is(r.error(), ErrNoServers));
  }

  // Ten thousand entries that share one template stay well within the bound.
  std::string shared = "t: &t {type: hy2, port: 443, password: p, sni: cdn.example, up: 10, down: 50}\nproxies:\n";
  for (int i = 0; i < 10'000; ++i) shared += "  - {<<: *t, name: n" + std::to_string(i) + ", server: s.example}\n";
  auto r = parseClashYAML(shared);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->servers.size(), 10'000u);
  EXPECT_EQ(r->servers.back().Name, "n9999");
  EXPECT_EQ(r->servers.back().DownMbps, 50);
}

// Runs `fn` on a thread with a 512 KiB stack, the size macOS gives threads
// other than the main one. Sanitizers make frames larger; their builds get
// a proportionally larger stack.
void onSmallStack(std::function<void()> fn) {
#if defined(__SANITIZE_THREAD__)
  constexpr size_t kStack = 4 * 512 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
  constexpr size_t kStack = 2 * 512 * 1024;
#else
  constexpr size_t kStack = 512 * 1024;
#endif
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
  pthread_t t;
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &fn), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ClashYAML, NestingFitsASmallThreadStack) {
  // Block mappings, block sequences and flow sequences nested as deep as the
  // reader allows, and deeper: a clean result either way, never a crash.
  for (int depth : {300, 3000}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::string doc = "proxies:\n  - {type: hy2, server: h, port: 1}\nx:\n";
      if (kind == 0) {
        for (int i = 0; i < depth; ++i) doc += std::string(i + 1, ' ') + "a:\n";
      } else if (kind == 1) {
        doc += " ";
        for (int i = 0; i < depth; ++i) doc += "- ";
        doc += "x\n";
      } else {
        doc += "  " + std::string(depth, '[') + std::string(depth, ']') + "\n";
      }
      size_t servers = 99;
      bool ok = false;
      onSmallStack([&] {
        auto r = parseClashYAML(doc);
        ok = r.ok();
        servers = ok ? r->servers.size() : 0;
      });
      EXPECT_EQ(ok, depth == 300) << "kind " << kind << " depth " << depth;
      if (ok) {
        EXPECT_EQ(servers, 1u);
      }
    }
  }
}

TEST(LooksLikeClashYAML, Table) {
  EXPECT_TRUE(looksLikeClashYAML("proxies:"));
  EXPECT_TRUE(looksLikeClashYAML("a: 1\n   proxies: []"));  // indented still counts
  EXPECT_FALSE(looksLikeClashYAML("x proxies:\n"));
  EXPECT_FALSE(looksLikeClashYAML("Proxies:\n"));
}

TEST(LocationOf, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Fast \u00B7 Germany (2)", "Germany"},
      {"DE | Frankfurt - 1", "Frankfurt - 1"},
      {"Tokyo", "Tokyo"},
      {"  Tokyo (JP)  ", "Tokyo"},
      {"(only parens)", "(only parens)"},  // "(" at position 0 stays
      {"a - b | c", "c"},                  // " | " is tried before " - "
      {"x \u00B7 y | z", "y | z"},
      {"US-East", "US-East"},              // a separator needs its blanks
      {"Name (1) extra", "Name (1) extra"},
      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(locationOf(name), want) << name;
}

TEST(ServerID, DependsOnIdentityOnly) {
  Server s;
  s.Protocol = "hysteria2";
  s.Host = "EXAMPLE.com";
  s.Port = 443;
  s.Auth = "pass";
  s.Name = "anything";
  EXPECT_EQ(serverID(s), "hy2-17a0e6ee9b");
  Server renamed = s;
  renamed.Name = "other";
  renamed.SNI = "x";
  EXPECT_EQ(serverID(renamed), serverID(s));
  for (auto change : {+[](Server& x) { x.Port = 444; }, +[](Server& x) { x.Auth = "other"; },
                      +[](Server& x) { x.Host = "example.org"; }}) {
    Server t = s;
    change(t);
    EXPECT_NE(serverID(t), serverID(s));
  }
  Server v;
  v.Protocol = "vless";
  v.Host = "vl.example.net";
  v.Port = 8443;
  v.UUID = "0b6d1f2e-1111-4a4a-9c9c-123456789abc";
  v.Auth = "ignored for vless";
  EXPECT_EQ(serverID(v), "vl-b69e7a31a3");
  // Unicode lower-casing of the host.
  Server u;
  u.Protocol = "hysteria2";
  u.Host = "M\u00DCNCHEN.example";
  u.Port = 443;
  u.Auth = "x";
  EXPECT_EQ(serverID(u), "hy2-c07ba52067");
}

}  // namespace
}  // namespace velkin::sub
