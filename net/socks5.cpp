#include "net/socks5.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "net/hostport.h"

namespace velkin::net::socks5 {
namespace {

constexpr char kZeroV4[4] = {};

void appendPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

void appendDecimal(std::string& out, unsigned v) {
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

std::string_view chars(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

Address EmptyAddress() { return Address{kAtypV4, std::string_view(kZeroV4, 4), 0}; }

AddressParse ParseAddress(Bytes in) {
  AddressParse r;
  if (in.empty()) {
    r.status = Parse::Incomplete;
    return r;
  }
  size_t hostAt = 1, hostLen = 0;
  switch (in[0]) {
    case kAtypV4: hostLen = 4; break;
    case kAtypV6: hostLen = 16; break;
    case kAtypDomain:
      if (in.size() < 2) {
        r.status = Parse::Incomplete;
        return r;
      }
      hostAt = 2;
      hostLen = in[1];
      break;
    default: return r;
  }
  size_t total = hostAt + hostLen + 2;
  if (in.size() < total) {
    r.status = Parse::Incomplete;
    r.size = total;
    return r;
  }
  r.status = Parse::Ok;
  r.addr.type = in[0];
  r.addr.host = chars(in.subspan(hostAt, hostLen));
  r.addr.port = static_cast<uint16_t>(in[total - 2] << 8 | in[total - 1]);
  r.size = total;
  return r;
}

AddressParse ParseUdpHeader(Bytes in) {
  if (in.size() < 4 || in[2] != 0) return AddressParse{};
  AddressParse r = ParseAddress(in.subspan(3));
  if (r.status != Parse::Ok) return AddressParse{};
  r.size += 3;
  return r;
}

void AppendAddress(std::string& out, const Address& a) {
  out.push_back(static_cast<char>(a.type));
  if (a.type == kAtypDomain) {
    size_t n = std::min<size_t>(a.host.size(), 255);
    out.push_back(static_cast<char>(n));
    out.append(a.host.substr(0, n));
  } else {
    out.append(a.host);
  }
  appendPort(out, a.port);
}

void AppendAddress(std::string& out, std::string_view hostPort) {
  auto parts = hostPort.empty() ? std::nullopt : SplitHostPortText(hostPort);
  if (!parts) {
    AppendAddress(out, EmptyAddress());
    return;
  }
  uint16_t port = ParsePort(parts->port).value_or(0);
  unsigned char ip[16];
  // inet_pton wants a NUL-terminated text; the split host is one.
  if (inet_pton(AF_INET, parts->host.c_str(), ip) == 1) {
    AppendAddress(out, Address{kAtypV4, std::string_view(reinterpret_cast<char*>(ip), 4), port});
  } else if (inet_pton(AF_INET6, parts->host.c_str(), ip) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip, kMapped, 12) == 0) {
      AppendAddress(out, Address{kAtypV4, std::string_view(reinterpret_cast<char*>(ip) + 12, 4), port});
    } else {
      AppendAddress(out, Address{kAtypV6, std::string_view(reinterpret_cast<char*>(ip), 16), port});
    }
  } else {
    AppendAddress(out, Address{kAtypDomain, parts->host, port});
  }
}

void AppendAddressText(std::string& out, const Address& a) {
  if (a.type == kAtypV4 && a.host.size() == 4) {
    // By hand: the library's text form goes through sprintf, which was the
    // largest single cost of parsing a request.
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      appendDecimal(out, static_cast<unsigned char>(a.host[i]));
    }
  } else if (a.type == kAtypV6 && a.host.size() == 16) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a.host.data(), text, sizeof text);
    out.push_back('[');
    out.append(text);
    out.push_back(']');
  } else {
    out.append(a.host);
  }
  out.push_back(':');
  appendDecimal(out, a.port);
}

std::string AddressText(const Address& a) {
  std::string out;
  AppendAddressText(out, a);
  return out;
}

std::string Greeting(bool withPassword) {
  return {static_cast<char>(kVersion), 1, static_cast<char>(withPassword ? kMethodPassword : kMethodNone)};
}

std::string PasswordRequest(std::string_view user, std::string_view pass) {
  std::string out;
  out.push_back(static_cast<char>(kAuthVersion));
  out.push_back(static_cast<char>(std::min<size_t>(user.size(), 255)));
  out.append(user.substr(0, 255));
  out.push_back(static_cast<char>(std::min<size_t>(pass.size(), 255)));
  out.append(pass.substr(0, 255));
  return out;
}

std::string Request(uint8_t cmd, const Address& target) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(cmd), 0};
  AppendAddress(out, target);
  return out;
}

namespace {

// VER REP RSV, then the address appended by the caller.
std::string replyHead(uint8_t rep) {
  std::string out;
  out.reserve(4 + 1 + 255 + 2);
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(rep));
  out.push_back('\0');
  return out;
}

}  // namespace

std::string EncodeReply(uint8_t rep, const Address& bound) {
  std::string out = replyHead(rep);
  AppendAddress(out, bound);
  return out;
}

std::string EncodeReply(uint8_t rep, std::string_view boundHostPort) {
  std::string out = replyHead(rep);
  AppendAddress(out, boundHostPort);
  return out;
}

void AppendUdpHeader(std::string& out, const Address& a) {
  out.append(3, '\0');
  AppendAddress(out, a);
}

void AppendUdpHeader(std::string& out, std::string_view hostPort) {
  out.append(3, '\0');
  AppendAddress(out, hostPort);
}

bool SecretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Address Handshake::target() const { return ParseAddress(AsBytes(target_)).addr; }

size_t Handshake::Feed(Bytes in, std::string& reply) {
  size_t used = 0;
  while (state_ == State::Reading) {
    size_t n = step(in.subspan(used), reply);
    if (n == 0) break;
    used += n;
  }
  return used;
}

size_t Handshake::fail(Failure why, size_t used) {
  failure_ = why;
  state_ = State::Closed;
  return used;
}

size_t Handshake::step(Bytes in, std::string& reply) {
  switch (step_) {
    case Step::Greeting: {
      if (in.size() < 2) return 0;
      if (in[0] != kVersion) return fail(Failure::NotSocks5, in.size());
      size_t n = 2 + in[1];
      if (in.size() < n) return 0;
      uint8_t want = check_ ? kMethodPassword : kMethodNone;
      bool offered = false;
      for (size_t i = 2; i < n; ++i) offered |= in[i] == want;
      reply.push_back(static_cast<char>(kVersion));
      if (!offered) {
        reply.push_back(static_cast<char>(kMethodRefused));
        return fail(Failure::NoAcceptableMethod, n);
      }
      reply.push_back(static_cast<char>(want));
      step_ = want == kMethodPassword ? Step::Auth : Step::Request;
      return n;
    }
    case Step::Auth: {
      if (in.size() < 2) return 0;
      if (in[0] != kAuthVersion) return fail(Failure::BadAuthVersion, in.size());
      size_t ulen = in[1];
      if (in.size() < 2 + ulen + 1) return 0;
      size_t plen = in[2 + ulen];
      size_t n = 2 + ulen + 1 + plen;
      if (in.size() < n) return 0;
      std::string_view user = chars(in.subspan(2, ulen));
      std::string_view pass = chars(in.subspan(3 + ulen, plen));
      reply.push_back(static_cast<char>(kAuthVersion));
      if (!check_(user, pass)) {
        reply.push_back('\x01');
        return fail(Failure::WrongCredentials, n);
      }
      reply.push_back('\x00');
      step_ = Step::Request;
      return n;
    }
    case Step::Request: {
      if (in.size() < 3) return 0;
      if (in[0] != kVersion) return fail(Failure::BadRequestVersion, in.size());
      AddressParse a = ParseAddress(in.subspan(3));
      if (a.status == Parse::Incomplete) return 0;
      if (a.status == Parse::Invalid) return fail(Failure::BadAddress, in.size());
      command_ = in[1];
      target_.assign(chars(in.subspan(3, a.size)));
      state_ = State::Done;
      return 3 + a.size;
    }
  }
  return 0;
}

}  // namespace velkin::net::socks5
