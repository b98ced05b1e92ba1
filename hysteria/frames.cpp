#include "hysteria/frames.h"

#include <random>

#include "base/format.h"

namespace velkin::hysteria {

const Err& ErrMalformed() {
  static const Err* e = new Err(base::New("malformed hysteria frame"));  // never destroyed: used by run-loop threads at exit
  return *e;
}

namespace {

Err malformed(std::string_view what) { return base::Errorf("%w: %s", ErrMalformed(), std::string(what)); }

uint8_t byteAt(std::string_view in, size_t i) { return static_cast<uint8_t>(in[i]); }

// Reads a varint-prefixed string of at most `max` bytes. nullopt with no error:
// more bytes needed.
struct Field {
  bool complete = false;
  Err err;
  std::string_view text;
};
Field readPrefixed(std::string_view in, size_t& pos, size_t max, std::string_view name) {
  Field f;
  uint64_t n = 0;
  if (!ReadVarint(in, pos, n)) return f;
  if (n > max) {
    f.err = malformed(base::Sprintf("%s length %d over %d", std::string(name), n, max));
    return f;
  }
  if (in.size() - pos < n) return f;
  f.text = in.substr(pos, n);
  pos += n;
  f.complete = true;
  return f;
}

std::mt19937_64& prng() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

size_t VarintLen(uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

void AppendVarint(std::string& out, uint64_t v) {
  size_t len = VarintLen(v);
  uint8_t prefix = len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = static_cast<uint8_t>(v >> (8 * (len - 1 - i)));
    if (i == 0) b = static_cast<uint8_t>((b & 0x3f) | prefix);
    out.push_back(static_cast<char>(b));
  }
}

bool ReadVarint(std::string_view in, size_t& pos, uint64_t& v) {
  if (pos >= in.size()) return false;
  size_t len = size_t{1} << (byteAt(in, pos) >> 6);
  if (in.size() - pos < len) return false;
  uint64_t x = byteAt(in, pos) & 0x3f;
  for (size_t i = 1; i < len; ++i) x = (x << 8) | byteAt(in, pos + i);
  pos += len;
  v = x;
  return true;
}

std::string RandomPadding(size_t n) {
  std::string s(n, '\0');
  auto& g = prng();
  for (size_t i = 0; i < n; i += 8) {
    uint64_t r = g();
    for (size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(r >> (8 * j));
  }
  return s;
}

size_t RandomLength(size_t lo, size_t hi) {
  std::uniform_int_distribution<size_t> d(lo, hi);
  return d(prng());
}

Result<std::string> EncodeTCPRequest(std::string_view address, size_t padding) {
  if (address.empty() || address.size() > kMaxAddressLen) return base::Errorf("address length %d out of range", address.size());
  if (padding > kMaxPaddingLen) return base::Errorf("padding length %d out of range", padding);
  std::string out;
  out.reserve(16 + address.size() + padding);
  AppendVarint(out, kTCPRequestType);
  AppendVarint(out, address.size());
  out.append(address);
  AppendVarint(out, padding);
  out.append(RandomPadding(padding));
  return out;
}

Parsed<TCPRequest> ParseTCPRequest(std::string_view in) {
  Parsed<TCPRequest> r;
  size_t pos = 0;
  uint64_t type = 0;
  if (!ReadVarint(in, pos, type)) return r;
  if (type != kTCPRequestType) {
    r.err = malformed(base::Sprintf("unexpected stream type 0x%x", type));
    return r;
  }
  Field addr = readPrefixed(in, pos, kMaxAddressLen, "address");
  if (!addr.complete) {
    r.err = addr.err;
    return r;
  }
  if (addr.text.empty()) {
    r.err = malformed("empty address");
    return r;
  }
  Field pad = readPrefixed(in, pos, kMaxPaddingLen, "padding");
  if (!pad.complete) {
    r.err = pad.err;
    return r;
  }
  r.value = TCPRequest{std::string(addr.text)};
  r.used = pos;
  return r;
}

Result<std::string> EncodeTCPResponse(bool ok, std::string_view message, size_t padding) {
  if (message.size() > kMaxMessageLen) return base::Errorf("message length %d out of range", message.size());
  if (padding > kMaxPaddingLen) return base::Errorf("padding length %d out of range", padding);
  std::string out;
  out.push_back(ok ? 0 : 1);
  AppendVarint(out, message.size());
  out.append(message);
  AppendVarint(out, padding);
  out.append(RandomPadding(padding));
  return out;
}

Parsed<TCPResponse> ParseTCPResponse(std::string_view in) {
  Parsed<TCPResponse> r;
  if (in.empty()) return r;
  uint8_t status = byteAt(in, 0);
  if (status > 1) {
    r.err = malformed(base::Sprintf("unknown status %d", status));
    return r;
  }
  size_t pos = 1;
  Field msg = readPrefixed(in, pos, kMaxMessageLen, "message");
  if (!msg.complete) {
    r.err = msg.err;
    return r;
  }
  Field pad = readPrefixed(in, pos, kMaxPaddingLen, "padding");
  if (!pad.complete) {
    r.err = pad.err;
    return r;
  }
  r.value = TCPResponse{status == 0, std::string(msg.text)};
  r.used = pos;
  return r;
}

size_t UDPHeaderSize(std::string_view address) { return 4 + 2 + 1 + 1 + VarintLen(address.size()) + address.size(); }

Err EncodeUDPMessage(const UDPMessage& m, std::string& out) {
  if (m.address.empty() || m.address.size() > kMaxAddressLen) return base::Errorf("address length %d out of range", m.address.size());
  if (m.frag_count == 0 || m.frag_id >= m.frag_count) return base::New("bad fragment numbering");
  out.reserve(out.size() + UDPHeaderSize(m.address) + m.payload.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(m.session >> s));
  out.push_back(static_cast<char>(m.packet >> 8));
  out.push_back(static_cast<char>(m.packet));
  out.push_back(static_cast<char>(m.frag_id));
  out.push_back(static_cast<char>(m.frag_count));
  AppendVarint(out, m.address.size());
  out.append(m.address);
  out.append(m.payload);
  return nullptr;
}

Result<UDPMessage> ParseUDPMessage(std::string_view in) {
  if (in.size() < 8) return malformed("short udp message");
  UDPMessage m;
  m.session = (uint32_t{byteAt(in, 0)} << 24) | (uint32_t{byteAt(in, 1)} << 16) | (uint32_t{byteAt(in, 2)} << 8) | byteAt(in, 3);
  m.packet = static_cast<uint16_t>((byteAt(in, 4) << 8) | byteAt(in, 5));
  m.frag_id = byteAt(in, 6);
  m.frag_count = byteAt(in, 7);
  if (m.frag_count == 0 || m.frag_id >= m.frag_count)
    return malformed(base::Sprintf("fragment %d of %d", m.frag_id, m.frag_count));
  size_t pos = 8;
  Field addr = readPrefixed(in, pos, kMaxAddressLen, "address");
  if (!addr.complete) return addr.err ? addr.err : malformed("truncated udp address");
  if (addr.text.empty()) return malformed("empty address");
  m.address = std::string(addr.text);
  m.payload = std::string(in.substr(pos));
  return m;
}

Result<std::vector<UDPMessage>> Fragment(const UDPMessage& m, size_t max_datagram) {
  size_t header = UDPHeaderSize(m.address);
  if (m.payload.size() > kMaxUDPPayload) return base::Errorf("udp payload of %d bytes is too large", m.payload.size());
  std::vector<UDPMessage> out;
  if (header + m.payload.size() <= max_datagram) {
    out.push_back(m);
    out.back().frag_id = 0;
    out.back().frag_count = 1;
    return out;
  }
  if (header >= max_datagram) return base::Errorf("udp header of %d bytes does not fit a %d-byte datagram", header, max_datagram);
  size_t room = max_datagram - header;
  size_t count = (m.payload.size() + room - 1) / room;
  if (count > 255) return base::Errorf("udp payload of %d bytes needs %d fragments", m.payload.size(), count);
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.session = m.session;
    f.packet = m.packet;
    f.frag_id = static_cast<uint8_t>(i);
    f.frag_count = static_cast<uint8_t>(count);
    f.address = m.address;
    f.payload = m.payload.substr(i * room, room);
    out.push_back(std::move(f));
  }
  return out;
}

void Reassembler::reset() {
  active_ = false;
  parts_.clear();
  address_.clear();
  bytes_ = 0;
  received_ = 0;
}

std::optional<UDPMessage> Reassembler::Feed(UDPMessage m) {
  if (m.frag_count == 0 || m.frag_id >= m.frag_count) {
    ++dropped_;
    return std::nullopt;
  }
  if (m.frag_count == 1) return m;  // whole; leaves a packet in progress alone
  if (active_ && (m.packet != packet_ || m.frag_count != count_)) {
    ++dropped_;  // the unfinished packet is given up
    reset();
  }
  if (!active_) {
    active_ = true;
    packet_ = m.packet;
    count_ = m.frag_count;
    address_ = m.address;
    parts_.assign(count_, std::nullopt);
  }
  auto& slot = parts_[m.frag_id];
  if (slot) return std::nullopt;  // a duplicate
  if (bytes_ + m.payload.size() > kMaxUDPPayload) {
    ++dropped_;
    reset();
    return std::nullopt;
  }
  bytes_ += m.payload.size();
  slot = std::move(m.payload);
  if (++received_ < count_) return std::nullopt;
  UDPMessage whole;
  whole.session = m.session;
  whole.packet = packet_;
  whole.address = std::move(address_);
  whole.payload.reserve(bytes_);
  for (auto& p : parts_) whole.payload.append(*p);
  reset();
  return whole;
}

}  // namespace velkin::hysteria
