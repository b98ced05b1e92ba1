// The Vision flow ("xtls-rprx-vision"): padded frames that hide the lengths of
// an inner TLS handshake, the watch over the first packets of the inner
// stream, and the switch of each direction to direct copy once the inner
// stream is TLS 1.3 application data. Pure pieces over bytes; the outbound and
// the test server drive them over their sockets.
//
// Frame: [16-byte user id, first frame of a direction only] command (1),
// content length C (2, BE), padding length P (2, BE), C content bytes, P
// padding bytes. Commands: 0 more frames follow, 1 padding ends (a plain stream
// inside the outer TLS follows), 2 padding ends and the sender writes the rest
// of the direction straight onto the TCP socket.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "proxy/vless/wire.h"

namespace velkin::proxy::vless::vision {

inline constexpr uint8_t kContinue = 0, kEnd = 1, kDirect = 2;
// A frame with its id, header, content and padding never exceeds this.
inline constexpr size_t kMaxFrame = 8192;
inline constexpr size_t kFrameHeader = 5;
inline constexpr size_t kMaxContent = kMaxFrame - 16 - kFrameHeader;
// Packets of the inner stream (both directions together) looked at.
inline constexpr int kWatchedPackets = 8;

// What one connection learns about its inner stream from the first packets of
// both directions.
class InnerWatch {
 public:
  void observe(ByteSpan chunk);
  bool watching() const { return left_ > 0; }
  bool isTls() const { return tls_; }      // a ClientHello or ServerHello was seen
  bool isTls13() const { return tls13_; }  // a ServerHello chose TLS 1.3
  // TLS 1.3 with a suite that direct copy can carry (not TLS_AES_128_CCM_8_SHA256).
  bool directAllowed() const { return tls13_ && suite_ != 0x1305; }

 private:
  int left_ = kWatchedPackets;
  bool tls_ = false, tls13_ = false;
  uint16_t suite_ = 0;
};

// Whether a chunk begins with an inner TLS application-data record.
inline bool IsAppDataRecord(ByteSpan b) { return b.size() >= 3 && b[0] == 0x17 && b[1] == 0x03 && b[2] == 0x03; }

// The sending side of one direction.
class Padder {
 public:
  Padder(const Uuid& id, InnerWatch& watch);
  // Frames `data` (the next inner bytes of this direction; may be empty) and
  // appends the frames to `out`. The last frame's command says what follows:
  // after kEnd the direction's bytes go unframed inside the outer TLS, after
  // kDirect straight onto the socket; frame() must not be called again then.
  uint8_t frame(ByteSpan data, std::vector<uint8_t>& out);
  bool padding() const { return padding_; }
  bool direct() const { return direct_; }

 private:
  void append(ByteSpan content, uint8_t cmd, bool longPadding, std::vector<uint8_t>& out);
  Uuid id_;
  InnerWatch& watch_;
  std::mt19937 rng_;
  bool first_ = true, padding_ = true, direct_ = false;
};

// The receiving side of one direction: strips frames, passes content on.
class Unpadder {
 public:
  explicit Unpadder(const Uuid& id) : id_(id) {}
  // Takes the next bytes of the direction (frames may span calls) and appends
  // their content to `out`. A stream that does not begin with the user id is
  // passed through as it is. Errors (a frame over the size limit) are final.
  base::Err feed(ByteSpan in, std::vector<uint8_t>& out);
  // Frames may still follow.
  bool padding() const { return state_ != State::Plain; }
  // The sender switched to direct copy: the rest of the direction comes from
  // the socket itself.
  bool direct() const { return direct_; }

 private:
  enum class State { Id, Header, Content, Padding, Plain };
  Uuid id_;
  State state_ = State::Id;
  uint8_t held_[16];
  size_t heldLen_ = 0;
  uint8_t command_ = 0;
  size_t content_ = 0, padding_ = 0;
  bool direct_ = false;
  base::Err failed_;
};

}  // namespace velkin::proxy::vless::vision
