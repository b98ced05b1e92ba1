/*
 * Builds and reads VLESS headers and datagram frames in memory. The two header parsers keep
 * nothing between calls: on NeedMore the caller passes the same bytes again with more appended,
 * and on Ok `used` says where the payload starts. Datagram framing is separate from the headers,
 * and DatagramReader does hold state: bytes go in through feed(), and next() is called until it
 * gives nullopt. Both directions share the same length limits, so a field written here fits the
 * one or two length bytes that the reader expects.
 */
#include "proxy/vless/wire.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/format.h"

namespace velkin::proxy::vless {

using base::Errorf;

base::Result<Uuid> ParseUuid(std::string_view text) {
  std::string hex;
  hex.reserve(32);
  static constexpr size_t kDashes[] = {8, 13, 18, 23};
  // The length alone picks the form: 32 digits and 4 dashes make 36. At any other length a dash is
  // refused wherever it stands.
  bool dashed = text.size() == 36;
  for (size_t i = 0; i < text.size(); i++) {
    bool dashHere = dashed && std::find(std::begin(kDashes), std::end(kDashes), i) != std::end(kDashes);
    // Catches a missing dash as well as a stray one. In "b831381d-63244-d53..." index 13 holds a
    // digit where a dash belongs, so the text fails there.
    if (dashHere != (text[i] == '-')) return Errorf("not a UUID: %q", text);
    if (!dashHere) hex.push_back(text[i]);
  }
  // Exactly 32 digits decode to the 16 bytes that the memcpy below reads.
  if (hex.size() != 32) return Errorf("not a UUID: %q", text);
  auto raw = base::HexDecode(hex);
  if (!raw) return Errorf("not a UUID: %q", text);
  Uuid id;
  std::memcpy(id.data(), raw->data(), id.size());
  return id;
}

base::Result<std::vector<uint8_t>> EncodeRequest(const Uuid& id, std::string_view flow, uint8_t cmd,
                                                 const Destination& dest) {
  // The domain's length travels in one byte, and ParseRequest refuses a length of zero.
  if (dest.isDomain() && (dest.domain.empty() || dest.domain.size() > 255))
    return Errorf("destination %q cannot be sent", dest.domain);
  // Up to 127 the protobuf length fits in one byte. The addons length, at most 2 + 127 = 129, then
  // fits in one byte too.
  if (flow.size() > 127) return Errorf("flow %q too long", flow);
  std::vector<uint8_t> out;
  out.reserve(24 + dest.domain.size() + flow.size());
  out.push_back(kVersion);
  out.insert(out.end(), id.begin(), id.end());
  if (flow.empty()) {
    out.push_back(0);
  } else {
    // Addons: a protobuf message whose field 1 (a string) is the flow.
    out.push_back(uint8_t(2 + flow.size()));
    // Field number 1 shifted left by 3, plus wire type 2: 8 + 2 = 0x0a.
    out.push_back(0x0a);
    out.push_back(uint8_t(flow.size()));
    out.insert(out.end(), flow.begin(), flow.end());
  }
  out.push_back(cmd);
  // High byte first: port 443 (0x01bb) goes out as 01 bb.
  out.push_back(uint8_t(dest.port >> 8));
  out.push_back(uint8_t(dest.port));
  if (dest.isDomain()) {
    out.push_back(kAtypDomain);
    out.push_back(uint8_t(dest.domain.size()));
    out.insert(out.end(), dest.domain.begin(), dest.domain.end());
  } else if (dest.ip->v6) {
    out.push_back(kAtypV6);
    out.insert(out.end(), dest.ip->bytes.begin(), dest.ip->bytes.end());
  } else {
    out.push_back(kAtypV4);
    out.insert(out.end(), dest.ip->bytes.begin(), dest.ip->bytes.begin() + 4);
  }
  return out;
}

namespace {

// The flow name from the addons message: field 1, a length-delimited string
// (lengths below 128, so one byte). Other fields are skipped.
bool flowOf(ByteSpan addons, std::string& flow) {
  size_t i = 0;
  while (i < addons.size()) {
    uint8_t tag = addons[i++];
    // Only length-delimited fields can be skipped; another wire type, or a length that needs a
    // second byte, fails the whole message.
    if ((tag & 7) != 2 || i >= addons.size() || addons[i] >= 0x80) return false;
    size_t n = addons[i++];
    // Here `i` is at most the size, so the subtraction cannot wrap. If field 1 is repeated, the
    // last one wins.
    if (n > addons.size() - i) return false;
    if (tag >> 3 == 1) flow.assign(addons.begin() + i, addons.begin() + i + n);
    i += n;
  }
  return true;
}

}  // namespace

// Each length is checked before the bytes it covers are read. The request is filled in along the
// way, so it is complete only when the status is Ok.
RequestParse ParseRequest(ByteSpan in) {
  RequestParse r;
  auto bad = [&](std::string why) {
    r.status = RequestParse::Bad;
    r.error = std::move(why);
    return r;
  };
  if (in.empty()) return r;
  if (in[0] != kVersion) return bad(base::Sprintf("version %d", in[0]));
  if (in.size() < 18) return r;
  std::memcpy(r.request.id.data(), in.data() + 1, 16);
  size_t addonsLen = in[17];
  size_t at = 18 + addonsLen;
  // The 4 bytes after the addons are the command, the port (2) and the address type. Malformed
  // addons are reported only once these have arrived.
  if (in.size() < at + 4) return r;
  if (!flowOf(in.subspan(18, addonsLen), r.request.flow)) return bad("malformed addons");
  r.request.command = in[at];
  uint16_t port = uint16_t(in[at + 1] << 8 | in[at + 2]);
  uint8_t atyp = in[at + 3];
  at += 4;
  // A command other than kCmdUdp counts as TCP here; the raw value stays in `command` for the
  // caller to judge.
  Network net = r.request.command == kCmdUdp ? Network::Udp : Network::Tcp;
  if (atyp == kAtypV4 || atyp == kAtypV6) {
    size_t n = atyp == kAtypV4 ? 4 : 16;
    if (in.size() < at + n) return r;
    IpAddr ip;
    ip.v6 = atyp == kAtypV6;
    std::memcpy(ip.bytes.data(), in.data() + at, n);
    r.request.dest = Destination{"", ip, port, net};
    at += n;
  } else if (atyp == kAtypDomain) {
    if (in.size() < at + 1) return r;
    size_t n = in[at];
    if (n == 0) return bad("empty domain");
    if (in.size() < at + 1 + n) return r;
    r.request.dest = Destination::Make(std::string_view(reinterpret_cast<const char*>(in.data() + at + 1), n), port, net);
    at += 1 + n;
  } else {
    return bad(base::Sprintf("address type %d", atyp));
  }
  r.status = RequestParse::Ok;
  r.used = at;
  return r;
}

ResponseParse ParseResponse(ByteSpan in) {
  ResponseParse r;
  if (in.empty()) return r;
  if (in[0] != kVersion) {
    r.status = ResponseParse::Bad;
    r.error = base::Sprintf("response version %d, want %d", in[0], kVersion);
    return r;
  }
  // The addons are counted but not interpreted: 00 03 aa bb cc gives `used` = 5.
  if (in.size() < 2 || in.size() < 2 + size_t(in[1])) return r;
  r.status = ResponseParse::Ok;
  r.used = 2 + size_t(in[1]);
  return r;
}

std::vector<uint8_t> EncodeResponse(uint8_t version) { return {version, 0}; }

bool AppendDatagram(std::vector<uint8_t>& out, ByteSpan payload) {
  if (payload.size() > kMaxDatagram) return false;
  out.push_back(uint8_t(payload.size() >> 8));
  out.push_back(uint8_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

void DatagramReader::feed(ByteSpan in) {
  // Drops the datagrams already handed out and keeps the unfinished tail, so the buffer does not
  // grow with the whole stream.
  buf_.erase(buf_.begin(), buf_.begin() + off_);
  off_ = 0;
  buf_.insert(buf_.end(), in.begin(), in.end());
}

std::optional<ByteSpan> DatagramReader::next() {
  if (buf_.size() - off_ < 2) return std::nullopt;
  size_t n = size_t(buf_[off_]) << 8 | buf_[off_ + 1];
  // `off_` has not moved yet, so the length is read again after the next feed(). A length of zero
  // passes and yields an empty span, which is not nullopt.
  if (buf_.size() - off_ - 2 < n) return std::nullopt;
  ByteSpan d(buf_.data() + off_ + 2, n);
  off_ += 2 + n;
  return d;
}

}  // namespace velkin::proxy::vless
