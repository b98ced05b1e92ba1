/*
 * Reads and writes protobuf fields over a byte buffer. The reader keeps one position that moves
 * forward through key and payload; after a failure it may stand in the middle of a field, so
 * reading must stop there. Byte fields are views into the input, not copies.
 */
#include "proxy/geo/protowire.h"

namespace velkin::proxy::geo::pb {

bool Reader::varint(uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= in_.size()) {
      error_ = "truncated varint";
      return false;
    }
    uint8_t b = in_[pos_++];
    // Nine bytes carry 63 bits, so the tenth has room for a single one.
    if (i == 9 && b > 1) {
      error_ = "varint too long";
      return false;
    }
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  error_ = "varint too long";
  return false;
}

bool Reader::next(Field& f) {
  uint64_t key;
  if (!varint(key)) return false;
  uint64_t number = key >> 3;
  if (number == 0 || number > 0x1fffffff) {
    error_ = "bad field number";
    return false;
  }
  f.number = uint32_t(number);
  f.varint = 0;
  f.bytes = {};
  switch (key & 7) {
    case Varint:
      f.type = Varint;
      return varint(f.varint);
    case Fixed64:
    case Fixed32: {
      size_t n = (key & 7) == Fixed64 ? 8 : 4;
      f.type = WireType(key & 7);
      if (in_.size() - pos_ < n) {
        error_ = "truncated fixed-width field";
        return false;
      }
      pos_ += n;
      return true;
    }
    case Bytes: {
      uint64_t len;
      if (!varint(len)) return false;
      // Comparing with the remainder avoids adding a huge length to the position, which could
      // wrap.
      if (len > in_.size() - pos_) {
        error_ = "length past the end";
        return false;
      }
      f.type = Bytes;
      f.bytes = in_.subspan(pos_, size_t(len));
      pos_ += size_t(len);
      return true;
    }
    default:
      error_ = "unsupported wire type";
      return false;
  }
}

void PutVarint(std::string& out, uint64_t v) {
  // Low seven bits go first: 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

void PutVarintField(std::string& out, uint32_t number, uint64_t v) {
  PutVarint(out, uint64_t(number) << 3 | Varint);
  PutVarint(out, v);
}

void PutBytesField(std::string& out, uint32_t number, std::string_view bytes) {
  PutVarint(out, uint64_t(number) << 3 | Bytes);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

}  // namespace velkin::proxy::geo::pb
