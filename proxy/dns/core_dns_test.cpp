// The core's DNS inside a running instance: its own queries routed by the
// DNS tag (a direct server's by "direct", the rest by "proxy"), and the "dns"
// outbound answering framed DNS messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/format.h"
#include <openssl/evp.h>

#include <cstring>

#include "proxy/dns/core_dns.h"
#include "proxy/sniff/sniff.h"
#include "testing/ports/ports.h"
#include "testing/testkit/coro.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/socks5.h"
#include "testing/testkit/sockets.h"

namespace velkin::proxy::dns {
namespace {

using testkit::RunOn;

// Answers every A question with 10.9.9.9 on a UDP port of 127.0.0.1.
struct Responder {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Stays 0 when the bind fails, which is why the tests check it before they go on.
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  // Counts the queries that parsed and held a question, so a test can tell a cached answer from
  // one that was asked for.
  std::atomic<int> asked{0};
  std::thread th;
  // On `at`, or a port the kernel picks.
  explicit Responder(uint16_t at = 0) {
    sockaddr_in a = testkit::Loopback(at);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = testkit::PortOf(fd);
    th = std::thread([this] {
      for (int i = 0; i < 3000 && !stop; ++i) {  // at most 60 s
        // The short wait lets the loop notice stop within about 20 ms, so the destructor's join
        // does not hang.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        uint8_t buf[512];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // A failed receive becomes an empty message, which does not parse and is skipped.
        auto q = Parse({buf, size_t(n > 0 ? n : 0)});
        if (!q.ok() || q->questions.empty()) continue;
        ++asked;
        Message ans = Answer(*q, {AddressRecord(q->questions[0].name, std::string("\x0a\x09\x09\x09", 4), 60)});
        // This name gets an empty answer marked truncated, the signal that makes the client ask
        // again over TCP.
        if (q->questions[0].name == "big.test") {
          ans.answers.clear();
          ans.truncated = true;
        }
        auto w = Encode(ans);
        ::sendto(fd, w->data(), w->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Responder() {
    // The thread is stopped and joined before the socket is closed; otherwise it could poll a
    // descriptor that is closed or already reused.
    stop = true;
    th.join();
    ::close(fd);
  }
};

// Stands for the proxy: records where connections wanted to go, then drops them.
struct Recorder : OutboundHandler {
  // Guards seen, which the instance fills while it dispatches and the test reads from its own
  // thread.
  std::mutex mu;
  std::vector<std::string> seen;
  std::string tag() const override { return "proxy"; }
  void dispatch(ConnectionPtr c) override {
    {
      // The lock covers just the list; the connection is dropped after it is released.
      std::lock_guard lock(mu);
      seen.push_back(c->destination().String());
    }
    c->drop();
  }
};

TEST(CoreDns, OwnQueriesAreRoutedAndDnsOutboundAnswers) {
  Responder udp;
  ASSERT_NE(udp.port, 0);
  std::string json = base::Sprintf(R"({"log":{"loglevel":"none"},
    "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":0,"settings":{"udp":true,"auth":"noauth"}}],
    "outbounds":[{"tag":"proxy","protocol":"blackhole"},{"tag":"direct","protocol":"freedom"},{"tag":"dns-out","protocol":"dns"}],
    "routing":{"rules":[{"type":"field","inboundTag":["dns-internal"],"ip":["127.0.0.1/32"],"outboundTag":"direct"},
                        {"type":"field","inboundTag":["dns-internal"],"outboundTag":"proxy"},
                        {"type":"field","port":"53","outboundTag":"dns-out"}]},
    "dns":{"tag":"dns-internal","queryStrategy":"UseIPv4","servers":[
      {"address":"127.0.0.1:%d","domains":["full:direct.test"],"skipFallback":true},"127.0.0.2:53"]}})",
                                   udp.port);
  // Built before the instance because the instance takes the client as its resolver. The DNS side
  // learns of the instance afterwards, through attach.
  auto dns = CoreDns::Build(json, nullptr);
  ASSERT_TRUE(dns.ok()) << base::Text(dns.error());
  Instance::Options opts;
  opts.resolver = (*dns)->client();
  auto inst = Instance::Create(json, opts);
  ASSERT_TRUE(inst.ok()) << base::Text(inst.error());
  (*dns)->attach(**inst);
  // Registered under the tag "proxy", so connections routed to that outbound end up here and can
  // be inspected.
  auto recorder = std::make_shared<Recorder>();
  ASSERT_EQ((*inst)->registerHandler(recorder), nullptr);
  ASSERT_EQ((*inst)->registerHandler((*dns)->outbound("dns-out")), nullptr);
  ASSERT_EQ((*inst)->start(), nullptr);

  const auto& servers = (*dns)->client()->settings().servers;
  EXPECT_EQ((*dns)->routeOf(servers[0]), "direct");
  EXPECT_EQ((*dns)->routeOf(servers[1]), "proxy");

  asio::io_context io;
  auto direct = RunOn(io, (*dns)->client()->resolve("direct.test", 0));
  ASSERT_TRUE(direct.ok()) << base::Text(direct.error());
  EXPECT_EQ((*direct)[0].String(), "10.9.9.9");
  EXPECT_EQ(udp.asked, 1);  // A only (UseIPv4)

  // Any other name goes to the second server, whose queries leave by "proxy".
  auto other = RunOn(io, (*dns)->client()->resolve("other.test", 0));
  // The recorder drops the connection, so the lookup has no server left that could answer and must
  // fail.
  EXPECT_FALSE(other.ok());
  {
    std::lock_guard lock(recorder->mu);
    ASSERT_FALSE(recorder->seen.empty());
    // The server is configured as UDP, but its query left through the instance as a connection to
    // the same host and port.
    EXPECT_EQ(recorder->seen[0], "127.0.0.2:53");
  }

  // The "dns" outbound answers framed messages over a connection dialled to it.
  auto fd = (*inst)->dial("dns-out", "127.0.0.53:53");
  ASSERT_TRUE(fd.ok()) << base::Text(fd.error());
  std::string q = *Encode(Query(321, "direct.test", A));
  std::string framed = std::string{char(q.size() >> 8), char(q.size())} + q;
  // Sent together so that the handler has to keep the bytes after the first frame and read the
  // second query from them.
  framed += framed;  // two queries in one write
  ASSERT_EQ(::write(*fd, framed.data(), framed.size()), ssize_t(framed.size()));
  std::string got;
  // Waits at most 100 times 50 ms, five seconds, so a missing answer fails the checks below and
  // does not hang the test.
  for (int i = 0; i < 100; ++i) {
    pollfd p{*fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    char buf[1024];
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    // Both answers are expected to have the same length, so the whole reply is 2 * (2 + len)
    // bytes. With len 45 that is 94, the same as 2 + 45 * 2 + 2 here. The size is checked first
    // because the length bytes may not have arrived yet.
    if (got.size() >= 2 && got.size() >= 2 + size_t(uint8_t(got[0]) << 8 | uint8_t(got[1])) * 2 + 2) break;
  }
  ::close(*fd);
  ASSERT_GE(got.size(), 2u);
  size_t len = size_t(uint8_t(got[0]) << 8 | uint8_t(got[1]));
  ASSERT_GE(got.size(), 2 + len);
  auto m = Parse({reinterpret_cast<const uint8_t*>(got.data() + 2), len});
  ASSERT_TRUE(m.ok()) << base::Text(m.error());
  EXPECT_EQ(m->id, 321);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].data, std::string("\x0a\x09\x09\x09", 4));
  EXPECT_EQ(got.size(), 2 * (2 + len));  // the second query answered too (from the cache)
  // Still the one question from the resolve above: both framed queries were answered without
  // asking the server again.
  EXPECT_EQ(udp.asked, 1);
  (*inst)->close();
}

TEST(CoreDns, BadSettingsFailTheBuild) {
  const char* outbounds = R"("outbounds":[{"tag":"direct","protocol":"freedom"}])";
  // The dns member is a piece of JSON that may carry a "fakedns" list too; want is text the build
  // error must contain. In the last case a /30 pool holds four addresses, fewer than the nine
  // asked for.
  struct Case {
    std::string dns;
    const char* want;
  } cases[] = {
      {R"("dns":{"servers":["dns.example:53"]})", "must be an IP address"},
      {R"("dns":{"servers":["fakedns"]})", "without a \"fakedns\" pool"},
      {R"("dns":{"servers":["1.1.1.1"]},"fakedns":[{"ipPool":"198.18.0.0/30","poolSize":9}])", "poolSize"},
  };
  for (const Case& c : cases) {
    // The piece is joined with a valid outbound, so the error comes from the DNS settings and not
    // from a lack of outbounds.
    auto d = CoreDns::Build(std::string("{") + outbounds + "," + c.dns + "}", nullptr);
    ASSERT_FALSE(d.ok()) << c.dns;
    EXPECT_NE(base::Text(d.error()).find(c.want), std::string::npos) << base::Text(d.error());
  }
}

}  // namespace
}  // namespace velkin::proxy::dns

namespace velkin::proxy::dns {
namespace {

// A SOCKS5 CONNECT to `ip:port` through the inbound; returns once the proxy answered (or closed).
void SocksConnect(uint16_t inboundPort, const IpAddr& ip, uint16_t port) {
  // The client is local, so its connection lasts no longer than this call. A failed ASSERT here
  // ends the helper but not the test that called it.
  testkit::Socks5Client c(inboundPort);
  ASSERT_TRUE(c.connected());
  std::string reply = c.open(testkit::kSocks5Connect, base::Sprintf("%s:%d", ip.String(), port));
  ASSERT_NE(reply, "greeting failed");
}

// An app asks the "dns" outbound, gets a pool address, and connects to it
// through the SOCKS inbound: routing, and with "routeOnly" false the outbound
// too, see the domain again.
TEST(CoreDns, FakeDnsRoundTripThroughSocksInbound) {
  for (bool routeOnly : {false, true}) {
    SCOPED_TRACE(routeOnly ? "routeOnly true" : "routeOnly false");
    // The only routing rule names the domain app.test. A pool address can therefore reach "proxy"
    // only if it is turned back into its domain; anything else goes to "direct", the first
    // outbound.
    std::string json = base::Sprintf(R"({"log":{"loglevel":"none"},
      "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":0,"settings":{"auth":"noauth"},
                   "sniffing":{"enabled":true,"destOverride":["http","tls","quic","fakedns"],"routeOnly":%s}}],
      "outbounds":[{"tag":"direct","protocol":"blackhole"},{"tag":"proxy","protocol":"blackhole"},{"tag":"dns-out","protocol":"dns"}],
      "routing":{"rules":[{"type":"field","domain":["full:app.test"],"outboundTag":"proxy"}]},
      "dns":{"tag":"dns-internal","servers":["fakedns"]},
      "fakedns":[{"ipPool":"198.18.0.0/15","poolSize":65535}]})",
                                     routeOnly ? "true" : "false");
    auto dns = CoreDns::Build(json, nullptr);
    ASSERT_TRUE(dns.ok()) << base::Text(dns.error());
    Instance::Options opts;
    opts.resolver = (*dns)->client();
    // Gives the instance the way back from pool address to domain. Without it the connection below
    // would be seen as one to a bare address.
    opts.fakeDomain = (*dns)->fakeDomain();
    auto inst = Instance::Create(json, opts);
    ASSERT_TRUE(inst.ok()) << base::Text(inst.error());
    (*dns)->attach(**inst);
    auto recorder = std::make_shared<Recorder>();
    ASSERT_EQ((*inst)->registerHandler(recorder), nullptr);
    ASSERT_EQ((*inst)->registerHandler((*dns)->outbound("dns-out")), nullptr);
    ASSERT_EQ((*inst)->start(), nullptr);

    asio::io_context io;
    // Asked with a capital letter, while the destination expected at the end is in lower case.
    auto wire = RunOn(io, (*dns)->client()->answer(*Encode(Query(9, "App.test", A))));
    ASSERT_TRUE(wire.ok());
    auto m = Parse({reinterpret_cast<const uint8_t*>(wire->data()), wire->size()});
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->answers.size(), 1u);
    IpAddr fake;
    // The record's data is the four address bytes, which fill the start of the IPv4 address.
    std::copy(m->answers[0].data.begin(), m->answers[0].data.end(), fake.bytes.begin());
    EXPECT_TRUE((*dns)->fakePool()->contains(fake));

    SocksConnect((*inst)->inboundPort("socks-in"), fake, 8443);
    // An address outside the pool is left alone and goes to the default outbound.
    SocksConnect((*inst)->inboundPort("socks-in"), *IpAddr::Parse("127.0.0.9"), 8443);
    (*inst)->close();
    std::lock_guard lock(recorder->mu);
    // Routed to "proxy" by the domain rule; the destination is the domain
    // unless only routing may use it.
    ASSERT_EQ(recorder->seen.size(), 1u);
    // The same connection is seen as app.test:8443 when the outbound may use the domain, and as
    // the pool address with port 8443 when only routing may.
    EXPECT_EQ(recorder->seen[0], routeOnly ? fake.String() + ":8443" : "app.test:8443");
  }
}

}  // namespace
}  // namespace velkin::proxy::dns

namespace velkin::proxy::dns {
namespace {

TEST(CoreDns, SniffingSettingsAreRead) {
  // Puts the given "sniffing" object into an otherwise valid configuration, so a failure comes
  // from that object.
  auto make = [](const std::string& sniffing) {
    return ParseConfig(R"({"inbounds":[{"tag":"in","protocol":"socks","port":1080,"sniffing":)" + sniffing +
                       R"(}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  };
  auto ok = make(R"({"enabled":true,"destOverride":["http","tls","quic","fakedns"],"routeOnly":true})");
  ASSERT_TRUE(ok.ok()) << base::Text(ok.error());
  EXPECT_TRUE(ok->inbounds[0].sniffing.enabled);
  EXPECT_TRUE(ok->inbounds[0].sniffing.routeOnly);
  EXPECT_EQ(ok->inbounds[0].sniffing.destOverride.size(), 4u);
  // Each case pairs one faulty object with text its error must contain. Where the text holds a
  // path such as inbounds[0].sniffing.enabled, the message must also lead the user to the exact
  // setting.
  struct Bad {
    const char* sniffing;
    const char* want;
  } bad[] = {
      {R"({"destOverride":["bittorrent"]})", "inbounds[0].sniffing.destOverride[0]: unsupported \"bittorrent\""},
      {R"({"enabled":"yes"})", "inbounds[0].sniffing.enabled: want boolean"},
      {R"({"metadataOnly":true})", "metadataOnly"},
      {R"({"destOverride":"http"})", "want a list"},
  };
  for (const Bad& b : bad) {
    auto r = make(b.sniffing);
    ASSERT_FALSE(r.ok()) << b.sniffing;
    EXPECT_NE(base::Text(r.error()).find(b.want), std::string::npos) << base::Text(r.error());
  }
}

}  // namespace
}  // namespace velkin::proxy::dns

namespace velkin::proxy::dns {
namespace {

// Records the destination and the bytes the client sent first.
struct PrefixRecorder : OutboundHandler {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  std::string tag() const override { return "proxy"; }
  void dispatch(ConnectionPtr c) override {
    {
      std::lock_guard lock(mu);
      // Takes the bytes read from the client before dispatch, so the test can check that looking
      // for a name in them used none up.
      seen.emplace_back(c->destination().String(), c->takePrefix());
    }
    c->drop();
  }
};

// SOCKS5 CONNECT to 127.0.0.9:port, then `first` as the client's first bytes.
void SocksSend(uint16_t inboundPort, uint16_t port, const std::string& first) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(inboundPort);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // SOCKS version 5, one method offered, no authentication. The server answers with two bytes.
  uint8_t hello[] = {5, 1, 0};
  ASSERT_EQ(::write(s, hello, 3), 3);
  uint8_t buf[64];
  ASSERT_EQ(::read(s, buf, 2), 2);
  // Version 5, CONNECT, a reserved zero, address type IPv4, the address, then the port high byte
  // first: 443 becomes 0x01 0xbb.
  uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 9, uint8_t(port >> 8), uint8_t(port)};
  ASSERT_EQ(::write(s, req, 10), 10);
  ASSERT_EQ(::read(s, buf, 10), 10);  // "succeeded" comes before the first bytes are read
  // The second byte of the reply is the status, and 0 means success.
  EXPECT_EQ(buf[1], 0);
  ASSERT_EQ(::write(s, first.data(), first.size()), ssize_t(first.size()));
  pollfd p{s, POLLIN, 0};
  ::poll(&p, 1, 3000);  // until the proxy side closes
  ::close(s);
}

// Builds a ClientHello from the inside out, each layer prefixing the length of the one within. For
// the 16 characters of tls.sniffed.test the name entry is 19 bytes, the list 21, the extension 25,
// the body 68, the message 72 and the record 77. Braces list single bytes, while std::string(32,
// 'r') is a count and a character, so the two forms must not be swapped.
std::string TlsHello(const std::string& sni) {
  std::string name = std::string{0} + char(sni.size() >> 8) + char(sni.size()) + sni;
  std::string list = std::string{char(name.size() >> 8), char(name.size())} + name;
  // Extension type 0 is the server name, the field the sniffer reads.
  std::string ext = std::string{0, 0, char(list.size() >> 8), char(list.size())} + list;
  // In order: protocol version, 32 random bytes, an empty session id, one cipher suite, one
  // compression method, and the extensions with their length.
  std::string body = std::string{3, 3} + std::string(32, 'r') + std::string{0} + std::string{0, 2, 0x13, 0x01} +
                     std::string{1, 0} + std::string{char(ext.size() >> 8), char(ext.size())} + ext;
  // Type 1 is ClientHello. Its length has three bytes; the first is fixed at 0, so the body must
  // stay below 65536 bytes.
  std::string msg = std::string{1, 0, char(body.size() >> 8), char(body.size())} + body;
  return std::string{0x16, 3, 1, char(msg.size() >> 8), char(msg.size())} + msg;
}

// The first bytes of a SOCKS client name the domain: routing sees it, and the
// outbound too unless "routeOnly"; the bytes still reach the outbound.
TEST(CoreDns, SniffedNamesRouteConnections) {
  for (bool routeOnly : {false, true}) {
    SCOPED_TRACE(routeOnly ? "routeOnly true" : "routeOnly false");
    std::string json = base::Sprintf(R"({"log":{"loglevel":"none"},
      "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":0,"settings":{"auth":"noauth"},
                   "sniffing":{"enabled":true,"destOverride":["http","tls"],"routeOnly":%s}}],
      "outbounds":[{"tag":"direct","protocol":"blackhole"},{"tag":"proxy","protocol":"blackhole"}],
      "routing":{"rules":[{"type":"field","domain":["domain:sniffed.test"],"outboundTag":"proxy"}]}})",
                                     routeOnly ? "true" : "false");
    auto inst = Instance::Create(json);
    ASSERT_TRUE(inst.ok()) << base::Text(inst.error());
    auto recorder = std::make_shared<PrefixRecorder>();
    ASSERT_EQ((*inst)->registerHandler(recorder), nullptr);
    ASSERT_EQ((*inst)->start(), nullptr);
    uint16_t port = (*inst)->inboundPort("socks-in");
    std::string http = "GET / HTTP/1.1\r\nHost: www.sniffed.test\r\n\r\n";
    std::string tls = TlsHello("tls.sniffed.test");
    SocksSend(port, 80, http);
    SocksSend(port, 443, tls);
    SocksSend(port, 80, "GET / HTTP/1.1\r\nHost: other.test\r\n\r\n");  // not for "proxy"
    (*inst)->close();
    std::lock_guard lock(recorder->mu);
    // The third connection must not be here. The first two were made one after the other, so their
    // order in the list is known.
    ASSERT_EQ(recorder->seen.size(), 2u);
    EXPECT_EQ(recorder->seen[0].first, routeOnly ? "127.0.0.9:80" : "www.sniffed.test:80");
    // The request arrives whole: sniffing read these bytes, and the outbound still gets them.
    EXPECT_EQ(recorder->seen[0].second, http);
    EXPECT_EQ(recorder->seen[1].first, routeOnly ? "127.0.0.9:443" : "tls.sniffed.test:443");
    EXPECT_EQ(recorder->seen[1].second, tls);
  }
}

}  // namespace
}  // namespace velkin::proxy::dns

namespace velkin::proxy::dns {
namespace {

// A client Initial of QUIC version 1 whose CRYPTO frame holds a ClientHello naming `sni`.
std::string QuicInitial(const std::string& sni) {
  std::string record = TlsHello(sni);
  std::string hello = record.substr(5);  // QUIC carries the handshake message without the record header
  std::string frames = std::string{0x06, 0x00, char(0x40 | hello.size() >> 8), char(hello.size())} + hello;
  // Zero bytes are PADDING frames. With this size the packet has 18 bytes of header, 4 of packet
  // number, 1162 of frames and 16 of tag: 1200, the least a client may send in an Initial
  // datagram.
  frames.resize(1162, '\0');  // PADDING
  // The Initial keys are derived from this connection id, so the header below must carry the same
  // bytes or the receiver cannot decrypt the packet.
  std::string dcid = "\x83\x94\xc8\xf0\x3e\x51\x57\x08";
  sniff::InitialKeys k;
  EXPECT_TRUE(sniff::DeriveClientInitialKeys({reinterpret_cast<const uint8_t*>(dcid.data()), dcid.size()}, k));
  // The length field counts the packet number, the frames and the tag: 4 + 1162 + 16 = 1182,
  // written as 0x44 0x9e.
  size_t length = 4 + frames.size() + 16;
  // The low two bits of 0xc3 say that the packet number takes four bytes. After the connection id
  // come an empty source id and an empty token.
  std::string h = std::string{char(0xc3), 0, 0, 0, 1, char(dcid.size())} + dcid +
                  std::string{0, 0, char(0x40 | length >> 8), char(length)};
  size_t pnOffset = h.size();
  h += std::string{0, 0, 0, 2};  // packet number 2
  uint8_t nonce[12];
  // The nonce is the derived IV combined by XOR with the packet number. The number is 2, so only
  // the last byte changes.
  std::memcpy(nonce, k.iv.data(), 12);
  nonce[11] ^= 2;
  std::string ct(frames.size() + 16, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  auto u = [](std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); };
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce);
  // With no output buffer the header goes in as additional authenticated data. It has to be the
  // header before masking, since that is what the receiver checks after it removes the mask.
  EVP_EncryptUpdate(c, nullptr, &len, u(h), int(h.size()));
  EVP_EncryptUpdate(c, u(ct), &len, u(frames), int(frames.size()));
  EVP_EncryptFinal_ex(c, u(ct) + len, &len);
  // The tag exists only once the encryption is finished, and it goes right behind the ciphertext,
  // where ct left 16 bytes free.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, u(ct) + frames.size());
  EVP_CIPHER_CTX_free(c);
  std::string pkt = h + ct;
  uint8_t mask[16];
  // The mask comes from a sample of the ciphertext that starts four bytes after the start of the
  // packet number, so this step must follow the encryption.
  EXPECT_TRUE(sniff::HeaderMask(k.hp, u(pkt) + pnOffset + 4, mask));
  // In a long header just the low four bits of the first byte are masked; the packet number bytes
  // follow with the next four mask bytes.
  pkt[0] = char(pkt[0] ^ (mask[0] & 0x0f));
  for (int i = 0; i < 4; ++i) pkt[pnOffset + size_t(i)] = char(pkt[pnOffset + size_t(i)] ^ mask[1 + i]);
  return pkt;
}

// A QUIC Initial sent through a SOCKS UDP association is routed by its server name.
TEST(CoreDns, QuicInitialRoutesUdpFlow) {
  std::string json = R"({"log":{"loglevel":"none"},
    "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":0,"settings":{"auth":"noauth","udp":true},
                 "sniffing":{"enabled":true,"destOverride":["quic"],"routeOnly":false}}],
    "outbounds":[{"tag":"direct","protocol":"blackhole"},{"tag":"proxy","protocol":"blackhole"}],
    "routing":{"rules":[{"type":"field","domain":["domain:quic.test"],"outboundTag":"proxy"}]}})";
  auto inst = Instance::Create(json);
  ASSERT_TRUE(inst.ok()) << base::Text(inst.error());
  auto recorder = std::make_shared<Recorder>();
  ASSERT_EQ((*inst)->registerHandler(recorder), nullptr);
  ASSERT_EQ((*inst)->start(), nullptr);
  // The UDP association lives as long as this TCP connection, so it stays open until the datagrams
  // have been handled.
  int ctl = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((*inst)->inboundPort("socks-in"));
  ASSERT_EQ(::connect(ctl, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  uint8_t buf[64];
  ASSERT_EQ(::write(ctl, "\x05\x01\x00", 3), 3);
  ASSERT_EQ(::read(ctl, buf, 2), 2);
  // Command 3 asks for a UDP association; the zero address and port leave open where the datagrams
  // will come from.
  ASSERT_EQ(::write(ctl, "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10), 10);
  ASSERT_EQ(::read(ctl, buf, 10), 10);
  ASSERT_EQ(buf[1], 0);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The reply has four bytes of header and four of IPv4 address, so the relay's port starts at
  // byte 8. It is already in network order and is copied without conversion.
  std::memcpy(&relay.sin_port, buf + 8, 2);
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::string dg = std::string("\x00\x00\x00\x01\x7f\x00\x00\x09\x01\xbb", 10) + QuicInitial("www.quic.test");
  ASSERT_EQ(::sendto(u, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay), ssize_t(dg.size()));
  // Another flow, to port 444, with no server name to find. It must take the default outbound and
  // stay out of the recorder.
  std::string plain = std::string("\x00\x00\x00\x01\x7f\x00\x00\x09\x01\xbc", 10) + "not quic";
  ASSERT_EQ(::sendto(u, plain.data(), plain.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay), ssize_t(plain.size()));
  // The datagrams are handled on the instance's side after sendto returns, so the test waits for
  // the first entry.
  testkit::Eventually([&] {
    std::lock_guard lock(recorder->mu);
    return !recorder->seen.empty();
  });
  ::close(u);
  ::close(ctl);
  (*inst)->close();
  std::lock_guard lock(recorder->mu);
  ASSERT_EQ(recorder->seen.size(), 1u);
  EXPECT_EQ(recorder->seen[0], "www.quic.test:443");
}

}  // namespace
}  // namespace velkin::proxy::dns

namespace velkin::proxy::dns {
namespace {

// A truncated UDP answer is asked again over TCP, on the same port of the server.
TEST(CoreDns, TruncatedUdpAnswerRetriesOverTcp) {
  // One port for both: a peer port is free for TCP and UDP alike, and lies
  // outside the range other tests' connections take theirs from.
  Responder udp(static_cast<uint16_t>(velkin::testing::PeerPort()));
  ASSERT_NE(udp.port, 0);
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The same port as the UDP responder, because the retry goes to the server's own address and
  // port.
  a.sin_port = htons(udp.port);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "TCP port " << udp.port;
  // Listening starts before the thread and the lookup, so the connection is queued even if accept
  // comes later.
  ASSERT_EQ(::listen(ls, 4), 0);
  std::thread tcp([ls] {
    pollfd p{ls, POLLIN, 0};
    // Gives up after five seconds, so that join below returns even when no retry arrives.
    if (::poll(&p, 1, 5000) != 1) return;
    int s = ::accept(ls, nullptr, nullptr);
    uint8_t len[2];
    // TCP may deliver the message in pieces; MSG_WAITALL waits for the full count, and anything
    // less means the peer closed or the read failed.
    if (::recv(s, len, 2, MSG_WAITALL) != 2) return (void)::close(s);
    std::vector<uint8_t> q(size_t(len[0] << 8 | len[1]));
    if (::recv(s, q.data(), q.size(), MSG_WAITALL) != ssize_t(q.size())) return (void)::close(s);
    auto m = Parse({q.data(), q.size()});
    if (m.ok()) {
      std::vector<Record> rs;
      // Forty records of at least 16 bytes each, even with compressed names, come to 640 bytes or
      // more, beyond the classic 512-byte limit of a UDP answer. The last address byte differs, so
      // each record counts separately.
      for (int i = 1; i <= 40; ++i) rs.push_back(AddressRecord("big.test", std::string{10, 0, 0, char(i)}, 60));
      auto w = Encode(Answer(*m, rs));
      std::string framed = std::string{char(w->size() >> 8), char(w->size())} + *w;
      (void)::send(s, framed.data(), framed.size(), 0);
    }
    ::close(s);
  });
  // No instance is created or attached here, so both the UDP query and its TCP retry leave
  // directly.
  std::string json = base::Sprintf(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}],
    "dns":{"queryStrategy":"UseIPv4","servers":["127.0.0.1:%d"]}})", udp.port);
  auto dns = CoreDns::Build(json, nullptr);
  ASSERT_TRUE(dns.ok()) << base::Text(dns.error());
  asio::io_context io;
  auto r = RunOn(io, (*dns)->client()->resolve("big.test", 0));
  tcp.join();
  ::close(ls);
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  // The UDP answer was empty, so forty addresses can only have come over TCP.
  EXPECT_EQ(r->size(), 40u);
}

}  // namespace
}  // namespace velkin::proxy::dns
