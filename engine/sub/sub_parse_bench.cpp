// Parsing throughput on subscription bodies at the size limit: a 4 MiB link
// list (about 20,000 links), the same links Base64-encoded, and a Clash
// document of 5,000 proxies. Peak memory: run one benchmark at a time under
// /usr/bin/time -v (see docs/sub.md).
#include <benchmark/benchmark.h>

#include <string>

#include "engine/sub/parse.h"

namespace velkin::sub {
namespace {

// 4,194,304 bytes.
constexpr size_t kBodyLimit = 4 << 20;

// The generators index this with i % 8, so the length and that divisor must change together.
const char* const kPlaces[] = {"Germany", "Netherlands", "Japan", "Singapore", "USA", "Brazil", "Finland", "Canada"};

// Even numbers give Hysteria2 links, odd ones VLESS. The number is part of host and credential, so
// no two links describe the same server. The fragment decodes to a name such as "Fast · Germany
// (0)", which exercises both the percent decoding and the location split.
std::string link(int i) {
  const std::string n = std::to_string(i);
  const std::string place = kPlaces[i % 8];
  if (i % 2 == 0) {
    return "hy2://c2b1f7e4-5a9d-4b11-8e6f-" + n + "@hy" + n + ".nimbus.example:443,20000-40000?sni=hy" + n +
           ".nimbus.example&obfs=salamander&obfs-password=Zk" + n + "&downmbps=500#Fast%20%C2%B7%20" +
           place + "%20(" + n + ")";
  }
  return "vless://6a0c3c1e-56d4-4f64-a0a4-" + n + "@vl" + n +
         ".nimbus.example:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com&fp=chrome"
         "&pbk=Gk0dVq7JpQ3n1WcY5bZrV3tq0H2s2nGJcV9mP8aLx1E&sid=6ba85179&type=tcp#Compat%20%C2%B7%20" +
         place;
}

// Links up to `limit` bytes.
std::string linkList(size_t limit) {
  // The metadata lines count towards the limit as well.
  std::string body = "#profile-title: Nimbus\n#subscription-userinfo: upload=1; download=2; total=3; expire=4\n";
  for (int i = 0;; ++i) {
    std::string l = link(i) + "\n";
    // The only way out of the loop. It stops before a link that would not fit, so the body ends
    // with a whole line.
    if (body.size() + l.size() > limit) break;
    body += l;
  }
  return body;
}

// Plain Base64 encoder: 3 bytes become 4 characters, so "Man" is 0x4D616E, split into 19, 22, 5
// and 46, and gives "TWFu".
std::string base64Wrapped(const std::string& plain) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string flat;
  size_t i = 0;
  for (; i + 2 < plain.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte above 0x7F would otherwise smear ones
    // over the higher bits.
    const uint32_t v = (uint8_t(plain[i]) << 16) | (uint8_t(plain[i + 1]) << 8) | uint8_t(plain[i + 2]);
    for (int k = 18; k >= 0; k -= 6) flat += kAlpha[(v >> k) & 63];
  }
  // The generated lists end in a newline; a short tail is padded.
  if (i < plain.size()) {
    // One or two bytes are left here. One gives two characters and "==", two give three characters
    // and "=".
    uint32_t v = uint8_t(plain[i]) << 16;
    if (i + 1 < plain.size()) v |= uint8_t(plain[i + 1]) << 8;
    flat += kAlpha[(v >> 18) & 63];
    flat += kAlpha[(v >> 12) & 63];
    flat += i + 1 < plain.size() ? kAlpha[(v >> 6) & 63] : '=';
    flat += '=';
  }
  std::string out;
  // Breaks the text into lines of 76 characters, so the parser has line ends to remove before
  // decoding.
  for (size_t k = 0; k < flat.size(); k += 76) out += flat.substr(k, 76) + "\n";
  return out;
}

// Alternates Hysteria2 and VLESS entries like link(). The strings carry the YAML indentation, so
// their leading spaces are part of the structure.
std::string clashDocument(int proxies) {
  std::string doc = "# profile-title: Orbit\nmixed-port: 7890\nmode: rule\nproxies:\n";
  for (int i = 0; i < proxies; ++i) {
    const std::string n = std::to_string(i);
    const std::string place = kPlaces[i % 8];
    if (i % 2 == 0) {
      doc += "  - name: \"" + place + " | Fast " + n + "\"\n    type: hysteria2\n    server: hy" + n +
             ".orbit.example\n    port: 443\n    password: \"orbit-" + n +
             "\"\n    sni: hy" + n + ".orbit.example\n    skip-cert-verify: false\n    up: \"50 Mbps\"\n    down: 200\n"
             "    obfs: salamander\n    obfs-password: x" + n + "\n    ports: 20000-30000/40000\n";
    } else {
      doc += "  - name: \"" + place + " | Compat " + n + "\"\n    type: vless\n    server: vl" + n +
             ".orbit.example\n    port: 443\n    uuid: 8f3c1a52-0e7b-4c1f-9d55-" + n +
             "\n    network: tcp\n    flow: xtls-rprx-vision\n    servername: www.apple.com\n"
             "    client-fingerprint: chrome\n    reality-opts:\n      public-key: QzP1bV5oYd6rXw9Kc2tJm8nH4sF7gL0aE3uI6yT1oPk\n"
             "      short-id: 0a1b2c3d\n";
    }
  }
  // The group has a nested "proxies" key of its own, which must not be taken for the top-level
  // list.
  doc += "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,Proxy\n";
  return doc;
}

// Parses the same body once per iteration. The small header map is built inside the loop and is
// timed with it.
void run(benchmark::State& state, const std::string& body) {
  size_t servers = 0;
  for (auto _ : state) {
    auto p = ParseBody(body, {{"profile-title", "Bench"}});
    if (!p.ok()) {
      // A body that fails to parse would show a flattering speed, so the run is reported as an
      // error.
      state.SkipWithError("the body did not parse");
      return;
    }
    servers = p->Servers.size();
    benchmark::DoNotOptimize(p);
  }
  // Total bytes over all iterations, from which the library derives the throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // At most kMaxServers, so the list of about 20,000 links shows no more than 10,000 here.
  state.counters["servers"] = static_cast<double>(servers);
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
}

void BM_LinkList4MiB(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the body is built once and outside the timed loop.
  static const std::string body = linkList(kBodyLimit);
  run(state, body);
}

// The plain list may have 3,145,728 - 61,440 = 3,084,288 bytes. That encodes to 4,112,384
// characters plus 54,111 line ends, 4,166,495 in all and just under the limit.
void BM_Base64List4MiB(benchmark::State& state) {
  // Base64 grows by a third plus line ends: the plain list is cut to fit.
  static const std::string body = base64Wrapped(linkList(kBodyLimit * 3 / 4 - 60 * 1024));
  run(state, body);
}

void BM_Clash5000(benchmark::State& state) {
  // Half of kMaxServers, so the cap on servers drops nothing here.
  static const std::string body = clashDocument(5000);
  run(state, body);
}

BENCHMARK(BM_LinkList4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64List4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clash5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkin::sub

BENCHMARK_MAIN();
