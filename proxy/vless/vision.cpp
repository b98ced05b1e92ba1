#include "proxy/vless/vision.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/random.h"

namespace velkin::proxy::vless::vision {

void InnerWatch::observe(ByteSpan b) {
  if (left_ <= 0 || b.empty()) return;
  left_--;
  // A handshake record: 16 03 0x, its length, then the handshake type.
  if (b.size() < 6 || b[0] != 0x16 || b[1] != 0x03) return;
  if (b[5] == 1) {
    tls_ = true;  // ClientHello
    return;
  }
  if (b[2] != 0x03 || b[5] != 2) return;
  tls_ = true;  // ServerHello
  // Record header 5, handshake header 4, version 2, random 32: the session id
  // length at 43, then the id and the cipher suite.
  if (b.size() < 44) return;
  size_t at = 44 + b[43];
  if (b.size() >= at + 2) suite_ = uint16_t(b[at] << 8 | b[at + 1]);
  static constexpr uint8_t kTls13[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  tls13_ = std::search(b.begin(), b.end(), std::begin(kTls13), std::end(kTls13)) != b.end();
}

Padder::Padder(const Uuid& id, InnerWatch& watch) : id_(id), watch_(watch) {
  uint32_t seed = 0;
  (void)base::RandomFill(&seed, sizeof seed);
  rng_.seed(seed);
}

void Padder::append(ByteSpan content, uint8_t cmd, bool longPadding, std::vector<uint8_t>& out) {
  size_t c = content.size();
  size_t p = longPadding && c < 900 ? rng_() % 500 + 900 - c : rng_() % 256;
  p = std::min(p, kMaxFrame - 16 - kFrameHeader - c);
  if (first_) {
    out.insert(out.end(), id_.begin(), id_.end());
    first_ = false;
  }
  const uint8_t head[kFrameHeader] = {cmd, uint8_t(c >> 8), uint8_t(c), uint8_t(p >> 8), uint8_t(p)};
  out.insert(out.end(), head, head + kFrameHeader);
  out.insert(out.end(), content.begin(), content.end());
  // Padding bytes are sent as zeros: inside the outer TLS they are never seen.
  out.resize(out.size() + p, 0);
}

uint8_t Padder::frame(ByteSpan data, std::vector<uint8_t>& out) {
  // The first write after the watched packets ends the padding.
  bool watched = watch_.watching();
  watch_.observe(data);
  uint8_t cmd = kContinue;
  if (watch_.isTls() && IsAppDataRecord(data)) {
    cmd = watch_.directAllowed() ? kDirect : kEnd;
  } else if (!watched) {
    cmd = kEnd;
  }
  bool longPadding = first_ || watch_.isTls();
  do {
    size_t n = std::min(data.size(), kMaxContent);
    append(data.first(n), n == data.size() ? cmd : kContinue, longPadding, out);
    data = data.subspan(n);
  } while (!data.empty());
  if (cmd != kContinue) padding_ = false;
  direct_ = cmd == kDirect;
  return cmd;
}

base::Err Unpadder::feed(ByteSpan in, std::vector<uint8_t>& out) {
  if (failed_) return failed_;
  while (!in.empty()) {
    switch (state_) {
      case State::Plain:
        out.insert(out.end(), in.begin(), in.end());
        return nullptr;
      case State::Id: {
        size_t n = std::min(in.size(), sizeof held_ - heldLen_);
        std::memcpy(held_ + heldLen_, in.data(), n);
        bool same = std::memcmp(held_ + heldLen_, id_.data() + heldLen_, n) == 0;
        heldLen_ += n;
        in = in.subspan(n);
        if (!same) {
          // Not framed: everything held so far is content.
          out.insert(out.end(), held_, held_ + heldLen_);
          state_ = State::Plain;
        } else if (heldLen_ == sizeof held_) {
          heldLen_ = 0;
          state_ = State::Header;
        }
        break;
      }
      case State::Header: {
        size_t n = std::min(in.size(), kFrameHeader - heldLen_);
        std::memcpy(held_ + heldLen_, in.data(), n);
        heldLen_ += n;
        in = in.subspan(n);
        if (heldLen_ < kFrameHeader) break;
        heldLen_ = 0;
        command_ = held_[0];
        content_ = size_t(held_[1]) << 8 | held_[2];
        padding_ = size_t(held_[3]) << 8 | held_[4];
        if (command_ > kDirect) return failed_ = base::Errorf("vision frame with unknown command %d", command_);
        if (content_ > kMaxFrame - kFrameHeader)
          return failed_ = base::Errorf("vision frame of %d content bytes exceeds the %d-byte frame", content_, kMaxFrame);
        if (content_ + padding_ > kMaxFrame - kFrameHeader)
          return failed_ = base::Errorf("vision padding of %d bytes runs past the %d-byte frame", padding_, kMaxFrame);
        state_ = State::Content;
        break;
      }
      case State::Content: {
        size_t n = std::min(in.size(), content_);
        out.insert(out.end(), in.begin(), in.begin() + n);
        content_ -= n;
        in = in.subspan(n);
        if (content_ == 0) state_ = State::Padding;
        break;
      }
      case State::Padding: {
        size_t n = std::min(in.size(), padding_);
        padding_ -= n;
        in = in.subspan(n);
        break;
      }
    }
    // A frame ends when its padding is done, even with no byte left to read.
    if (state_ == State::Content && content_ == 0) state_ = State::Padding;
    if (state_ == State::Padding && padding_ == 0) {
      if (command_ == kContinue) {
        state_ = State::Header;
      } else {
        state_ = State::Plain;
        direct_ = command_ == kDirect;
      }
    }
  }
  return nullptr;
}

}  // namespace velkin::proxy::vless::vision
