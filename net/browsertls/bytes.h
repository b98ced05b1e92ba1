// Big-endian writer and bounds-checked reader for TLS wire structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velkin::net::browsertls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u24(uint32_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 16));
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  // A length-prefixed block: Open(width) reserves the prefix, Close(mark) fills it in.
  size_t open(int width) {
    size_t mark = out_.size();
    out_.insert(out_.end(), static_cast<size_t>(width), 0);
    return mark | (static_cast<size_t>(width) << 56);
  }
  void close(size_t mark) {
    int width = static_cast<int>(mark >> 56);
    size_t at = mark & ((size_t{1} << 56) - 1);
    size_t len = out_.size() - at - static_cast<size_t>(width);
    for (int i = 0; i < width; ++i) out_[at + i] = static_cast<uint8_t>(len >> (8 * (width - 1 - i)));
  }
  size_t size() const { return out_.size(); }

 private:
  Bytes& out_;
};

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView in) : in_(in) {}
  bool u8(uint8_t& v) {
    if (in_.size() < 1) return false;
    v = in_[0];
    in_ = in_.subspan(1);
    return true;
  }
  bool u16(uint16_t& v) {
    if (in_.size() < 2) return false;
    v = static_cast<uint16_t>(in_[0] << 8 | in_[1]);
    in_ = in_.subspan(2);
    return true;
  }
  bool u24(uint32_t& v) {
    if (in_.size() < 3) return false;
    v = uint32_t{in_[0]} << 16 | uint32_t{in_[1]} << 8 | in_[2];
    in_ = in_.subspan(3);
    return true;
  }
  bool bytes(size_t n, ByteView& out) {
    if (in_.size() < n) return false;
    out = in_.first(n);
    in_ = in_.subspan(n);
    return true;
  }
  // A block with a `width`-byte length prefix.
  bool block(int width, ByteView& out) {
    size_t n = 0;
    for (int i = 0; i < width; ++i) {
      uint8_t b;
      if (!u8(b)) return false;
      n = n << 8 | b;
    }
    return bytes(n, out);
  }
  bool block(int width, Reader& out) {
    ByteView v;
    if (!block(width, v)) return false;
    out = Reader(v);
    return true;
  }
  bool empty() const { return in_.empty(); }
  size_t left() const { return in_.size(); }
  ByteView rest() const { return in_; }

 private:
  ByteView in_;
};

}  // namespace velkin::net::browsertls
