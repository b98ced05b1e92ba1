// Protocol-buffer wire format, the small part the geo files need: varints,
// length-delimited fields, and skipping of fixed-width fields. Reading is
// bounded by the input; every malformed field is an error, never a read past
// the end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velkin::proxy::geo::pb {

enum WireType : uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

struct Field {
  uint32_t number = 0;
  WireType type = Varint;
  uint64_t varint = 0;                 // for Varint
  std::span<const uint8_t> bytes;      // for Bytes
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }
  size_t offset() const { return pos_; }
  // Reads the next field. False on malformed input, with `error()` saying why.
  bool next(Field& f);
  const char* error() const { return error_; }

 private:
  bool varint(uint64_t& v);
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  const char* error_ = "";
};

// Writing, for the tool that builds geo files and for tests.
void PutVarint(std::string& out, uint64_t v);
void PutVarintField(std::string& out, uint32_t number, uint64_t v);
void PutBytesField(std::string& out, uint32_t number, std::string_view bytes);

}  // namespace velkin::proxy::geo::pb
