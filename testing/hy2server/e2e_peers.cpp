#include "testing/hy2server/e2e_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "net/run.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/socks5.h"

namespace velkin::hy2peers {

using base::Err;
using testkit::Loopback;
using testkit::PortOf;
using testkit::SetTimeout;
using testkit::WriteAll;
using base::Result;
using namespace std::chrono_literals;

namespace {

Err sysErr(const char* what) { return base::Errorf("%s: %s", what, std::strerror(errno)); }

// Waits up to `ms` for the socket to become readable; false on stop or time-out.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

}  // namespace

std::string PatternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// ---- HTTP ----

Result<std::unique_ptr<HttpPeer>> HttpPeer::Start() {
  std::unique_ptr<HttpPeer> p(new HttpPeer());
  p->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->fd_ < 0) return sysErr("socket");
  auto a = Loopback(0);
  if (bind(p->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(p->fd_, 64) != 0) return sysErr("listen");
  p->port_ = PortOf(p->fd_);
  HttpPeer* self = p.get();
  p->accept_ = std::thread([self] {
    while (!self->stop_) {
      if (!readable(self->fd_, 50)) continue;
      int c = accept4(self->fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SetTimeout(c, 5s);
      self->conns_.emplace_back([self, c] { self->serve(c); });
    }
  });
  return p;
}

void HttpPeer::serve(int fd) {
  std::string req;
  char buf[4096];
  // The request head, bounded.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    req.append(buf, static_cast<size_t>(r));
  }
  if (req.find("\r\n\r\n") != std::string::npos) {
    ++requests_;
    std::string path;
    if (req.rfind("GET ", 0) == 0) path = req.substr(4, req.find(' ', 4) - 4);
    std::string body = kHelloBody;
    if (path.rfind("/bytes/", 0) == 0) body = PatternBytes(std::stoul(path.substr(7)));
    std::string head = base::Sprintf("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                                     "Connection: close\r\n\r\n",
                                     body.size());
    if (WriteAll(fd, head)) WriteAll(fd, body);
  }
  shutdown(fd, SHUT_WR);
  // Let the client read to the end before the socket goes (bounded by the time-out).
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
}

HttpPeer::~HttpPeer() {
  stop_ = true;
  if (accept_.joinable()) accept_.join();
  for (auto& t : conns_) t.join();
  if (fd_ >= 0) close(fd_);
}

// ---- DNS ----

namespace {

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}

uint16_t get16(const std::string& s, size_t pos) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[pos]) << 8 | static_cast<uint8_t>(s[pos + 1]));
}

// The question's name in dotted form and the position after its class; 0 when
// the message is not a query this responder understands.
size_t readQuestion(const std::string& q, std::string& name, uint16_t& qtype) {
  if (q.size() < 12 || get16(q, 4) != 1) return 0;
  size_t pos = 12;
  while (pos < q.size() && q[pos] != 0) {
    size_t len = static_cast<uint8_t>(q[pos]);
    if (len > 63 || pos + 1 + len >= q.size()) return 0;
    if (!name.empty()) name += '.';
    name.append(q, pos + 1, len);
    pos += 1 + len;
  }
  if (pos + 5 > q.size()) return 0;
  qtype = get16(q, pos + 1);
  return pos + 5;
}

std::string dnsAnswer(const std::string& q) {
  std::string name;
  uint16_t qtype = 0;
  size_t qend = readQuestion(q, name, qtype);
  if (qend == 0) return {};
  std::string r = q.substr(0, qend);
  r[2] = static_cast<char>(0x81);  // response, recursion desired
  r[3] = static_cast<char>(0x80);  // recursion available, no error
  std::vector<std::string> rdatas;
  uint16_t type = 1;
  if (qtype == 16 && name == "big.test") {
    type = 16;
    for (int i = 0; i < 16; ++i) {  // 16 records of 240 bytes each
      std::string txt(1, static_cast<char>(239));
      txt += PatternBytes(239);
      rdatas.push_back(txt);
    }
  } else if (qtype == 1) {
    rdatas.push_back(std::string("\xC0\x00\x02\x35", 4));  // 192.0.2.53
  }
  r[6] = 0;
  r[7] = static_cast<char>(rdatas.size());
  for (auto& d : rdatas) {
    put16(r, 0xC00C);  // the name of the question
    put16(r, type);
    put16(r, 1);
    r.append("\x00\x00\x00\x3c", 4);  // TTL 60
    put16(r, static_cast<uint16_t>(d.size()));
    r += d;
  }
  return r;
}

}  // namespace

std::string DnsQuery(uint16_t id, const std::string& name, uint16_t qtype) {
  std::string q;
  put16(q, id);
  q.append("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q.append(name, start, dot - start);
    start = dot + 1;
  }
  q.push_back('\0');
  put16(q, qtype);
  put16(q, 1);
  return q;
}

Result<DnsReply> ParseDnsReply(const std::string& msg) {
  std::string name;
  uint16_t qtype = 0;
  size_t pos = readQuestion(msg, name, qtype);
  if (pos == 0 || !(static_cast<uint8_t>(msg[2]) & 0x80)) return base::New("not a DNS answer");
  DnsReply r;
  r.id = get16(msg, 0);
  r.rcode = msg[3] & 0x0F;
  uint16_t count = get16(msg, 6);
  for (uint16_t i = 0; i < count; ++i) {
    if (pos + 12 > msg.size() || get16(msg, pos) != 0xC00C) return base::New("bad answer record");
    uint16_t type = get16(msg, pos + 2);
    uint16_t len = get16(msg, pos + 10);
    pos += 12;
    if (pos + len > msg.size()) return base::New("truncated answer record");
    if (type == 1 && len == 4)
      r.a.push_back(base::Sprintf("%d.%d.%d.%d", static_cast<uint8_t>(msg[pos]), static_cast<uint8_t>(msg[pos + 1]),
                                  static_cast<uint8_t>(msg[pos + 2]), static_cast<uint8_t>(msg[pos + 3])));
    if (type == 16) {
      for (size_t k = pos; k < pos + len;) {
        size_t l = static_cast<uint8_t>(msg[k]);
        if (msg.compare(k + 1, l, PatternBytes(l)) != 0) return base::New("corrupted TXT string");
        r.txt_bytes += l;
        k += 1 + l;
      }
    }
    pos += len;
  }
  return r;
}

Result<std::unique_ptr<DnsPeer>> DnsPeer::Start(std::chrono::milliseconds delay) {
  std::unique_ptr<DnsPeer> p(new DnsPeer());
  p->fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (p->fd_ < 0) return sysErr("socket");
  auto a = Loopback(0);
  if (bind(p->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return sysErr("bind");
  p->port_ = PortOf(p->fd_);
  DnsPeer* self = p.get();
  p->thread_ = std::thread([self, delay] {
    char buf[2048];
    while (!self->stop_) {
      if (!readable(self->fd_, 50)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(self->fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string reply = dnsAnswer(std::string(buf, static_cast<size_t>(n)));
      if (reply.empty()) continue;
      ++self->queries_;
      std::this_thread::sleep_for(delay);
      sendto(self->fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  return p;
}

DnsPeer::~DnsPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

// ---- SOCKS5 UDP ASSOCIATE ----

Result<std::unique_ptr<SocksUdpClient>> SocksUdpClient::Open(uint16_t proxy_port, const std::string& user,
                                                             const std::string& pass) {
  std::unique_ptr<SocksUdpClient> c(new SocksUdpClient());
  c->control_ = std::make_unique<testkit::Socks5Client>(proxy_port);
  if (!c->control_->connected()) return base::New("no connection to the SOCKS5 server");
  // UDP ASSOCIATE from an address not known in advance (0.0.0.0:0).
  std::string reply = c->control_->open(testkit::kSocks5UdpAssociate, "0.0.0.0:0", user, pass);
  if (reply.size() < 4 || reply[0] != 5) return base::Errorf("associate failed: %s", reply);
  if (reply[1] != 0) return base::Errorf("associate refused (reply %d)", static_cast<int>(reply[1]));
  auto relay = testkit::ParseSocks5Address(std::string_view(reply).substr(3));
  if (!relay) return base::New("associate answer without an address");
  sockaddr_in to = Loopback(relay->port);
  if (relay->host != "0.0.0.0" && inet_pton(AF_INET, relay->host.c_str(), &to.sin_addr) != 1)
    return base::Errorf("relay address %s is not IPv4", relay->host);
  c->udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (c->udp_ < 0) return sysErr("socket");
  if (connect(c->udp_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return sysErr("connect udp");
  return c;
}

Result<std::string> SocksUdpClient::Exchange(const std::string& payload, uint16_t port, std::chrono::milliseconds timeout) {
  std::string d("\x00\x00\x00", 3);  // RSV, FRAG 0
  d += testkit::Socks5Address("127.0.0.1:" + std::to_string(port));
  d += payload;
  if (::send(udp_, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) return sysErr("send");
  if (!readable(udp_, static_cast<int>(timeout.count()))) return base::New("no answer through the association");
  std::string buf(70000, '\0');
  ssize_t n = ::recv(udp_, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (buf.size() < 4 || buf[0] != 0 || buf[1] != 0 || buf[2] != 0) return base::New("unexpected relay header");
  auto from = testkit::ParseSocks5Address(std::string_view(buf).substr(3));
  if (!from) return base::New("relay header without an address");
  return buf.substr(3 + from->size);
}

SocksUdpClient::~SocksUdpClient() {
  if (udp_ >= 0) close(udp_);
}

// ---- curl ----

bool HaveCurl() { return access("/usr/bin/curl", X_OK) == 0; }

Result<base::ProcessResult> CurlVia(uint16_t proxy_port, const std::string& user, const std::string& pass,
                                    const std::string& url, int max_seconds) {
  std::string proxy = "socks5h://" + user + ":" + pass + "@127.0.0.1:" + std::to_string(proxy_port);
  return base::RunProcess(base::ProcessOptions{
      {"/usr/bin/curl", "-s", "-S", "-m", std::to_string(max_seconds), "-x", proxy, url},
      std::chrono::seconds(max_seconds + 5)});
}

// ---- through our client ----

namespace {
net::Task<Result<std::string>> fetchTask(std::shared_ptr<hysteria::Client> client, net::Ctx ctx, std::string target,
                                         std::string request) {
  auto s = co_await client->DialTCP(ctx, target);
  if (!s.ok()) co_return s.error();
  net::StreamPtr stream = *s;
  if (Err e = co_await stream->Write(asio::buffer(request))) co_return e;
  std::string got;
  char buf[16384];
  for (;;) {  // ends with the peer's close, an error, or the context's deadline
    auto n = co_await stream->ReadSome(asio::buffer(buf));
    if (!n.ok()) co_return n.error();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  stream->Close();
  co_return got;
}
}  // namespace

Result<std::string> FetchThrough(const std::shared_ptr<hysteria::Client>& client, uint16_t port, const std::string& path,
                                 std::chrono::milliseconds timeout) {
  auto ctx = net::WithTimeout(net::Background(), timeout);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  return net::RunSync(ctx, net::Run(ctx, fetchTask(client, ctx, "127.0.0.1:" + std::to_string(port), request)));
}

std::string BodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace velkin::hy2peers
