/*
 * Finds the host name in the first bytes of an HTTP/1 request or a TLS ClientHello. Http works on
 * text: it waits for the blank line that ends the head, then looks for the Host line. Tls takes
 * off the record header and hands the rest to ClientHello, which walks the length-prefixed fields
 * with Cursor. Both paths pass the name through CleanDomain. No state is kept between calls, so
 * after NeedMore the caller passes the whole buffer again from its start.
 */
#include <algorithm>
#include <cctype>

#include "proxy/sniff/sniff.h"

namespace velkin::proxy::sniff {
namespace {

// Limits the waiting, not the head: 16384 bytes without a blank line give NotThis, but a longer
// head that is already complete is still parsed.
constexpr size_t kMaxHead = 16 * 1024;

// Big-endian reader whose failure sticks: after a short read ok stays false and later reads give 0
// or an empty span, so reads can be chained and ok tested once. pos never passes in.size(), which
// keeps left() from wrapping.
struct Cursor {
  Bytes in;
  size_t pos = 0;
  bool ok = true;
  size_t left() const { return in.size() - pos; }
  uint32_t num(size_t n) {
    if (!ok || left() < n) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | in[pos++];
    return v;
  }
  Bytes take(size_t n) {
    if (!ok || left() < n) {
      ok = false;
      return {};
    }
    Bytes b = in.subspan(pos, n);
    pos += n;
    return b;
  }
};

Result Found(std::string domain, std::string_view proto) { return {Status::Found, std::move(domain), proto}; }
Result Need() { return {Status::NeedMore, {}, {}}; }
Result NotThis() { return {}; }

}  // namespace

// One trailing dot is dropped before the length is checked. On false, out may already hold the
// characters before the bad one.
bool CleanDomain(std::string_view in, std::string& out) {
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  if (in.empty() || in.size() > 253) return false;
  out.clear();
  for (char c : in) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '_' || c == '.')) return false;
    out.push_back(char(std::tolower(u)));
  }
  return true;
}

Result Http(Bytes data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  static constexpr std::string_view kMethods[] = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ",
                                                  "PATCH ", "CONNECT ", "TRACE "};
  bool prefix = false;
  for (std::string_view m : kMethods) {
    size_t n = std::min(m.size(), text.size());
    if (text.substr(0, n) == m.substr(0, n)) {
      prefix = true;
      // The text ends inside a method name, as "GE" does, so more bytes must decide. Empty input
      // also returns here.
      if (n < m.size()) return Need();
      break;
    }
  }
  if (!prefix) return NotThis();
  size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return text.size() < kMaxHead ? Need() : NotThis();
  // Keeping the CRLF of the last header means each line in head ends in one, so the find in the
  // loop succeeds. With no headers line equals head.size() and the loop is skipped.
  std::string_view head = text.substr(0, end + 2);
  size_t line = head.find("\r\n") + 2;
  while (line < head.size()) {
    size_t eol = head.find("\r\n", line);
    std::string_view h = head.substr(line, eol - line);
    line = eol + 2;
    size_t colon = h.find(':');
    if (colon != 4) continue;
    std::string_view name = h.substr(0, 4);
    if (!std::equal(name.begin(), name.end(), "host", [](char a, char b) { return std::tolower(a) == b; }))
      continue;
    std::string_view v = h.substr(5);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.empty() && v.front() == '[') return NotThis();  // an IPv6 literal names no domain
    if (size_t c = v.rfind(':'); c != std::string_view::npos) v = v.substr(0, c);
    std::string d;
    if (!CleanDomain(v, d)) return NotThis();
    return Found(std::move(d), "http");
  }
  return NotThis();
}

Result ClientHello(Bytes msg) {
  Cursor c{msg};
  if (msg.empty()) return Need();
  if (c.num(1) != 1) return NotThis();  // client_hello
  uint32_t len = c.num(3);
  if (!c.ok) return Need();
  // The smallest body is 2 version bytes, 32 random bytes and the length fields of the next three
  // vectors: 2 + 32 + 1 + 2 + 1 = 38.
  if (len < 38) return NotThis();
  if (c.left() < len) return Need();
  Cursor h{c.take(len)};
  uint32_t version = h.num(2);
  if ((version >> 8) != 3) return NotThis();
  h.take(32);                  // random
  h.take(h.num(1));            // legacy_session_id
  h.take(h.num(2));            // cipher_suites
  h.take(h.num(1));            // legacy_compression_methods
  // The whole message is present by now, so a failed read means inconsistent lengths, which more
  // bytes would not mend.
  if (!h.ok) return NotThis();
  if (h.left() == 0) return NotThis();  // no extensions
  Cursor exts{h.take(h.num(2))};
  if (!h.ok) return NotThis();
  while (exts.ok && exts.left() > 0) {
    uint32_t type = exts.num(2);
    Bytes body = exts.take(exts.num(2));
    if (!exts.ok) return NotThis();
    if (type != 0) continue;  // server_name
    Cursor sn{body};
    Cursor list{sn.take(sn.num(2))};
    while (sn.ok && list.ok && list.left() > 0) {
      uint32_t nameType = list.num(1);
      Bytes name = list.take(list.num(2));
      if (!list.ok) break;
      if (nameType != 0) continue;  // host_name
      std::string d;
      if (!CleanDomain({reinterpret_cast<const char*>(name.data()), name.size()}, d)) return NotThis();
      return Found(std::move(d), "tls");
    }
    return NotThis();
  }
  return NotThis();
}

Result Tls(Bytes data) {
  Cursor c{data};
  if (data.empty()) return Need();
  if (c.num(1) != 0x16) return NotThis();  // handshake record
  uint32_t version = c.num(2);
  if (!c.ok) return Need();
  if ((version >> 8) != 3) return NotThis();
  uint32_t len = c.num(2);
  if (!c.ok) return Need();
  if (len == 0 || len > 16384 + 256) return NotThis();
  // The ClientHello may span records; only the first is looked at, which
  // holds the server name for every client seen in practice.
  Bytes record = data.subspan(5, std::min<size_t>(len, data.size() - 5));
  Result r = ClientHello(record);
  // With the record complete, a message that runs past it stays unfinished however much is read,
  // so NeedMore would make the caller wait for nothing. While the record is still partial,
  // NeedMore stands.
  if (r.status == Status::NeedMore && record.size() == len) return NotThis();
  if (r.status == Status::Found) r.protocol = "tls";
  return r;
}

}  // namespace velkin::proxy::sniff
