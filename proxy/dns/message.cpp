/*
 * Converts DNS messages between wire bytes and the Message struct, and builds simple queries and
 * answers. Parse checks the header, then moves one cursor through the questions and the three
 * record sections, with ReadName expanding compressed names. Encode writes the same order back but
 * never compresses, so its output can be longer than the input that was parsed. Failures come back
 * as error values, and the first one ends the work.
 */
#include "proxy/dns/message.h"

#include <cctype>

#include "base/format.h"

namespace velkin::proxy::dns {
namespace {

using base::Errorf;

// A big-endian reader over the message. pos must never exceed b.size(), or the unsigned
// subtractions in the length checks would wrap and let reads run past the end.
struct In {
  Bytes b;
  size_t pos = 0;
  bool get16(uint16_t& v) {
    if (b.size() - pos < 2) return false;
    v = uint16_t(b[pos] << 8 | b[pos + 1]);
    pos += 2;
    return true;
  }
  bool get32(uint32_t& v) {
    if (b.size() - pos < 4) return false;
    v = uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
    pos += 4;
    return true;
  }
};

// Reads a possibly compressed name at `pos` (advanced past it in the message).
base::Err ReadName(Bytes b, size_t& pos, std::string& out) {
  out.clear();
  size_t p = pos;
  bool jumped = false;
  size_t wireLen = 1;
  for (int steps = 0; steps < 256; ++steps) {
    if (p >= b.size()) return base::New("dns: name past the end");
    uint8_t len = b[p];
    if ((len & 0xc0) == 0xc0) {
      if (p + 1 >= b.size()) return base::New("dns: name past the end");
      // The low 14 bits are an offset from the start of the message. Bytes c0 0c give 12, the
      // first byte after the header, where the first question's name starts.
      size_t target = size_t(len & 0x3f) << 8 | b[p + 1];
      // Only the first pointer sets the caller's position: the message goes on right after these
      // two bytes, wherever the rest of the name is stored.
      if (!jumped) pos = p + 2;
      jumped = true;
      // Pointers must go backwards; with the step bound that ends every loop.
      if (target >= p) return base::New("dns: compression loop");
      p = target;
      continue;
    }
    if (len & 0xc0) return base::New("dns: bad label type");
    if (len == 0) {
      if (!jumped) pos = p + 1;
      return nullptr;
    }
    if (b.size() - p - 1 < len) return base::New("dns: name past the end");
    wireLen += len + 1;
    if (wireLen > 255) return base::New("dns: name too long");
    if (!out.empty()) out.push_back('.');
    // DNS names ignore case, so lowering them here lets callers compare them as plain strings.
    for (size_t i = 0; i < len; ++i) out.push_back(char(std::tolower(b[p + 1 + i])));
    p += len + 1;
  }
  return base::New("dns: compression loop");
}

// Appends count records to out and leaves the cursor after the last one. On an error, out may
// already hold the earlier records.
base::Err ReadRecords(Bytes b, In& in, uint16_t count, std::vector<Record>& out) {
  for (uint16_t i = 0; i < count; ++i) {
    Record r;
    if (base::Err e = ReadName(b, in.pos, r.name)) return e;
    uint16_t rdlen;
    if (!in.get16(r.type) || !in.get16(r.klass) || !in.get32(r.ttl) || !in.get16(rdlen))
      return base::New("dns: truncated record");
    if (b.size() - in.pos < rdlen) return base::New("dns: record data past the end");
    r.data.assign(reinterpret_cast<const char*>(b.data() + in.pos), rdlen);
    // The data of these types is itself a name and may point back into the message. Its raw bytes
    // would mean nothing in another message, so the expanded name is kept in target.
    if (r.type == CNAME || r.type == NS || r.type == PTR) {
      size_t p = in.pos;
      // The span starts at the message's first byte, so that pointers resolve, and ends with this
      // record's data, so that labels cannot run beyond it. A separate position is used because
      // the cursor moves by rdlen, whatever the name took.
      if (base::Err e = ReadName(b.first(in.pos + rdlen), p, r.target)) return e;
    }
    // After this check, code that reads parsed address records can rely on 4 bytes for A and 16
    // for AAAA.
    if ((r.type == A && rdlen != 4) || (r.type == AAAA && rdlen != 16))
      return Errorf("dns: address record of %d bytes", rdlen);
    in.pos += rdlen;
    out.push_back(std::move(r));
  }
  return nullptr;
}

base::Err PutName(std::string& out, std::string_view name) {
  // 253 characters of text need 255 bytes on the wire, with the first length byte and the closing
  // zero added.
  if (name.size() > 253) return Errorf("dns: name too long: %q", name);
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return Errorf("dns: bad label in %q", name);
    out.push_back(char(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    // Reached when the name ends in a dot. Names are expected without one, as NormalizeName leaves
    // them.
    if (name.empty()) return Errorf("dns: bad label in %q", name);
  }
  out.push_back(0);
  return nullptr;
}

void Put16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, uint16_t(v >> 16));
  Put16(out, uint16_t(v));
}

}  // namespace

base::Result<Message> Parse(Bytes b) {
  In in{b};
  uint16_t id, flags, qd, an, ns, ar;
  if (!in.get16(id) || !in.get16(flags) || !in.get16(qd) || !in.get16(an) || !in.get16(ns) || !in.get16(ar))
    return base::New("dns: truncated header");
  Message m;
  m.id = id;
  // For example, flags 0x8180 mean a response with recursion desired and available, opcode 0 and
  // rcode 0.
  m.response = flags & 0x8000;
  m.opcode = (flags >> 11) & 0xf;
  m.authoritative = flags & 0x0400;
  m.truncated = flags & 0x0200;
  m.recursionDesired = flags & 0x0100;
  m.recursionAvailable = flags & 0x0080;
  m.rcode = flags & 0xf;
  // Each question takes at least 5 bytes and each record 11: counts the
  // message cannot hold are refused before anything is reserved.
  if (size_t(qd) * 5 + (size_t(an) + ns + ar) * 11 > b.size() - in.pos) return base::New("dns: counts exceed the message");
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    if (base::Err e = ReadName(b, in.pos, q.name)) return e;
    if (!in.get16(q.type) || !in.get16(q.klass)) return base::New("dns: truncated question");
    m.questions.push_back(std::move(q));
  }
  if (base::Err e = ReadRecords(b, in, an, m.answers)) return e;
  if (base::Err e = ReadRecords(b, in, ns, m.authority)) return e;
  if (base::Err e = ReadRecords(b, in, ar, m.additional)) return e;
  // Bytes after the last counted record are ignored.
  return m;
}

base::Result<std::string> Encode(const Message& m) {
  std::string out;
  Put16(out, m.id);
  uint16_t flags = uint16_t((m.response ? 0x8000 : 0) | (m.opcode & 0xf) << 11 | (m.authoritative ? 0x0400 : 0) |
                            (m.truncated ? 0x0200 : 0) | (m.recursionDesired ? 0x0100 : 0) |
                            (m.recursionAvailable ? 0x0080 : 0) | (m.rcode & 0xf));
  Put16(out, flags);
  // The header holds each count in 16 bits, so a larger one would be cut off and no longer agree
  // with the records that follow.
  if (m.questions.size() > 65535 || m.answers.size() > 65535 || m.authority.size() > 65535 ||
      m.additional.size() > 65535)
    return base::New("dns: too many entries");
  Put16(out, uint16_t(m.questions.size()));
  Put16(out, uint16_t(m.answers.size()));
  Put16(out, uint16_t(m.authority.size()));
  Put16(out, uint16_t(m.additional.size()));
  for (const Question& q : m.questions) {
    if (base::Err e = PutName(out, q.name)) return e;
    Put16(out, q.type);
    Put16(out, q.klass);
  }
  // The sections must follow in the order of the header counts, as a reader has nothing else to
  // tell them apart.
  for (const auto* list : {&m.answers, &m.authority, &m.additional}) {
    for (const Record& r : *list) {
      if (base::Err e = PutName(out, r.name)) return e;
      Put16(out, r.type);
      Put16(out, r.klass);
      Put32(out, r.ttl);
      std::string data = r.data;
      // Writes the name afresh from target, since the raw data may hold pointers into the message
      // it came from. The length is written afterwards because it can differ from the original.
      if ((r.type == CNAME || r.type == NS || r.type == PTR) && !r.target.empty()) {
        data.clear();
        if (base::Err e = PutName(data, r.target)) return e;
      }
      if (data.size() > 65535) return base::New("dns: record data too long");
      Put16(out, uint16_t(data.size()));
      out += data;
    }
  }
  return out;
}

Message Query(uint16_t id, std::string_view name, uint16_t type) {
  Message m;
  m.id = id;
  // Class 1 is IN, the Internet.
  m.questions.push_back({std::string(name), type, 1});
  return m;
}

// Repeats the id, opcode, recursion flag and questions of the query, which is what the asker
// matches an answer by.
Message Answer(const Message& query, std::vector<Record> answers, uint8_t rcode) {
  Message m;
  m.id = query.id;
  m.response = true;
  m.opcode = query.opcode;
  m.recursionDesired = query.recursionDesired;
  m.recursionAvailable = true;
  m.rcode = rcode;
  m.questions = query.questions;
  m.answers = std::move(answers);
  return m;
}

Record AddressRecord(std::string_view name, std::string_view ip, uint32_t ttl) {
  Record r;
  r.name = std::string(name);
  // The type follows from the length alone: 16 raw bytes make an AAAA record and any other length
  // an A record, so IPv4 callers must pass exactly 4 bytes, not text.
  r.type = ip.size() == 16 ? AAAA : A;
  r.ttl = ttl;
  r.data = std::string(ip);
  return r;
}

bool NormalizeName(std::string_view in, std::string& out) {
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  if (in.empty() || in.size() > 253) return false;
  out.clear();
  size_t label = 0;
  for (char c : in) {
    // std::isalnum and std::tolower are undefined for negative values, which a plain char can
    // have.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(u) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
    out.push_back(char(std::tolower(u)));
  }
  // Refuses a name that still ends in a dot after one was removed, such as "a..".
  return label > 0;
}

}  // namespace velkin::proxy::dns
