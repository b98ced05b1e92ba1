// DNS messages (RFC 1035 4): parsing that never trusts a count, a length or a
// compression pointer, and building of queries and answers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkin::proxy::dns {

enum Type : uint16_t { A = 1, NS = 2, CNAME = 5, SOA = 6, PTR = 12, MX = 15, TXT = 16, AAAA = 28, OPT = 41, HTTPS = 65 };
enum Rcode : uint8_t { NoError = 0, FormErr = 1, ServFail = 2, NxDomain = 3, NotImp = 4, Refused = 5 };

struct Question {
  std::string name;  // lower case, no trailing dot; "" is the root
  uint16_t type = A;
  uint16_t klass = 1;
  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name;
  uint16_t type = A;
  uint16_t klass = 1;
  uint32_t ttl = 0;
  std::string data;    // rdata as on the wire (A: 4 bytes, AAAA: 16)
  std::string target;  // CNAME/NS/PTR: the name rdata holds (decompressed)
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  bool authoritative = false, truncated = false, recursionDesired = true, recursionAvailable = false;
  uint8_t rcode = NoError;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;
};

using Bytes = std::span<const uint8_t>;

// Errors name what is wrong: "dns: truncated header", "dns: compression loop", ...
base::Result<Message> Parse(Bytes wire);
// Encodes without compression. Names longer than DNS allows are an error.
base::Result<std::string> Encode(const Message& m);

// A recursive query for one name and type.
Message Query(uint16_t id, std::string_view name, uint16_t type);
// The answer to `query` with `answers` (question copied, flags of a recursive server).
Message Answer(const Message& query, std::vector<Record> answers, uint8_t rcode = NoError);
// An A or AAAA record for `ip` (4 or 16 bytes).
Record AddressRecord(std::string_view name, std::string_view ip, uint32_t ttl);

// Lower case, trailing dot removed; false when not a valid name for a query.
bool NormalizeName(std::string_view in, std::string& out);

}  // namespace velkin::proxy::dns
