/*
 * Turns SOCKS5 bytes into text addresses and back, and runs the server's handshake on top of that.
 * Feed() calls step() until a message is incomplete or the state leaves Reading; step() handles
 * one message, moving from greeting through optional authentication to the request, whose target
 * comes from ParseAddress(). The UDP functions put a three-byte prefix around the same address
 * codec. Nothing buffers input here, so the caller must keep unconsumed bytes and offer them
 * again.
 */
#include "engine/socks5/codec.h"

#include <openssl/crypto.h>

#include <asio/ip/address.hpp>
#include <charconv>

namespace velkin::socks5 {
namespace {

// High byte first, as the protocol requires: 443 becomes 01 BB.
void appendPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

// Callers pass at most 65535, five digits; a value of more than eight digits would not fit the
// buffer.
void appendDecimal(std::string& out, unsigned v) {
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

void appendEmpty(std::string& out) {
  out.push_back(static_cast<char>(kAtypIPv4));
  out.append(4, '\0');
  appendPort(out, 0);
}

// "host:port" or "[host]:port" split at the last colon; hosts with a colon must
// be bracketed.
bool splitHostPort(std::string_view a, std::string_view& host, std::string_view& port) {
  // The last colon separates the port: "[::1]:80" gives "::1" and "80", while a bare "::1:80" is
  // refused below because its host still contains a colon.
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = a.substr(0, colon);
  port = a.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return false;
  }
  return true;
}

}  // namespace

const base::Err& ErrProtocol() {
  static const base::Err e = base::New("socks5: protocol error");
  return e;
}

bool SecretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may have a null data pointer, so this case is settled before the pointers are
  // used.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void AppendAddress(std::string& out, std::string_view address) {
  std::string_view host, portText;
  if (!splitHostPort(address, host, portText)) {
    appendEmpty(out);
    return;
  }
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number. "80x" has already stored 80 and has to be reset, and 65536 is
  // out of range; both give 0.
  if (ec != std::errc() || p != portText.data() + portText.size()) port = 0;

  std::error_code bad;
  auto ip = asio::ip::make_address(std::string(host), bad);
  if (!bad && ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (!bad && ip.is_v4()) {
    out.push_back(static_cast<char>(kAtypIPv4));
    auto b = ip.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!bad && ip.is_v6()) {
    out.push_back(static_cast<char>(kAtypIPv6));
    auto b = ip.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    // The length field is a single byte, so 255 is the longest name it can describe.
    size_t n = std::min<size_t>(host.size(), 255);
    out.push_back(static_cast<char>(kAtypName));
    out.push_back(static_cast<char>(n));
    out.append(host.substr(0, n));
  }
  appendPort(out, port);
}

std::string EncodeReply(uint8_t rep, std::string_view address) {
  std::string out;
  // Largest reply: four fixed bytes, a length byte, 255 name bytes and the port, 262 in all.
  out.reserve(4 + 1 + 255 + 2);
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(rep));
  out.push_back('\0');
  if (address.empty()) {
    appendEmpty(out);
  } else {
    AppendAddress(out, address);
  }
  return out;
}

Parse ParseAddress(Bytes in, std::string& target, size_t& size) {
  if (in.empty()) return Parse::Incomplete;
  size_t hostLen;
  size_t hostAt = 1;
  switch (in[0]) {
    case kAtypIPv4: hostLen = 4; break;
    case kAtypIPv6: hostLen = 16; break;
    case kAtypName:
      if (in.size() < 2) return Parse::Incomplete;
      hostLen = in[1];
      hostAt = 2;
      break;
    default: return Parse::Invalid;
  }
  size_t total = hostAt + hostLen + 2;
  // Nothing is written before this check, so target and size keep their values unless the result
  // is Ok.
  if (in.size() < total) return Parse::Incomplete;
  uint16_t port = static_cast<uint16_t>(in[hostAt + hostLen] << 8 | in[hostAt + hostLen + 1]);
  target.clear();
  if (in[0] == kAtypIPv4) {
    // By hand: the library's text form goes through sprintf, which was the
    // largest single cost of parsing a request.
    for (size_t i = 1; i <= 4; ++i) {
      if (i > 1) target.push_back('.');
      appendDecimal(target, in[i]);
    }
  } else if (in[0] == kAtypIPv6) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(in.begin() + 1, 16, b.begin());
    target = "[" + asio::ip::address_v6(b).to_string() + "]";
  } else {
    target.assign(reinterpret_cast<const char*>(in.data()) + 2, hostLen);
  }
  target.push_back(':');
  appendDecimal(target, port);
  size = total;
  return Parse::Ok;
}

bool ParseUDPDatagram(Bytes in, std::string& target, size_t& payloadOffset) {
  // Four bytes guarantee that the address type after the prefix exists. An incomplete address is
  // final here, since a datagram gets no more data.
  if (in.size() < 4 || in[2] != 0) return false;
  size_t used = 0;
  if (ParseAddress(in.subspan(3), target, used) != Parse::Ok) return false;
  payloadOffset = 3 + used;
  return true;
}

void AppendUDPHeader(std::string& out, std::string_view from) {
  out.append(3, '\0');
  if (from.empty()) {
    appendEmpty(out);
  } else {
    AppendAddress(out, from);
  }
}

size_t Handshake::Feed(Bytes in, std::string& reply) {
  size_t used = 0;
  while (state_ == State::Reading) {
    size_t n = step(in.subspan(used), reply);
    // Zero is reserved for an incomplete message. Messages sent together are handled in one call:
    // after a 3-byte greeting, the next step starts at offset 3.
    if (n == 0) break;
    used += n;
  }
  return used;
}

size_t Handshake::step(Bytes in, std::string& reply) {
  switch (step_) {
    case Step::Greeting: {
      if (in.size() < 2) return 0;
      if (in[0] != kVersion) {
        state_ = State::Closed;
        // Consumes everything without a reply, as the rest of the stream cannot be interpreted
        // after a wrong version.
        return in.size();
      }
      size_t n = 2 + in[1];
      if (in.size() < n) return 0;
      // The configured user alone decides the one acceptable method; a client that does not offer
      // it gets 05 FF and the state becomes Closed.
      uint8_t want = user_.empty() ? kMethodNone : kMethodUserPass;
      bool offered = false;
      for (size_t i = 2; i < n; ++i) offered |= in[i] == want;
      reply.push_back(static_cast<char>(kVersion));
      if (!offered) {
        reply.push_back(static_cast<char>(kMethodNoAcceptable));
        state_ = State::Closed;
        return n;
      }
      reply.push_back(static_cast<char>(want));
      step_ = want == kMethodUserPass ? Step::Auth : Step::Request;
      return n;
    }
    case Step::Auth: {
      if (in.size() < 2) return 0;
      if (in[0] != kAuthVersion) {
        state_ = State::Closed;
        return in.size();
      }
      size_t ulen = in[1];
      // The password length sits behind the user name, so the name must be complete first. For
      // "user" and "pass" it is at offset 6, and the message takes 2 + 4 + 1 + 4 = 11 bytes.
      if (in.size() < 2 + ulen + 1) return 0;
      size_t plen = in[2 + ulen];
      size_t n = 2 + ulen + 1 + plen;
      if (in.size() < n) return 0;
      std::string_view user(reinterpret_cast<const char*>(in.data()) + 2, ulen);
      std::string_view pass(reinterpret_cast<const char*>(in.data()) + 3 + ulen, plen);
      // Both comparisons always run, so the time does not tell which one failed.
      bool userOk = SecretEqual(user, user_);
      bool passOk = SecretEqual(pass, pass_);
      reply.push_back(static_cast<char>(kAuthVersion));
      if (!(userOk & passOk)) {
        reply.push_back('\x01');
        state_ = State::Closed;
        return n;
      }
      reply.push_back('\x00');
      step_ = Step::Request;
      return n;
    }
    case Step::Request: {
      if (in.size() < 3) return 0;
      if (in[0] != kVersion) {
        state_ = State::Closed;
        return in.size();
      }
      size_t used = 0;
      switch (ParseAddress(in.subspan(3), target_, used)) {
        // The step is unchanged, so the request is parsed again from its first byte when more data
        // arrives.
        case Parse::Incomplete: return 0;
        case Parse::Invalid:
          state_ = State::Closed;
          return in.size();
        case Parse::Ok: break;
      }
      // Any command byte is stored unchecked and no reply is appended; the caller reads command()
      // and answers the request, for example with EncodeReply().
      command_ = in[1];
      state_ = State::Done;
      return 3 + used;
    }
  }
  return 0;
}

}  // namespace velkin::socks5
