/*
 * Builds and parses SOCKS5 messages byte by byte and drives a server through greeting, optional
 * login and request. Socks5Address encodes targets for each request, and ParseSocks5Address
 * decodes the address in a UDP answer. Socks5Client leaves each step to the test, while the two
 * free functions run a whole exchange and close what they opened, except the descriptor
 * Socks5Connect returns on success. Byte strings use the s suffix because many contain zero bytes,
 * at which a plain literal would end.
 */
#include "testing/testkit/socks5.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testing/testkit/sockets.h"

namespace velkin::testkit {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Splits at the last colon, so "[::1]:443" gives host "[::1]" and port 443; without a colon the
// port is 0. An IPv6 host needs its brackets, or its last group is taken for the port.
std::string Socks5Address(std::string_view target) {
  size_t colon = target.rfind(':');
  std::string host(target.substr(0, colon == std::string_view::npos ? target.size() : colon));
  int port = colon == std::string_view::npos ? 0 : std::stoi(std::string(target.substr(colon + 1)));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string out;
  unsigned char raw[16];
  if (inet_pton(AF_INET, host.c_str(), raw) == 1) {
    out = "\x01"s + std::string(reinterpret_cast<char*>(raw), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), raw) == 1) {
    out = "\x04"s + std::string(reinterpret_cast<char*>(raw), 16);
  } else {
    // The length is a single byte, so a name may have at most 255 characters.
    out = "\x03"s + char(host.size()) + host;
  }
  // High byte first: 443 is sent as 01 bb.
  out += char(port >> 8 & 0xff);
  out += char(port & 0xff);
  return out;
}

std::optional<Socks5Target> ParseSocks5Address(std::string_view in) {
  if (in.empty()) return std::nullopt;
  Socks5Target t;
  size_t hostLen = 0, start = 1;
  char text[INET6_ADDRSTRLEN] = {};
  switch (in[0]) {
    case 1:
      if (in.size() < 1 + 4 + 2) return std::nullopt;
      inet_ntop(AF_INET, in.data() + 1, text, sizeof text);
      t.host = text;
      hostLen = 4;
      break;
    case 4:
      if (in.size() < 1 + 16 + 2) return std::nullopt;
      inet_ntop(AF_INET6, in.data() + 1, text, sizeof text);
      t.host = text;
      hostLen = 16;
      break;
    case 3:
      if (in.size() < 2) return std::nullopt;
      // The cast keeps lengths above 127 from turning negative where char is signed.
      hostLen = static_cast<uint8_t>(in[1]);
      start = 2;
      if (in.size() < start + hostLen + 2) return std::nullopt;
      t.host = std::string(in.substr(start, hostLen));
      break;
    default:
      return std::nullopt;
  }
  size_t p = start + hostLen;
  t.port = static_cast<uint16_t>(static_cast<uint8_t>(in[p]) << 8 | static_cast<uint8_t>(in[p + 1]));
  // Counts the type byte and the port as well: 1 + 4 + 2 = 7 for IPv4, and 2 + 3 + 2 = 7 for the
  // name "abc".
  t.size = p + 2;
  return t;
}

Socks5Client::Socks5Client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  SetTimeout(fd_, 5s);
  auto a = Loopback(static_cast<uint16_t>(port));
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

Socks5Client::~Socks5Client() { close(fd_); }

bool Socks5Client::send(std::string_view s) { return WriteAll(fd_, s); }

std::string Socks5Client::recv(size_t n) { return ReadUpTo(fd_, n); }

// Reads one byte under a temporary time-out, then restores the usual 5 s. If data arrives instead
// of the end, that byte is consumed and the result is false.
bool Socks5Client::ended(std::chrono::milliseconds within) {
  SetTimeout(fd_, within);
  char c;
  ssize_t n = ::recv(fd_, &c, 1, 0);
  SetTimeout(fd_, 5s);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void Socks5Client::shutdownWrite() { shutdown(fd_, SHUT_WR); }

std::string Socks5Client::open(uint8_t cmd, std::string_view target, const std::string& user, const std::string& pass) {
  std::string greeting = user.empty() ? "\x05\x01\x00"s : "\x05\x01\x02"s;
  // Offers exactly one method, 0 (none) or 2 (username and password), and accepts only an answer
  // that picks it.
  if (!send(greeting) || recv(2) != (user.empty() ? "\x05\x00"s : "\x05\x02"s)) return "greeting failed";
  if (!user.empty()) {
    std::string auth = "\x01"s + char(user.size()) + user + char(pass.size()) + pass;
    if (!send(auth) || recv(2) != "\x01\x00"s) return "auth failed";
  }
  std::string req = "\x05"s + char(cmd) + '\0' + Socks5Address(target);
  if (!send(req)) return "send failed";
  std::string head = recv(4);
  if (head.size() < 4) return head;
  // What follows the 4-byte head: 4 + 2 bytes for IPv4, 16 + 2 for IPv6. For another type nothing
  // more is read and the head alone is returned.
  size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
  return head + recv(rest);
}

int Socks5Connect(int socksPort, const std::string& host, int port) {
  int fd = ConnectTcp(socksPort, 5s);
  if (fd < 0) return -100;
  WriteAll(fd, "\x05\x01\x00"s);
  char b[300];
  if (!ReadExact(fd, b, 2) || b[1] != 0) {
    close(fd);
    return -101;
  }
  bool v6 = host.find(':') != std::string::npos;
  std::string req = "\x05\x01\x00"s + Socks5Address((v6 ? "[" + host + "]" : host) + ":" + std::to_string(port));
  WriteAll(fd, req);
  // Ten bytes are a whole reply with an IPv4 address: 4 of head, 4 of address, 2 of port.
  if (!ReadExact(fd, b, 10)) {
    close(fd);
    return -102;
  }
  if (b[1] != 0) {
    close(fd);
    // Reply code 5 comes back as -5, for example.
    return -int(uint8_t(b[1]));
  }
  return fd;
}

std::string Socks5UdpRoundTrip(int socksPort, int echoPort, const std::string& payload) {
  int ctl = ConnectTcp(socksPort);
  if (ctl < 0) return "no control connection";
  WriteAll(ctl, "\x05\x01\x00"s);
  char b[512];
  if (!ReadExact(ctl, b, 2) || b[1] != 0) {
    close(ctl);
    return "greeting refused";
  }
  WriteAll(ctl, "\x05\x03\x00"s + Socks5Address("0.0.0.0:0"));
  if (!ReadExact(ctl, b, 10) || b[1] != 0) {
    close(ctl);
    return "associate refused";
  }
  // Only the port of the reply is used; the datagram goes to that port on 127.0.0.1.
  uint16_t relayPort = uint16_t(uint8_t(b[8]) << 8 | uint8_t(b[9]));
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SetTimeout(u, 3s);
  sockaddr_in relay = Loopback(relayPort);
  // Two reserved bytes and fragment number 0 come before the target address and the payload.
  std::string dg = "\x00\x00\x00"s + Socks5Address("127.0.0.1:" + std::to_string(echoPort)) + payload;
  sendto(u, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  std::string in(65536, '\0');
  ssize_t n = ::recv(u, in.data(), in.size(), 0);
  close(u);
  // Held open until the answer is in, since a UDP association ends with its TCP connection.
  close(ctl);
  if (n <= 0) return "no answer";
  in.resize(static_cast<size_t>(n));
  if (in.size() < 3 || in[0] != 0 || in[1] != 0 || in[2] != 0) return "bad answer header";
  auto from = ParseSocks5Address(std::string_view(in).substr(3));
  if (!from) return "bad answer header";
  if (from->port != echoPort) return "answer from the wrong port";
  // With an IPv4 sender, the payload starts at 3 + 7 = 10.
  return in.substr(3 + from->size);
}

}  // namespace velkin::testkit
